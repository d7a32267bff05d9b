// The NWP model: power state, identity and boot record, one command at a
// time on simulated time, completion by interrupt.
#include "sim_fatal.h"
#include "nwp_model.h"
#include "nwp_identity.h"
#include "crypto_model.h"
#include "rsi_ble_apis.h"

#include "chip_bus.h"
#include "device_env.h"
#include "sim_cpu.h"
#include "sim_reset.h"
#include "sim_time.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <string>

namespace {

// How long the NWP takes: a boot loads its firmware, the rest are short
// exchanges over the host interface.
constexpr uint64_t kBootNs = 20 * 1000 * 1000ull;
// Delays used by submit(): shutdown and the identity queries; a Family command brings its own.
constexpr uint64_t kShutdownNs = 5 * 1000 * 1000ull;
constexpr uint64_t kQueryNs = 200 * 1000ull;

// One slot per NwpSimCall value below Count in the counts and failures arrays.
constexpr size_t kCalls = static_cast<size_t>(NwpSimCall::Count);

// An armed failure: `status` is returned by the next `times` executions of one call.
struct Failure {
    sl_status_t status = SL_STATUS_OK;
    uint32_t times = 0;
};

// Queued work: `fn` runs on an SDK thread; `discard`, when set, is called instead if the work is
// dropped.
struct Work {
    nwp_model::WorkFn fn;
    void* context;
    nwp_model::WorkFn discard;
};

// Model state. `loaded` gates the lazy read of identity and boot record; `state_dir_set` lets
// set_state_dir("") choose in-memory state even in device mode.
struct Model {
    bool up = false;
    uint32_t boots = 0;
    uint32_t shutdowns = 0;
    sl_wifi_device_configuration_t boot_config{};
    std::array<uint32_t, kCalls> counts{};
    std::array<Failure, kCalls> failures{};
    uint32_t irq_status = 0;
    bool loaded = false;
    NwpSimIdentity identity{};
    std::array<uint8_t, kNwpSimMbrSize> mbr{};
    std::string state_dir;
    bool state_dir_set = false;
    std::string load_error;
    // Indexed by SdkThread's value: Rx first, Engine second.
    std::array<std::deque<Work>, 2> work; // by SdkThread
};

Model& model() {
    static Model instance;
    return instance;
}

// An explicitly set directory wins, empty included; otherwise the device run directory in device
// mode; otherwise "" for in-memory state.
std::string state_dir() {
    Model& m = model();
    if(m.state_dir_set) return m.state_dir;
    if(device_mode() && device_run_dir()) return device_run_dir();
    return "";
}

// Refusals are final in the device program; tests see them in load_error().
void refuse(Model& m, const std::string& error) {
    if(device_mode()) device_fail("%s", error.c_str());
    m.load_error = error;
}

// The identity text and the current boot record serve as the defaults passed to load_run_file,
// with size limits of 4096 and the record size. m.identity is replaced only after both files are
// accepted, so a bad boot record leaves the default identity.
void load_files(Model& m, const std::string& dir) {
    std::string text, error;
    const std::string id_path = dir + "/" + kNwpSimIdentityFile;
    if(!load_run_file(id_path, 4096, nwp_identity::text(m.identity), 0644, &text, &error)) return refuse(m, error);
    NwpSimIdentity identity = m.identity;
    if(!nwp_identity::parse(text, identity, &error)) return refuse(m, id_path + ": " + error);

    const std::string mbr_path = dir + "/" + kNwpSimMbrFile;
    const std::string defaults(reinterpret_cast<const char*>(m.mbr.data()), m.mbr.size());
    if(!load_run_file(mbr_path, m.mbr.size(), defaults, 0644, &text, &error)) return refuse(m, error);
    // A short record would read as erased flash: every security flag on.
    if(text.size() != m.mbr.size()) {
        return refuse(m, mbr_path + ": " + std::to_string(text.size()) + " bytes, not " + std::to_string(m.mbr.size()));
    }
    std::copy(text.begin(), text.end(), m.mbr.begin());
    m.identity = identity;
}

// Loads once per reset or set_state_dir(). `loaded` is set before reading, so a refusal is not
// retried and load_error() keeps reporting it. Identity and record return to defaults first,
// discarding any earlier set_identity() or set_mbr().
Model& loaded() {
    Model& m = model();
    if(m.loaded) return m;
    m.loaded = true;
    m.load_error.clear();
    m.identity = nwp_sim::default_identity();
    m.mbr.fill(0);
    const std::string dir = state_dir();
    if(!dir.empty()) load_files(m, dir);
    return m;
}

// Empties the Rx queue, then the Engine queue, calling each item's discard in posting order.
void drop_work(Model& m) {
    for(auto& queue : m.work) {
        while(!queue.empty()) {
            const Work w = queue.front();
            queue.pop_front();
            if(w.discard) w.discard(w.context);
        }
    }
}

// Takes one armed failure of `call`, OK when none is armed.
sl_status_t armed(NwpSimCall call) {
    // Counts down: fail_next(call, s, 2) makes the next two executions return s, then OK again.
    Failure& f = model().failures[static_cast<size_t>(call)];
    if(f.times == 0) return SL_STATUS_OK;
    f.times--;
    return f.status;
}

// Runs as a simulated-time event once the command's delay has passed. Every op ends by setting the
// response cause and raising the NWP interrupt.
void execute(void* context) {
    auto* command = static_cast<NwpCommand*>(context);
    Model& m = loaded();
    command->status = SL_STATUS_OK;
    switch(command->op) {
    case NwpOp::Boot:
        // A boot while already up still succeeds and counts again.
        command->status = armed(NwpSimCall::WifiInit);
        if(command->status == SL_STATUS_OK) {
            m.up = true;
            m.boots++;
            m.boot_config = command->config;
        }
        break;
    case NwpOp::Shutdown:
        command->status = armed(NwpSimCall::WifiDeinit);
        if(command->status == SL_STATUS_OK) {
            m.up = false;
            m.shutdowns++;
            drop_work(m);
        }
        break;
    case NwpOp::FirmwareVersion:
        command->status = armed(NwpSimCall::FirmwareVersion);
        command->version = m.identity.firmware;
        break;
    case NwpOp::MacAddress:
        command->status = armed(NwpSimCall::MacAddress);
        std::memcpy(command->address, m.identity.wifi_mac.octet, 6);
        break;
    case NwpOp::BleAddress:
        command->status = armed(NwpSimCall::BleAddress);
        // Only the coex modes with BLE run the Bluetooth stack.
        if(command->status == SL_STATUS_OK && m.boot_config.boot_config.coex_mode != SL_WIFI_SYSTEM_BLE_MODE &&
           m.boot_config.boot_config.coex_mode != SL_WIFI_SYSTEM_WLAN_BLE_MODE) {
            command->status = static_cast<sl_status_t>(RSI_BLE_STATUS_NOT_ENABLED);
        }
        // Copied whatever the status, as are the firmware version and MAC above.
        std::memcpy(command->address, m.identity.ble_address, 6);
        break;
    case NwpOp::Family:
        command->status = m.up ? command->family(command->family_context) : SL_STATUS_NOT_INITIALIZED;
        break;
    }
    // Overrides any other status while down; an armed failure was still consumed above.
    if(command->op != NwpOp::Boot && command->op != NwpOp::Shutdown && !m.up) {
        command->status = SL_STATUS_NOT_INITIALIZED;
    }
    // The cause is set before the interrupt so the handler finds it through take_irq_status().
    m.irq_status |= kNwpIrqResponse;
    sim_cpu_raise_irq(kNwpSimIrqLine);
}

// Little-endian over the window: bytes 11 22 33 44 at offset 0, size 4, read as 0x44332211; bytes
// past the record read as 0.
uint32_t mbr_read(void*, uint32_t offset, uint8_t size) {
    const Model& m = loaded();
    uint32_t value = 0;
    for(uint8_t i = 0; i < size && offset + i < m.mbr.size(); i++) {
        value |= static_cast<uint32_t>(m.mbr[offset + i]) << (8 * i);
    }
    return value;
}

// Any write to the boot record window ends the simulation.
void mbr_write(void*, uint32_t offset, uint32_t, uint8_t) {
    std::fprintf(stderr, "nwp: write to the flash boot record at 0x%08x\n",
                 static_cast<unsigned>(kNwpSimMbrAddress + offset));
    sim_fatal();
}

// Clears run state but keeps the state directory. Identity and record reload on next use, or at
// once in device mode; queued work is discarded before the SDK's own state is reset.
void reset_hook(void*) {
    Model& m = model();
    m.up = false;
    m.boots = 0;
    m.shutdowns = 0;
    m.boot_config = {};
    m.counts.fill(0);
    m.failures.fill({});
    m.irq_status = 0;
    m.loaded = false;
    drop_work(m);
    // The device creates its state files on its first run, not at first use.
    if(device_mode()) loaded();
    nwp_sdk_reset();
    // Installed again after the SDK reset so the NWP interrupt reaches the SDK handler.
    sim_cpu_set_vector(SIM_EXC_IRQ(kNwpSimIrqLine), &nwp_sdk_irq_handler);
}

// A static object whose constructor maps the boot record window and registers the reset hook at
// program start.
struct Registration {
    Registration() {
        chip_bus_map(kNwpSimMbrAddress, kNwpSimMbrSize, &mbr_read, &mbr_write, nullptr);
        sim_reset_hook_add(&reset_hook, nullptr);
    }
} registration;

} // namespace

