// The input service on the booted core: real pin edges and encoder steps from
// the pin models, messages taken from a stand-in link.
#include "services/input/input.h"

#include "fake_link.h"
#include "fw_test.h"

#include "chip_gpio.h"
#include "mivo/core/kernel.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"

#include <gtest/gtest.h>
#include <sim_time.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Nanoseconds per millisecond, the unit of sim_time_ns.
constexpr uint64_t kMs = 1000000;

// Indexed by byte 4 of a button message, so the order must match the service's key numbers: 1 is
// Back, as the wire-layout test checks.
const char* const kButtons[] = {"Ok", "Back", "Start/Pause"};
// Indexed by byte 4 of a switch message; 4 is Settings.
const char* const kPositions[] = {"Orvel", "Status", "Off", "Apps", "Settings"};

// One channel 0 message in words, so a sequence reads as a sentence.
std::string describe(const std::vector<uint8_t>& m) {
    // Every channel 0 message is 6 bytes: type at 0, device at 2, key or position at 4, action at
    // 5; an encoder uses bytes 4 and 5 as one int16.
    if(m.size() != 6) return "size " + std::to_string(m.size());
    if(m[0] == InputPacketTypeAbsSendDone) return "AbsSendDone";
    if(m[0] != InputPacketTypeInput) return "type " + std::to_string(m[0]);
    switch(m[2]) {
    case InputDeviceButton:
        // Out-of-range bytes get a word of their own instead of indexing past the tables.
        if(m[4] > 2 || m[5] > 1) return "bad button";
        return std::string(kButtons[m[4]]) + (m[5] == InputActionPress ? " down" : " up");
    case InputDeviceSwitch:
        if(m[4] > 4) return "bad position";
        return std::string("switch ") + kPositions[m[4]];
    case InputDeviceEncoder: {
        // Little-endian: bytes FF FF give 0xFFFF, which as int16 is -1.
        const int delta = static_cast<int16_t>(m[4] | (m[5] << 8));
        return "encoder " + std::to_string(delta);
    }
    default:
        return "device " + std::to_string(m[2]);
    }
}

std::vector<std::string> messages() {
    std::vector<std::string> out;
    for(const auto& m : fake_link::sent_on(IntercomChannelInput)) out.push_back(describe(m));
    return out;
}

// Times of the channel 0 messages.
std::vector<uint64_t> times() {
    std::vector<uint64_t> out;
    // Filters on the same channel in the same send order as messages(), so times()[i] is the time
    // of messages()[i].
    for(const auto& s : fake_link::sent()) {
        if(s.channel == IntercomChannelInput) out.push_back(s.time_ns);
    }
    return out;
}

class InputSrvTest : public ::testing::Test {
protected:
    // The fake link's state is process-wide, so anything left by the previous test must be cleared
    // before this boot.
    void SetUp() override { fake_link::reset(); }

    // `held` sets the pins before the service starts; `body` runs on the
    // thread "Test" once the start-up report has gone out.
    static ::testing::AssertionResult run(std::function<void()> held, std::function<void()> body,
        bool link_open = true) {
        // Set before boot, so a closed link makes even the first start-up send block in
        // intercom_tx.
        fake_link::set_open(link_open);
        fw_test::BootOptions options;
        // Runs after early HAL init and before the scheduler, so the pins already show the held
        // keys when the service first reads them.
        options.before_scheduler = [held] {
            mivo_hal_init_early();
            if(held) held();
        };
        return fw_test::run_booted(
            [body] {
                mivo_hal_init();
                fake_link::install();
                mivo_thread_start(mivo_thread_alloc_service("InputSrv", 1024, input_srv, nullptr));
                // Gives the service time to send its start-up report before `body` presses
                // anything.
                mivo_delay_ms(20);
                if(body) body();
                // Lets debounce and queued sends finish after the last edge before the run ends
                // and the sends are read.
                mivo_delay_ms(100);
            },
            options);
    }
};

TEST_F(InputSrvTest, MessagesHaveTheWireLayout) {
    ASSERT_TRUE(run(nullptr, [] {
        chip_gpio::button("Back", true);
        mivo_delay_ms(40);
        chip_gpio::button("Back", false);
        mivo_delay_ms(40);
        chip_gpio::switch_position("Settings");
        mivo_delay_ms(40);
        chip_gpio::encoder_turn(-1);
    }));
    const auto sent = fake_link::sent_on(IntercomChannelInput);
    ASSERT_EQ(sent.size(), 5u) << ::testing::PrintToString(messages());
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{1, 0, 0, 0, 0, 0})); // AbsSendDone: all zero after the type
    // Bytes 1 and 3 are padding, byte 5 of a switch message is unused.
    EXPECT_EQ(sent[1][0], 0);
    EXPECT_EQ(sent[1][2], 0);
    EXPECT_EQ(sent[1][4], 1);
    EXPECT_EQ(sent[1][5], 0); // Back pressed
    EXPECT_EQ(sent[2][4], 1);
    EXPECT_EQ(sent[2][5], 1); // Back released
    EXPECT_EQ(sent[3][2], 1);
    EXPECT_EQ(sent[3][4], 4); // switch Settings
    EXPECT_EQ(sent[4][2], 2);
    EXPECT_EQ(sent[4][4], 0xFF);
    EXPECT_EQ(sent[4][5], 0xFF); // encoder -1, int16 little-endian
}

