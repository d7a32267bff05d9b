// The peer's protocol engine against a scripted far end on a fake clock.
#include "intercom_peer/peer.h"
#include "services/intercom/intercom_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000;

// What the device side sees: the peer's bytes and lines, and a clock that
// only `wait` moves.
class FakeWire final : public ByteStream, public LineLink {
public:
    std::vector<uint8_t> to_peer;
    std::vector<uint8_t> from_peer;
    std::vector<std::string> lines_to_peer;
    std::vector<std::string> lines_from_peer;
    bool reading = true;
    uint64_t now = 0;

    void write(std::span<const uint8_t> b) override { from_peer.insert(from_peer.end(), b.begin(), b.end()); }
    size_t read(std::span<uint8_t> out) override {
        if(!reading) return 0;
        // Hand bytes over in odd pieces, as a socket would.
        const size_t n = std::min({out.size(), to_peer.size(), size_t{333}});
        std::copy_n(to_peer.begin(), n, out.begin());
        to_peer.erase(to_peer.begin(), to_peer.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    void set_reading(bool r) override { reading = r; }
    uint64_t now_ns() override { return now; }
    void wait(uint64_t ns) override { now += ns; }
    void write_line(std::string_view line) override {
        lines_from_peer.emplace_back(line);
        // The board reports the line level the peer causes.
        if(line == "request low") lines_to_peer.push_back("request low");
        if(line == "request release") lines_to_peer.push_back("request high");
    }
    std::vector<std::string> read_lines() override { return std::exchange(lines_to_peer, {}); }

    void device_sends(std::initializer_list<uint8_t> bytes) { to_peer.insert(to_peer.end(), bytes); }
    void device_sends_frame(uint8_t channel, std::span<const uint8_t> data) {
        IntercomFrame f;
        memset(&f, 0, sizeof(f));
        intercom_frame_fill(&f, channel, data);
        const auto* raw = reinterpret_cast<const uint8_t*>(&f);
        to_peer.insert(to_peer.end(), raw, raw + sizeof(f));
    }
    std::vector<uint8_t> take_from_peer() { return std::exchange(from_peer, {}); }
};

class PeerEngine : public ::testing::Test {
protected:
    FakeWire wire;
    Peer peer{wire, &wire};

    void sync() {
        wire.device_sends({0x55});
        peer.pump();
        wire.device_sends({0xAA});
        peer.pump();
        ASSERT_TRUE(peer.synced());
        wire.take_from_peer();
    }
};

TEST_F(PeerEngine, EchoesBothLeadersAndDropsOtherBytes) {
    EXPECT_FALSE(peer.synced());
    wire.device_sends({0x13, 0x55, 0x55});
    peer.pump();
    EXPECT_EQ(wire.take_from_peer(), (std::vector<uint8_t>{0x55, 0x55}));
    EXPECT_FALSE(peer.synced());
    wire.device_sends({0xAA});
    peer.pump();
    EXPECT_EQ(wire.take_from_peer(), (std::vector<uint8_t>{0xAA}));
    EXPECT_TRUE(peer.synced());
    EXPECT_EQ(peer.sync_count(), 1u);
}

// Coming in the middle of the device's frames, the peer cannot tell their
// bytes from leaders except by the pause after a leader, and by the first
// phase repeating its 0x55.
TEST_F(PeerEngine, AJoiningPeerAnswersOnlyLeadersThatComeAlone) {
    peer.join_running();
    const auto pass = [&](std::initializer_list<uint8_t> bytes, uint64_t ns) {
        wire.device_sends(bytes);
        peer.run_until([] { return false; }, ns);
        return wire.take_from_peer();
    };
    EXPECT_TRUE(pass({0x13, 0x55, 0xAA, 0x55, 0x07}, 10 * kMs).empty());
    EXPECT_EQ(peer.pending_frames(), 0u);
    peer.request_sync();
    // The frame in flight ends in a leader and a pause, then a lone 0xAA.
    EXPECT_TRUE(pass({0x02, 0x55}, 3 * kMs).empty());
    EXPECT_TRUE(pass({0xAA}, 3 * kMs).empty());
    // The first phase: 0x55 every 5 ms; the second is answered.
    EXPECT_TRUE(pass({0x55}, 5 * kMs).empty());
    EXPECT_EQ(pass({0x55}, 5 * kMs), (std::vector<uint8_t>{0x55}));
    EXPECT_FALSE(peer.synced());
    // The pump that completes the synchronisation also sends its echo (a
    // k37_peer exits right after).
    wire.device_sends({0xAA});
    peer.pump();
    wire.now += wire.leader_quiet_ns();
    peer.pump();
    EXPECT_TRUE(peer.synced());
    EXPECT_EQ(wire.take_from_peer(), (std::vector<uint8_t>{0xAA}));
    const uint8_t other[] = {7};
    wire.device_sends_frame(4, other);
    auto frame = peer.recv_channel(4, 10 * kMs);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, std::vector<uint8_t>{7});
}

// A busy host runs the peer less often than the device sends its leaders:
// every pump then finds the next 0x55 already behind the last, never a
// pause. The first phase is still answered within its second, and a
// shorter run of 0x55 in a frame still is not.
TEST_F(PeerEngine, AJoiningPeerThatReadsLateStillAnswersTheFirstPhase) {
    peer.join_running();
    peer.request_sync();
    wire.take_from_peer();
    const auto late_pass = [&](std::initializer_list<uint8_t> bytes) {
        for(const uint8_t b : bytes) {
            wire.device_sends({b});
            wire.now += 5 * kMs;
        }
        peer.pump();
        return wire.take_from_peer();
    };
    EXPECT_TRUE(late_pass({0x13, 0x55, 0x55, 0x55}).empty());
    EXPECT_TRUE(late_pass({0x55, 0x55, 0x55, 0x07}).empty());
    std::vector<uint8_t> echoed;
    uint64_t phase_ns = 0;
    while(echoed.empty() && phase_ns < 1000 * kMs) {
        echoed = late_pass({0x55, 0x55, 0x55});
        phase_ns += 15 * kMs;
    }
    EXPECT_EQ(echoed, (std::vector<uint8_t>{0x55}));
    EXPECT_LE(phase_ns, 100 * kMs);
    // The second phase: its 0xAA is followed by silence, however late it
    // is read.
    EXPECT_TRUE(late_pass({0x55, 0xAA}).empty());
    wire.now += wire.leader_quiet_ns();
    peer.pump();
    EXPECT_EQ(wire.take_from_peer(), (std::vector<uint8_t>{0xAA}));
    EXPECT_TRUE(peer.synced());
    EXPECT_EQ(peer.sync_count(), 1u);
}

TEST_F(PeerEngine, SilentOrHalfSilentReplies) {
    peer.set_sync_replies({.answer_first = false, .answer_second = true, .delay_ns = 0});
    wire.device_sends({0x55, 0x55});
    peer.pump();
    EXPECT_TRUE(wire.take_from_peer().empty());
    EXPECT_EQ(peer.leaders_seen(0x55), 2u);

    peer.set_sync_replies({.answer_first = true, .answer_second = false, .delay_ns = 0});
    wire.device_sends({0x55, 0xAA});
    peer.pump();
    EXPECT_EQ(wire.take_from_peer(), (std::vector<uint8_t>{0x55}));
    EXPECT_FALSE(peer.synced());
}

TEST_F(PeerEngine, LateRepliesWaitTheirDelay) {
    peer.set_sync_replies({.answer_first = true, .answer_second = true, .delay_ns = 30 * kMs});
    wire.device_sends({0x55});
    peer.pump();
    EXPECT_TRUE(wire.take_from_peer().empty());
    peer.run_until([&] { return !wire.from_peer.empty(); }, 100 * kMs);
    EXPECT_EQ(wire.now, 30 * kMs);
    EXPECT_EQ(wire.take_from_peer(), (std::vector<uint8_t>{0x55}));
}

TEST_F(PeerEngine, KeepsQuietAfterTheSecondEcho) {
    sync();
    const uint64_t synced_at = wire.now;
    const uint8_t data[] = {1, 2};
    peer.send_frame(4, data);
    EXPECT_GE(wire.now - synced_at, wire.sync_quiet_ns());
    EXPECT_EQ(wire.take_from_peer().size(), kFrameSize);
    // Later sends do not wait again.
    const uint64_t before = wire.now;
    peer.send_raw(data);
    EXPECT_EQ(wire.now, before);
}

TEST_F(PeerEngine, CountsFramesFromTheSyncInAnyPieces) {
    sync();
    const uint8_t input[] = {0, 0, 0, 0, 1, 0};
    const uint8_t other[] = {7};
    wire.device_sends_frame(9, other);
    wire.device_sends_frame(0, input);
    auto event = peer.recv_input(10 * kMs);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->device, InputDevice::Button);
    EXPECT_EQ(event->code, 1);
    EXPECT_EQ(peer.bad_frames(), 0u);
}

