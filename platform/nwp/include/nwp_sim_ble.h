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
    GetLocalName,
    SetScanResponseData,
    GetRssi,
    GetDeviceState,
    WriteResponse,
    PerTransmit,
    PerReceive,
    PerStats,
    TxTestMode,
    RxTestMode,
    EndTestMode,
    SetDeviceRegion,
    DisableRadio,
    Count,
};

const char* call_name(BleCall call);

// One call as the controller took it: numeric arguments in the call's order
// (addresses left out), byte arguments in `data` (the whole request for the
// PER calls), the status it answered. An attribute's arguments are handle,
// 16-bit type (0 for 128-bit), properties, data length, configuration bitmap. Bluetooth calls answer 0x4E01 without
// acting unless the NWP was booted with coex mode 12 or 13.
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
std::vector<uint8_t> scan_response_data();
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
    int8_t rssi = -48; // as the controller hears the central
};

struct ScanResult {
    Address address;
    std::vector<uint8_t> data;
    std::vector<uint8_t> scan_response; // what an active scan also gets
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
// A write request of 1 to 255 bytes (beyond the MTU as a long write); the
// firmware gets its write event with the written length and at most 240
// value bytes. Attributes with room for fewer than 240 bytes refuse longer
// values.
bool central_write(uint16_t handle, const std::vector<uint8_t>& value);
// Writes 01 00 into the characteristic's configuration descriptor.
bool central_subscribe(uint16_t value_handle);
const std::vector<Notification>& central_notifications();
void central_clear_notifications();

// Radio tests. At most one runs: a PER transmitter or receiver, or an LE
// test-mode transmitter or receiver; none while advertising or connected.
enum class RadioTest : uint8_t { None, PerTx, PerRx, TestTx, TestRx };
RadioTest radio_test();

// What a PER receiver hears on `channel` (-1: any) from now on; the counters
// grow with simulated time while the receiver runs on that channel.
struct PerAir {
    uint32_t pass_per_s = 0;
    uint32_t fail_per_s = 0;
    int8_t rssi = -60;
    int channel = -1;
};
void set_per_air(const PerAir& air);
// The packets that ending the next receiver test mode reports.
void set_test_mode_packets(uint16_t packets);

// "2a19" / "6e400002-b5a3-..." from on-air bytes (least significant first).
std::string uuid_text(const std::vector<uint8_t>& on_air);

} // namespace nwp_sim_ble