struct StartCase {
    const char* name;
    std::function<void()> held;
    std::vector<std::string> expected;
};

TEST_F(InputSrvTest, StartReportsHeldKeysInTableOrderThenDoneOnlyOnceTheLinkRuns) {
    const StartCase cases[] = {
        {"nothing held", nullptr, {"AbsSendDone"}},
        {"switch at Apps", [] { chip_gpio::switch_position("Apps"); }, {"switch Apps", "AbsSendDone"}},
        {"two buttons and the switch",
         [] {
             chip_gpio::switch_position("Status");
             chip_gpio::button("Start/Pause", true);
             chip_gpio::button("Back", true);
         },
         {"Back down", "Start/Pause down", "switch Status", "AbsSendDone"}},
    };
    for(const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_link::reset();
        // 99 stays if `body` never ran, so the check below fails instead of passing on a default
        // 0.
        size_t before_open = 99;
        ASSERT_TRUE(run(c.held,
            [&before_open] {
                mivo_delay_ms(100);
                before_open = fake_link::sent().size();
                fake_link::set_open(true);
            },
            false));
        // Nothing leaves while the link is closed, not even held keys, because the first send
        // blocks and everything else waits behind it.
        EXPECT_EQ(before_open, 0u);
        EXPECT_EQ(messages(), c.expected);
    }
}

TEST_F(InputSrvTest, CleanPressAndReleaseAreReportedAfterAbout22ms) {
    uint64_t pressed_at = 0;
    uint64_t released_at = 0;
    ASSERT_TRUE(run(nullptr, [&] {
        pressed_at = sim_time_ns();
        chip_gpio::button("Ok", true);
        mivo_delay_ms(60);
        released_at = sim_time_ns();
        chip_gpio::button("Ok", false);
    }));
    ASSERT_EQ(messages(), (std::vector<std::string>{"AbsSendDone", "Ok down", "Ok up"}));
    // times()[0] is AbsSendDone, so [1] and [2] are the press and release.
    for(const auto& [sent, edge] : {std::pair{times()[1], pressed_at}, std::pair{times()[2], released_at}}) {
        // Bounds the debounce delay from edge to send at 20 to 25 ms.
        EXPECT_GE(sent - edge, 20 * kMs);
        EXPECT_LE(sent - edge, 25 * kMs);
    }
}

struct SequenceCase {
    const char* name;
    std::function<void()> held;
    std::function<void()> body;
    std::vector<std::string> expected;
};

// Sets one edge, then advances simulated time before the next one.
void press(const char* name, bool down, uint32_t then_ms) {
    chip_gpio::button(name, down);
    mivo_delay_ms(then_ms);
}

TEST_F(InputSrvTest, KeysAreReportedInTableOrderAndBouncesAreFiltered) {
    const SequenceCase cases[] = {
        {"Ok and Back at the same instant", nullptr,
         [] {
             chip_gpio::button("Back", true);
             chip_gpio::button("Ok", true);
         },
         {"AbsSendDone", "Ok down", "Back down"}},
        {"Back settled waits for bouncing Ok", nullptr,
         [] {
             // Back at 0 ms, Ok down at 8, up at 12 and down again at 12: Ok settles only near 34
             // ms, and Back, though settled at about 22, goes out after it.
             press("Back", true, 0);
             press("Ok", true, 8);
             press("Ok", false, 4);
             press("Ok", true, 0);
         },
         {"AbsSendDone", "Ok down", "Back down"}},
        {"a bouncing later key never holds back Ok", nullptr,
         [] {
             press("Ok", true, 0);
             press("Start/Pause", true, 8);
             press("Start/Pause", false, 4);
             press("Start/Pause", true, 0);
         },
         {"AbsSendDone", "Ok down", "Start/Pause down"}},
        {"press shorter than the count", nullptr,
         [] {
             // A 6 ms press never lasts the debounce count, so only the start-up AbsSendDone is
             // sent.
             press("Start/Pause", true, 6);
             press("Start/Pause", false, 0);
         },
         {"AbsSendDone"}},
        {"release shorter than the count", nullptr,
         [] {
             // Ok is reported down after 60 ms; the 6 ms release is too short, so no "Ok up"
             // follows.
             press("Ok", true, 60);
             press("Ok", false, 6);
             press("Ok", true, 0);
         },
         {"AbsSendDone", "Ok down"}},
        // Its count starts at 0, so the first pass already sees it settled.
        {"a key held since start is released at once", [] { chip_gpio::button("Ok", true); },
         [] {
             // Ok up precedes Back down, though Back's edge came 6 ms earlier.
             press("Back", true, 6);
             press("Ok", false, 0);
         },
         {"Ok down", "AbsSendDone", "Ok up", "Back down"}},
        {"a key held since start is not pressed twice", [] { chip_gpio::button("Ok", true); },
         [] {
             // Ok was reported down in the start-up report, so its release is the only later Ok
             // message.
             press("Back", true, 60);
             press("Ok", false, 0);
         },
         {"Ok down", "AbsSendDone", "Back down", "Ok up"}},
        {"switch Status to Off has no release", [] { chip_gpio::switch_position("Status"); },
         [] {
             // Each switch move is reported as the new position only; leaving Status sends nothing
             // of its own.
             chip_gpio::switch_position("Off");
             mivo_delay_ms(60);
             chip_gpio::switch_position("Orvel");
         },
         {"switch Status", "AbsSendDone", "switch Off", "switch Orvel"}},
    };
    for(const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_link::reset();
        ASSERT_TRUE(run(c.held, c.body));
        EXPECT_EQ(messages(), c.expected);
    }
}