TEST_F(PeerEngine, ReportsBadFramesWithBothChecks) {
    sync();
    std::vector<uint8_t> raw(kFrameSize, 0);
    raw[1] = 2;
    raw[3] = 0x10;
    raw[kCheckOffset] = 0x34;
    wire.to_peer = raw;
    auto d = peer.recv(10 * kMs);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->error, DecodeError::BadCheck);
    EXPECT_EQ(d->stored_check, 0x0034);
    EXPECT_EQ(d->computed_check, crc16(std::span<const uint8_t>(raw.data(), 5)));
    EXPECT_EQ(peer.bad_frames(), 1u);
}

TEST_F(PeerEngine, DevicePulseRestartsSyncAndDropsPartialFrame) {
    sync();
    wire.to_peer.assign(500, 0x55); // half a frame, then the device restarts
    peer.pump();
    wire.lines_to_peer = {"request low", "request high"};
    peer.pump();
    EXPECT_EQ(peer.device_pulses(), 1u);
    EXPECT_FALSE(peer.synced());
    wire.device_sends({0x55, 0xAA});
    peer.pump();
    EXPECT_TRUE(peer.synced());
    const uint8_t data[] = {1, 2};
    wire.device_sends_frame(4, data);
    auto f = peer.recv_channel(4, 10 * kMs);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, (std::vector<uint8_t>{1, 2}));
}

