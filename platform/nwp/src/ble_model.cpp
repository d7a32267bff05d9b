// The NWP's Bluetooth LE controller: advertising, the local GATT database, one
// connection with its parameters and notification buffers, and the scripted
// central at the far end of the air. Commands run on simulated time; what
// the central does reaches the firmware as events on the SDK's receive
// thread.
#include "ble_model.h"

#include "nwp_model.h"
#include "nwp_sim.h"

#include "sim_reset.h"
#include "sim_time.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

namespace {

using nwp_sim_ble::BleCall;
using nwp_sim_ble::CallRecord;

// Sizes the per-call failure and latency tables, which are indexed by the BleCall value;
// call_name's table must list exactly this many names in the same order.
constexpr size_t kCalls = static_cast<size_t>(BleCall::Count);
// Used by latency() for any call whose latency was never set or was set to zero.
constexpr uint64_t kDefaultLatencyNs = 150 * 1000ull;
// link.interval counts these units, so an interval of 24 is 24 x 1.25 ms = 30 ms between
// connection events.
constexpr uint64_t kUnitNs = 1250 * 1000ull; // connection interval unit
// central_connect places the connect event and the first connection anchor this far after the
// central's request.
constexpr uint64_t kAirNs = 1000 * 1000ull;  // one exchange on an advertising channel
// add_service never starts below this handle, so user services always follow the boot database in
// handles 1..9.
constexpr uint16_t kFirstUserHandle = 10;
// The name attribute at handle 3 holds at most this many bytes; set_local_name refuses longer
// names instead of truncating them.
constexpr size_t kMaxName = 16;
// central_write refuses longer values, so the uint8_t length it writes into the event never wraps.
constexpr size_t kMaxWrite = 255; // the write event's length is one byte

// Statuses of the controller (SDK's BLE range).
constexpr int32_t kUnsupportedRemoteFeature = 0x4E1A;
// These are returned by the ops below, and execute() records whatever an op returns as the call's
// status.
constexpr int32_t kBufferFull = 0x4E60;
constexpr int32_t kInvalidParameter = 0x4E12;
constexpr int32_t kPhyUnchanged = 0x4E0C;
constexpr int32_t kAdvertisingState = 0x4E0D;

// Armed by fail_next. While times is above zero, execute() spends one per call and returns status
// without running the op.
struct Failure {
    int32_t status = 0;
    uint32_t times = 0;
};

// One GATT database entry. properties is the GATT property bitmask that notify, central_read and
// central_write test.
struct Attribute {
    std::vector<uint8_t> type; // on-air UUID bytes
    uint8_t properties = 0;
    std::vector<uint8_t> value;
    // The upper bound that set_value and central_write enforce. Boot attributes and declarations
    // set it to their own size, so their values cannot grow.
    size_t max_size = 0;
};

// Used by add_attribute to check that a new handle belongs to its service. Only the newest service
// can be open-ended; the next add_service closes it.
struct ServiceRange {
    uint16_t start;
    uint16_t end; // 0xFFFF while it is the last one
};

// Reset to {} by central_connect and central_disconnect, which also drops the subscriptions and
// notification buffers in use.
struct Connection {
    bool up = false;
    uint32_t epoch = 0; // scheduled air events of older connections are stale
    nwp_sim_ble::CentralConfig central;
    nwp_sim_ble::Link link{};
    // The time of one connection event. Later events fall at whole intervals after it, as
    // next_event_ns computes; an accepted parameter update moves it.
    uint64_t anchor_ns = 0;
    // Kept in nondecreasing order, because notify never queues a time earlier than the last one.
    std::deque<uint64_t> in_flight; // release times of the notification buffers in use
    // Keyed by value handle, which is the CCCD handle minus one. notify reads it when it queues a
    // packet, not when the packet goes out.
    std::map<uint16_t, bool> subscribed;
};

// Tied to one NWP boot through boot; controller() discards and rebuilds it when the boot changes.
struct Controller {
    // Zero while the NWP is down. reset_hook sets ~0u so that the next controller() call does not
    // match it.
    uint32_t boot = 0; // the NWP boot this state belongs to
    bool advertising = false;
    std::vector<uint8_t> adv_data;
    std::vector<uint8_t> scan_response;
    // An ordered map, so rbegin() gives the highest handle for add_service and central_discover
    // sees attributes in handle order.
    std::map<uint16_t, Attribute> db;
    std::vector<ServiceRange> services;
    Connection conn;
};

// Holds the call log, the injected failures, the latencies, the received notifications and the
// epoch counter. These outlive NWP reboots, and only reset_hook clears them.
struct Model {
    std::vector<CallRecord> calls;
    std::array<Failure, kCalls> failures{};
    std::array<uint64_t, kCalls> latencies{};
    Controller controller;
    std::vector<nwp_sim_ble::Notification> notifications;
    // Incremented on each central_connect and never reset, so every connection gets an epoch that
    // earlier scheduled air events cannot match.
    uint32_t epoch = 0;
};

// A function-local static, so the model exists before any use, including the reset hook.
Model& model() {
    static Model instance;
    return instance;
}

// Little-endian, as on air: 0x2A00 gives {0x00, 0x2A}.
std::vector<uint8_t> u16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// Replaces any attribute already at the handle.
void add_attr(Controller& c, uint16_t handle, uint16_t type, uint8_t properties, std::vector<uint8_t> value,
              size_t max_size) {
    c.db[handle] = {u16(type), properties, std::move(value), max_size};
}

// Builds a declaration for the value at handle + 1, as {properties, value handle, UUID}. Example:
// handle 2 with 0x2A00 gives {0x02, 0x03, 0x00, 0x00, 0x2A}, five bytes, and max_size is five.
void add_declaration(Controller& c, uint16_t handle, uint8_t properties, uint16_t uuid) {
    std::vector<uint8_t> v{properties};
    const auto vh = u16(static_cast<uint16_t>(handle + 1));
    const auto id = u16(uuid);
    v.insert(v.end(), vh.begin(), vh.end());
    v.insert(v.end(), id.begin(), id.end());
    add_attr(c, handle, 0x2803, 0x02, v, v.size());
}

// What the NWP's firmware builds at boot: the GAP and GATT services.
void start_controller(Controller& c, uint32_t boot) {
    // Clears advertising data, the scan response, any connection and all user services along with
    // the database.
    c = {};
    c.boot = boot;
    // Handles 1..5 and 6..9 form the two boot services. Handle 3 holds the device name that
    // set_local_name and get_local_name use. Handle 9 follows value handle 8, so
    // central_subscribe(8) can find it.
    add_attr(c, 1, 0x2800, 0x02, u16(0x1800), 2);
    add_declaration(c, 2, 0x02, 0x2A00);
    add_attr(c, 3, 0x2A00, 0x02, {}, kMaxName);
    add_declaration(c, 4, 0x02, 0x2A01);
    add_attr(c, 5, 0x2A01, 0x02, {0, 0}, 2);
    add_attr(c, 6, 0x2800, 0x02, u16(0x1801), 2);
    add_declaration(c, 7, 0x20, 0x2A05);
    add_attr(c, 8, 0x2A05, 0x20, {0, 0, 0, 0}, 4);
    add_attr(c, 9, 0x2902, 0x0A, {0, 0}, 2);
    // Both boot ranges are closed, so the first add_service does not change them.
    c.services = {{1, 5}, {6, 9}};
}

// The controller of the running NWP, started afresh after each boot; empty
// while the NWP is down.
Controller& controller() {
    // Every accessor in this file goes through here, so the rebuild after a reboot happens lazily
    // on first use.
    Model& m = model();
    // Boot 0 stands for a down NWP, whose controller stays empty until the NWP is up again.
    const uint32_t boot = nwp_sim::is_up() ? nwp_sim::boot_count() : 0;
    // Same boot as the state was built for: it is kept as it is.
    if(m.controller.boot == boot) return m.controller;
    if(boot) {
        start_controller(m.controller, boot);
    } else {
        // While the NWP is down, everything is dropped, including any connection; the epoch check
        // in on_air_after then ignores that connection's pending air events.
        m.controller = {};
    }
    return m.controller;
}

// The region and radio switch are WLAN calls; everything else needs the
// Bluetooth stack, which the NWP runs only in the coex modes with BLE.
bool needs_bluetooth(BleCall call) {
    // Only these two calls run without the Bluetooth stack; every other call fails in execute()
    // when BLE is not in the coex mode.
    return call != BleCall::SetDeviceRegion && call != BleCall::DisableRadio;
}

bool bluetooth_enabled() {
    // Read from the current boot configuration on every call, so it follows the coex mode of the
    // latest boot.
    const auto coex = nwp_sim::boot_config().boot_config.coex_mode;
    return coex == SL_WIFI_SYSTEM_BLE_MODE || coex == SL_WIFI_SYSTEM_WLAN_BLE_MODE;
}

// Every per-connection op checks this first. It is false with no connection, a null address, or an
// address other than the central's.
bool same_peer(const Connection& conn, const uint8_t* address) {
    return conn.up && address && std::memcmp(address, conn.central.address.data(), 6) == 0;
}

void copy_address(uint8_t* to, const nwp_sim_ble::Address& from) {
    std::memcpy(to, from.data(), 6);
}

// Frees the heap copy made by post_event. It is handed to nwp_model::post together with run_event,
// which frees the copy itself after delivering it.
void discard_event(void* context) {
    delete static_cast<ble_model::Event*>(context);
}

void run_event(void* context) {
    auto* event = static_cast<ble_model::Event*>(context);
    // The event is delivered first and freed after, so ble_sdk_deliver may read it for the whole
    // call.
    ble_sdk_deliver(*event);
    delete event;
}

void post_event(const ble_model::Event& event) {
    // The event is copied to the heap because the caller's event is a local that ends before the
    // receive thread runs.
    nwp_model::post(nwp_model::SdkThread::Rx, &run_event, new ble_model::Event(event), &discard_event);
}

ble_model::Event make_event(ble_model::EventKind kind) {
    ble_model::Event e;
    // Zeroes the whole event, union fields included, so any field an event kind does not set reads
    // as zero.
    std::memset(&e, 0, sizeof(e));
    e.kind = kind;
    return e;
}

// Runs `fn` on the air after `delay_ns`, unless the connection has ended by then.
void on_air_after(uint64_t delay_ns, std::function<void(Connection&)> fn) {
    // The epoch is captured at scheduling time. Comparing it later tells whether the same
    // connection is still up.
    const uint32_t epoch = controller().conn.epoch;
    sim_event_at(sim_time_ns() + delay_ns, [epoch, fn = std::move(fn)] {
        Connection& conn = controller().conn;
        // Drops the action if the link went down, a newer connection replaced it, or the NWP
        // stopped. The action also sees the connection as it is then, not as it was when
        // scheduled.
        if(!conn.up || conn.epoch != epoch || !nwp_sim::is_up()) return;
        fn(conn);
    });
}

// Example: an interval of 24 gives 24 x 1.25 ms = 30 ms.
uint64_t interval_ns(const Connection& conn) {
    return conn.link.interval * kUnitNs;
}

// The next connection event from now.
uint64_t next_event_ns(const Connection& conn) {
    // Rounds up to the next whole interval after the anchor. Example: anchor at 1 ms, interval 30
    // ms, now 45 ms: ceil(44 / 30) = 2, so the result is 61 ms.
    const uint64_t now = sim_time_ns();
    const uint64_t step = interval_ns(conn);
    // Before the first event, or exactly on the anchor, the anchor itself is the next event.
    if(now <= conn.anchor_ns) return conn.anchor_ns;
    return conn.anchor_ns + ((now - conn.anchor_ns + step - 1) / step) * step;
}

// Goes through controller(), so after a reboot it searches the fresh boot database.
const Attribute* find(uint16_t handle) {
    const Controller& c = controller();
    const auto it = c.db.find(handle);
    return it == c.db.end() ? nullptr : &it->second;
}

// Compares the raw type bytes, so only two-byte types can match; a 128-bit type never does.
bool is_type(const Attribute& a, uint16_t type) {
    return a.type == u16(type);
}

// Two lowercase hex digits, used by uuid_text.
std::string hex2(uint8_t b) {
    char t[3];
    std::snprintf(t, sizeof(t), "%02x", b);
    return t;
}

} // namespace

