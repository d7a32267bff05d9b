#pragma once
// The in-process device of tests: the far end of the simulated USART0 and
// the board's pins, on virtual time. Waiting runs the simulated core.

#include "intercom_peer/peer.h"

namespace intercom_peer {

class SimDevice final : public ByteStream, public LineLink {
public:
    // Attach after sim::reset / fw_test::boot: takes the pins output sink.
    SimDevice();
    ~SimDevice() override;
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    void write(std::span<const uint8_t> bytes) override;
    size_t read(std::span<uint8_t> out) override;
    void set_reading(bool reading) override;
    uint64_t now_ns() override;
    void wait(uint64_t ns) override;

    void write_line(std::string_view line) override;
    std::vector<std::string> read_lines() override;

private:
    std::string pending_;
    size_t pending_at_ = 0;
    std::vector<std::string> lines_;
    uint64_t halted_ns_ = 0; // time that passes after the core stopped
};

} // namespace intercom_peer