namespace nwp_model {

void count(NwpSimCall call) {
    model().counts[static_cast<size_t>(call)]++;
}

// Boot and Shutdown use their fixed delays, Family its own latency_ns, and the three identity
// queries kQueryNs.
void submit(NwpCommand* command) {
    uint64_t delay = kQueryNs;
    if(command->op == NwpOp::Boot) delay = kBootNs;
    if(command->op == NwpOp::Shutdown) delay = kShutdownNs;
    if(command->op == NwpOp::Family) delay = command->latency_ns;
    sim_event_after(delay, &execute, command);
}

std::string files_dir() {
    return state_dir();
}

// Read and clear, so each cause is handled once per setting.
uint32_t take_irq_status() {
    Model& m = model();
    const uint32_t status = m.irq_status;
    m.irq_status = 0;
    return status;
}

// Work posted while down is discarded immediately. Rx work sets the event cause and Engine work
// sets the engine-work cause.
void post(SdkThread thread, WorkFn fn, void* context, WorkFn discard) {
    Model& m = model();
    if(!m.up) {
        if(discard) discard(context);
        return;
    }
    m.work[static_cast<size_t>(thread)].push_back({fn, context, discard});
    m.irq_status |= thread == SdkThread::Rx ? kNwpIrqEvent : kNwpIrqEngineWork;
    sim_cpu_raise_irq(kNwpSimIrqLine);
}

// Hands `fn` and `context` to the caller without calling discard; the work is off the queue and no
// longer dropped at shutdown.
bool take_work(SdkThread thread, WorkFn& fn, void*& context) {
    auto& queue = model().work[static_cast<size_t>(thread)];
    if(queue.empty()) return false;
    fn = queue.front().fn;
    context = queue.front().context;
    queue.pop_front();
    return true;
}

} // namespace nwp_model