namespace ble_model {

std::vector<uint8_t> on_air(const uuid_t& uuid) {
    // Two-byte UUIDs go out little-endian. Any size other than 2 is treated as a 128-bit UUID.
    if(uuid.size == 2) return u16(uuid.val.val16);
    // Text order b0..b15, then least significant first.
    std::array<uint8_t, 16> b{};
    const uuid128_t& v = uuid.val.val128;
    // data1 fills b0..b3, most significant byte first; data2 and data3 follow the same way.
    for(int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v.data1 >> (24 - 8 * i));
    b[4] = static_cast<uint8_t>(v.data2 >> 8);
    b[5] = static_cast<uint8_t>(v.data2);
    b[6] = static_cast<uint8_t>(v.data3 >> 8);
    b[7] = static_cast<uint8_t>(v.data3);
    b[9] = v.data4[0];
    b[8] = v.data4[1];
    b[11] = v.data4[2];
    b[10] = v.data4[3];
    b[15] = v.data4[4];
    b[14] = v.data4[5];
    b[13] = v.data4[6];
    b[12] = v.data4[7];
    // Reversing gives the least-significant-first order stored in the database. uuid_text reverses
    // it back for display.
    return {b.rbegin(), b.rend()};
}

uint64_t latency(BleCall call) {
    // A latency of zero means unset, so set_latency(call, 0) restores the default.
    const uint64_t ns = model().latencies[static_cast<size_t>(call)];
    return ns ? ns : kDefaultLatencyNs;
}

int32_t execute(BleCall call, std::vector<uint32_t> args, std::vector<uint8_t> data, const Op& op) {
    Model& m = model();
    (void)controller();
    // The record takes the time at entry and the call's arguments. Every call is logged, failed
    // ones included.
    CallRecord record{call, sim_time_ns(), std::move(args), std::move(data), 0};
    Failure& f = m.failures[static_cast<size_t>(call)];
    // An injected failure takes precedence over the coex check and over the op, and it leaves the
    // controller untouched.
    if(f.times > 0) {
        f.times--;
        record.status = f.status;
    } else if(needs_bluetooth(call) && !bluetooth_enabled()) {
        record.status = RSI_BLE_STATUS_NOT_ENABLED;
    } else {
        // The op runs only after both checks pass; its return value becomes the status.
        record.status = op();
    }
    m.calls.push_back(record);
    return record.status;
}

int32_t set_local_name(const uint8_t* name, size_t size) {
    // A size of 0 empties the name. The name is written straight into handle 3's value.
    if(size > kMaxName) return kInvalidParameter;
    controller().db[3].value.assign(name, name + size);
    return 0;
}

int32_t set_advertise_data(const uint8_t* data, uint16_t size) {
    // Longer data is refused whole. The previous data stays in place.
    if(size > RSI_BLE_MAX_ADV_DATA) return kInvalidParameter;
    controller().adv_data.assign(data, data + size);
    return 0;
}

int32_t set_advertising(bool on) {
    // Example: starting while connected, while already advertising, or during a radio test returns
    // kAdvertisingState; stopping when not advertising returns it too.
    Controller& c = controller();
    if(on && (c.advertising || c.conn.up || radio_test_running())) return kAdvertisingState;
    if(!on && !c.advertising) return kAdvertisingState;
    c.advertising = on;
    return 0;
}

int32_t set_scan_response_data(const uint8_t* data, uint16_t size) {
    if(size > RSI_BLE_MAX_ADV_DATA) return kInvalidParameter;
    controller().scan_response.assign(data, data + size);
    return 0;
}

int32_t get_local_name(rsi_bt_resp_get_local_name_t* response) {
    // operator[] on handle 3 relies on the boot database having built it.
    const std::vector<uint8_t>& name = controller().db[3].value;
    *response = {};
    // The name never exceeds kMaxName bytes, so its size fits the uint8_t.
    response->name_len = static_cast<uint8_t>(name.size());
    std::memcpy(response->name, name.data(), name.size());
    return 0;
}

int32_t get_rssi(const uint8_t* address, int8_t* rssi) {
    const Connection& conn = controller().conn;
    if(!same_peer(conn, address)) return RSI_BLE_STATUS_NOT_CONNECTED;
    *rssi = conn.central.rssi;
    return 0;
}

int32_t get_device_state(uint8_t* state) {
    // Advertising and a connection are never set together: central_connect clears advertising, and
    // set_advertising refuses to start while connected.
    const Controller& c = controller();
    *state = static_cast<uint8_t>((c.advertising ? RSI_BLE_STATE_ADVERTISING : 0) |
                                  (c.conn.up ? RSI_BLE_STATE_CONNECTED : 0));
    return 0;
}

int32_t write_response(const uint8_t* address, uint8_t type) {
    if(!same_peer(controller().conn, address)) return RSI_BLE_STATUS_NOT_CONNECTED;
    // Only response type 0 is accepted, and only while the addressed central is connected.
    if(type != 0) return kInvalidParameter;
    return 0;
}

bool link_active() {
    const Controller& c = controller();
    // True while advertising or connected.
    return c.advertising || c.conn.up;
}

int32_t add_service(const uuid_t& uuid, rsi_ble_resp_add_serv_t* response) {
    if(uuid.size != 2 && uuid.size != 16) return kInvalidParameter;
    Controller& c = controller();
    // The new service begins right after the highest handle in use, and never below
    // kFirstUserHandle. Example: on a fresh database the highest handle is 9, so the service
    // starts at 10; after attributes at 11 and 12, the next one starts at 13.
    const uint16_t last = c.db.empty() ? 0 : c.db.rbegin()->first;
    const uint16_t start = std::max<uint16_t>(static_cast<uint16_t>(last + 1), kFirstUserHandle);
    // start is 0 only when the highest handle was 0xFFFF and the increment wrapped.
    if(start == 0) return kInvalidParameter;
    // Closes the previous open-ended service just before the new one, e.g. at 12 when the new
    // service starts at 13.
    if(!c.services.empty() && c.services.back().end == 0xFFFF) c.services.back().end = static_cast<uint16_t>(start - 1);
    c.services.push_back({start, 0xFFFF});
    // max_size 16 leaves room for either UUID size.
    c.db[start] = {u16(0x2800), 0x02, on_air(uuid), 16};
    // The handler token combines fixed high bits with the start handle; add_attribute finds the
    // service by rebuilding that token for each range.
    response->serv_handler = reinterpret_cast<void*>(static_cast<uintptr_t>(0xB1E00000u | start));
    response->start_handle = start;
    return 0;
}

int32_t add_attribute(const rsi_ble_req_add_att_t& r) {
    Controller& c = controller();
    const uintptr_t token = reinterpret_cast<uintptr_t>(r.serv_handler);
    // Finds the service whose rebuilt token equals the request's handler.
    const auto service = std::find_if(c.services.begin(), c.services.end(), [&](const ServiceRange& s) {
        return (0xB1E00000u | s.start) == token;
    });
    if(service == c.services.end()) return RSI_BLE_STATUS_INVALID_REQUEST;
    // The handle must lie after the service declaration, within the service's range, and be
    // unused. The newest service accepts any higher handle because its end is 0xFFFF.
    if(r.handle <= service->start || r.handle > service->end || c.db.count(r.handle))
        return RSI_BLE_STATUS_INVALID_HANDLE;
    if(r.att_uuid.size != 2 && r.att_uuid.size != 16) return kInvalidParameter;
    if(r.data_len > RSI_BLE_MAX_ATT_DATA) return kInvalidParameter;
    // A value attribute has room for the largest value the request can carry.
    Attribute a{on_air(r.att_uuid), r.property, {r.data, r.data + r.data_len}, RSI_BLE_MAX_ATT_DATA};
    // Only a two-byte 0x2803 request is reformatted; every other attribute keeps its data as
    // given.
    if(r.att_uuid.size == 2 && r.att_uuid.val.val16 == 0x2803) {
        // Requested as {properties, 0, value handle, UUID}; kept as the
        // standard declaration {properties, value handle, UUID}.
        if((r.data_len != 6 && r.data_len != 20) || r.data[1] != 0) return kInvalidParameter;
        std::vector<uint8_t> v{r.data[0], r.data[2], r.data[3]};
        if(r.data_len == 6) {
            v.push_back(r.data[4]);
            v.push_back(r.data[5]);
        } else {
            uuid_t u{};
            u.size = 16;
            uuid128_t& w = u.val.val128;
            const uint8_t* p = r.data + 4;
            // The 16 request bytes are read little-endian into the fields, and on_air then turns
            // them into the stored byte order.
            w.data1 = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
            w.data2 = static_cast<uint16_t>(p[4] | p[5] << 8);
            w.data3 = static_cast<uint16_t>(p[6] | p[7] << 8);
            std::memcpy(w.data4, p + 8, 8);
            const auto bytes = on_air(u);
            v.insert(v.end(), bytes.begin(), bytes.end());
        }
        a.value = v;
        // The declaration's size becomes its limit, so set_value cannot grow it later.
        a.max_size = v.size();
    }
    c.db[r.handle] = a;
    return 0;
}

// Works on any handle, declarations included, within each attribute's own max_size; no peer is
// told of the change.
int32_t set_value(uint16_t handle, const uint8_t* data, uint16_t size) {
    Controller& c = controller();
    const auto it = c.db.find(handle);
    if(it == c.db.end()) return RSI_BLE_STATUS_INVALID_HANDLE;
    if(size > it->second.max_size) return kInvalidParameter;
    it->second.value.assign(data, data + size);
    return 0;
}

int32_t get_value(uint16_t handle, rsi_ble_resp_local_att_value_t* response) {
    const Attribute* a = find(handle);
    if(!a) return RSI_BLE_STATUS_INVALID_HANDLE;
    response->handle = handle;
    // The whole value is copied; its size is bounded by max_size.
    response->data_len = static_cast<uint16_t>(a->value.size());
    std::memcpy(response->data, a->value.data(), a->value.size());
    return 0;
}

int32_t notify(const uint8_t* address, uint16_t handle, const uint8_t* data, uint16_t size) {
    Controller& c = controller();
    Connection& conn = c.conn;
    // The checks run in order: the connected peer, then a handle with the notify property, then
    // the size, then a free buffer.
    if(!same_peer(conn, address)) return RSI_BLE_STATUS_NOT_CONNECTED;
    const auto it = c.db.find(handle);
    if(it == c.db.end() || !(it->second.properties & 0x10)) return RSI_BLE_STATUS_INVALID_HANDLE;
    // The three-byte ATT header counts against the MTU: at the starting MTU of 23, at most 20
    // bytes fit.
    if(size + 3u > conn.link.mtu) return kInvalidParameter;
    const uint64_t now = sim_time_ns();
    while(!conn.in_flight.empty() && conn.in_flight.front() <= now) conn.in_flight.pop_front();
    // Mode 1 uses the count set by buf_info; every other mode allows two buffers.
    const size_t buffers = conn.link.buf_mode == 1 ? conn.link.buf_count : 2;
    if(conn.in_flight.size() >= buffers) return kBufferFull;
    // Packets of one connection event go out back to back.
    uint64_t at = next_event_ns(conn);
    if(!conn.in_flight.empty() && conn.in_flight.back() >= at) at = conn.in_flight.back();
    conn.in_flight.push_back(at);
    // operator[] inserts false for a handle never subscribed. An unsubscribed packet still holds a
    // buffer until its release time.
    const bool wanted = conn.subscribed[handle];
    const std::vector<uint8_t> value(data, data + size);
    // A packet still pending when the link drops is never recorded.
    on_air_after(at - now, [handle, value, wanted](Connection&) {
        if(wanted) model().notifications.push_back({handle, value, sim_time_ns()});
    });
    return 0;
}

int32_t mtu_exchange(const uint8_t* address, uint8_t mtu) {
    Connection& conn = controller().conn;
    if(!same_peer(conn, address)) return RSI_BLE_STATUS_NOT_CONNECTED;
    // mtu is a uint8_t, so requests range from 23 to 255.
    if(mtu < 23) return kInvalidParameter;
    // The smaller of the request and the central's MTU. notify and central_read keep the old MTU
    // until the air event two intervals later applies it.
    const uint16_t agreed = std::min<uint16_t>(mtu, conn.central.mtu);
    on_air_after(2 * interval_ns(conn), [agreed](Connection& c) {
        c.link.mtu = agreed;
        ble_model::Event e = make_event(EventKind::Mtu);
        copy_address(e.mtu.dev_addr, c.central.address);
        e.mtu.mtu_size = agreed;
        post_event(e);
    });
    return 0;
}

int32_t conn_params(const uint8_t* address, uint16_t min_interval, uint16_t max_interval, uint16_t latency,
                    uint16_t timeout) {
    Connection& conn = controller().conn;
    if(!same_peer(conn, address)) return RSI_BLE_STATUS_NOT_CONNECTED;
    // Intervals are in 1.25 ms units (6..3200) and the timeout in its own units (10..3200).
    // latency is not range-checked.
    if(min_interval < 6 || max_interval > 3200 || min_interval > max_interval || timeout < 10 || timeout > 3200)
        return kInvalidParameter;
    // The wait uses the interval in force now; the new interval applies only from the update
    // onward.
    on_air_after(6 * interval_ns(conn), [min_interval, latency, timeout](Connection& c) {
        // A refusing central leaves the link unchanged, yet the event is still posted, reporting
        // the unchanged values with a nonzero status.
        if(c.central.accept_params) {
            c.link.interval = min_interval;
            c.link.latency = latency;
            c.link.timeout = timeout;
            // The anchor moves to the moment of the update, so later events step from here at the
            // new interval.
            c.anchor_ns = sim_time_ns();
        }
        ble_model::Event e = make_event(EventKind::ConnUpdate);
        copy_address(e.conn_update.dev_addr, c.central.address);
        e.conn_update.conn_interval = c.link.interval;
        e.conn_update.conn_latency = c.link.latency;
        e.conn_update.timeout = c.link.timeout;
        e.status = c.central.accept_params ? 0 : 0x3B;
        post_event(e);
    });
    return 0;
}

int32_t data_length(const uint8_t* address, uint16_t octets, uint16_t time) {
    Connection& conn = controller().conn;
    if(!same_peer(conn, address)) return RSI_BLE_STATUS_NOT_CONNECTED;
    // Both values are checked against fixed bounds before the central's features are consulted.
    if(octets < 27 || octets > 251 || time < 328 || time > 17040) return kInvalidParameter;
    if(!(conn.central.features[0] & 0x20)) return kUnsupportedRemoteFeature;
    on_air_after(2 * interval_ns(conn), [octets, time](Connection& c) {
        // The transmit values are clipped to the central's maxima. The receive fields of the event
        // report the central's maxima as they are.
        c.link.tx_octets = std::min(octets, c.central.max_octets);
        c.link.tx_time = std::min(time, c.central.max_time);
        ble_model::Event e = make_event(EventKind::DataLength);
        copy_address(e.data_length.remote_dev_address, c.central.address);
        e.data_length.MaxTxOctets = c.link.tx_octets;
        e.data_length.MaxTxTime = c.link.tx_time;
        e.data_length.MaxRxOctets = c.central.max_octets;
        e.data_length.MaxRxTime = c.central.max_time;
        post_event(e);
    });
    return 0;
}

int32_t phy(const uint8_t* address, uint8_t tx, uint8_t rx, uint16_t coded) {
    Connection& conn = controller().conn;
    if(!same_peer(conn, address)) return RSI_BLE_STATUS_NOT_CONNECTED;
    // tx and rx range over 1..4; coded may only be 0..2 and is not stored.
    if(tx < 1 || tx > 4 || rx < 1 || rx > 4 || coded > 2) return kInvalidParameter;
    // Requesting value 2 in either direction needs that feature bit from the central.
    if((tx == 2 || rx == 2) && !(conn.central.features[1] & 0x01)) return kUnsupportedRemoteFeature;
    // Re-requesting the current pair fails without any air exchange.
    if(conn.link.tx_phy == tx && conn.link.rx_phy == rx) return kPhyUnchanged;
    on_air_after(2 * interval_ns(conn), [tx, rx](Connection& c) {
        c.link.tx_phy = tx;
        c.link.rx_phy = rx;
        ble_model::Event e = make_event(EventKind::PhyUpdate);
        copy_address(e.phy.dev_addr, c.central.address);
        e.phy.TxPhy = tx;
        e.phy.RxPhy = rx;
        post_event(e);
    });
    return 0;
}

int32_t buf_info(const uint8_t* address, uint8_t mode, uint8_t count) {
    Connection& conn = controller().conn;
    if(!same_peer(conn, address)) return RSI_BLE_STATUS_NOT_CONNECTED;
    if(mode > 1 || count == 0 || count > 31) return kInvalidParameter;
    // Takes effect at once. Buffers already in flight are not trimmed, so a smaller count only
    // blocks new packets until enough are released.
    conn.link.buf_mode = mode;
    conn.link.buf_count = count;
    return 0;
}

} // namespace ble_model

