// Stream buffer: byte counts from thread, masked-thread and interrupt code,
// usable size, the trigger level for readers and for notifications, misuse.

#include "sync_test_support.h"

#include "mivo/core/stream_buffer.h"

#include <cstdint>
#include <cstring>
#include <optional>

using namespace sync_test;
using namespace sync_test::table;

namespace {

// Capacity of every table stream in bytes; a full stream holds exactly this many.
constexpr size_t kSize = 8;
// Trigger level: sends that leave at least 4 bytes held notify In. SendBelowTrigger (0 + 3) is
// silent, while SendAboveTrigger (3 + 1 = 4) notifies.
constexpr size_t kTrigger = 4;

enum class StreamOp : uint8_t { Send, Receive };

// One table row: the context, the call, the bytes held before and the length, then the expected
// bytes moved, bytes held afterwards, ticks spent and notification.
struct StreamCase {
    const char* name;
    Context context;
    StreamOp op;
    size_t held; // bytes in the stream before
    size_t length;
    uint32_t timeout;
    size_t result;
    size_t held_after;
    uint32_t waited;
    std::optional<MivoEventLoopEvent> notified;
};

// SendPartly starts with 6 held and asks for 4, but only 2 fit, leaving 8 held. ReceivePart takes
// 2 of 5, leaving 3 and notifying Out. Interrupt rows never wait: IsrSendFullDoesNotWait gives 0
// bytes after 0 ticks even with timeout 10.
const StreamCase kStreamCases[] = {
    // name                          ctx op                held len timeout result after wait notified
    {"SendBelowTrigger",             T, StreamOp::Send,    0, 3, 0,  3, 3, 0, None},
    {"SendReachingTrigger",          T, StreamOp::Send,    0, 4, 0,  4, 4, 0, In},
    {"SendAboveTrigger",             T, StreamOp::Send,    3, 1, 0,  1, 4, 0, In},
    {"SendNothing",                  T, StreamOp::Send,    5, 0, 0,  0, 5, 0, None},
    {"SendPartly",                   T, StreamOp::Send,    6, 4, 0,  2, 8, 0, In},
    {"SendFullNoWait",               T, StreamOp::Send,    8, 1, 0,  0, 8, 0, None},
    {"SendFullTimesOut",             T, StreamOp::Send,    8, 1, 5,  0, 8, 5, None},
    {"MaskedSend",                   M, StreamOp::Send,    0, 4, 0,  4, 4, 0, In},
    {"MaskedSendFull",               M, StreamOp::Send,    8, 1, 0,  0, 8, 0, None},
    {"IsrSend",                      I, StreamOp::Send,    0, 4, 0,  4, 4, 0, In},
    {"IsrSendIgnoresTimeout",        I, StreamOp::Send,    0, 5, 10, 5, 5, 0, In},
    {"IsrSendPartly",                I, StreamOp::Send,    6, 4, 0,  2, 8, 0, In},
    {"IsrSendFullDoesNotWait",       I, StreamOp::Send,    8, 1, 10, 0, 8, 0, None},
    {"IsrSendBelowTrigger",          I, StreamOp::Send,    0, 2, 0,  2, 2, 0, None},

    {"ReceiveAll",                   T, StreamOp::Receive, 5, 8, 0,  5, 0, 0, Out},
    {"ReceivePart",                  T, StreamOp::Receive, 5, 2, 0,  2, 3, 0, Out},
    {"ReceiveEmptyNoWait",           T, StreamOp::Receive, 0, 8, 0,  0, 0, 0, None},
    {"ReceiveEmptyTimesOut",         T, StreamOp::Receive, 0, 8, 5,  0, 0, 5, None},
    {"ReceiveNothing",               T, StreamOp::Receive, 5, 0, 0,  0, 5, 0, None},
    {"MaskedReceive",                M, StreamOp::Receive, 5, 8, 0,  5, 0, 0, Out},
    {"MaskedReceiveEmpty",           M, StreamOp::Receive, 0, 8, 0,  0, 0, 0, None},
    {"IsrReceive",                   I, StreamOp::Receive, 5, 8, 0,  5, 0, 0, Out},
    {"IsrReceiveEmptyDoesNotWait",   I, StreamOp::Receive, 0, 8, 10, 0, 0, 0, None},
};

// Makes googletest print only the row's name for a parameter.
void PrintTo(const StreamCase& row, std::ostream* os) {
    *os << row.name;
}

class StreamBufferResults : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamBufferResults, Row) {
    const StreamCase row = GetParam();
    struct {
        size_t result, held_after;
        uint32_t waited;
        std::vector<Notification> notified;
        MivoEventLoopLink* link;
        // A copy of the caller's buffer after the call, so that received bytes can be checked
        // after the run.
        uint8_t data[kSize];
    } seen{};

