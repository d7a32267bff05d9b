#pragma once
// The three UARTs: bring-up with clocks and pins, 8N1 at a fractional
// divisor, optional RTS/CTS, polled bytes and DMA blocks of up to 1024 bytes.
// Ports are handed out by serial control; this driver trusts the handle.

#include <cstddef>
#include <cstdint>

enum MivoHalSerialId : uint8_t {
    MivoHalSerialIdUsart0 = 0,
    MivoHalSerialIdUart1 = 1,
    MivoHalSerialIdUlpuart = 2,
    MivoHalSerialIdMax = 3,
};

struct MivoHalSerialHandle {
    MivoHalSerialId id;
    bool in_use;
};

enum MivoHalSerialRxEvent : uint8_t {
    MivoHalSerialRxEventData = 1,
    MivoHalSerialRxEventIdle = 2,
    MivoHalSerialRxEventBreak = 4,
    MivoHalSerialRxEventFrameError = 8,
    MivoHalSerialRxEventNoiseError = 16,
    MivoHalSerialRxEventOverrunError = 32,
};

enum MivoHalSerialTxEvent : uint8_t {
    MivoHalSerialTxEventComplete = 1,
};

// Both run in interrupt context.
using MivoHalSerialRxCallback =
    void (*)(MivoHalSerialHandle* handle, MivoHalSerialRxEvent event, void* context);
using MivoHalSerialTxCallback =
    void (*)(MivoHalSerialHandle* handle, MivoHalSerialTxEvent event, void* context);

enum MivoHalSerialHwFlowControl : uint8_t {
    MivoHalSerialHwFlowControlNone = 0,
    MivoHalSerialHwFlowControlRtsCts = 1,
};

enum MivoHalSerialDirection : uint8_t {
    MivoHalSerialDirectionNone = 0,
    MivoHalSerialDirectionTx = 1,
    MivoHalSerialDirectionRx = 2,
    MivoHalSerialDirectionTxRx = 3,
};

constexpr size_t kMivoHalSerialDmaMaxSize = 1024;
// Polled transmission without a time-out.
constexpr uint32_t kMivoHalSerialWaitForever = 0xFFFFFFFFu;

void mivo_hal_serial_init(MivoHalSerialHandle* handle, uint32_t baud);
void mivo_hal_serial_deinit(MivoHalSerialHandle* handle);
bool mivo_hal_serial_is_baud_rate_supported(MivoHalSerialHandle* handle, uint32_t baud_rate);
void mivo_hal_serial_set_baud_rate(MivoHalSerialHandle* handle, uint32_t baud_rate);
void mivo_hal_serial_set_hw_flow_control(MivoHalSerialHandle* handle, MivoHalSerialHwFlowControl mode);
void mivo_hal_serial_set_callback(MivoHalSerialHandle* handle, MivoHalSerialTxCallback tx_callback,
    MivoHalSerialRxCallback rx_callback, void* context);

// Returns the number of bytes placed in the transmit FIFO; timeout in ms.
size_t mivo_hal_serial_tx(
    MivoHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout);
bool mivo_hal_serial_tx_wait_complete(MivoHalSerialHandle* handle, uint32_t timeout);
bool mivo_hal_serial_rx_available(MivoHalSerialHandle* handle);
uint8_t mivo_hal_serial_rx(MivoHalSerialHandle* handle);

void mivo_hal_serial_dma_tx(MivoHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size);
void mivo_hal_serial_dma_rx_start(MivoHalSerialHandle* handle, uint8_t* buffer, size_t buffer_size);
void mivo_hal_serial_dma_rx_stop(MivoHalSerialHandle* handle);
void mivo_hal_serial_clear(MivoHalSerialHandle* handle, MivoHalSerialDirection dir);

extern "C" {
void IRQ012_Handler();
void IRQ038_Handler();
void IRQ039_Handler();
}