namespace nwp_sim_ble {

using ble_model::EventKind;

const char* call_name(BleCall call) {
    static constexpr const char* kNames[kCalls] = {"set_local_name", "set_advertise_data",
        "start_advertising", "stop_advertising", "add_service", "add_attribute", "set_local_att_value",
        "get_local_att_value", "notify_value", "mtu_exchange", "conn_params_update", "set_data_len", "setphy",
        "set_wo_resp_notify_buf_info", "get_local_name", "set_scan_response_data", "get_rssi", "get_device_state",
        "gatt_write_response", "per_transmit", "per_receive", "per_stats", "tx_test_mode", "rx_test_mode",
        "end_test_mode", "set_device_region", "disable_radio"};
    // Any value outside the table gets "?".
    return call < BleCall::Count ? kNames[static_cast<size_t>(call)] : "?";
}

const std::vector<CallRecord>& calls() {
    return model().calls;
}

// Copies the matching records, keeping their call order.
std::vector<CallRecord> calls_of(BleCall call) {
    std::vector<CallRecord> out;
    for(const CallRecord& r : model().calls) {
        if(r.call == call) out.push_back(r);
    }
    return out;
}

void clear_calls() {
    model().calls.clear();
}

void fail_next(BleCall call, int32_t status, uint32_t times) {
    // Replaces any pending injection for this call; times 0 disarms it.
    model().failures[static_cast<size_t>(call)] = {status, times};
}

void set_latency(BleCall call, uint64_t ns) {
    model().latencies[static_cast<size_t>(call)] = ns;
}

bool advertising() {
    // False while the NWP is down, whatever the stored state.
    return nwp_sim::is_up() && controller().advertising;
}

std::vector<uint8_t> advertise_data() {
    return controller().adv_data;
}

std::vector<uint8_t> scan_response_data() {
    return controller().scan_response;
}

std::string local_name() {
    const Attribute* a = find(3);
    // The name is cut at the first zero byte; there is an empty string only if handle 3 is
    // missing.
    return a ? std::string(a->value.begin(), std::find(a->value.begin(), a->value.end(), 0)) : "";
}

std::optional<std::vector<uint8_t>> attribute_value(uint16_t handle) {
    const Attribute* a = find(handle);
    if(!a) return std::nullopt;
    return a->value;
}

std::optional<ScanResult> central_scan() {
    if(!advertising()) return std::nullopt;
    ScanResult result;
    // The central sees the NWP identity's BLE address with the current advertising data and scan
    // response.
    std::memcpy(result.address.data(), nwp_sim::identity().ble_address, 6);
    result.data = controller().adv_data;
    result.scan_response = controller().scan_response;
    return result;
}

bool central_connect(const CentralConfig& config) {
    // A central can connect only while advertising, and connecting stops advertising.
    if(!advertising()) return false;
    Controller& c = controller();
    Model& m = model();
    c.advertising = false;
    c.conn = {};
    c.conn.up = true;
    // The epoch comes from the model-wide counter, so air events scheduled for an earlier
    // connection never match this one.
    c.conn.epoch = ++m.epoch;
    c.conn.central = config;
    // The initializer is positional and follows Link's member order.
    c.conn.link = {true, 23, 24, 0, 400, 27, 328, 1, 1, 0, 0};
    // The first connection event falls at the same moment as the connect event below.
    c.conn.anchor_ns = sim_time_ns() + kAirNs;
    on_air_after(kAirNs, [](Connection& conn) {
        // The central's configuration decides whether the firmware gets the enhanced or the plain
        // connect event.
        if(conn.central.enhanced) {
            ble_model::Event e = make_event(EventKind::EnhanceConnect);
            copy_address(e.enhance_connect.dev_addr, conn.central.address);
            e.enhance_connect.role = 1;
            e.enhance_connect.conn_interval = conn.link.interval;
            e.enhance_connect.supervision_timeout = conn.link.timeout;
            post_event(e);
        } else {
            ble_model::Event e = make_event(EventKind::Connect);
            copy_address(e.connect.dev_addr, conn.central.address);
            post_event(e);
        }
    });
    // The controllers exchange their features in the first connection events.
    on_air_after(kAirNs + 3 * interval_ns(c.conn), [](Connection& conn) {
        ble_model::Event e = make_event(EventKind::RemoteFeatures);
        copy_address(e.features.dev_addr, conn.central.address);
        std::memcpy(e.features.remote_features, conn.central.features.data(), 8);
        post_event(e);
    });
    return true;
}

bool central_disconnect() {
    Controller& c = controller();
    if(!c.conn.up) return false;
    const Address address = c.conn.central.address;
    // The connection is cleared before the event is built, which is why the address was copied
    // first. Pending air events then see the link down and do nothing.
    c.conn = {};
    ble_model::Event e = make_event(EventKind::Disconnect);
    copy_address(e.disconnect.dev_addr, address);
    e.disconnect.reason = 0x13; // remote user terminated
    // Posted at once, with no air delay. Advertising is not restarted.
    post_event(e);
    return true;
}

bool central_connected() {
    return nwp_sim::is_up() && controller().conn.up;
}

Link central_link() {
    // A copy; zero-initialized when there is no connection.
    return controller().conn.link;
}

std::vector<Service> central_discover() {
    std::vector<Service> out;
    if(!central_connected()) return out;
    const Controller& c = controller();
    // Walks the handles in ascending order. Each 0x2800 attribute opens a service, and every later
    // attribute extends that service's end.
    for(const auto& [handle, a] : c.db) {
        if(is_type(a, 0x2800)) {
            out.push_back({handle, handle, uuid_text(a.value), {}});
            continue;
        }
        // Attributes before the first service declaration are skipped.
        if(out.empty()) continue;
        Service& s = out.back();
        s.end = handle;
        // A declaration needs at least properties, value handle and a two-byte UUID. The UUID is
        // taken from the third byte on.
        if(is_type(a, 0x2803) && a.value.size() >= 5) {
            const uint16_t vh = static_cast<uint16_t>(a.value[1] | a.value[2] << 8);
            s.characteristics.push_back(
                {handle, vh, 0, a.value[0], uuid_text({a.value.begin() + 3, a.value.end()})});
        } else if(is_type(a, 0x2902) && !s.characteristics.empty()) {
            // A 0x2902 is attached to the most recent characteristic of the same service.
            s.characteristics.back().cccd = handle;
        }
    }
    return out;
}

std::optional<std::vector<uint8_t>> central_read(uint16_t handle) {
    if(!central_connected()) return std::nullopt;
    const Attribute* a = find(handle);
    if(!a) return std::nullopt;
    // Service and characteristic declarations can be read whatever their property bits.
    const bool readable = (a->properties & 0x02) || is_type(*a, 0x2800) || is_type(*a, 0x2803);
    if(!readable) return std::nullopt;
    // One byte of ATT header per response, so at MTU 23 a read returns at most 22 bytes.
    const size_t n = std::min<size_t>(a->value.size(), controller().conn.link.mtu - 1u);
    return std::vector<uint8_t>(a->value.begin(), a->value.begin() + static_cast<std::ptrdiff_t>(n));
}

bool central_write(uint16_t handle, const std::vector<uint8_t>& value) {
    Controller& c = controller();
    if(!central_connected()) return false;
    const auto it = c.db.find(handle);
    // The attribute needs one of the two write property bits in 0x0C.
    if(it == c.db.end() || !(it->second.properties & 0x0C)) return false;
    if(value.empty() || value.size() > kMaxWrite) return false;
    // The NWP keeps what fits; the event still tells the length written.
    const size_t room = it->second.max_size;
    // An attribute with a small limit refuses an oversized value. One sized at
    // RSI_BLE_MAX_ATT_DATA or more keeps the first max_size bytes instead.
    if(room < RSI_BLE_MAX_ATT_DATA && value.size() > room) return false;
    const size_t kept = std::min(value.size(), room);
    // The value is stored immediately, while the firmware learns of it one interval later.
    it->second.value.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(kept));
    // Only a two-byte write to a 0x2902 changes a subscription. Bit 0 of its first byte turns
    // notifications on or off for the value at handle - 1.
    if(is_type(it->second, 0x2902) && value.size() == 2) {
        c.conn.subscribed[static_cast<uint16_t>(handle - 1)] = value[0] & 0x01;
    }
    ble_model::Event e = make_event(EventKind::Write);
    copy_address(e.write.dev_addr, c.conn.central.address);
    e.write.handle[0] = static_cast<uint8_t>(handle);
    e.write.handle[1] = static_cast<uint8_t>(handle >> 8);
    // The length reports the full write even when fewer bytes were kept.
    e.write.length = static_cast<uint8_t>(value.size());
    e.write.pkt_type = 0x12; // write request
    // The event carries at most RSI_BLE_WRITE_VALUE_MAX bytes of the value.
    std::memcpy(e.write.att_value, value.data(), std::min<size_t>(value.size(), RSI_BLE_WRITE_VALUE_MAX));
    // The write event is posted one interval later and is dropped if the link ends first.
    on_air_after(interval_ns(c.conn), [e](Connection&) { post_event(e); });
    return true;
}

