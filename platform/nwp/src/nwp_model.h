// The NWP model as the SDK stand-in drives it: one command at a time, run on
// simulated time; completion raises the NWP interrupt. Later families (Wi-Fi,
// BLE, crypto, common flash) add operations and asynchronous events.
#pragma once

#include "nwp_sim.h"

#include <cstdint>

enum class NwpOp : uint8_t {
    Boot,
    Shutdown,
    FirmwareVersion,
    MacAddress,
    BleAddress,
};

struct NwpCommand {
    NwpOp op;
    sl_wifi_device_configuration_t config; // Boot
    sl_status_t status;                    // filled by the NWP
    sl_wifi_firmware_version_t version;    // FirmwareVersion
    uint8_t address[6];                    // MacAddress, BleAddress
};

// Interrupt causes, read and cleared by the handler.
constexpr uint32_t kNwpIrqResponse = 1u << 0;
constexpr uint32_t kNwpIrqEvent = 1u << 1;

namespace nwp_model {

void count(NwpSimCall call);
// Starts `command`; it stays owned by the caller until the response interrupt.
void submit(NwpCommand* command);
uint32_t take_irq_status();

} // namespace nwp_model

// The SDK's reset hook (the model resets the SDK's host-side state with it).
void nwp_sdk_reset();
// The SDK's NWP interrupt handler.
extern "C" void nwp_sdk_irq_handler(void);
