// The Wi-Fi family of the NWP model: the world of access points, scans and
// joins on simulated time, the association, and the L2 segment between the
// station and its wired side.
#include "wifi_model.h"

#include "nwp_model.h"

#include "device_env.h"
#include "sim_reset.h"
#include "sim_time.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>

using nwp_sim_wifi::AccessPoint;
using nwp_sim_wifi::Call;
using nwp_sim_wifi::CallRecord;

namespace {

constexpr uint64_t kMs = 1000 * 1000ull;
constexpr uint64_t kUs = 1000ull;
// A scan dwells on each of 13 channels; a join is a few exchanges with the
// access point, a missing one costs the scan for it.
constexpr uint64_t kScanNs = 1300 * kMs;
// 350 ms per join exchange, and 2 s when the SSID is absent from the world.
constexpr uint64_t kJoinNs = 350 * kMs;
constexpr uint64_t kJoinNotFoundNs = 2000 * kMs;
// The joined station listens for its access point's beacons; this long
// without them ends the association.
constexpr uint64_t kBeaconWatchNs = 1000 * kMs;
// The air: 54 Mbit/s plus a fixed per-frame cost.
constexpr uint64_t kAirBytesPerS = 54000000ull / 8;
// Example of one frame's air time: a 1500-byte frame takes 60,000 + 1500·10⁹/6,750,000 ≈ 282,222
// ns.
constexpr uint64_t kAirFrameNs = 60 * kUs;
// Beyond eight queued frames, send() answers SL_STATUS_WOULD_OVERFLOW.
constexpr size_t kTxFrames = 8;
// At most eight received buffers are in flight to the host; more are counted as dropped.
constexpr size_t kRxBuffers = 8;
// Every received buffer starts with this 16-byte descriptor.
constexpr size_t kDescriptorSize = 16;
constexpr size_t kMaxFrame = 1518;
// One counter and one armed failure per Call value.
constexpr size_t kCalls = static_cast<size_t>(Call::Count);
constexpr uint8_t kCalibrationTargets = 2;
constexpr uint32_t kCalibrationFlags =
    SL_SI91X_CALIBRATION_GAIN_OFFSET | SL_SI91X_CALIBRATION_XO_CTUNE | SL_SI91X_CALIBRATION_DPD;
constexpr uint16_t kRates[] = {0, 2, 4, 6, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
                               0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x307};
// Test modes 0..4, EVM indexes 0..4, and test lengths 1..1500 bytes are accepted.
constexpr uint16_t kTestModes = 5;
constexpr uint8_t kEvmIndexes = 5;
constexpr uint16_t kMaxTestLength = 1500;

// `skip` calls pass before `times` calls fail with `status`. For example, {S, 2, 1} lets one call
// through, fails the next two with S, and then passes again.
struct Failure {
    sl_status_t status = 0;
    uint32_t times = 0;
    uint32_t skip = 0;
};

struct Model {
    // Once set_world has been called, its text replaces the world file and the default.
    bool world_set = false;
    std::string world_text;
    std::vector<CallRecord> calls;
    std::array<uint32_t, kCalls> counts{};
    std::array<Failure, kCalls> failures{};
    bool scanning = false;
    uint32_t scan_boot = 0;
    // The delay from scan start to its end; nullopt means no end is scheduled and the scan stays
    // running for that boot.
    std::optional<uint64_t> scan_answer = kScanNs;
    // The world as it stood at the last successful scan end, indexed as the scan listed it.
    std::vector<AccessPoint> stored;
    // The radio tests belong to the boot they were started in (test_boot);
    // the calibration targets are the NWP's own storage and outlive boots.
    uint32_t test_boot = 0;
    bool transmitting = false;
    bool transmitted = false; // since the boot
    uint16_t last_channel = 0;
    int32_t frequency_offset = 0;
    std::array<int8_t, kEvmIndexes> evm_offsets{};
    std::vector<uint8_t> dpd_collected;
    bool stats_running = false;
    // Each start, stop and boot change bumps the generation, so a queued report carrying an older
    // generation does nothing.
    uint32_t stats_generation = 0;
    size_t stats_index = 0;
    // The pending report's event id, or 0 when none is pending; it is cancelled on stop or boot
    // change.
    sim_event_id stats_event = 0;
    uint32_t stats_reports = 0;
    // The report steps; the last one repeats.
    std::vector<nwp_sim_wifi::StatsReport> stats_script{nwp_sim_wifi::StatsReport{}};
    std::array<nwp_sim_wifi::Calibration, kCalibrationTargets> calibration{};
    // The association lives as long as the boot it was made in.
    bool joined = false;
    uint32_t joined_boot = 0;
    uint32_t association = 0; // a later join or leave makes a beacon watch stale
    AccessPoint ap;
    size_t ap_index = 0; // in the world, as the scan lists it
    // Frames waiting for the air, the front one being sent while tx_busy is set.
    std::deque<std::vector<uint8_t>> tx;
    bool tx_busy = false;
    size_t rx_in_use = 0;
    uint64_t rx_dropped = 0;
    // Frames sent while no sink is set, until take_sent collects them.
    std::deque<std::vector<uint8_t>> sent;
    std::function<void(std::span<const uint8_t>)> sink;
};

Model& model() {
    static Model instance;
    return instance;
}

// Guards what host threads reach (the sink, the sent list).
std::mutex& host_lock() {
    static std::mutex m;
    return m;
}

// `joined` is never cleared on reboot; the boot comparison alone makes an association from an
// earlier boot, or one while the NWP is down, count as gone.
bool is_joined() {
    Model& m = model();
    return m.joined && nwp_sim::is_up() && nwp_sim::boot_count() == m.joined_boot;
}

// Precedence: text from set_world, then the default outside device mode or without a run
// directory, then the run directory's world file.
std::string read_world_text() {
    Model& m = model();
    if(m.world_set) return m.world_text;
    if(!device_mode() || !device_run_dir()) return nwp_sim_wifi::default_world_text();
    return nwp_sim_wifi::world_file_text(std::string(device_run_dir()) + "/" + kNwpSimWifiWorldFile);
}

// Splits a line into words; a double-quoted part may hold spaces, `#` outside
// quotes ends the line.
bool split_words(std::string_view line, std::vector<std::string>& words) {
    std::string word;
    bool quoted = false;
    bool any = false;
    for(char c : line) {
        if(quoted) {
            if(c == '"') quoted = false;
            else word += c;
            continue;
        }
        if(c == '#') break;
        if(c == '"') {
            quoted = true;
            any = true;
            continue;
        }
        // Treating `\r` as a blank lets files with CRLF endings parse.
        if(c == ' ' || c == '\t' || c == '\r') {
            if(any) words.push_back(word);
            word.clear();
            any = false;
            continue;
        }
        word += c;
        any = true;
    }
    if(quoted) return false;
    if(any) words.push_back(word);
    return true;
}

bool parse_number(const std::string& text, unsigned long max, unsigned long& out) {
    if(text.empty()) return false;
    char* end = nullptr;
    // Base 0 takes decimal, `0x` hexadecimal and leading-zero octal; the whole text must be
    // consumed, and `max` is inclusive.
    out = std::strtoul(text.c_str(), &end, 0);
    return *end == '\0' && out <= max;
}

bool parse_lease4(const std::string& text, AccessPoint& ap) {
    const size_t slash = text.find('/');
    const size_t comma = text.find(',');
    if(slash == std::string::npos || comma == std::string::npos || comma < slash) return false;
    unsigned long prefix = 0;
    if(!parse_number(text.substr(slash + 1, comma - slash - 1), 32, prefix)) return false;
    if(inet_pton(AF_INET, text.substr(0, slash).c_str(), ap.lease4) != 1) return false;
    if(inet_pton(AF_INET, text.substr(comma + 1).c_str(), ap.gateway4) != 1) return false;
    // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    for(int i = 0; i < 4; i++) ap.mask4[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
    return true;
}

// "" when the line is an access point, else why not (naming the key).
std::string parse_line(const std::vector<std::string>& words, AccessPoint& ap) {
    bool have_ssid = false;
    for(const std::string& w : words) {
        const size_t eq = w.find('=');
        if(eq == std::string::npos) return "a word without '='";
        const std::string key = w.substr(0, eq);
        const std::string value = w.substr(eq + 1);
        const std::string bad = "bad " + shown_word(key);
        unsigned long n = 0;
        if(key == "ssid") {
            // An SSID must be 1 to 32 bytes.
            if(value.empty() || value.size() > 32) return bad;
            ap.ssid = value;
            have_ssid = true;
        } else if(key == "security") {
            if(!parse_number(value, 10, n)) return bad;
            ap.security = static_cast<uint8_t>(n);
        } else if(key == "rssi") {
            if(!parse_number(value, 0xFF, n)) return bad;
            ap.rssi = static_cast<uint8_t>(n);
        } else if(key == "passphrase") {
            ap.passphrase = value;
        } else if(key == "lease4") {
            if(!parse_lease4(value, ap)) return bad;
        } else if(key == "lease6") {
            if(inet_pton(AF_INET6, value.c_str(), ap.lease6) != 1) return bad;
        } else if(key == "join") {
            if(value == "ok") {
                ap.join = nwp_sim_wifi::Join::Ok;
            } else if(value == "silent") {
                ap.join = nwp_sim_wifi::Join::Silent;
            } else if(value.rfind("fail:", 0) == 0 && parse_number(value.substr(5), 0xFFFFFFFFul, n) && n != 0) {
                ap.join = nwp_sim_wifi::Join::Fail;
                ap.fail_status = static_cast<sl_status_t>(n);
            } else {
                return bad;
            }
        } else {
            return "unknown key " + shown_word(key);
        }
    }
    return have_ssid ? "" : "no ssid";
}

// The match is exact over the clamped SSID bytes. The first match wins, so a repeated SSID
// resolves to its earliest line.
int find_ap(const std::vector<AccessPoint>& world, const sl_wifi_ssid_t& ssid) {
    const size_t length = std::min<size_t>(ssid.length, sizeof(ssid.value));
    const std::string wanted(reinterpret_cast<const char*>(ssid.value), length);
    for(size_t i = 0; i < world.size(); i++) {
        if(world[i].ssid == wanted) return static_cast<int>(i);
    }
    return -1;
}

// --- Received frames --------------------------------------------------------

struct RxWork {
    // buffer.data points into `bytes`, so the two must live and die together in one heap object.
    sl_wifi_buffer_t buffer;
    std::vector<uint8_t> bytes;
};

// Serves both as the end of delivery and as the release function handed to post; it frees the work
// and returns one buffer credit without going below zero.
void rx_release(void* context) {
    delete static_cast<RxWork*>(context);
    Model& m = model();
    if(m.rx_in_use > 0) m.rx_in_use--;
}

// On the command engine thread.
void rx_deliver(void* context) {
    auto* work = static_cast<RxWork*>(context);
    // The association may have ended since the frame entered; the frame is then dropped, but its
    // credit is still returned.
    if(is_joined()) sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, &work->buffer);
    rx_release(context);
}