bool central_subscribe(uint16_t value_handle) {
    const Attribute* next = find(static_cast<uint16_t>(value_handle + 1));
    const Attribute* value = find(value_handle);
    // The value needs one of the bits in 0x30, and the next handle must be a 0x2902. Example: the
    // boot database's value at 8 passes, with its 0x2902 at 9.
    if(!value || !(value->properties & 0x30) || !next || !is_type(*next, 0x2902)) return false;
    // Writing {0x01, 0x00} sets bit 0, which central_write turns into a subscription for
    // value_handle.
    return central_write(static_cast<uint16_t>(value_handle + 1), {0x01, 0x00});
}

const std::vector<Notification>& central_notifications() {
    return model().notifications;
}

void central_clear_notifications() {
    model().notifications.clear();
}

std::string uuid_text(const std::vector<uint8_t>& b) {
    // Two bytes print most significant first: {0x00, 0x18} gives "1800".
    if(b.size() == 2) return hex2(b[1]) + hex2(b[0]);
    if(b.size() != 16) return "?";
    std::string t;
    // Bytes print from last to first, with dashes after every fourth, second, second and second
    // byte: 8-4-4-4-12.
    for(int i = 15; i >= 0; i--) {
        t += hex2(b[static_cast<size_t>(i)]);
        if(i == 12 || i == 10 || i == 8 || i == 6) t += '-';
    }
    return t;
}

} // namespace nwp_sim_ble

namespace {

void reset_hook(void*) {
    // Clears the call log, failures, latencies, notifications and controller. The model epoch
    // keeps counting.
    Model& m = model();
    m.calls.clear();
    m.failures.fill({});
    m.latencies.fill(0);
    m.controller = {};
    // Matches no down state, so the next controller() call rebuilds the controller, or empties it
    // while the NWP is down.
    m.controller.boot = ~0u;
    m.notifications.clear();
    // The SDK side is reset along with the model.
    ble_sdk_reset();
}

// A static object whose constructor registers reset_hook once, when the program is loaded.
struct Registration {
    Registration() { sim_reset_hook_add(&reset_hook, nullptr); }
} registration;

} // namespace
