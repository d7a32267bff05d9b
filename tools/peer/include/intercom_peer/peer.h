#pragma once
// The main processor's side of the link: answers the co-processor's
// synchronisation, counts frames from it, sends and receives channel
// messages, and drives or watches the shared request line. It runs over two
// small interfaces so that tests drive it in-process on virtual time and the
// program drives a running device through its sockets.

#include "intercom_peer/channel_port.h"
#include "intercom_peer/wire.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace intercom_peer {

// The raw bytes of the link and the passing of time.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual void write(std::span<const uint8_t> bytes) = 0;
    // Whatever has arrived, without waiting.
    virtual size_t read(std::span<uint8_t> out) = 0;
    // False: stop taking bytes off the wire, so the device's sender stalls.
    virtual void set_reading(bool reading) = 0;
    virtual uint64_t now_ns() = 0;
    // Lets up to `ns` pass (on virtual time this runs the device); may
    // return early when input arrives.
    virtual void wait(uint64_t ns) = 0;
    // How long the peer keeps quiet after a synchronisation (see Peer).
    virtual uint64_t sync_quiet_ns() const { return 200000000; }
    // How long nothing may follow a byte for a peer that does not know
    // where frames end to take it for a leader (see Peer::join_running).
    virtual uint64_t leader_quiet_ns() const { return 100000; }
};

// The pins protocol of the board (lines without their end of line).
class LineLink {
public:
    virtual ~LineLink() = default;
    virtual void write_line(std::string_view line) = 0;
    virtual std::vector<std::string> read_lines() = 0;
};

// How the peer answers the co-processor's leaders; faults for tests.
struct SyncReplies {
    bool answer_first = true;  // echo 0x55
    bool answer_second = true; // echo 0xAA
    uint64_t delay_ns = 0;     // hold every echo this long
};

// Ways to spoil one outgoing frame.
enum class FrameFault : uint8_t {
    None,
    BadCheck,     // flip the stored check
    OversizeSize, // size field 1020 with a CRC over 1023 bytes
    DropBytes,    // leave out `drop` bytes from the end of the frame
};

class Peer final : public ChannelPort {
public:
    // After it echoes the second leader the device clears its port and
    // waits 100 ms before it receives again; anything sent in that time
    // would shift the frames. The peer keeps quiet longer than that, for as
    // long as its link asks (ByteStream::sync_quiet_ns); every send waits.

    Peer(ByteStream& link, LineLink* pins);

    // For a peer that connects to a device that may be running: it does not
    // know where the device's frames end, so it answers nothing and counts
    // no frames until the device's start-up pulse or its own request. Then,
    // until the exchange completes, a byte counts as a leader only when
    // nothing follows it for ByteStream::leader_quiet_ns (the device sends
    // each leader alone; a frame's bytes follow one another); the first
    // 0x55 is answered once two came with nothing else between, or once
    // eight did however they were handed on (a busy host may hide the
    // pauses between them), 0xAA only after that.
    void join_running();

    // Processes what arrived and sends echoes that are due.
    void pump() override;
    // Lets time pass in steps, pumping, until `done` or `timeout_ns`.
    bool run_until(const std::function<bool()>& done, uint64_t timeout_ns, uint64_t step_ns = 250000) override;
    uint64_t now_ns() override { return link_.now_ns(); }

    // Synchronisation.
    void set_sync_replies(const SyncReplies& replies) { replies_ = replies; }
    bool synced() const { return !in_sync_ && !sync_pending_; }
    uint32_t sync_count() const { return sync_count_; }
    uint32_t device_pulses() const { return device_pulses_; }
    // Synchronisations that followed the device's start-up pulses.
    uint32_t startups() const override { return startups_; }
    uint32_t leaders_seen(uint8_t leader) const;
    // Wait for the next completed synchronisation.
    bool wait_sync(uint64_t timeout_ns);
    // The peer's request: a falling edge on the shared line, released
    // after `hold_ns`; the peer then expects the leaders after any frame
    // the device still had queued.
    void request_sync(uint64_t hold_ns = 20000);

    // Frames from the device, in order.
    std::optional<Decoded> recv(uint64_t timeout_ns) override;
    size_t pending_frames() const { return rx_frames_.size(); }
    // Bad frames seen (counted, also queued for recv).
    uint32_t bad_frames() const { return bad_frames_; }

    // Sends a message on a channel as the device splits it.
    void send(uint8_t channel, std::span<const uint8_t> message) override;
    void send_frame(uint8_t channel, std::span<const uint8_t> data, FrameFault fault = FrameFault::None,
        size_t drop = 1);
    void send_raw(std::span<const uint8_t> bytes);
    // Lets the quiet time after the last synchronisation pass (sends and
    // requests wait for it).
    void wait_quiet();
    void set_reading(bool reading) { link_.set_reading(reading); }

    // Lines from the pins socket that the peer did not consume itself.
    std::vector<std::string> take_pin_lines();
    // Latest "led R G B" seen.
    std::optional<std::array<uint16_t, 3>> last_led() const { return last_led_; }

private:
    void feed(std::span<const uint8_t> bytes);
    void handle_pin_line(const std::string& line);
    void enter_sync();
    void take_leader(uint8_t byte);
    bool guarding() const { return guarded_ && (in_sync_ || sync_pending_); }

    ByteStream& link_;
    LineLink* pins_;
    SyncReplies replies_;
    bool in_sync_ = true;
    bool sync_pending_ = false; // asked for; leaders expected after the current frame
    bool line_low_ = false;
    bool counting_ = true;  // frames are counted (false after join_running until a sync)
    bool aligned_ = true;   // where the device's frames end is known
    bool guarded_ = false;  // the exchange in progress needs quiet after each leader
    bool first_echoed_ = false;
    std::optional<uint8_t> candidate_; // a leader not yet followed by quiet
    uint64_t candidate_ns_ = 0;
    uint32_t firsts_in_row_ = 0; // 0x55 received with nothing else between
    uint32_t own_lows_ = 0; // our own pulls still to be reported back
    uint32_t sync_count_ = 0;
    uint32_t device_pulses_ = 0;
    bool starting_ = false; // the device pulsed; its synchronisation is to come
    uint32_t startups_ = 0;
    uint32_t leaders_first_ = 0;
    uint32_t leaders_second_ = 0;
    uint32_t bad_frames_ = 0;
    RawFrame rx_raw_{};
    size_t rx_fill_ = 0;
    RawFrame tx_raw_{};
    std::deque<Decoded> rx_frames_;
    struct Echo {
        uint64_t due_ns;
        uint8_t byte;
    };
    std::deque<Echo> echoes_;
    uint64_t quiet_until_ns_ = 0;
    std::vector<std::string> pin_lines_;
    std::optional<std::array<uint16_t, 3>> last_led_;
};

} // namespace intercom_peer