    boot([&] {
        MivoStreamBuffer* sb = mivo_stream_buffer_alloc(kSize, kTrigger);
        seen.link = mivo_stream_buffer_event_loop_get_link(sb);
        uint8_t fill[kSize];
        // The prefill pattern 0x10 + i is distinct from the 1..8 in bytes, so a receive can be
        // shown to return prefilled data and not leftovers from its own buffer.
        for(size_t i = 0; i < kSize; i++) fill[i] = static_cast<uint8_t>(0x10 + i);
        // Prefills the held bytes with no wait. The assert ensures the row starts exactly where it
        // claims to.
        ASSERT_EQ(mivo_stream_buffer_send(sb, fill, row.held, 0), row.held);
        // The prefill can itself notify (5 held reaches the trigger), so this is cleared to record
        // only the call under test.
        notifications().clear();

        // The same buffer is the source for a send and the destination for a receive.
        uint8_t bytes[kSize] = {1, 2, 3, 4, 5, 6, 7, 8};
        const uint32_t start = ticks();
        in_context(row.context, [&] {
            seen.result = row.op == StreamOp::Send
                              ? mivo_stream_buffer_send(sb, bytes, row.length, row.timeout)
                              : mivo_stream_buffer_receive(sb, bytes, row.length, row.timeout);
        });
        seen.waited = ticks() - start;
        seen.notified = notifications();
        seen.held_after = mivo_stream_buffer_bytes_available(sb);
        memcpy(seen.data, bytes, sizeof(bytes));
        // Bytes held and space left must always add up to kSize.
        EXPECT_EQ(mivo_stream_buffer_spaces_available(sb), kSize - seen.held_after);
        mivo_stream_buffer_free(sb);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;

    EXPECT_EQ(seen.result, row.result);
    EXPECT_EQ(seen.held_after, row.held_after);
    EXPECT_EQ(seen.waited, row.waited);
    expect_notified(seen.notified, seen.link, row.notified);
    // A receive hands out the oldest bytes.
    for(size_t i = 0; row.op == StreamOp::Receive && i < row.result; i++) {
        EXPECT_EQ(seen.data[i], 0x10 + i);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllContexts, StreamBufferResults, ::testing::ValuesIn(kStreamCases), RowName());

// The requested size is the usable size, in one heap block.
TEST(StreamBuffer, UsableSizeIsTheRequestedSize) {
    boot([] {
        // The heap check compares free space before and after, so the allocation must be the only
        // change in between.
        const size_t before = memmgr_get_free_heap();
        MivoStreamBuffer* sb = mivo_stream_buffer_alloc(16, 1);
        // The single block holds the kernel structure, the event-loop link, the 16 usable bytes
        // and one extra byte.
        const size_t request = sizeof(StaticStreamBuffer_t) + sizeof(MivoEventLoopLink) + 16 + 1;
        // The expected cost is the request rounded up to a multiple of 8, plus 8. A request of
        // 101, for example, costs 104 + 8 = 112.
        EXPECT_EQ(before - memmgr_get_free_heap(), 8 + ((request + 7) & ~size_t{7}));

        EXPECT_EQ(mivo_stream_buffer_spaces_available(sb), 16u);
        uint8_t data[17];
        for(size_t i = 0; i < sizeof(data); i++) data[i] = static_cast<uint8_t>(i);
        // Only 16 of the 17 bytes fit, so the full requested size is usable.
        EXPECT_EQ(mivo_stream_buffer_send(sb, data, 17, 0), 16u);
        EXPECT_EQ(mivo_stream_buffer_spaces_available(sb), 0u);
        // A full stream takes nothing more, and its Out level reads false.
        EXPECT_EQ(mivo_stream_buffer_send(sb, data + 16, 1, 0), 0u);
        EXPECT_FALSE(mivo_stream_buffer_event_loop_get_level(sb, MivoEventLoopEventOut));

        uint8_t out[17] = {};
        // Everything comes back in order. Afterwards In is false because it is empty, and Out is
        // true because there is room.
        EXPECT_EQ(mivo_stream_buffer_receive(sb, out, sizeof(out), 0), 16u);
        EXPECT_EQ(memcmp(out, data, 16), 0);
        EXPECT_FALSE(mivo_stream_buffer_event_loop_get_level(sb, MivoEventLoopEventIn));
        EXPECT_TRUE(mivo_stream_buffer_event_loop_get_level(sb, MivoEventLoopEventOut));
        mivo_stream_buffer_free(sb);
        // The free returns the whole block to the heap.
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
}

// A waiting reader wakes once the trigger level is reached, and only then;
// below it the In level already answers true although nothing was notified.
TEST(StreamBuffer, TriggerLevelWakesReader) {
    static Task reader;
    static MivoStreamBuffer* sb;
    static size_t received;
    // Reset because the variable is static and outlives any single run.
    received = 0;
    boot([] {
        sb = mivo_stream_buffer_alloc(kSize, kTrigger);
        // The reader has a higher priority and waits forever for up to 8 bytes, but it can only
        // wake at the trigger.
        start_task(reader, "Reader", kTestPriority + 1, [] {
            uint8_t data[kSize];
            received = mivo_stream_buffer_receive(sb, data, sizeof(data), MivoWaitForever);
        });
        vTaskDelay(1);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        // Three bytes stay below the trigger of 4.
        EXPECT_EQ(mivo_stream_buffer_send(sb, bytes, 3, 0), 3u);
        // Five ticks show the reader is still blocked and nothing was notified, even though the In
        // level already reads true.
        vTaskDelay(5);
        EXPECT_FALSE(reader.done);
        EXPECT_TRUE(notifications().empty());
        EXPECT_TRUE(mivo_stream_buffer_event_loop_get_level(sb, MivoEventLoopEventIn));

        // From an interrupt: the reader runs as soon as the handler returns.
        in_context(Context::Interrupt, [&] { EXPECT_EQ(mivo_stream_buffer_send(sb, bytes + 3, 1, 0), 1u); });
        EXPECT_TRUE(reader.done);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_EQ(received, 4u);
}

// A writer waiting for room writes once a reader makes some.
TEST(StreamBuffer, WaitingWriterWritesWhenRoomAppears) {
    static Task writer;
    static MivoStreamBuffer* sb;
    static size_t written;
    static uint32_t waited;
    boot([] {
        // Capacity 4 and trigger 1; filling it completely makes the writer block.
        sb = mivo_stream_buffer_alloc(4, 1);
        const uint8_t full[4] = {1, 2, 3, 4};
        mivo_stream_buffer_send(sb, full, 4, 0);
        // The writer has a higher priority and may wait up to 100 ticks for room.
        start_task(writer, "Writer", kTestPriority + 1, [] {
            const uint8_t more[2] = {5, 6};
            const uint32_t start = ticks();
            written = mivo_stream_buffer_send(sb, more, 2, 100);
            waited = ticks() - start;
        });
        // After 20 ticks, receiving 2 bytes makes room. The writer wakes and writes before this
        // task continues, so it records exactly 20 ticks.
        vTaskDelay(20);
        uint8_t out[2];
        EXPECT_EQ(mivo_stream_buffer_receive(sb, out, 2, 0), 2u);
        EXPECT_TRUE(writer.done);
        uint8_t rest[4];
        EXPECT_EQ(mivo_stream_buffer_receive(sb, rest, 4, 0), 4u);
        // The remaining bytes are 3, 4 and then the writer's 5 and 6, in arrival order.
        EXPECT_EQ(rest[2], 5);
        EXPECT_EQ(rest[3], 6);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(waited, 20u);
}

// Null arguments to send, receive and the byte queries end in "mivo_check failed", and null to
// link and level ends in "mivo_assert failed". An event value of 0 ends in "Fatal Error".
TEST(StreamBufferMisuse, StopsTheSystem) {
    static const CrashCase cases[] = {
        {"alloc size 0", [] { mivo_stream_buffer_alloc(0, 1); }, "mivo_check failed"},
        {"free null", [] { mivo_stream_buffer_free(nullptr); }, "mivo_check failed"},
        {"free subscribed for In",
            [] {
                MivoStreamBuffer* sb = mivo_stream_buffer_alloc(4, 1);
                // Setting a fake item makes the In link look subscribed, and the free must refuse
                // it; the next case does the same for Out.
                mivo_stream_buffer_event_loop_get_link(sb)->item_in = fake_item();
                mivo_stream_buffer_free(sb);
            },
            "mivo_check failed"},
        {"free subscribed for Out",
            [] {
                MivoStreamBuffer* sb = mivo_stream_buffer_alloc(4, 1);
                mivo_stream_buffer_event_loop_get_link(sb)->item_out = fake_item();
                mivo_stream_buffer_free(sb);
            },
            "mivo_check failed"},
        {"send null", [] { uint8_t b = 0; mivo_stream_buffer_send(nullptr, &b, 1, 0); }, "mivo_check failed"},
        {"receive null", [] { uint8_t b = 0; mivo_stream_buffer_receive(nullptr, &b, 1, 0); }, "mivo_check failed"},
        {"send null from interrupt",
            [] { in_context(Context::Interrupt, [] { uint8_t b = 0; mivo_stream_buffer_send(nullptr, &b, 1, 0); }); },
            "mivo_check failed"},
        {"bytes of null", [] { mivo_stream_buffer_bytes_available(nullptr); }, "mivo_check failed"},
        {"spaces of null", [] { mivo_stream_buffer_spaces_available(nullptr); }, "mivo_check failed"},
        {"link of null", [] { mivo_stream_buffer_event_loop_get_link(nullptr); }, "mivo_assert failed"},
        {"level of null",
            [] { mivo_stream_buffer_event_loop_get_level(nullptr, MivoEventLoopEventOut); },
            "mivo_assert failed"},
        {"level of no direction",
            [] {
                MivoStreamBuffer* sb = mivo_stream_buffer_alloc(4, 1);
                // An event of 0 names neither In nor Out, so the level query has no direction to
                // answer for.
                mivo_stream_buffer_event_loop_get_level(sb, static_cast<MivoEventLoopEvent>(0));
            },
            "Fatal Error"},
    };
    expect_crashes(cases);
}

} // namespace
