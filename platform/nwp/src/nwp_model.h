// The NWP model as the SDK stand-in drives it: one command at a time, run on
// simulated time; completion raises the NWP interrupt. Families (Wi-Fi, BLE,
// crypto, common flash) run their commands through `Family` and hand
// asynchronous work to the SDK's threads with `post`.
#pragma once

#include "nwp_sim.h"

#include <cstdint>
#include <string>

enum class NwpOp : uint8_t {
    Boot,
    Shutdown,
    FirmwareVersion,
    MacAddress,
    BleAddress,
    Family,
};

namespace nwp_model {
// A family's command body: runs on the model after its latency (a
// simulated-time event), only while the NWP is up; its return is the
// command's status.
using FamilyFn = sl_status_t (*)(void* context);
// The SDK threads work can be posted to.
enum class SdkThread : uint8_t { Rx, Engine };
using WorkFn = void (*)(void* context);
} // namespace nwp_model

struct NwpCommand {
    NwpOp op;
    sl_wifi_device_configuration_t config; // Boot
    sl_status_t status;                    // filled by the NWP
    sl_wifi_firmware_version_t version;    // FirmwareVersion
    uint8_t address[6];                    // MacAddress, BleAddress
    nwp_model::FamilyFn family;            // Family
    void* family_context;
    uint64_t latency_ns;
};

// Interrupt causes, read and cleared by the handler.
constexpr uint32_t kNwpIrqResponse = 1u << 0;
constexpr uint32_t kNwpIrqEvent = 1u << 1;       // work for the rx thread
constexpr uint32_t kNwpIrqEngineWork = 1u << 2;  // work for the command engine

namespace nwp_model {

void count(NwpSimCall call);
// Starts `command`; it stays owned by the caller until the response interrupt.
void submit(NwpCommand* command);
uint32_t take_irq_status();

// Posts work to one SDK thread from simulated context (a model event or an
// inbox job); it runs there in posting order, woken by the NWP interrupt.
// While the NWP is down, and at its shutdown or a reset, work is dropped and
// its `discard`, if any, called on the host side instead.
void post(SdkThread thread, WorkFn fn, void* context, WorkFn discard = nullptr);
// The SDK thread's next piece of work; false when there is none.
bool take_work(SdkThread thread, WorkFn& fn, void*& context);

// Where the NWP keeps its files; empty: in memory.
std::string files_dir();

} // namespace nwp_model

// The SDK's reset hook (the model resets the SDK's host-side state with it).
void nwp_sdk_reset();
// The SDK's NWP interrupt handler.
extern "C" void nwp_sdk_irq_handler(void);
