#pragma once
// The application core's micro-DMA controller: single-block transfers on its
// 32 channels, each with a completion callback run from the controller's
// interrupt (level 10).

#include <cstdint>

enum MivoHalDmaChannel : uint8_t {
    MivoHalDmaChannelSrcUsart0 = 24,
    MivoHalDmaChannelDstUsart0 = 25,
    MivoHalDmaChannelSrcUart1 = 26,
    MivoHalDmaChannelDstUart1 = 27,
    MivoHalDmaChannelMax = 32,
};

// The controller's cycle types; only Simple (basic) is used.
enum MivoHalDmaTransferType : uint8_t {
    MivoHalDmaTransferTypeStop = 0,
    MivoHalDmaTransferTypeSimple = 1,
    MivoHalDmaTransferTypeAuto = 2,
    MivoHalDmaTransferTypePingPong = 3,
    MivoHalDmaTransferTypeMemScatterGather = 4,
    MivoHalDmaTransferTypeMemAltScatterGather = 5,
    MivoHalDmaTransferTypePeriScatterGather = 6,
};

enum MivoHalDmaDataWidth : uint8_t {
    MivoHalDmaDataWidth8 = 0,
    MivoHalDmaDataWidth16 = 1,
    MivoHalDmaDataWidth32 = 2,
};

enum MivoHalDmaAddressIncrement : uint8_t {
    MivoHalDmaAddressIncrement8 = 0,
    MivoHalDmaAddressIncrement16 = 1,
    MivoHalDmaAddressIncrement32 = 2,
    MivoHalDmaAddressIncrementNone = 3,
};

struct MivoHalDmaTransfer {
    uint32_t src_address;
    uint32_t dst_address;
    uint32_t count; // elements, 1 to 1024
    MivoHalDmaTransferType type;
    MivoHalDmaDataWidth src_width;
    MivoHalDmaAddressIncrement src_increment;
    MivoHalDmaDataWidth dst_width;
    MivoHalDmaAddressIncrement dst_increment;
};

// Runs in interrupt context.
using MivoHalDmaCallback = void (*)(void* context);

struct MivoHalDmaChannelData {
    MivoHalDmaCallback callback;
    void* context;
};

// The controller's channel control structure (hardware format).
struct MivoHalDmaDescriptor {
    uint32_t src_end_addr;
    uint32_t dst_end_addr;
    uint32_t config; // MivoHalDmaChannelConfig
    uint32_t unused;
};
static_assert(sizeof(MivoHalDmaDescriptor) == 16);

// Fields of MivoHalDmaDescriptor::config, least significant first.
namespace MivoHalDmaChannelConfig {
constexpr uint32_t kTransferTypePos = 0;
constexpr uint32_t kTransferTypeMask = 0x7u << kTransferTypePos;
constexpr uint32_t kNextBurstPos = 3;
constexpr uint32_t kTransferCountPos = 4;
constexpr uint32_t kTransferCountMask = 0x3FFu << kTransferCountPos;
constexpr uint32_t kArbitrSizePos = 14;
constexpr uint32_t kSrcProtectPos = 18;
constexpr uint32_t kDstProtectPos = 21;
constexpr uint32_t kSrcWidthPos = 24;
constexpr uint32_t kSrcIncrementPos = 26;
constexpr uint32_t kDstWidthPos = 28;
constexpr uint32_t kDstIncrementPos = 30;
} // namespace MivoHalDmaChannelConfig

// Primary structures 0..31, then the alternate ones.
constexpr uint32_t kMivoHalDmaDescriptorCount = 64;
extern MivoHalDmaDescriptor mivo_hal_dma_descriptor[kMivoHalDmaDescriptorCount];

// Before the scheduler: clock gate, descriptor table, controller, interrupt.
void mivo_hal_dma_init_early();

void mivo_hal_dma_set_callback(MivoHalDmaChannel channel, MivoHalDmaCallback callback, void* context);
// Programs and starts one transfer; returns at once.
void mivo_hal_dma_init_channel(MivoHalDmaChannel channel, const MivoHalDmaTransfer* transfer);
// Stops the channel (a transfer in progress is abandoned) and forgets its completion.
void mivo_hal_dma_deinit_channel(MivoHalDmaChannel channel);

// The bus address the controller uses for a buffer of the core.
uint32_t mivo_hal_dma_address(const volatile void* buffer, uint32_t size);

extern "C" {
void IRQ010_Handler();
void IRQ031_Handler();
void IRQ033_Handler();
}
