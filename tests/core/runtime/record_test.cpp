// Records (blocking open until created) and publish/subscribe hubs.
#include "fw_test.h"

#include "mivo/core/kernel.h"
#include "mivo/core/pubsub.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// result starts as the non-null pointer 1, so an open that really returns nullptr can be told
// apart from one that never finished. done is set last, after result and woke_at.
struct Opener {
    const char* name;
    void* result = reinterpret_cast<void*>(1);
    uint32_t woke_at = 0;
    bool done = false;
};

// Thread entry that blocks in mivo_record_open until the name is created, then stores what it got
// and the tick it resumed at.
int32_t open_entry(void* context) {
    auto* opener = static_cast<Opener*>(context);
    opener->result = mivo_record_open(opener->name);
    opener->woke_at = mivo_get_tick();
    opener->done = true;
    return 0;
}

// Starts a thread with a 2048 stack running open_entry. The caller must join and then free it.
MivoThread* start_opener(Opener* opener) {
    MivoThread* thread = mivo_thread_alloc_ex("Opener", 2048, open_entry, opener);
    mivo_thread_start(thread);
    return thread;
}

// The opener is still blocked after 50 ms, so open waits instead of failing. woke_at ≥ 50 shows it
// resumed only after the create, and a later open returns the object at once. object is static so
// its address stays valid after the run.
TEST(Record, OpenBlocksUntilCreated) {
    static int object = 5;
    Opener early{"intercom"};
    void* later = nullptr;
    ASSERT_TRUE(fw_test::run_booted([&] {
        MivoThread* thread = start_opener(&early);
        mivo_delay_ms(50);
        EXPECT_FALSE(early.done);
        mivo_record_create("intercom", &object);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        later = mivo_record_open("intercom");
    }));
    EXPECT_EQ(early.result, &object);
    EXPECT_GE(early.woke_at, 50u);
    EXPECT_EQ(later, &object);
}

// Creating a name bound to nullptr still releases waiting openers. They receive nullptr rather
// than keeping the initial value 1.
TEST(Record, NullRecordWakesOpeners) {
    Opener opener{"network"};
    ASSERT_TRUE(fw_test::run_booted([&] {
        MivoThread* thread = start_opener(&opener);
        mivo_delay_ms(5);
        mivo_record_create("network", nullptr);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
    }));
    EXPECT_TRUE(opener.done);
    EXPECT_EQ(opener.result, nullptr);
}

// The caller's buffer is overwritten right after create, yet "wifi" is still found, so the record
// does not depend on that buffer.
TEST(Record, KeepsItsOwnCopyOfTheName) {
    static int object;
    void* opened = nullptr;
    ASSERT_TRUE(fw_test::run_booted([&] {
        char name[16];
        strcpy(name, "wifi");
        mivo_record_create(name, &object);
        strcpy(name, "XXXX");
        opened = mivo_record_open("wifi");
    }));
    EXPECT_EQ(opened, &object);
}

// A second create of the same name halts even when the first bound nullptr. A null name also fails
// a check.
TEST(Record, SecondCreateIsMisuse) {
    static int object;
    EXPECT_EQ(fw_test::run_crashing([] {
        mivo_record_create("cli", &object);
        mivo_record_create("cli", &object);
    }), "mivo_check failed");
    // Also when the first bound nothing.
    EXPECT_EQ(fw_test::run_crashing([] {
        mivo_record_create("network", nullptr);
        mivo_record_create("network", &object);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] { mivo_record_create(nullptr, &object); }),
        "mivo_check failed");
}

// Every opener blocked on the same name receives the object once it is created.
TEST(Record, CreateAfterWaitingOpenersIsFine) {
    static int object;
    Opener a{"ble"}, b{"ble"};
    ASSERT_TRUE(fw_test::run_booted([&] {
        MivoThread* ta = start_opener(&a);
        MivoThread* tb = start_opener(&b);
        mivo_delay_ms(5);
        mivo_record_create("ble", &object);
        mivo_thread_join(ta);
        mivo_thread_join(tb);
        mivo_thread_free(ta);
        mivo_thread_free(tb);
    }));
    EXPECT_EQ(a.result, &object);
    EXPECT_EQ(b.result, &object);
}

// Publishing with no subscribers does nothing. Subscribers run newest first, each with its own
// context, and receive the published pointer unchanged, so calls reads "BA".
TEST(PubSub, NewestSubscriberFirstWithItsContext) {
    std::string calls;
    const void* seen_a = nullptr;
    const void* seen_b = nullptr;
    int message = 3;
    ASSERT_TRUE(fw_test::run_booted([&] {
        MivoPubSub* hub = mivo_pubsub_alloc();
        mivo_pubsub_publish(hub, &message); // nobody listens yet
        struct Sub {
            std::string* calls;
            const void** seen;
            char name;
        };
        static Sub a, b;
        a = {&calls, &seen_a, 'A'};
        b = {&calls, &seen_b, 'B'};
        auto callback = [](const void* msg, void* ctx) {
            auto* sub = static_cast<Sub*>(ctx);
            *sub->calls += sub->name;
            *sub->seen = msg;
        };
        mivo_pubsub_subscribe(hub, callback, &a);
        mivo_pubsub_subscribe(hub, callback, &b);
        mivo_pubsub_publish(hub, &message);
    }));
    EXPECT_EQ(calls, "BA");
    EXPECT_EQ(seen_a, &message);
    EXPECT_EQ(seen_b, &message);
}

// Publishing to a null hub and subscribing with a null callback both fail a check.
TEST(PubSub, MisuseStops) {
    EXPECT_EQ(fw_test::run_crashing([] { mivo_pubsub_publish(nullptr, nullptr); }),
        "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] {
        mivo_pubsub_subscribe(mivo_pubsub_alloc(), nullptr, nullptr);
    }), "mivo_check failed");
}

// A callback that publishes to, or subscribes to, the hub that is calling it halts with a
// dedicated message. hub and current are static because the callbacks and the crash lambdas are
// captureless.
TEST(PubSub, SubscriberUsingItsOwnHubStops) {
    static MivoPubSub* hub;
    const MivoPubSubCallback republish = [](const void*, void*) { mivo_pubsub_publish(hub, nullptr); };
    const MivoPubSubCallback resubscribe = [](const void*, void*) {
        mivo_pubsub_subscribe(hub, [](const void*, void*) {}, nullptr);
    };
    for(MivoPubSubCallback callback : {republish, resubscribe}) {
        static MivoPubSubCallback current;
        current = callback;
        EXPECT_EQ(fw_test::run_crashing([] {
            hub = mivo_pubsub_alloc();
            mivo_pubsub_subscribe(hub, current, nullptr);
            mivo_pubsub_publish(hub, nullptr);
        }), "PubSub: subscriber used its own hub");
    }
}

} // namespace