// Model context.
void rx_enter(std::vector<uint8_t> bytes) {
    Model& m = model();
    // A frame that arrives while not joined, or while all eight buffers are out, is only counted.
    if(!is_joined() || m.rx_in_use >= kRxBuffers) {
        m.rx_dropped++;
        return;
    }
    m.rx_in_use++;
    auto* work = new RxWork{};
    work->bytes = std::move(bytes);
    work->buffer.length = static_cast<uint16_t>(work->bytes.size());
    work->buffer.data = work->bytes.data();
    // Delivery happens on the command engine thread.
    nwp_model::post(nwp_model::SdkThread::Engine, &rx_deliver, work, &rx_release);
}

// Example: a 60-byte frame gives 0x3C 0x00, fourteen zero bytes, then the frame at offset 16, 76
// bytes in all.
std::vector<uint8_t> with_descriptor(std::span<const uint8_t> frame) {
    std::vector<uint8_t> bytes(kDescriptorSize + frame.size(), 0);
    bytes[0] = static_cast<uint8_t>(frame.size());
    bytes[1] = static_cast<uint8_t>(frame.size() >> 8);
    std::copy(frame.begin(), frame.end(), bytes.begin() + kDescriptorSize);
    return bytes;
}

// --- Sent frames --------------------------------------------------------------