TEST_F(PeerEngine, OwnRequestPulsesTheLineAndIsNotTakenForTheDevices) {
    sync();
    peer.request_sync(20000);
    EXPECT_EQ(wire.lines_from_peer, (std::vector<std::string>{"request low", "request release"}));
    EXPECT_EQ(peer.device_pulses(), 0u);
    EXPECT_FALSE(peer.synced()); // expects the leaders now
    wire.device_sends({0x55, 0xAA});
    peer.pump();
    EXPECT_EQ(peer.sync_count(), 2u);
}

TEST_F(PeerEngine, LongSendsSplitAndEachFramePassesFirmwareCheck) {
    sync();
    std::vector<uint8_t> message(2500);
    for(size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
    peer.send(2, message);
    const auto out = wire.take_from_peer();
    ASSERT_EQ(out.size(), 3 * kFrameSize);
    const size_t sizes[] = {1019, 1019, 462};
    std::vector<uint8_t> joined;
    for(size_t i = 0; i < 3; ++i) {
        IntercomFrame f;
        memcpy(&f, out.data() + i * kFrameSize, sizeof(f));
        EXPECT_TRUE(intercom_frame_is_valid(&f));
        EXPECT_EQ(f.channel, 2);
        EXPECT_EQ(f.data_size, sizes[i]);
        joined.insert(joined.end(), f.data, f.data + f.data_size);
    }
    EXPECT_EQ(joined, message);
}

TEST_F(PeerEngine, FaultyFramesFailFirmwareCheck) {
    sync();
    struct Case {
        const char* name;
        FrameFault fault;
        size_t drop;
        size_t length;
    };
    const Case cases[] = {
        {"bad check", FrameFault::BadCheck, 0, kFrameSize},
        {"oversize", FrameFault::OversizeSize, 0, kFrameSize},
        {"dropped", FrameFault::DropBytes, 3, kFrameSize - 3},
    };
    const uint8_t data[] = {1, 0, 0, 255};
    for(const Case& c : cases) {
        peer.send_frame(3, data, c.fault, c.drop);
        const auto out = wire.take_from_peer();
        ASSERT_EQ(out.size(), c.length) << c.name;
        if(c.length == kFrameSize) {
            IntercomFrame f;
            memcpy(&f, out.data(), sizeof(f));
            EXPECT_FALSE(intercom_frame_is_valid(&f)) << c.name;
        }
    }
}

TEST_F(PeerEngine, StoppedReadingLeavesBytesOnTheWire) {
    sync();
    peer.set_reading(false);
    const uint8_t data[] = {1};
    wire.device_sends_frame(0, data);
    EXPECT_FALSE(peer.recv(50 * kMs));
    EXPECT_EQ(wire.to_peer.size(), kFrameSize);
    peer.set_reading(true);
    EXPECT_TRUE(peer.recv(1 * kMs));
}

TEST_F(PeerEngine, LedLinesAreTracked) {
    wire.lines_to_peer = {"led 60000 0 0"};
    const auto lines = peer.take_pin_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"led 60000 0 0"}));
    ASSERT_TRUE(peer.last_led());
    EXPECT_EQ((*peer.last_led())[0], 60000);
}

} // namespace
