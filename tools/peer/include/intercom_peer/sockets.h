#pragma once
// A running device's sockets: <run dir>/link.sock (raw link bytes) and
// <run dir>/pins.sock (the pins line protocol), on wall-clock time.

#include "intercom_peer/peer.h"
#include "intercom_peer/wall_budgets.h"

#include <string>
#include <vector>

namespace intercom_peer {

class DeviceSockets final : public ByteStream, public LineLink {
public:
    DeviceSockets() = default;
    ~DeviceSockets() override;
    DeviceSockets(const DeviceSockets&) = delete;
    DeviceSockets& operator=(const DeviceSockets&) = delete;

    // Connects both sockets and waits until the device serves the link
    // connection (a device serves one link client at a time; the pins
    // socket says whom); on failure `error` says why (naming a program that
    // holds the link) and neither stays connected.
    bool connect(const std::string& run_dir, std::string* error);

    void write(std::span<const uint8_t> bytes) override;
    size_t read(std::span<uint8_t> out) override;
    void set_reading(bool reading) override { reading_ = reading; }
    uint64_t now_ns() override;
    void wait(uint64_t ns) override;
    // The device's 100 ms, as its time falls behind on a busy host.
    uint64_t sync_quiet_ns() const override { return budget::kSyncQuiet.ns(); }
    // Below the device's 5 ms between two leaders; above the pieces in
    // which a busy host hands on a frame's bytes, mostly.
    uint64_t leader_quiet_ns() const override { return 2000000; }

    void write_line(std::string_view line) override;
    std::vector<std::string> read_lines() override;

    // The device closed a socket (it stopped or restarted).
    bool closed() const { return closed_; }
    // For a caller that waits on them with others.
    int link_fd() const { return link_fd_; }
    int pins_fd() const { return pins_fd_; }

private:
    static constexpr size_t kInboxLimit = 1 << 20;
    static constexpr int kLinkSendBuffer = 8192;
    void disconnect();
    void take_input();
    bool wait_served(const std::string& run_dir, std::string* error);
    bool read_pins();

    int link_fd_ = -1;
    bool closed_ = false;
    std::vector<uint8_t> inbox_; // link bytes taken while a write waited
    int pins_fd_ = -1;
    bool reading_ = true;
    std::string pins_buffer_;
};

} // namespace intercom_peer