void tx_next(void*);

// Runs when the front frame's air time ends; that frame is the one tx_next timed.
void tx_done(void*) {
    Model& m = model();
    std::vector<uint8_t> frame = std::move(m.tx.front());
    m.tx.pop_front();
    // The access point repeats group-addressed frames to its whole cell, the
    // sender included.
    const bool group = !frame.empty() && (frame[0] & 1);
    if(group && is_joined()) rx_enter(with_descriptor(frame));
    {
        std::lock_guard<std::mutex> lock(host_lock());
        // The sink, when set, takes every sent frame; otherwise the frame waits in `sent`.
        if(m.sink) m.sink(frame);
        else m.sent.push_back(std::move(frame));
    }
    m.tx_busy = false;
    // Starts the next queued frame, so frames go out one at a time, back to back.
    tx_next(nullptr);
}

void tx_next(void*) {
    Model& m = model();
    // Only one frame is on the air at a time.
    if(m.tx_busy || m.tx.empty()) return;
    m.tx_busy = true;
    const uint64_t air = kAirFrameNs + m.tx.front().size() * 1000000000ull / kAirBytesPerS;
    sim_event_after(air, &tx_done, nullptr);
}

// The sink is taken out under the lock before the model is rebuilt; outside device mode it is
// dropped with the rest.
void reset_hook(void*) {
    Model& m = model();
    std::function<void(std::span<const uint8_t>)> sink;
    {
        std::lock_guard<std::mutex> lock(host_lock());
        sink = std::move(m.sink);
    }
    m = Model{};
    std::lock_guard<std::mutex> lock(host_lock());
    // The device's wired side outlives a reset of the core.
    if(device_mode()) m.sink = std::move(sink);
}

struct Registration {
    Registration() { sim_reset_hook_add(&reset_hook, nullptr); }
} registration;

} // namespace

