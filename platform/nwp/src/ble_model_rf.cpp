// The controller's radio tests: the packet-error-rate transmitter and
// receiver with their counters, and the LE test mode. At most one test runs,
// and none while the controller advertises or holds a connection; a
// shutdown of the NWP ends whatever runs.
#include "ble_model.h"

#include "nwp_sim.h"

#include "sim_reset.h"
#include "sim_time.h"

#include <cstring>

namespace {

using nwp_sim_ble::RadioTest;

// kInvalidParameter answers arguments out of range; kDisallowed answers a start while a link is
// active, or an end_test_mode with no LE test running.
constexpr int32_t kInvalidParameter = 0x4E12;
constexpr int32_t kDisallowed = 0x4E0D;
// Channels 0 to 39 are accepted for both transmit and receive; 40 and above are rejected.
constexpr uint8_t kChannels = 40;
constexpr uint64_t kUs = 1000;
// A burst packet's preamble, access address, header and CRC, in bytes.
constexpr uint64_t kPacketOverhead = 10;
constexpr uint64_t kTurnaroundUs = 150;

// Holds the one running test and the settings and counters of the last PER test; a stopped test
// keeps its saved request so per_stats can still read it.
struct Rf {
    uint32_t boot = 0; // the NWP boot this state belongs to
    RadioTest test = RadioTest::None;
    uint64_t started_ns = 0;
    uint64_t stopped_ns = 0; // counters hold from here once the test ended
    RadioTest counted = RadioTest::None; // the PER test the counters belong to
    rsi_ble_per_transmit_t tx{};
    rsi_ble_per_receive_t rx{};
};

struct Script {
    nwp_sim_ble::PerAir air;
    uint16_t test_packets = 0;
};

struct State {
    Rf rf;
    Script script;
};

State& state() {
    static State instance;
    return instance;
}

// Returns the state for the current boot. When the NWP is down the key is 0, and any change of key
// clears the whole struct, so a shutdown or reboot ends a running test and drops its counters
// without a separate hook.
Rf& rf() {
    State& s = state();
    const uint32_t boot = nwp_sim::is_up() ? nwp_sim::boot_count() : 0;
    if(s.rf.boot != boot) {
        s.rf = {};
        s.rf.boot = boot;
    }
    return s.rf;
}

uint32_t u32(const uint8_t* b) {
    // Little-endian: bytes {0x10, 0x27, 0, 0} give 10000.
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

bool valid_phy(uint8_t rate) {
    return rate == 1 || rate == 2 || rate == 4 || rate == 8;
}

// Nanoseconds per bit on the air at a PER rate code.
uint64_t bit_ns(uint8_t rate) {
    switch(rate) {
    case 2: return 500;
    case 4: return 8000;
    case 8: return 2000;
    default: return 1000;
    }
}

uint64_t elapsed_ns(const Rf& r) {
    const uint64_t end = r.test == RadioTest::None ? r.stopped_ns : sim_time_ns();
    return end - r.started_ns;
}

// Packets sent so far: bursts leave a turnaround and the gap (ms) between
// packets, continuous transmission none, a plain carrier sends none.
uint32_t tx_packets(const Rf& r) {
    if(r.tx.transmit_mode == 2) return 0;
    const uint64_t length = r.tx.pkt_len[0] | r.tx.pkt_len[1] << 8;
    // Example: length 37 at rate 1 gives (37+10)×8×1000 ns = 376 µs a packet; in burst mode with a
    // 1 ms gap, 376 + 150 + 1000 = 1526 µs, so one second counts 655 packets.
    uint64_t period = (length + kPacketOverhead) * 8 * bit_ns(r.tx.phy_rate);
    if(r.tx.transmit_mode == 0) period += kTurnaroundUs * kUs + r.tx.inter_pkt_gap * 1000 * kUs;
    uint64_t packets = elapsed_ns(r) / period;
    const uint32_t limit = u32(r.tx.num_pkts);
    // A num_pkts of 0 means no limit; otherwise the count stops at it.
    if(limit && packets > limit) packets = limit;
    return static_cast<uint32_t>(packets);
}

bool hears(const Rf& r, const nwp_sim_ble::PerAir& air) {
    // A negative scripted channel is heard on any receive channel.
    return air.channel < 0 || air.channel == r.rx.rx_chnl_num;
}

bool start(Rf& r, RadioTest test) {
    // Fails while any test runs or a link is active. An LE test mode sets counted to None, which
    // drops the counters of an earlier PER test.
    if(r.test != RadioTest::None || ble_model::link_active()) return false;
    r.test = test;
    r.started_ns = sim_time_ns();
    r.counted = test == RadioTest::PerTx || test == RadioTest::PerRx ? test : RadioTest::None;
    return true;
}

void stop(Rf& r) {
    // counted and the saved request stay, so per_stats keeps reporting counters frozen at
    // stopped_ns.
    r.test = RadioTest::None;
    r.stopped_ns = sim_time_ns();
}

void reset_hook(void*) {
    // Clears the scripted air and test-mode packet count as well as the test state.
    state() = {};
}

struct Registration {
    Registration() { sim_reset_hook_add(&reset_hook, nullptr); }
} registration;

} // namespace

namespace ble_model {

bool radio_test_running() {
    return rf().test != RadioTest::None;
}

int32_t per_transmit(const rsi_ble_per_transmit_t& t) {
    Rf& r = rf();
    if(t.cmd_ix != RSI_BLE_PER_TRANSMIT_CMD || t.transmit_enable > 1) return kInvalidParameter;
    // Disabling is accepted whether or not a transmission runs; it stops only a running PerTx.
    if(!t.transmit_enable) {
        if(r.test == RadioTest::PerTx) stop(r);
        return 0;
    }
    const unsigned length = t.pkt_len[0] | t.pkt_len[1] << 8;
    if(t.tx_chnl_num >= kChannels || t.rx_chnl_num >= kChannels || !valid_phy(t.phy_rate) || length == 0 ||
       length > 255 || t.payload_type > 7 || t.transmit_mode > 2 || t.freq_hop_en > 2 || t.tx_power == 0 ||
       t.tx_power > 127)
        return kInvalidParameter;
    // Busy is answered for any running test before start is tried, so a kDisallowed from start
    // here can come only from an active link.
    if(r.test != RadioTest::None) return RSI_BLE_STATUS_BUSY;
    if(!start(r, RadioTest::PerTx)) return kDisallowed;
    r.tx = t;
    return 0;
}

int32_t per_receive(const rsi_ble_per_receive_t& q) {
    Rf& r = rf();
    if(q.cmd_ix != RSI_BLE_PER_RECEIVE_CMD || q.receive_enable > 1) return kInvalidParameter;
    if(!q.receive_enable) {
        if(r.test == RadioTest::PerRx) stop(r);
        return 0;
    }
    if(q.tx_chnl_num >= kChannels || q.rx_chnl_num >= kChannels || !valid_phy(q.phy_rate) || q.freq_hop_en > 2)
        return kInvalidParameter;
    if(r.test != RadioTest::None) return RSI_BLE_STATUS_BUSY;
    if(!start(r, RadioTest::PerRx)) return kDisallowed;
    r.rx = q;
    return 0;
}

int32_t per_stats(uint8_t type, rsi_bt_per_stats_t* stats) {
    if(type != RSI_BT_PER_STATS_READ) return kInvalidParameter;
    const Rf& r = rf();
    *stats = {};
    // No PER test since the last LE test mode or boot: every counter stays zero.
    if(r.counted == RadioTest::None) return 0;
    if(r.counted == RadioTest::PerTx) {
        stats->tx_dones = static_cast<uint16_t>(tx_packets(r));
        return 0;
    }
    const nwp_sim_ble::PerAir& air = state().script.air;
    if(!hears(r, air)) return 0;
    // Scripted per-second rates scale by whole elapsed milliseconds: 1000 passes a second over 2.5
    // s gives 2500; rssi is set only once some packet counts.
    const uint64_t ms = elapsed_ns(r) / (1000 * kUs);
    const uint64_t pass = air.pass_per_s * ms / 1000;
    const uint64_t fail = air.fail_per_s * ms / 1000;
    stats->crc_pass_cnt = static_cast<uint16_t>(pass);
    stats->crc_fail_cnt = static_cast<uint16_t>(fail);
    if(pass + fail) stats->rssi = air.rssi;
    return 0;
}

int32_t tx_test_mode(uint8_t channel, uint8_t phy, uint8_t length, uint8_t payload_type) {
    (void)length;
    if(channel >= kChannels || phy < 1 || phy > 4 || payload_type > 7) return kInvalidParameter;
    Rf& r = rf();
    return start(r, RadioTest::TestTx) ? 0 : kDisallowed;
}

int32_t rx_test_mode(uint8_t channel, uint8_t phy, uint8_t modulation_index) {
    if(channel >= kChannels || phy < 1 || phy > 4 || modulation_index > 1) return kInvalidParameter;
    Rf& r = rf();
    return start(r, RadioTest::TestRx) ? 0 : kDisallowed;
}

int32_t end_test_mode(uint16_t* packets) {
    Rf& r = rf();
    // Only an LE test mode ends here; a receive test reports the scripted packet count, a transmit
    // test 0.
    if(r.test != RadioTest::TestTx && r.test != RadioTest::TestRx) return kDisallowed;
    *packets = r.test == RadioTest::TestRx ? state().script.test_packets : 0;
    stop(r);
    return 0;
}

int32_t set_region(uint32_t mode, uint32_t band, uint32_t region) {
    // The region of the mode the NWP was booted in, on its one band.
    if(mode != static_cast<uint32_t>(nwp_sim::boot_config().boot_config.oper_mode) ||
       band != SL_WIFI_BAND_MODE_2_4GHZ || region < 1 || region > 5)
        return static_cast<int32_t>(SL_STATUS_INVALID_PARAMETER);
    // Nothing is stored: an accepted region changes no state.
    return 0;
}

int32_t disable_wlan_radio() {
    return 0;
}

} // namespace ble_model

namespace nwp_sim_ble {

RadioTest radio_test() {
    // None both when no test runs and when the NWP is down, since rf() clears the state then.
    return ble_model::radio_test_running() ? rf().test : RadioTest::None;
}

void set_per_air(const PerAir& air) {
    // The scripted air lasts until a reset and is read at each per_stats call, so it may be set
    // before or during a test.
    state().script.air = air;
}

void set_test_mode_packets(uint16_t packets) {
    // Read only when an LE receive test ends.
    state().script.test_packets = packets;
}

} // namespace nwp_sim_ble
