// The Wi-Fi side of the network processor model, as tests and the device
// runner see it: the access points the radio finds, the record of the
// station's SDK calls, failure injection, and the wired side of the L2
// segment the station joins.
//
// The world: one access point a line, `#` comments, `key=value` words (a
// value in double quotes may hold spaces):
//   ssid="Home 37" security=2 rssi=0x3C passphrase="correct horse"
//   lease4=169.254.37.20/16,169.254.37.1 lease6=2001:db8:37::20 join=ok
// rssi is the level's magnitude in dBm, as the processor reports it (0x3C:
// -60 dBm); join=ok, join=fail:STATUS or join=silent (no answer until the
// time-out). An access point that leaves the world while the station is
// joined to it sends no more beacons: within two seconds the association
// ends and the join callback gets a failure event (connection lost). The
// device keeps it in nwp_wifi_world.txt of its run directory
// (defaults written when the device starts without one) and reads it again
// at each scan and join; tests set it in memory. Every reset of the core
// puts everything back.
#pragma once

#include "sl_status.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* kNwpSimWifiWorldFile = "nwp_wifi_world.txt";

namespace nwp_sim_wifi {

enum class Join : uint8_t { Ok, Fail, Silent };

struct AccessPoint {
    std::string ssid;
    uint8_t security = 0;
    uint8_t rssi = 0;
    std::string passphrase;
    uint8_t lease4[4] = {};
    uint8_t mask4[4] = {};
    uint8_t gateway4[4] = {};
    uint8_t lease6[16] = {};
    Join join = Join::Ok;
    sl_status_t fail_status = 0;
};

// Lines that do not parse are skipped; `errors`, when given, names each by
// its number and the key at fault, never showing a value.
std::vector<AccessPoint> parse_world(std::string_view text, std::vector<std::string>* errors = nullptr);
std::string default_world_text();
// The device's world file: created with the defaults when missing, else read
// whole (a regular file of at most 64 KiB). One line that does not parse
// refuses the whole file, named in `error`; the device program stops then.
bool load_world_file(const std::string& path, std::string* text, std::string* error);
// The device program's start: the file loaded as above, then the last good
// world.
bool check_world_file(const std::string& path, std::string* error);
// The world a running device scans and joins: the file's text, or, when it
// is refused, the last good world, the refusal logged on standard error
// once (until the file is good again or is refused for another reason).
std::string world_file_text(const std::string& path);
// In memory from now on (until the next reset); the device's file is left alone.
void set_world(std::string_view text);
std::vector<AccessPoint> world();

// The station's SDK calls, recorded with their arguments and simulated time.
enum class Call : uint8_t {
    StartScan,
    ScanEnd, // the scan's completion (a failure armed here fails the scan's end)
    GetScanResults,
    SetProfile,
    GetProfile,
    SetCredential,
    NetUp,
    NetDown,
    Connect,
    Disconnect,
    SendRaw,
    GetAssociation, // counted, not listed
    // The radio's test and calibration calls.
    TransmitStart,
    TransmitStop,
    FrequencyOffset,
    CalibrationWrite,
    CalibrationRead,
    EvmOffset,
    EvmWrite,
    Dpd,
    StatsStart,
    StatsStop,
    Antenna,
    SetCallback, // counted, not listed
    Count,
};

struct CallRecord {
    Call call;
    uint64_t at_ns;
    sl_status_t status;
    std::string ssid;     // Connect, SetProfile
    uint32_t value = 0;   // security (Connect, SetProfile), length (SetCredential, SendRaw), profile (NetUp)
    uint32_t timeout_ms = 0; // Connect
    // The radio test calls: the request as passed (TransmitStart, FrequencyOffset,
    // CalibrationWrite, CalibrationRead, EvmOffset, EvmWrite, Dpd), or the
    // channel in `value` (StatsStart), the antenna (Antenna).
    std::vector<uint8_t> request;

    template <typename T> T as() const {
        T out{};
        std::memcpy(&out, request.data(), std::min(sizeof(T), request.size()));
        return out;
    }
};

std::vector<CallRecord> calls();
uint32_t call_count(Call call);
// The next `times` calls of `call` fail with `status` (for ScanEnd: the scan's
// end), after `skip` calls that go through.
void fail_next(Call call, sl_status_t status, uint32_t times = 1, uint32_t skip = 0);

// Scans end this long after their start (1.3 s until set); nullopt: never.
void set_scan_answer(std::optional<uint64_t> after_ns);

// --- Radio tests ---------------------------------------------------------------
// Receive statistics, reported in this order while a report runs, the first
// `interval_ns` after its start and each further one that long after the
// previous; the last entry repeats. Until set: no packets, every second.
struct StatsReport {
    uint16_t crc_pass = 0;
    uint16_t crc_fail = 0;
    uint16_t cal_rssi = 0;
    uint64_t interval_ns = 1000000000ull;
};
void set_stats_script(std::vector<StatsReport> script);
// Reports sent since the reset.
uint32_t stats_reports();
// Thread-safe: the NWP reports a statistics failure with `status`, while up.
void stats_fail_event(sl_status_t status);

bool transmitting();
// What a calibration target holds (kept across the NWP's boots).
struct Calibration {
    bool written = false;
    int8_t gain_offset[3] = {};
    int8_t xo_ctune = 0;
    int8_t gain_offset_ch14 = 0;
    std::vector<uint8_t> dpd_channels; // stored by a DPD write
    bool evm_written = false;
    uint8_t evm[5] = {};
};
Calibration calibration(uint8_t target);
// DPD data collected since the boot, by channel in order.
std::vector<uint8_t> dpd_collected();

bool associated();
// The access point of the current association (its SSID), empty when none.
std::string associated_ssid();

// --- The wired side of the segment ----------------------------------------
// Received frames reach the station behind a 16-byte descriptor (the length
// first), only while it is associated and one of its receive buffers is free.
// Thread-safe: the frame enters the model at the core's next scheduling point.
void inject_frame(std::span<const uint8_t> frame);
// A whole receive buffer, descriptor included, exactly as given.
void inject_buffer(std::span<const uint8_t> buffer);
// Receive buffers free now (read on the core's side, or between runs).
size_t rx_buffers_free();
// Frames dropped for want of an association or a free receive buffer.
uint64_t rx_dropped();

// Frames the station sent, in order. Without a sink they are kept for
// take_sent(); a sink (device wired modes) gets each as it leaves the air.
std::vector<std::vector<uint8_t>> take_sent();
void set_sent_sink(std::function<void(std::span<const uint8_t>)> sink);

// Device wired modes: "none", "socket" (DIR/wifi_wired.sock, a u16 LE length
// before each frame) or "tap:NAME". False with `error` set when it cannot start.
bool start_wired(std::string_view mode, const char* run_dir, std::string* error);
void stop_wired();

} // namespace nwp_sim_wifi
