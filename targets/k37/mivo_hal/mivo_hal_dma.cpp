/*
 * Drives a DMA controller with one descriptor per channel in a 1024-byte table. It programs and
 * stops individual channels and hands completion interrupts to per-channel callbacks.
 * mivo_hal_dma_init_early must run before any channel is used: it clocks the controller, clears
 * the table, points the controller at it and enables the interrupt. Channel setup and teardown run
 * in critical sections, because the enable, start and mask registers are shared. IRQ033_Handler
 * reads the done bits and calls each channel's callback before clearing its bit.
 */
#include "mivo_hal_dma.h"

#include "k37_nvic.h"
#include "k37_regs.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_mmio.h"
#include "mivo/core/check.h"
#include "mivo/core/kernel.h"

#include <cstring>

// The controller needs its table on a 1024-byte boundary.
alignas(1024) __attribute__((section(".bss.udma_descriptor")))
    MivoHalDmaDescriptor mivo_hal_dma_descriptor[kMivoHalDmaDescriptorCount];
// The table size is fixed, so a change to the descriptor count or layout fails the build instead
// of breaking the alignment the controller needs.
static_assert(sizeof(mivo_hal_dma_descriptor) == 1024);

namespace {

constexpr uint8_t kDmaInterruptLevel = 10;

// Zero-initialized, so a channel has no callback until mivo_hal_dma_set_callback is called.
MivoHalDmaChannelData mivo_hal_dma_channel_data[MivoHalDmaChannelMax];

// The controller takes the last element's address, not the first. Element size is 1 << width
// bytes. For example, start 0x20000000, count 16, width 2 gives 0x20000000 + (15 << 2) =
// 0x2000003C; a fixed address stays at start.
uint32_t end_address(uint32_t start, uint32_t count, uint8_t width, uint8_t increment) {
    if(increment == MivoHalDmaAddressIncrementNone) return start;
    return start + ((count - 1u) << width);
}

} // namespace

// The bus clock comes first so the register writes take effect. The table is zeroed before its
// address is handed over, and the interrupt is enabled last.
void mivo_hal_dma_init_early() {
    mivo_hal_bus_enable(MivoHalBusUDMA_HCLK);
    std::memset(mivo_hal_dma_descriptor, 0, sizeof(mivo_hal_dma_descriptor));
    mmio_write32(UDMA0_CTRL_BASE_PTR,
        mivo_hal_dma_address(mivo_hal_dma_descriptor, sizeof(mivo_hal_dma_descriptor)));
    mmio_write32(UDMA0_UDMA_CONFIG_CTRL_REG, UDMA_CONFIG_CTRL_SINGLE_REQUEST_ENABLE);
    mmio_write32(UDMA0_DMA_CFG, UDMA_DMA_CFG_MASTER_ENABLE);
    k37_nvic_set_level(UDMA0_IRQn, kDmaInterruptLevel);
    k37_nvic_enable(UDMA0_IRQn);
}

// A null callback is allowed; the handler then only clears that channel's done bit.
void mivo_hal_dma_set_callback(MivoHalDmaChannel channel, MivoHalDmaCallback callback, void* context) {
    mivo_check(channel < MivoHalDmaChannelMax);
    // The handler reads the pair without a lock: function first, then context.
    MivoHalDmaChannelData& data = mivo_hal_dma_channel_data[channel];
    __atomic_store_n(&data.callback, callback, __ATOMIC_RELEASE);
    __atomic_store_n(&data.context, context, __ATOMIC_RELEASE);
}

