// The BLE service on the booted core, driven as on the device: the main
// processor's peer on the simulated link, the scripted central on the
// simulated air, virtual time throughout.
#pragma once

#include "fw_test.h"
#include "intercom_peer/ble.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"

#include "nwp_sim_ble.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ble_test {

namespace ble = intercom_peer::ble;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint8_t kBle = 5;

class BleFixture : public ::testing::Test {
protected:
    std::unique_ptr<intercom_peer::SimDevice> device;
    std::unique_ptr<intercom_peer::Peer> peer;

    void SetUp() override;
    void TearDown() override;

    const std::string& log() { return fw_test::log_text(); }
    size_t count(const std::string& text);
    void run(uint64_t ns);
    bool run_until(const std::function<bool()>& done, uint64_t timeout_ns);

    // Runs `job` on a firmware thread ("Test") and waits for it.
    bool on_device(std::function<void()> job);
    void send(const std::vector<uint8_t>& message);
    // The next channel 5 message, raw.
    std::optional<std::vector<uint8_t>> next_raw(uint64_t timeout_ns = 500 * kMs);
    std::optional<ble::Message> next(uint64_t timeout_ns = 500 * kMs);
    std::optional<ble::Message> request(const std::vector<uint8_t>& message, uint64_t timeout_ns = 500 * kMs);
    std::vector<uint8_t> simple(ble::Command command, uint8_t index = 0,
        ble::FrameType type = ble::FrameType::Request);

    // GetStatus and Enable: the radio set up and advertising.
    void enable();
    // Every service initialised with the values below.
    void init_all();
    // A central connected and its set-up finished (buffer mode set).
    void connect(const nwp_sim_ble::CentralConfig& config = {});
};

} // namespace ble_test