namespace nwp_sim {

// nullptr returns to the default choice; either way the files are read again on next use.
void set_state_dir(const char* dir) {
    Model& m = model();
    m.state_dir_set = dir != nullptr;
    m.state_dir = dir ? dir : "";
    m.loaded = false;
}

bool is_up() {
    return model().up;
}

uint32_t boot_count() {
    return model().boots;
}

uint32_t shutdown_count() {
    return model().shutdowns;
}

const sl_wifi_device_configuration_t& boot_config() {
    return model().boot_config;
}

uint32_t call_count(NwpSimCall call) {
    return model().counts[static_cast<size_t>(call)];
}

// Replaces any failure still armed for `call`; times 0 disarms it.
void fail_next(NwpSimCall call, sl_status_t status, uint32_t times) {
    model().failures[static_cast<size_t>(call)] = {status, times};
}

NwpSimIdentity default_identity() {
    NwpSimIdentity id{};
    // Locally administered addresses.
    const uint8_t wifi[6] = {0x02, 0x4b, 0x37, 0x00, 0x00, 0x01};
    // The Wi-Fi MAC reversed with its last byte 0x02, so text() prints it as 02:4b:37:00:00:02.
    const uint8_t ble_lsb_first[6] = {0x02, 0x00, 0x00, 0x37, 0x4b, 0x02};
    std::memcpy(id.wifi_mac.octet, wifi, 6);
    std::memcpy(id.ble_address, ble_lsb_first, 6);
    id.firmware = {0x0b, 0x0e, 2, 12, 1, 0, 0, 3};
    return id;
}

NwpSimIdentity identity() {
    return loaded().identity;
}

// Kept in memory only; the next reset or set_state_dir() reloads from the file.
void set_identity(const NwpSimIdentity& identity) {
    loaded().identity = identity;
}

void set_mbr(std::span<const uint8_t> bytes, size_t offset) {
    Model& m = loaded();
    // Bytes that would fall past the record are dropped; the change is in memory only.
    for(size_t i = 0; i < bytes.size() && offset + i < m.mbr.size(); i++) m.mbr[offset + i] = bytes[i];
}

std::string load_error() {
    return loaded().load_error;
}

void check_run_files() {
    (void)loaded();
    crypto_model::check_files();
}

std::span<const uint8_t> mbr() {
    return loaded().mbr;
}

} // namespace nwp_sim