namespace wifi_model {

// Every call is counted. An armed failure first lets `skip` calls pass, then fails `times` calls,
// and answers 0 otherwise.
sl_status_t count_armed(Call call) {
    Model& m = model();
    m.counts[static_cast<size_t>(call)]++;
    Failure& f = m.failures[static_cast<size_t>(call)];
    if(f.times == 0) return 0;
    if(f.skip > 0) {
        f.skip--;
        return 0;
    }
    f.times--;
    return f.status;
}

// Logs the call at the current simulated time with its armed status; finish() later replaces that
// status with the real outcome.
sl_status_t record(Call call, const CallRecord& args) {
    CallRecord r = args;
    r.call = call;
    r.at_ns = sim_time_ns();
    r.status = count_armed(call);
    model().calls.push_back(r);
    return r.status;
}

void count(Call call) {
    model().counts[static_cast<size_t>(call)]++;
}

void set_status_of_last(sl_status_t status) {
    Model& m = model();
    if(!m.calls.empty()) m.calls.back().status = status;
}

namespace {

struct Event {
    sl_wifi_event_group_t group;
    uint32_t event;
    std::vector<uint8_t> data;
};

// Model context: the event reaches the group's callback on the rx thread.
void post_event(sl_wifi_event_group_t group, uint32_t event, std::vector<uint8_t> data) {
    auto* e = new Event{group, event, std::move(data)};
    nwp_model::post(
        nwp_model::SdkThread::Rx,
        [](void* context) {
            auto* ev = static_cast<Event*>(context);
            wifi_sdk_deliver(ev->group, ev->event, ev->data.data(), static_cast<uint32_t>(ev->data.size()));
            delete ev;
        },
        e, [](void* context) { delete static_cast<Event*>(context); });
}

// The status in host byte order, as the fail-indication payload.
std::vector<uint8_t> status_bytes(sl_status_t status) {
    std::vector<uint8_t> bytes(sizeof(status));
    std::memcpy(bytes.data(), &status, sizeof(status));
    return bytes;
}

// Where the access point at `index` of the world is on the air.
uint8_t ap_channel(size_t index) {
    // Spreads the access points over channels 1..13: index 0 gives 1, 1 gives 6, 2 gives 11 and 3
    // gives 3.
    return static_cast<uint8_t>(1 + (index * 5) % 13);
}

void ap_bssid(size_t index, uint8_t* bssid) {
    // The last two bytes hold the index, high byte first, so each line gets a distinct BSSID.
    const uint8_t address[6] = {0x02, 0x37, 0xa9, 0x00, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    std::memcpy(bssid, address, 6);
}

// The entry of the access point at `index` in the latest scan.
void fill_entry(size_t index, const AccessPoint& ap, uint8_t& channel, uint8_t& security, uint8_t& rssi,
                uint8_t& type, uint8_t* ssid, uint8_t* bssid) {
    channel = ap_channel(index);
    security = ap.security;
    rssi = ap.rssi;
    type = 1;
    // At most 32 SSID bytes are copied; the callers zero the entry first.
    std::memcpy(ssid, ap.ssid.data(), std::min<size_t>(ap.ssid.size(), 32));
    ap_bssid(index, bssid);
}

bool scan_running() {
    const Model& m = model();
    // A scan begun in an earlier boot, or while the NWP is down, does not count as running.
    return m.scanning && m.scan_boot == nwp_sim::boot_count() && nwp_sim::is_up();
}

void scan_end(void* context) {
    Model& m = model();
    const auto boot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    // The boot in the context makes an end scheduled in an earlier boot do nothing.
    if(!m.scanning || m.scan_boot != boot || nwp_sim::boot_count() != boot) return;
    m.scanning = false;
    // Logged as its own call, so fail_next(ScanEnd) turns this scan into a fail indication
    // carrying the status; the stored list then stays as it was.
    const sl_status_t failure = record(Call::ScanEnd, {});
    if(failure != 0) {
        post_event(SL_WIFI_SCAN_RESULT_EVENTS, SL_WIFI_SCAN_RESULT_EVENT | SL_WIFI_EVENT_FAIL_INDICATION,
                   status_bytes(failure));
        return;
    }
    m.stored = nwp_sim_wifi::parse_world(read_world_text());
    // The payload is the result header with the count in its first four bytes, followed by one
    // entry per access point; three access points give the header plus three entries.
    std::vector<uint8_t> bytes(sizeof(sl_wifi_scan_result_t) + m.stored.size() * sizeof(sl_wifi_scan_info_t), 0);
    const auto count = static_cast<uint32_t>(m.stored.size());
    std::memcpy(bytes.data(), &count, sizeof(count));
    for(size_t i = 0; i < m.stored.size(); i++) {
        sl_wifi_scan_info_t entry{};
        fill_entry(i, m.stored[i], entry.rf_channel, entry.security_mode, entry.rssi, entry.network_type, entry.ssid,
                   entry.bssid);
        std::memcpy(bytes.data() + sizeof(sl_wifi_scan_result_t) + i * sizeof(entry), &entry, sizeof(entry));
    }
    post_event(SL_WIFI_SCAN_RESULT_EVENTS, SL_WIFI_SCAN_RESULT_EVENT, std::move(bytes));
}

void watch_beacons(uint32_t association);

// An access point gone from the world sends no more beacons: the station
// loses it and the join callback hears of it.
void beacon_watch(void* context) {
    Model& m = model();
    const auto association = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    if(association != m.association || !is_joined()) return;
    const std::vector<AccessPoint> world = nwp_sim_wifi::parse_world(read_world_text());
    const bool heard = std::any_of(world.begin(), world.end(), [&](const AccessPoint& ap) { return ap.ssid == m.ap.ssid; });
    if(heard) {
        watch_beacons(association);
        return;
    }
    m.joined = false;
    // Bumping the association makes any pending watch stale, and the queued frames go with it.
    m.association++;
    m.tx.clear();
    post_event(SL_WIFI_JOIN_EVENTS, SL_WIFI_JOIN_EVENT | SL_WIFI_EVENT_FAIL_INDICATION,
               status_bytes(SL_STATUS_WIFI_CONNECTION_LOST));
}

void watch_beacons(uint32_t association) {
    sim_event_after(kBeaconWatchNs, &beacon_watch, reinterpret_cast<void*>(static_cast<uintptr_t>(association)));
}

} // namespace

sl_status_t scan_start() {
    Model& m = model();
    // SL_STATUS_BUSY only for a scan of this boot; a scan left from an earlier boot is simply
    // replaced.
    if(scan_running()) return SL_STATUS_BUSY;
    m.scanning = true;
    m.scan_boot = nwp_sim::boot_count();
    if(m.scan_answer) {
        sim_event_after(*m.scan_answer, &scan_end, reinterpret_cast<void*>(static_cast<uintptr_t>(m.scan_boot)));
    }
    return SL_STATUS_IN_PROGRESS;
}

uint16_t scan_results(sl_wifi_extended_scan_result_t* out, uint16_t capacity) {
    const Model& m = model();
    uint16_t n = 0;
    // i and n advance together, so `capacity` cuts the list at its first entries.
    for(size_t i = 0; i < m.stored.size() && n < capacity; i++, n++) {
        sl_wifi_extended_scan_result_t& r = out[n];
        r = {};
        fill_entry(i, m.stored[i], r.rf_channel, r.security_mode, r.rssi, r.network_type, r.ssid, r.bssid);
    }
    return n;
}

void scan_flush() {
    model().stored.clear();
}

// Checks run in this order: absent SSID, silent join, security mismatch, passphrase (for anything
// but open), configured failure. Only the first that applies decides the status and the time.
JoinPlan join_plan(const sl_wifi_client_configuration_t& ap, const char* passphrase, uint32_t timeout_ms) {
    const std::vector<AccessPoint> world = nwp_sim_wifi::parse_world(read_world_text());
    const int index = find_ap(world, ap.ssid);
    if(index < 0) return {SL_STATUS_WIFI_NO_AP_FOUND, kJoinNotFoundNs, -1};
    const AccessPoint& found = world[static_cast<size_t>(index)];
    // A stranded silent join costs the whole time-out.
    if(found.join == nwp_sim_wifi::Join::Silent) return {SL_STATUS_TIMEOUT, timeout_ms * kMs, index};
    if(found.security != ap.security) return {SL_STATUS_WIFI_AUTH_FAILED, kJoinNs, index};
    if(found.security != SL_WIFI_OPEN && (!passphrase || found.passphrase != passphrase)) {
        return {SL_STATUS_WIFI_AUTH_FAILED, kJoinNs, index};
    }
    if(found.join == nwp_sim_wifi::Join::Fail) return {found.fail_status, kJoinNs, index};
    return {SL_STATUS_OK, kJoinNs, index};
}

void join_apply(const JoinPlan& plan) {
    Model& m = model();
    if(plan.status != SL_STATUS_OK) return;
    // The world is read again on the engine thread; the index is bounds-checked against this
    // reading.
    const std::vector<AccessPoint> world = nwp_sim_wifi::parse_world(read_world_text());
    if(plan.ap < 0 || static_cast<size_t>(plan.ap) >= world.size()) return;
    m.ap = world[static_cast<size_t>(plan.ap)];
    m.ap_index = static_cast<size_t>(plan.ap);
    m.joined = true;
    m.joined_boot = nwp_sim::boot_count();
    // The new association number both marks the association and arms its first beacon watch.
    watch_beacons(++m.association);
}

// Bumping the association makes the pending beacon watch stale, and queued frames are dropped.
void leave() {
    Model& m = model();
    m.joined = false;
    m.association++;
    m.tx.clear();
}

sl_status_t association(sl_wifi_association_info_t& info) {
    const Model& m = model();
    if(!is_joined()) return SL_STATUS_WIFI_NOT_CONNECTED;
    info = {};
    ap_bssid(m.ap_index, info.bssid);
    info.channel = ap_channel(m.ap_index);
    info.security = static_cast<sl_wifi_security_t>(m.ap.security);
    info.standard = SL_WIFI_STANDARD_11N; // the world's access points are 802.11n
    // The world keeps the level's magnitude, so 0x3C reads as -60.
    info.rssi = -static_cast<int32_t>(m.ap.rssi);
    return SL_STATUS_OK;
}

void apply_lease(sl_net_wifi_client_profile_t& profile) {
    // Only DHCP profiles get the lease, and only while joined. Any type other than IPv4 is taken
    // as IPv6 and receives only the global address.
    if(!is_joined() || profile.ip.mode != SL_IP_MANAGEMENT_DHCP) return;
    const AccessPoint& ap = model().ap;
    if(profile.ip.type == SL_IPV4) {
        std::memcpy(profile.ip.ip.v4.ip_address.bytes, ap.lease4, 4);
        std::memcpy(profile.ip.ip.v4.netmask.bytes, ap.mask4, 4);
        std::memcpy(profile.ip.ip.v4.gateway.bytes, ap.gateway4, 4);
    } else {
        std::memcpy(profile.ip.ip.v6.global_address.bytes, ap.lease6, 16);
    }
}

sl_status_t send(const uint8_t* data, uint16_t length) {
    Model& m = model();
    if(!is_joined()) return SL_STATUS_WIFI_NOT_CONNECTED;
    if(length == 0 || length > kMaxFrame) return SL_STATUS_INVALID_PARAMETER;
    // Checks run in order: association, length (1..1518), then queue room.
    if(m.tx.size() >= kTxFrames) return SL_STATUS_WOULD_OVERFLOW;
    m.tx.emplace_back(data, data + length);
    tx_next(nullptr);
    return SL_STATUS_OK;
}

// --- Radio tests ----------------------------------------------------------------

namespace {

// Drops the test state of an earlier boot.
Model& test_state() {
    Model& m = model();
    const uint32_t boot = nwp_sim::boot_count();
    if(m.test_boot != boot) {
        m.test_boot = boot;
        m.transmitting = false;
        m.transmitted = false;
        m.last_channel = 0;
        m.frequency_offset = 0;
        m.evm_offsets = {};
        m.dpd_collected.clear();
        if(m.stats_event) sim_event_cancel(m.stats_event);
        m.stats_event = 0;
        m.stats_running = false;
        m.stats_generation++;
    }
    return m;
}

bool test_mode() {
    return nwp_sim::boot_config().boot_config.oper_mode == SL_WIFI_TRANSMIT_TEST_MODE;
}

bool known_rate(uint16_t rate) {
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

// Power 2..18 and 127 are accepted.
bool valid_power(uint8_t power) {
    return (power >= 2 && power <= 18) || power == 127;
}

// Gives the stored target for 0 or 1, and null otherwise.
nwp_sim_wifi::Calibration* target_of(uint8_t target) {
    Model& m = model();
    return target < kCalibrationTargets ? &m.calibration[target] : nullptr;
}

void stats_schedule();

void stats_fire(void* context) {
    Model& m = model();
    const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    // The event has fired, so its id no longer needs cancelling.
    m.stats_event = 0;
    if(!m.stats_running || generation != m.stats_generation || m.test_boot != nwp_sim::boot_count()) return;
    const nwp_sim_wifi::StatsReport& step = m.stats_script[m.stats_index];
    sl_wifi_async_stats_response_t report{};
    report.crc_pass = step.crc_pass;
    report.crc_fail = step.crc_fail;
    report.cal_rssi = step.cal_rssi;
    std::vector<uint8_t> bytes(sizeof(report));
    std::memcpy(bytes.data(), &report, sizeof(report));
    m.stats_reports++;
    post_event(SL_WIFI_STATS_RESPONSE_EVENTS, SL_WIFI_STATS_ASYNC_EVENT, std::move(bytes));
    // The index stops at the last step, which then repeats: a three-step script reports steps 0,
    // 1, 2, 2, 2 and so on.
    if(m.stats_index + 1 < m.stats_script.size()) m.stats_index++;
    stats_schedule();
}

void stats_schedule() {
    Model& m = model();
    // The current step's interval sets the wait before its report, so step 0's interval delays the
    // first report.
    const uint64_t after = m.stats_script[m.stats_index].interval_ns;
    m.stats_event =
        sim_event_after(after, &stats_fire, reinterpret_cast<void*>(static_cast<uintptr_t>(m.stats_generation)));
}

} // namespace

sl_status_t transmit_start(const sl_si91x_request_tx_test_info_t& request) {
    Model& m = test_state();
    if(!test_mode()) return SL_STATUS_NOT_SUPPORTED;
    // A transmit test cannot start while one is running or while statistics are reported.
    if(m.transmitting || m.stats_running) return SL_STATUS_INVALID_STATE;
    if(request.enable != 1 || !valid_power(request.power) || !known_rate(request.rate) ||
       request.mode >= kTestModes || request.channel < 1 || request.channel > 14 || request.length == 0 ||
       request.length > kMaxTestLength) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    m.transmitting = true;
    m.transmitted = true;
    m.last_channel = request.channel;
    return SL_STATUS_OK;
}

sl_status_t transmit_stop() {
    Model& m = test_state();
    if(!test_mode()) return SL_STATUS_NOT_SUPPORTED;
    m.transmitting = false;
    return SL_STATUS_OK;
}

sl_status_t frequency_offset(int32_t khz) {
    Model& m = test_state();
    if(!test_mode()) return SL_STATUS_NOT_SUPPORTED;
    m.frequency_offset = khz;
    return SL_STATUS_OK;
}

sl_status_t calibration_write(const sl_si91x_calibration_write_t& calibration) {
    Model& m = test_state();
    if(!test_mode()) return SL_STATUS_NOT_SUPPORTED;
    nwp_sim_wifi::Calibration* stored = target_of(calibration.target);
    // At least one flag must be set, and only the three known flags are allowed.
    if(!stored || calibration.flags == 0 || (calibration.flags & ~kCalibrationFlags) != 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    stored->written = true;
    if(calibration.flags & SL_SI91X_CALIBRATION_GAIN_OFFSET) {
        std::memcpy(stored->gain_offset, calibration.gain_offset, sizeof(stored->gain_offset));
        stored->gain_offset_ch14 = calibration.gain_offset_ch14;
    }
    if(calibration.flags & SL_SI91X_CALIBRATION_XO_CTUNE) stored->xo_ctune = calibration.xo_ctune;
    // DPD stores the channels collected in this boot.
    if(calibration.flags & SL_SI91X_CALIBRATION_DPD) stored->dpd_channels = m.dpd_collected;
    return SL_STATUS_OK;
}

sl_status_t calibration_read(uint8_t target, sl_si91x_calibration_read_t& out) {
    // Called for its reset of stale test state only.
    test_state();
    if(!test_mode()) return SL_STATUS_NOT_SUPPORTED;
    const nwp_sim_wifi::Calibration* stored = target_of(target);
    if(!stored) return SL_STATUS_INVALID_PARAMETER;
    out = {};
    out.target = target;
    std::memcpy(out.gain_offset, stored->gain_offset, sizeof(out.gain_offset));
    out.xo_ctune = stored->xo_ctune;
    out.gain_offset_ch14 = stored->gain_offset_ch14;
    return SL_STATUS_OK;
}

sl_status_t evm_offset(const sl_si91x_evm_offset_t& offset) {
    Model& m = test_state();
    if(!test_mode()) return SL_STATUS_NOT_SUPPORTED;
    if(m.transmitting) return SL_STATUS_INVALID_STATE;
    if(offset.evm_index >= kEvmIndexes) return SL_STATUS_INVALID_PARAMETER;
    m.evm_offsets[offset.evm_index] = offset.evm_offset_val;
    return SL_STATUS_OK;
}

sl_status_t evm_write(const sl_si91x_evm_write_t& evm) {
    test_state();
    if(!test_mode()) return SL_STATUS_NOT_SUPPORTED;
    nwp_sim_wifi::Calibration* stored = target_of(evm.target);
    // Only target and a nonzero flags value are checked; all five values are stored whatever the
    // flags.
    if(!stored || evm.flags == 0) return SL_STATUS_INVALID_PARAMETER;
    stored->evm_written = true;
    const uint8_t values[5] = {evm.evm_offset_11B, evm.evm_offset_11G_36M_54M_11N_MCS3_MCS7,
                               evm.evm_offset_11G_6M_24M_11N_MCS0_MCS2, evm.evm_offset_11N_MCS0,
                               evm.evm_offset_11N_MCS7};
    std::memcpy(stored->evm, values, sizeof(values));
    return SL_STATUS_OK;
}

sl_status_t dpd_calibration(const sl_si91x_get_dpd_calib_data_t& dpd) {
    (void)dpd;
    Model& m = test_state();
    if(!test_mode()) return SL_STATUS_NOT_SUPPORTED;
    if(m.transmitting) return SL_STATUS_INVALID_STATE;
    // DPD needs a transmit test earlier in this boot that has already stopped; each call appends
    // that test's channel.
    if(!m.transmitted) return SL_STATUS_FAIL;
    m.dpd_collected.push_back(static_cast<uint8_t>(m.last_channel));
    return SL_STATUS_OK;
}

sl_status_t stats_start(uint16_t channel) {
    Model& m = test_state();
    // Channels 1..14 are accepted. Reports then arrive as events, which is why the answer is
    // SL_STATUS_IN_PROGRESS.
    if(channel < 1 || channel > 14) return SL_STATUS_INVALID_PARAMETER;
    if(m.stats_running) return SL_STATUS_BUSY;
    if(m.transmitting) return SL_STATUS_INVALID_STATE;
    m.stats_running = true;
    m.stats_generation++;
    m.stats_index = 0;
    stats_schedule();
    return SL_STATUS_IN_PROGRESS;
}

// Always succeeds. The generation bump also stops a report that is already queued.
sl_status_t stats_stop() {
    Model& m = test_state();
    if(m.stats_event) sim_event_cancel(m.stats_event);
    m.stats_event = 0;
    m.stats_running = false;
    m.stats_generation++;
    return SL_STATUS_OK;
}

} // namespace wifi_model

namespace nwp_sim_wifi {

// Lines are numbered from 1. Blank and comment-only lines are skipped. A bad line is reported when
// `errors` is given and is left out, while the good lines are kept.
std::vector<AccessPoint> parse_world(std::string_view text, std::vector<std::string>* errors) {
    std::vector<AccessPoint> world;
    size_t at = 0;
    size_t number = 0;
    // The `<=` also parses a last line that has no newline; a text ending in a newline yields one
    // empty line, which is skipped.
    while(at <= text.size()) {
        size_t end = text.find('\n', at);
        if(end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        number++;
        std::vector<std::string> words;
        const bool split = split_words(line, words);
        if(split && words.empty()) continue;
        AccessPoint ap;
        const std::string why = split ? parse_line(words, ap) : "a quote without its end";
        if(!why.empty()) {
            if(errors) errors->push_back("line " + std::to_string(number) + ": " + why);
            continue;
        }
        world.push_back(ap);
    }
    return world;
}

// A single bad line refuses the whole file, and the first error, prefixed with the path, is
// reported.
bool load_world_file(const std::string& path, std::string* text, std::string* error) {
    constexpr size_t kLimit = 64 * 1024;
    // It holds the access points' passphrases.
    if(!load_run_file(path, kLimit, default_world_text(), 0600, text, error)) return false;
    std::vector<std::string> errors;
    parse_world(*text, &errors);
    if(errors.empty()) return true;
    *error = path + ": " + errors.front();
    return false;
}

namespace {

// What the device last read whole of its world file, and the refusal last
// logged; both outlive resets of the core.
struct WorldFile {
    // Starts as the default text.
    std::string last_good = default_world_text();
    std::string logged;
};

WorldFile& world_file() {
    static WorldFile f;
    return f;
}

} // namespace

bool check_world_file(const std::string& path, std::string* error) {
    std::string text;
    if(!load_world_file(path, &text, error)) return false;
    world_file().last_good = text;
    return true;
}

std::string world_file_text(const std::string& path) {
    WorldFile& f = world_file();
    std::string text, error;
    // A good read clears the logged error, so the same refusal is logged again if it returns
    // later.
    if(load_world_file(path, &text, &error)) {
        f.last_good = text;
        f.logged.clear();
        return text;
    }
    // Each distinct refusal is printed once, while the last good text keeps being used.
    if(error != f.logged) {
        std::fprintf(stderr, "nwp: %s; the last good world stays\n", error.c_str());
        f.logged = error;
    }
    return f.last_good;
}

std::string default_world_text() {
    return "# Access points the simulated radio finds, one a line; read again at each\n"
           "# scan and join. security: 0 open, 2 WPA2, 7 WPA3 (the SDK's values);\n"
           "# rssi: the level's magnitude in dBm, as the processor reports it;\n"
           "# join=ok, join=fail:STATUS or join=silent.\n"
           "ssid=\"Home 37\" security=2 rssi=0x3C passphrase=\"correct horse\" "
           "lease4=169.254.37.20/16,169.254.37.1 lease6=2001:db8:37::20 join=ok\n"
           "ssid=\"Workshop\" security=7 rssi=0x4A passphrase=\"battery staple\" "
           "lease4=169.254.38.20/16,169.254.38.1 lease6=2001:db8:38::20 join=ok\n"
           "ssid=\"Open Cafe\" security=0 rssi=0x56 lease4=169.254.39.20/16,169.254.39.1 "
           "lease6=2001:db8:39::20 join=ok\n";
}

void set_world(std::string_view text) {
    Model& m = model();
    m.world_set = true;
    m.world_text = std::string(text);
}

std::vector<AccessPoint> world() {
    return parse_world(read_world_text());
}

std::vector<CallRecord> calls() {
    return model().calls;
}

uint32_t call_count(Call call) {
    return model().counts[static_cast<size_t>(call)];
}

// Replaces any earlier arming for the call.
void fail_next(Call call, sl_status_t status, uint32_t times, uint32_t skip) {
    model().failures[static_cast<size_t>(call)] = {status, times, skip};
}

void set_scan_answer(std::optional<uint64_t> after_ns) {
    model().scan_answer = after_ns;
}

void set_stats_script(std::vector<StatsReport> script) {
    // An empty script becomes one zeroed report, so stats_fire always has a step to read.
    if(script.empty()) script.push_back(StatsReport{});
    model().stats_script = std::move(script);
}

uint32_t stats_reports() {
    return model().stats_reports;
}

void stats_fail_event(sl_status_t status) {
    // Posted through the inbox, so post_event runs in model context like the model's other events.
    sim_inbox_post([status] {
        wifi_model::post_event(SL_WIFI_STATS_RESPONSE_EVENTS,
                               SL_WIFI_STATS_ASYNC_EVENT | SL_WIFI_EVENT_FAIL_INDICATION,
                               wifi_model::status_bytes(status));
    });
}

bool transmitting() {
    const Model& m = model();
    return m.transmitting && m.test_boot == nwp_sim::boot_count() && nwp_sim::is_up();
}

Calibration calibration(uint8_t target) {
    const Model& m = model();
    return target < kCalibrationTargets ? m.calibration[target] : Calibration{};
}

std::vector<uint8_t> dpd_collected() {
    const Model& m = model();
    return m.test_boot == nwp_sim::boot_count() ? m.dpd_collected : std::vector<uint8_t>{};
}

bool associated() {
    return is_joined();
}

std::string associated_ssid() {
    return is_joined() ? model().ap.ssid : std::string();
}

void inject_frame(std::span<const uint8_t> frame) {
    // A frame gets the descriptor added; inject_buffer passes its bytes as given, descriptor
    // included.
    std::vector<uint8_t> bytes = with_descriptor(frame);
    sim_inbox_post([bytes = std::move(bytes)]() mutable { rx_enter(std::move(bytes)); });
}

void inject_buffer(std::span<const uint8_t> buffer) {
    std::vector<uint8_t> bytes(buffer.begin(), buffer.end());
    sim_inbox_post([bytes = std::move(bytes)]() mutable { rx_enter(std::move(bytes)); });
}

size_t rx_buffers_free() {
    return kRxBuffers - model().rx_in_use;
}

uint64_t rx_dropped() {
    return model().rx_dropped;
}

std::vector<std::vector<uint8_t>> take_sent() {
    // The lock keeps tx_done from appending while the list is being moved out.
    std::lock_guard<std::mutex> lock(host_lock());
    Model& m = model();
    std::vector<std::vector<uint8_t>> out(std::make_move_iterator(m.sent.begin()),
                                          std::make_move_iterator(m.sent.end()));
    m.sent.clear();
    return out;
}

void set_sent_sink(std::function<void(std::span<const uint8_t>)> sink) {
    std::lock_guard<std::mutex> lock(host_lock());
    model().sink = std::move(sink);
}

} // namespace nwp_sim_wifi
