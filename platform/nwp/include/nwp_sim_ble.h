// The NWP model's Bluetooth LE controller as tests and the device runner see
// it: the calls the firmware made (with arguments and simulated time),
// failures and latencies per call, the controller's advertising and GATT
// database, and a scripted central that scans, connects, discovers, reads,
// writes, subscribes and receives notifications over the simulated air.
//
// The controller lives while the NWP is up: a boot starts it empty apart
// from its GAP service (handles 1-5: Device Name 0x2A00 at 3, Appearance
// 0x2A01 at 5) and GATT service (6-9). A reset clears everything.
//
// The central's actions and every accessor run in simulated context or while
// the core is not running (in-process tests between steps); the central
// socket of the device program posts them into the core.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nwp_sim_ble {

enum class BleCall : uint8_t {
    SetLocalName,
    SetAdvertiseData,
    StartAdvertising,
    StopAdvertising,
    AddService,
    AddAttribute,
    SetLocalAttValue,
    GetLocalAttValue,
    NotifyValue,
    MtuExchange,
    ConnParamsUpdate,
    SetDataLen,
    SetPhy,
    SetBufInfo,
    Count,
};

const char* call_name(BleCall call);

// One call as the controller took it: numeric arguments in the call's order
// (addresses left out), byte arguments in `data`, the status it answered.
struct CallRecord {
    BleCall call;
    uint64_t time_ns;
    std::vector<uint32_t> args;
    std::vector<uint8_t> data;
    int32_t status;
};

const std::vector<CallRecord>& calls();
std::vector<CallRecord> calls_of(BleCall call);
void clear_calls();
// The next `times` calls of `call` answer `status` without acting.
void fail_next(BleCall call, int32_t status, uint32_t times = 1);
// How long the controller takes for `call` (default 150 us).
void set_latency(BleCall call, uint64_t ns);

// Controller.
using Address = std::array<uint8_t, 6>; // least significant byte first
bool advertising();
std::vector<uint8_t> advertise_data();
std::string local_name();
std::optional<std::vector<uint8_t>> attribute_value(uint16_t handle);

// Central.
struct CentralConfig {
    Address address{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
    bool enhanced = false;                                  // enhanced connection event
    std::array<uint8_t, 8> features{0x20, 0x01, 0, 0, 0, 0, 0, 0}; // data length, 2M PHY
    uint16_t mtu = 247;
    uint16_t max_octets = 251;
    uint16_t max_time = 17040;
    bool accept_params = true;
};

struct ScanResult {
    Address address;
    std::vector<uint8_t> data;
};

struct Characteristic {
    uint16_t declaration;
    uint16_t value;
    uint16_t cccd; // 0: none
    uint8_t properties;
    std::string uuid; // "2a19" or "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
};

struct Service {
    uint16_t start;
    uint16_t end;
    std::string uuid;
    std::vector<Characteristic> characteristics;
};

struct Notification {
    uint16_t handle;
    std::vector<uint8_t> value;
    uint64_t time_ns;
};

struct Link {
    bool connected;
    uint16_t mtu;
    uint16_t interval; // 1.25 ms units
    uint16_t latency;
    uint16_t timeout; // 10 ms units
    uint16_t tx_octets;
    uint16_t tx_time;
    uint8_t tx_phy;
    uint8_t rx_phy;
    uint8_t buf_mode;
    uint8_t buf_count;
};

// What a scan sees now; empty while the controller does not advertise.
std::optional<ScanResult> central_scan();
// False (nothing happens) unless the controller advertises and no central is
// connected.
bool central_connect(const CentralConfig& config = {});
bool central_disconnect();
bool central_connected();
Link central_link();
std::vector<Service> central_discover();
std::optional<std::vector<uint8_t>> central_read(uint16_t handle);
// A write request; the firmware gets its write event.
bool central_write(uint16_t handle, const std::vector<uint8_t>& value);
// Writes 01 00 into the characteristic's configuration descriptor.
bool central_subscribe(uint16_t value_handle);
const std::vector<Notification>& central_notifications();
void central_clear_notifications();

// "2a19" / "6e400002-b5a3-..." from on-air bytes (least significant first).
std::string uuid_text(const std::vector<uint8_t>& on_air);

} // namespace nwp_sim_ble
