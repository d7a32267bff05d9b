// Message queue: every result from thread, masked-thread and interrupt
// code, the notifications of successful operations, wake-ups and misuse.

#include "sync_test_support.h"

#include "mivo/core/message_queue.h"

#include <cstdint>
#include <optional>

using namespace sync_test;
using namespace sync_test::table;

namespace {

// Capacity of every table queue, so a held count of 2 means full.
constexpr uint32_t kSlots = 2;

enum class QueueOp : uint8_t { Put, Get, Reset };

struct QueueCase {
    const char* name;
    Context context;
    QueueOp op;
    // The table prefills the queue with this many messages.
    uint32_t held; // messages in the queue before the operation
    // The call gets a null message pointer instead of a buffer.
    bool no_buffer;
    uint32_t timeout;
    MivoStatus status;
    uint32_t held_after;
    uint32_t waited; // ticks the call took
    std::optional<MivoEventLoopEvent> notified;
};

// From masked or interrupt code any nonzero timeout gives ErrorParameter, even with room or a
// waiting message. Reset works only in thread context and otherwise returns ErrorISR without
// emptying. A successful put notifies In and a successful get notifies Out; a failure notifies
// nothing.
const QueueCase kQueueCases[] = {
    // name                     ctx op            held nobuf timeout status                    after wait notified
    {"PutWithRoom",             T, QueueOp::Put,   1, false, 0,  MivoStatusOk,              2, 0, In},
    {"PutWithRoomAndTimeout",   T, QueueOp::Put,   0, false, 10, MivoStatusOk,              1, 0, In},
    {"PutFullNoWait",           T, QueueOp::Put,   2, false, 0,  MivoStatusErrorResource,   2, 0, None},
    {"PutFullTimesOut",         T, QueueOp::Put,   2, false, 5,  MivoStatusErrorTimeout,    2, 5, None},
    {"PutNoBuffer",             T, QueueOp::Put,   0, true,  0,  MivoStatusErrorParameter,  0, 0, None},
    {"MaskedPutWithRoom",       M, QueueOp::Put,   1, false, 0,  MivoStatusOk,              2, 0, In},
    {"MaskedPutWithTimeout",    M, QueueOp::Put,   0, false, 10, MivoStatusErrorParameter,  0, 0, None},
    {"MaskedPutFull",           M, QueueOp::Put,   2, false, 0,  MivoStatusErrorResource,   2, 0, None},
    {"MaskedPutNoBuffer",       M, QueueOp::Put,   0, true,  0,  MivoStatusErrorParameter,  0, 0, None},
    {"IsrPutWithRoom",          I, QueueOp::Put,   1, false, 0,  MivoStatusOk,              2, 0, In},
    {"IsrPutWithTimeout",       I, QueueOp::Put,   0, false, 10, MivoStatusErrorParameter,  0, 0, None},
    {"IsrPutFull",              I, QueueOp::Put,   2, false, 0,  MivoStatusErrorResource,   2, 0, None},
    {"IsrPutNoBuffer",          I, QueueOp::Put,   0, true,  0,  MivoStatusErrorParameter,  0, 0, None},

    {"GetMessage",              T, QueueOp::Get,   1, false, 0,  MivoStatusOk,              0, 0, Out},
    {"GetMessageWithTimeout",   T, QueueOp::Get,   2, false, 10, MivoStatusOk,              1, 0, Out},
    {"GetEmptyNoWait",          T, QueueOp::Get,   0, false, 0,  MivoStatusErrorResource,   0, 0, None},
    {"GetEmptyTimesOut",        T, QueueOp::Get,   0, false, 5,  MivoStatusErrorTimeout,    0, 5, None},
    {"GetNoBuffer",             T, QueueOp::Get,   1, true,  0,  MivoStatusErrorParameter,  1, 0, None},
    {"MaskedGetMessage",        M, QueueOp::Get,   1, false, 0,  MivoStatusOk,              0, 0, Out},
    {"MaskedGetWithTimeout",    M, QueueOp::Get,   1, false, 10, MivoStatusErrorParameter,  1, 0, None},
    {"MaskedGetEmpty",          M, QueueOp::Get,   0, false, 0,  MivoStatusErrorResource,   0, 0, None},
    {"MaskedGetNoBuffer",       M, QueueOp::Get,   1, true,  0,  MivoStatusErrorParameter,  1, 0, None},
    {"IsrGetMessage",           I, QueueOp::Get,   1, false, 0,  MivoStatusOk,              0, 0, Out},
    {"IsrGetWithTimeout",       I, QueueOp::Get,   1, false, 10, MivoStatusErrorParameter,  1, 0, None},
    {"IsrGetEmpty",             I, QueueOp::Get,   0, false, 0,  MivoStatusErrorResource,   0, 0, None},
    {"IsrGetNoBuffer",          I, QueueOp::Get,   1, true,  0,  MivoStatusErrorParameter,  1, 0, None},

    {"Reset",                   T, QueueOp::Reset, 2, false, 0,  MivoStatusOk,              0, 0, Out},
    {"MaskedReset",             M, QueueOp::Reset, 2, false, 0,  MivoStatusErrorISR,        2, 0, None},
    {"IsrReset",                I, QueueOp::Reset, 2, false, 0,  MivoStatusErrorISR,        2, 0, None},
};

void PrintTo(const QueueCase& row, std::ostream* os) {
    *os << row.name;
}

class MessageQueueResults : public ::testing::TestWithParam<QueueCase> {};

TEST_P(MessageQueueResults, Row) {
    // Static because the boot lambda captures nothing. It is reassigned for each row.
    static QueueCase row;
    row = GetParam();
    static struct {
        MivoStatus status;
        uint32_t held_after, waited, message;
        std::vector<Notification> notified;
        MivoEventLoopLink* link;
    } seen;
    // Clears what the previous row left in the static result.
    seen = {};

    boot([] {
        MivoMessageQueue* q = mivo_message_queue_alloc(kSlots, sizeof(uint32_t));
        seen.link = mivo_message_queue_event_loop_get_link(q);
        for(uint32_t i = 0; i < row.held; i++) {
            // Prefilled messages are 100, 101 and so on, so a get must return 100 from the front.
            const uint32_t m = 100 + i;
            ASSERT_EQ(mivo_message_queue_put(q, &m, 0), MivoStatusOk);
        }
        notifications().clear();

        // Payload for a put and destination for a get. It stays 7 when nothing is read.
        uint32_t message = 7;
        const uint32_t start = ticks();
        in_context(row.context, [&] {
            switch(row.op) {
            case QueueOp::Put:
                seen.status = mivo_message_queue_put(q, row.no_buffer ? nullptr : &message, row.timeout);
                break;
            case QueueOp::Get:
                seen.status = mivo_message_queue_get(q, row.no_buffer ? nullptr : &message, row.timeout);
                break;
            case QueueOp::Reset:
                seen.status = mivo_message_queue_reset(q);
                break;
            }
        });
        seen.waited = ticks() - start;
        seen.message = message;
        seen.notified = notifications();
        // Read before free, so the count reflects the row's call.
        seen.held_after = mivo_message_queue_get_count(q);
        mivo_message_queue_free(q);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;

    EXPECT_EQ(seen.status, row.status);
    EXPECT_EQ(seen.held_after, row.held_after);
    EXPECT_EQ(seen.waited, row.waited);
    expect_notified(seen.notified, seen.link, row.notified);
    // A get hands out the front message.
    if(row.op == QueueOp::Get && row.status == MivoStatusOk) {
        EXPECT_EQ(seen.message, 100u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllContexts, MessageQueueResults, ::testing::ValuesIn(kQueueCases), RowName());

// Count, space and levels read the same in every context.
TEST(MessageQueue, QueriesInEveryContext) {
    static std::vector<std::string> failures;
    failures.clear();
    boot([] {
        // Three slots of 8 bytes holding one message: count 1 and space 2 are expected in every
        // context.
        MivoMessageQueue* q = mivo_message_queue_alloc(3, 8);
        const uint64_t m = 1;
        mivo_message_queue_put(q, &m, 0);
        for(Context context : {Context::Thread, Context::Masked, Context::Interrupt}) {
            in_context(context, [&] {
                const uint32_t count = mivo_message_queue_get_count(q);
                const uint32_t space = mivo_message_queue_get_space(q);
                if(count != 1 || space != 2) {
                    failures.push_back(std::string(context_name(context)) + ": count " +
                                       std::to_string(count) + " space " + std::to_string(space));
                }
            });
        }
        // In is high while a message is held and Out while there is room. Filling all three slots
        // drops Out, and reset empties the queue and drops In.
        EXPECT_TRUE(mivo_message_queue_event_loop_get_level(q, MivoEventLoopEventIn));
        EXPECT_TRUE(mivo_message_queue_event_loop_get_level(q, MivoEventLoopEventOut));
        mivo_message_queue_put(q, &m, 0);
        mivo_message_queue_put(q, &m, 0);
        EXPECT_FALSE(mivo_message_queue_event_loop_get_level(q, MivoEventLoopEventOut));
        mivo_message_queue_reset(q);
        EXPECT_FALSE(mivo_message_queue_event_loop_get_level(q, MivoEventLoopEventIn));
        // The contract's get_link must return the same link as the direct accessor.
        EXPECT_EQ(mivo_message_queue_event_loop_contract.get_link(q),
            mivo_message_queue_event_loop_get_link(q));
        mivo_message_queue_free(q);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// Messages keep their order and their bytes; nothing is allocated per message,
// and the queue with its storage is one heap block.
TEST(MessageQueue, OneBlockCopiesInOrder) {
    boot([] {
        const size_t before = memmgr_get_free_heap();
        MivoMessageQueue* q = mivo_message_queue_alloc(4, 12);
        // The handle, link and message storage come from one request. It is rounded up to a
        // multiple of 8, plus 8 bytes of block overhead. For example, a 150-byte request would
        // cost 160.
        const size_t request = sizeof(StaticQueue_t) + sizeof(MivoEventLoopLink) + 4 * 12;
        EXPECT_EQ(before - memmgr_get_free_heap(), 8 + ((request + 7) & ~size_t{7}));

        const size_t after_alloc = memmgr_get_free_heap();
        struct Msg {
            uint32_t a, b, c;
        };
        for(uint32_t i = 0; i < 4; i++) {
            // The fixed pattern in c catches truncated or shifted copies of the 12-byte message.
            const Msg m{i, i * 2, 0xA5A5A5A5u};
            ASSERT_EQ(mivo_message_queue_put(q, &m, 0), MivoStatusOk);
        }
        EXPECT_EQ(mivo_message_queue_get_space(q), 0u);
        for(uint32_t i = 0; i < 4; i++) {
            Msg m{};
            ASSERT_EQ(mivo_message_queue_get(q, &m, 0), MivoStatusOk);
            EXPECT_EQ(m.a, i);
            EXPECT_EQ(m.b, i * 2);
            EXPECT_EQ(m.c, 0xA5A5A5A5u);
        }
        // Four puts and four gets used no heap.
        EXPECT_EQ(memmgr_get_free_heap(), after_alloc);
        mivo_message_queue_free(q);
        // Free gives back the whole block.
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
}

// A put from an interrupt or from masked code wakes a higher-priority reader,
// which runs as soon as the interrupt returns or interrupts come back on.
TEST(MessageQueue, PutOutsideThreadContextWakesReaderAtOnce) {
    for(Context context : {Context::Masked, Context::Interrupt}) {
        SCOPED_TRACE(context_name(context));
        // Statics so the capture-less lambdas can read the context and results; each loop pass
        // resets them.
        static Context ctx;
        ctx = context;
        static Task reader;
        static MivoMessageQueue* q;
        static uint32_t received;
        static bool reader_done_after_put;
        received = 0;
        reader_done_after_put = false;
        boot([] {
            q = mivo_message_queue_alloc(1, sizeof(uint32_t));
            start_task(reader, "Reader", kTestPriority + 1, [] {
                EXPECT_EQ(mivo_message_queue_get(q, &received, MivoWaitForever), MivoStatusOk);
            });
            // Let the reader block.
            vTaskDelay(1);
            // The reader must be blocked before the put, or the test would not show a wake-up.
            ASSERT_EQ(eTaskGetState(reader.handle), eBlocked);
            in_context(ctx, [] {
                const uint32_t m = 42;
                EXPECT_EQ(mivo_message_queue_put(q, &m, 0), MivoStatusOk);
            });
            // Read right after the put returns. True means the reader ran in between, before the
            // test task continued.
            reader_done_after_put = reader.done;
        });
        ASSERT_FALSE(run_scenario().halted()) << state().log;
        EXPECT_EQ(received, 42u);
        EXPECT_TRUE(reader_done_after_put);
    }
}

// A thread blocked on a full queue gets its room once a message is taken.
TEST(MessageQueue, BlockedWriterProceedsWhenRoomAppears) {
    static Task writer;
    static MivoMessageQueue* q;
    static MivoStatus status;
    static uint32_t waited;
    boot([] {
        q = mivo_message_queue_alloc(1, sizeof(uint32_t));
        const uint32_t first = 1;
        mivo_message_queue_put(q, &first, 0);
        // Priority above the test task: the writer blocks on the full one-slot queue with a
        // 50-tick timeout.
        start_task(writer, "Writer", kTestPriority + 1, [] {
            const uint32_t start = ticks();
            const uint32_t second = 2;
            status = mivo_message_queue_put(q, &second, 50);
            waited = ticks() - start;
        });
        // After 10 ticks the get frees the slot. The writer wakes and puts at once, so its wait
        // measures 10.
        vTaskDelay(10);
        uint32_t m = 0;
        EXPECT_EQ(mivo_message_queue_get(q, &m, 0), MivoStatusOk);
        EXPECT_EQ(m, 1u);
        // The writer already ran, so the second message is in the queue.
        EXPECT_TRUE(writer.done);
        EXPECT_EQ(mivo_message_queue_get(q, &m, 0), MivoStatusOk);
        EXPECT_EQ(m, 2u);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_EQ(status, MivoStatusOk);
    EXPECT_EQ(waited, 10u);
}

TEST(MessageQueueMisuse, StopsTheSystem) {
    // Zero messages or zero-byte messages are refused. Alloc and free are refused from masked or
    // interrupt code, and free is refused while an In or Out item is linked. The link and level
    // accessors fail through mivo_assert rather than mivo_check, and a level request for the mask
    // rather than one direction ends in a fatal error.
    static const CrashCase cases[] = {
        {"alloc no messages", [] { mivo_message_queue_alloc(0, 4); }, "mivo_check failed"},
        {"alloc empty messages", [] { mivo_message_queue_alloc(4, 0); }, "mivo_check failed"},
        {"alloc in interrupt",
            [] { in_context(Context::Interrupt, [] { mivo_message_queue_alloc(1, 1); }); },
            "mivo_check failed"},
        {"alloc masked",
            [] { in_context(Context::Masked, [] { mivo_message_queue_alloc(1, 1); }); },
            "mivo_check failed"},
        {"free null", [] { mivo_message_queue_free(nullptr); }, "mivo_check failed"},
        {"free masked",
            [] {
                MivoMessageQueue* q = mivo_message_queue_alloc(1, 1);
                in_context(Context::Masked, [q] { mivo_message_queue_free(q); });
            },
            "mivo_check failed"},
        {"free subscribed for In",
            [] {
                MivoMessageQueue* q = mivo_message_queue_alloc(1, 1);
                mivo_message_queue_event_loop_get_link(q)->item_in = fake_item();
                mivo_message_queue_free(q);
            },
            "mivo_check failed"},
        {"free subscribed for Out",
            [] {
                MivoMessageQueue* q = mivo_message_queue_alloc(1, 1);
                mivo_message_queue_event_loop_get_link(q)->item_out = fake_item();
                mivo_message_queue_free(q);
            },
            "mivo_check failed"},
        {"put null", [] { uint8_t m = 0; mivo_message_queue_put(nullptr, &m, 0); }, "mivo_check failed"},
        {"get null", [] { uint8_t m = 0; mivo_message_queue_get(nullptr, &m, 0); }, "mivo_check failed"},
        {"put null from interrupt",
            [] { in_context(Context::Interrupt, [] { uint8_t m = 0; mivo_message_queue_put(nullptr, &m, 0); }); },
            "mivo_check failed"},
        {"reset null", [] { mivo_message_queue_reset(nullptr); }, "mivo_check failed"},
        {"count null", [] { mivo_message_queue_get_count(nullptr); }, "mivo_check failed"},
        {"space null", [] { mivo_message_queue_get_space(nullptr); }, "mivo_check failed"},
        {"link of null", [] { mivo_message_queue_event_loop_get_link(nullptr); }, "mivo_assert failed"},
        {"level of null",
            [] { mivo_message_queue_event_loop_get_level(nullptr, MivoEventLoopEventIn); },
            "mivo_assert failed"},
        {"level of no direction",
            [] {
                MivoMessageQueue* q = mivo_message_queue_alloc(1, 1);
                mivo_message_queue_event_loop_get_level(q, MivoEventLoopEventMask);
            },
            "Fatal Error"},
    };
    expect_crashes(cases);
}

} // namespace