void mivo_hal_dma_init_channel(MivoHalDmaChannel channel, const MivoHalDmaTransfer* transfer) {
    mivo_check(channel < MivoHalDmaChannelMax);
    mivo_check(transfer);
    namespace cfg = MivoHalDmaChannelConfig;
    const uint32_t mask = 1u << channel;

    // Receive and transmit of one port start from different threads, and the
    // start and mask words are shared by every channel.
    MivoCriticalSection critical;

    // The channel is disabled and switched to its primary descriptor before the descriptor is
    // rewritten, so the controller never runs a half-written one.
    mmio_write32(UDMA0_CHNL_ENABLE_CLR, mask);
    mmio_write32(UDMA0_CHNL_PRI_ALT_CLR, mask);

    MivoHalDmaDescriptor& descriptor = mivo_hal_dma_descriptor[channel];
    // The count is stored minus one and masked to its field. For example, count 8 is encoded as 7,
    // and bits beyond the field are dropped.
    const uint32_t config =
        (static_cast<uint32_t>(transfer->type) << cfg::kTransferTypePos) |
        (((transfer->count - 1u) << cfg::kTransferCountPos) & cfg::kTransferCountMask) |
        (static_cast<uint32_t>(transfer->src_width) << cfg::kSrcWidthPos) |
        (static_cast<uint32_t>(transfer->src_increment) << cfg::kSrcIncrementPos) |
        (static_cast<uint32_t>(transfer->dst_width) << cfg::kDstWidthPos) |
        (static_cast<uint32_t>(transfer->dst_increment) << cfg::kDstIncrementPos);
    descriptor.src_end_addr = end_address(
        transfer->src_address, transfer->count, transfer->src_width, transfer->src_increment);
    descriptor.dst_end_addr = end_address(
        transfer->dst_address, transfer->count, transfer->dst_width, transfer->dst_increment);
    // config is published last, with release ordering, after both end addresses are in place.
    __atomic_store_n(&descriptor.config, config, __ATOMIC_RELEASE);

    // The channel is enabled, then unmasked, only after its descriptor is complete.
    mmio_set32(UDMA_START_WORD, UDMA_START_WORD_BIT);
    mmio_write32(UDMA0_CHNL_ENABLE_SET, mask);
    mmio_set32(UDMA_CHANNEL_MASK_WORD, mask);
}

// Undoes init in reverse: it masks and disables the channel and clears any pending done bit so no
// stale callback fires. Only the transfer type is removed from the descriptor; the other config
// bits stay.
void mivo_hal_dma_deinit_channel(MivoHalDmaChannel channel) {
    mivo_check(channel < MivoHalDmaChannelMax);
    const uint32_t mask = 1u << channel;
    MivoCriticalSection critical;
    mmio_clear32(UDMA_CHANNEL_MASK_WORD, mask);
    mmio_write32(UDMA0_CHNL_ENABLE_CLR, mask);
    mmio_write32(UDMA0_UDMA_DONE_STATUS_REG, mask);
    MivoHalDmaDescriptor& descriptor = mivo_hal_dma_descriptor[channel];
    const uint32_t config = __atomic_load_n(&descriptor.config, __ATOMIC_ACQUIRE);
    __atomic_store_n(&descriptor.config,
        config & ~MivoHalDmaChannelConfig::kTransferTypeMask, __ATOMIC_RELEASE);
}

uint32_t mivo_hal_dma_address(const volatile void* buffer, uint32_t size) {
    return chip_dma_bus_address(buffer, size);
}

// done is sampled once. A bit that sets during the loop stays set in the register, because only
// the handled channel's bit is written back.
extern "C" void IRQ033_Handler() {
    const uint32_t done = mmio_read32(UDMA0_UDMA_DONE_STATUS_REG);
    for(uint32_t channel = 0; channel < MivoHalDmaChannelMax; channel++) {
        const uint32_t mask = 1u << channel;
        if((done & mask) == 0) continue;
        const MivoHalDmaChannelData& data = mivo_hal_dma_channel_data[channel];
        const MivoHalDmaCallback callback = __atomic_load_n(&data.callback, __ATOMIC_ACQUIRE);
        if(callback) callback(__atomic_load_n(&data.context, __ATOMIC_ACQUIRE));
        // The bit is cleared after the callback returns.
        mmio_write32(UDMA0_UDMA_DONE_STATUS_REG, mask);
    }
}

// The other two DMA controllers are never enabled.
extern "C" void IRQ010_Handler() {
    mivo_crash();
}

extern "C" void IRQ031_Handler() {
    mivo_crash();
}