TEST_F(InputSrvTest, BackHeldBehindBouncingOkGoesOutInTheSamePassAfterIt) {
    uint64_t start = 0;
    ASSERT_TRUE(run(nullptr, [&] {
        start = sim_time_ns();
        press("Back", true, 0);
        press("Ok", true, 8);
        press("Ok", false, 4);
        press("Ok", true, 0);
    }));
    ASSERT_EQ(messages(), (std::vector<std::string>{"AbsSendDone", "Ok down", "Back down"}));
    // A clean Back alone would have gone out at about 22 ms.
    EXPECT_GT(times()[2] - start, 26 * kMs);
    EXPECT_LT(times()[2] - times()[1], 1 * kMs); // one pass, sent back to back
}

TEST_F(InputSrvTest, EncoderStepsGoOutAsQueuedBetweenKeyMessages) {
    ASSERT_TRUE(run(nullptr, [] {
        // Encoder steps are not debounced: the +1 at 5 ms goes out before Ok down at about 22 ms.
        chip_gpio::button("Ok", true);
        mivo_delay_ms(5);
        chip_gpio::encoder_turn(+1);
        mivo_delay_ms(60);
        chip_gpio::encoder_turn(-1);
        mivo_delay_ms(60);
        // The release and the +1 come at the same instant; the step is sent first because the key
        // still waits its debounce count.
        chip_gpio::button("Ok", false);
        chip_gpio::encoder_turn(+1);
    }));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "AbsSendDone", "encoder 1", "Ok down", "encoder -1", "encoder 1", "Ok up"}));
}

TEST_F(InputSrvTest, FastTurnArrivesAsSignedDeltasThatSumUp) {
    ASSERT_TRUE(run(nullptr, [] {
        // The 200 ms gaps keep the two turns apart, so every delta is one sign and the first
        // negative one marks the start of the second turn.
        chip_gpio::encoder_turn(+25);
        mivo_delay_ms(200);
        chip_gpio::encoder_turn(-40);
        mivo_delay_ms(200);
    }));
    int up = 0;
    int down = 0;
    bool seen_down = false;
    const auto sent = fake_link::sent_on(IntercomChannelInput);
    // Starts at 1 to skip AbsSendDone.
    for(size_t i = 1; i < sent.size(); i++) {
        ASSERT_EQ(sent[i][2], InputDeviceEncoder);
        const int delta = static_cast<int16_t>(sent[i][4] | (sent[i][5] << 8));
        // A zero delta would be an empty message, so none may appear.
        EXPECT_NE(delta, 0);
        if(delta < 0) seen_down = true;
        (seen_down ? down : up) += delta;
    }
    EXPECT_EQ(up, 25);
    EXPECT_EQ(down, -40);
}

TEST_F(InputSrvTest, EventsBeyondTheQueueAreDroppedWithAWarning) {
    ASSERT_TRUE(run(
        nullptr,
        [] {
            // 40 single steps 40 ms apart, alternating +1, -1, so each is its own queue entry
            // while the closed link blocks the first send.
            for(int i = 0; i < 40; i++) {
                chip_gpio::encoder_turn(i % 2 ? -1 : +1);
                mivo_delay_ms(40);
            }
            fake_link::set_open(true);
        },
        false));
    // AbsSendDone waits in the send; the queue holds 32 behind it.
    const auto sent = messages();
    // 1 AbsSendDone plus 32 queued steps; the other 40 - 32 = 8 steps are dropped.
    ASSERT_EQ(sent.size(), 33u);
    EXPECT_EQ(sent[0], "AbsSendDone");
    EXPECT_EQ(sent[1], "encoder 1");
    // Queued step 31 is odd, so it is -1.
    EXPECT_EQ(sent[32], "encoder -1");
    EXPECT_NE(fw_test::log_text().find("Queue full, 8 events dropped"), std::string::npos) << fw_test::log_text();
}

TEST_F(InputSrvTest, CallbacksWithoutContextStopTheSystem) {
    // A null context in either callback trips mivo_check, and run_crashing returns that failure
    // text.
    EXPECT_EQ(fw_test::run_crashing([] { input_isr_key(nullptr); }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] { input_qei_callback(1, nullptr); }), "mivo_check failed");
}

} // namespace
