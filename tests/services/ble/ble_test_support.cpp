/*
 * Boots the firmware in the simulator with the intercom and BLE service threads, plus a loop that
 * runs queued jobs. It then attaches a simulated main-processor peer and waits for the link to
 * sync. Helpers drive virtual time through that peer: run and run_until advance it, send and next
 * exchange frames on channel kBle, and request pairs a send with the next reply. on_device hands a
 * closure to the firmware loop through a shared static slot. enable, init_all and connect build on
 * these to reach advertising, initialised services and a configured connection.
 */
#include "ble_test_support.h"

#include "mivo/core/kernel.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"
#include "services/ble/ble.h"
#include "services/intercom/intercom.h"

#include <sim_harness.h>

#include <cstring>

namespace ble_test {

namespace {

// A function-local static shared by the test side and the firmware loop; an empty function means
// no job is pending.
std::function<void()>& device_job() {
    static std::function<void()> job;
    return job;
}

} // namespace

// Returns false if the firmware loop has not run and cleared the job within one simulated second.
bool BleFixture::on_device(std::function<void()> job) {
    device_job() = std::move(job);
    return run_until([] { return !device_job(); }, kS);
}

void BleFixture::SetUp() {
    fw_test::BootOptions options;
    options.before_scheduler = [] { mivo_hal_init_early(); };
    fw_test::boot(
        [] {
            mivo_hal_init();
            mivo_thread_start(mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
            mivo_thread_start(mivo_thread_alloc_service("BleSrv", 4096, ble_srv, nullptr));
            // The boot thread never returns: it polls the job slot every millisecond, runs a
            // pending job and only then clears it, so on_device's wait covers the whole job.
            for(;;) {
                if(device_job()) {
                    device_job()();
                    device_job() = nullptr;
                }
                mivo_delay_ms(1);
            }
        },
        options);
    device = std::make_unique<intercom_peer::SimDevice>();
    peer = std::make_unique<intercom_peer::Peer>(*device, device.get());
    ASSERT_TRUE(peer->wait_sync(2 * kS));
    // The link settles before it dispatches.
    run(150 * kMs);
}

void BleFixture::TearDown() {
    EXPECT_FALSE(sim::is_halted()) << log();
}

size_t BleFixture::count(const std::string& text) {
    size_t n = 0;
    const std::string& l = log();
    // Each search restarts one character past the last hit, so overlapping matches count: "aa" in
    // "aaa" gives 2.
    for(size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
    return n;
}

void BleFixture::run(uint64_t ns) {
    peer->run_until([] { return false; }, ns);
}

bool BleFixture::run_until(const std::function<bool()>& done, uint64_t timeout_ns) {
    return peer->run_until(done, timeout_ns);
}

void BleFixture::send(const std::vector<uint8_t>& message) {
    peer->send(kBle, message);
}

std::optional<std::vector<uint8_t>> BleFixture::next_raw(uint64_t timeout_ns) {
    auto frame = peer->recv_channel(kBle, timeout_ns);
    if(!frame) return std::nullopt;
    return frame->data;
}

std::optional<ble::Message> BleFixture::next(uint64_t timeout_ns) {
    auto raw = next_raw(timeout_ns);
    if(!raw) return std::nullopt;
    return ble::decode(*raw);
}

std::optional<ble::Message> BleFixture::request(const std::vector<uint8_t>& message, uint64_t timeout_ns) {
    send(message);
    return next(timeout_ns);
}

std::vector<uint8_t> BleFixture::simple(ble::Command command, uint8_t index, ble::FrameType type) {
    return ble::encode(type, command, index);
}

void BleFixture::enable() {
    ASSERT_TRUE(request(simple(ble::Command::GetStatus)));
    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, kS)) << log();
}

void BleFixture::init_all() {
    // Drops the terminator: text("rev B") gives 5 bytes.
    auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
    const std::vector<std::vector<uint8_t>> inits = {
        ble::service_init(0, {{0, text("K37-0001")}, {1, text("rev B")}, {2, text("1.2.3")}}),
        ble::service_init(1, {{0, {0x64}}, {1, {1, 2, 3}}}),
        ble::service_init(2, {{0, text("hello")}, {1, text("world")}}),
        ble::service_init(3, {{0, text("abcde")}, {1, text("vwxyz")}}),
    };
    for(size_t i = 0; i < inits.size(); i++) {
        const auto reply = request(inits[i]);
        ASSERT_TRUE(reply) << log();
        EXPECT_EQ(reply->command, static_cast<uint8_t>(ble::Command::ServiceInit));
        EXPECT_EQ(reply->service_index, i);
    }
}

void BleFixture::connect(const nwp_sim_ble::CentralConfig& config) {
    ASSERT_TRUE(nwp_sim_ble::central_connect(config));
    // Counting first means an earlier connection's line cannot satisfy the wait; this connection
    // must add one more.
    const size_t before = count("Buffer configuration done");
    ASSERT_TRUE(run_until([&] { return count("Buffer configuration done") > before; }, kS)) << log();
}

} // namespace ble_test
