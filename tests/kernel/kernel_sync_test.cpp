// Queues, semaphores, mutexes with priority inheritance, notifications,
// stream buffers, event groups and deferred calls.
#include <cstring>

#include "kernel_fixture.h"

namespace {
// Interrupt line used by every interrupt test in this file; each test installs its own handler on
// it before anything raises it.
constexpr uint32_t kLine = 9;
}

TEST_F(KernelTest, QueueOrderOverwriteAndDirectlyReadFields) {
    // Static so the control block and storage outlive the task lambda; the checks after run_ms
    // still read the control block's fields.
    static StaticQueue_t block;
    static uint32_t storage[3];
    static StaticQueue_t one_block;
    static uint32_t one_storage[1];
    start([&] {
        spawn("T", 1, [&] {
            QueueHandle_t q = xQueueCreateStatic(3, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &block);
            const uint32_t a = 1, b = 2, c = 3, d = 4;
            EXPECT_EQ(xQueueSend(q, &a, 0), pdPASS);
            // Sending b to the front puts it ahead of a, and c then goes to the back, so the order
            // is 2, 1, 3; that is why the peek sees 2 and the drain loop builds "213".
            EXPECT_EQ(xQueueSendToFront(q, &b, 0), pdPASS);
            EXPECT_EQ(xQueueSend(q, &c, 0), pdPASS);
            // The control block can be read directly: uxMessagesWaiting counts the items currently
            // held, and with all three slots used the next send cannot wait because its timeout is
            // 0.
            EXPECT_EQ(block.uxMessagesWaiting, 3u);
            EXPECT_EQ(uxQueueSpacesAvailable(q), 0u);
            EXPECT_EQ(xQueueSend(q, &d, 0), errQUEUE_FULL);
            uint32_t v = 0;
            // Peek copies the head item without removing it, so the loop below still receives all
            // three items.
            EXPECT_EQ(xQueuePeek(q, &v, 0), pdPASS);
            EXPECT_EQ(v, 2u);
            std::string got;
            while(xQueueReceive(q, &v, 0) == pdPASS) got += std::to_string(v);
            EXPECT_EQ(got, "213");
            EXPECT_EQ(xQueueReceive(q, &v, 0), errQUEUE_EMPTY);
            xQueueSend(q, &a, 0);
            // Reset drops the item just sent, leaving the queue empty again before the one-slot
            // queue is tried.
            xQueueReset(q);
            EXPECT_EQ(uxQueueMessagesWaiting(q), 0u);

            QueueHandle_t one = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(one_storage),
                                                   &one_block);
            // On a one-slot queue, overwrite replaces the held item instead of failing, so after a
            // then d only d (4) remains and the count stays 1.
            xQueueOverwrite(one, &a);
            xQueueOverwrite(one, &d);
            EXPECT_EQ(uxQueueMessagesWaiting(one), 1u);
            xQueueReceive(one, &v, 0);
            EXPECT_EQ(v, 4u);
            note("ok");
        });
    });
    run_ms(2);
    EXPECT_EQ(log(), "ok");
    // uxLength and uxItemSize keep the arguments given at creation.
    EXPECT_EQ(block.uxLength, 3u);
    EXPECT_EQ(block.uxItemSize, sizeof(uint32_t));
}

TEST_F(KernelTest, QueueTimeoutsAndWakeups) {
    static StaticQueue_t block;
    static uint32_t storage[1];
    QueueHandle_t q = nullptr;
    TickType_t t_full = 0, t_empty = 0;
    start([&] {
        q = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &block);
        spawn("rx", 2, [&] {
            uint32_t v = 0;
            const TickType_t t0 = xTaskGetTickCount();
            // The queue is still empty because tx is delaying for 10 ticks, so this receive fails
            // after exactly its 5-tick wait.
            EXPECT_EQ(xQueueReceive(q, &v, 5), errQUEUE_EMPTY);
            t_empty = xTaskGetTickCount() - t0;
            EXPECT_EQ(xQueueReceive(q, &v, portMAX_DELAY), pdPASS); // woken by tx
            note("rx" + std::to_string(v));
        });
        spawn("tx", 1, [&] {
            vTaskDelay(10);
            const uint32_t a = 7, b = 8;
            // rx has the higher priority, so this send readies it and it runs before tx continues;
            // rx logs "rx7" before tx logs "tx", and rx then ends.
            xQueueSend(q, &a, 0); // rx takes it at once
            note("tx");
            // rx has finished, so 8 fills the single slot and nothing ever drains it; the next
            // send can only time out after its 3 ticks.
            xQueueSend(q, &b, 0);
            const TickType_t t0 = xTaskGetTickCount();
            EXPECT_EQ(xQueueSend(q, &a, 3), errQUEUE_FULL);
            t_full = xTaskGetTickCount() - t0;
        });
    });
    run_ms(30);
    EXPECT_EQ(t_empty, 5u);
    EXPECT_EQ(t_full, 3u);
    EXPECT_EQ(log(), "rx7 tx");
}

TEST_F(KernelTest, QueueFromInterrupt) {
    static StaticQueue_t block;
    static uint32_t storage[2];
    QueueHandle_t q = nullptr;
    BaseType_t woke[3] = {};
    sim::set_irq_handler(kLine, 6, [&] {
        const uint32_t v = 5;
        BaseType_t hp = pdFALSE;
        // hp is shared across the three sends and records whether any of them readied a task that
        // outranks the interrupted one.
        woke[0] = xQueueSendFromISR(q, &v, &hp);
        woke[1] = xQueueSendFromISR(q, &v, &hp);
        // The queue has two slots, so the third send fails with errQUEUE_FULL. The receive below
        // then leaves one item.
        woke[2] = xQueueSendFromISR(q, &v, &hp); // full
        uint32_t out = 0;
        EXPECT_EQ(xQueueReceiveFromISR(q, &out, nullptr), pdPASS);
        EXPECT_EQ(uxQueueMessagesWaitingFromISR(q), 1u);
        // The first send readied rx (priority 3) above the raising task (1), so the yield switches
        // to rx on exit; rx takes the remaining item before the raising task resumes, giving "rx
        // after".
        portYIELD_FROM_ISR(hp);
    });
    start([&] {
        q = xQueueCreateStatic(2, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &block);
        spawn("rx", 3, [&] {
            uint32_t v = 0;
            xQueueReceive(q, &v, portMAX_DELAY);
            note("rx");
        });
        spawn("irq", 1, [&] {
            sim::raise_irq(kLine);
            note("after");
        });
    });
    run_ms(2);
    EXPECT_EQ(woke[0], pdPASS);
    EXPECT_EQ(woke[1], pdPASS);
    EXPECT_EQ(woke[2], errQUEUE_FULL);
    EXPECT_EQ(log(), "rx after");
}

TEST_F(KernelTest, BinaryAndCountingSemaphores) {
    static StaticSemaphore_t bin_block, cnt_block;
    start([&] {
        spawn("T", 1, [&] {
            SemaphoreHandle_t bin = xSemaphoreCreateBinaryStatic(&bin_block);
            // A binary semaphore is created empty, so a take with no wait fails until something
            // gives it.
            EXPECT_EQ(uxSemaphoreGetCount(bin), 0u); // starts taken
            EXPECT_EQ(xSemaphoreTake(bin, 0), pdFAIL);
            EXPECT_EQ(xSemaphoreGive(bin), pdPASS);
            // A binary semaphore counts to at most 1, so a second give fails.
            EXPECT_EQ(xSemaphoreGive(bin), pdFAIL);
            EXPECT_EQ(xSemaphoreTake(bin, 0), pdPASS);

            // Counting semaphore with maximum 3 and initial count 2: one give reaches the maximum
            // and the next give fails. Three takes then empty it.
            SemaphoreHandle_t cnt = xSemaphoreCreateCountingStatic(3, 2, &cnt_block);
            EXPECT_EQ(uxSemaphoreGetCount(cnt), 2u);
            EXPECT_EQ(xSemaphoreGive(cnt), pdPASS);
            EXPECT_EQ(xSemaphoreGive(cnt), pdFAIL);
            for(int i = 0; i < 3; ++i) EXPECT_EQ(xSemaphoreTake(cnt, 0), pdPASS);
            const TickType_t t0 = xTaskGetTickCount();
            // With the count at 0, the take blocks for its full 4 ticks and then fails; the tick
            // difference checks the wait length.
            EXPECT_EQ(xSemaphoreTake(cnt, 4), pdFAIL);
            EXPECT_EQ(xTaskGetTickCount() - t0, 4u);
            // The maximum count is stored in the queue's uxLength field.
            EXPECT_EQ(cnt_block.uxLength, 3u);
            note("ok");
        });
    });
    run_ms(10);
    EXPECT_EQ(log(), "ok");
}

// A low task holds the mutex a high task needs; a middle task must not run
// in between (priority inversion), and the low task drops back on release.
TEST_F(KernelTest, MutexHolderInheritsTheWaitersPriority) {
    static StaticSemaphore_t blocks[2];
    SemaphoreHandle_t m = nullptr;
    TaskHandle_t low = nullptr;
    // held_count starts at 9, so the check for 0 passes only if the low task actually reached its
    // read.
    UBaseType_t while_held = 0, after = 0, held_count = 9;
    start([&] {
        m = xSemaphoreCreateMutexStatic(&blocks[0]);
        low = spawn("low", 1, [&] {
            xSemaphoreTake(m, portMAX_DELAY);
            EXPECT_EQ(xSemaphoreGetMutexHolder(m), xTaskGetCurrentTaskHandle());
            // A held mutex reads 0 in uxMessagesWaiting.
            EXPECT_EQ(blocks[0].uxMessagesWaiting, 0u);
            vTaskDelay(2); // high and mid wake meanwhile
            note("low-work");
            while_held = uxTaskPriorityGet(nullptr);
            // Giving the mutex readies high (3) and drops low back to its base priority 1, so high
            // runs at once. Mid (2) then runs before low reaches its next line.
            xSemaphoreGive(m);
            after = uxTaskPriorityGet(nullptr);
            held_count = uxTaskGetMutexesHeld(nullptr);
            note("low-done");
        });
        spawn("mid", 2, [&] {
            vTaskDelay(1);
            for(int i = 0; i < 3; ++i) {
                note("mid");
                vTaskDelay(1);
            }
        });
        spawn("high", 3, [&] {
            vTaskDelay(1);
            xSemaphoreTake(m, portMAX_DELAY);
            note("high");
            xSemaphoreGive(m);
        });
    });
    run_ms(10);
    EXPECT_EQ(while_held, 3u);
    EXPECT_EQ(after, 1u);
    EXPECT_EQ(held_count, 0u);
    // At 2 ms low (inherited 3) and mid (2) are both ready: low goes first.
    EXPECT_EQ(log(), "mid low-work high mid low-done mid");
}

TEST_F(KernelTest, InheritanceEndsOnlyWhenNoMutexIsHeldAndAfterTimeout) {
    static StaticSemaphore_t blocks[2];
    SemaphoreHandle_t m1 = nullptr, m2 = nullptr;
    std::vector<UBaseType_t> prio;
    BaseType_t timed_out = pdTRUE;
    start([&] {
        m1 = xSemaphoreCreateMutexStatic(&blocks[0]);
        m2 = xSemaphoreCreateMutexStatic(&blocks[1]);
        spawn("low", 1, [&] {
            xSemaphoreTake(m1, portMAX_DELAY);
            xSemaphoreTake(m2, portMAX_DELAY);
            EXPECT_EQ(uxTaskGetMutexesHeld(nullptr), 2u);
            vTaskDelay(2);
            // At tick 1 high blocked on m1, so low runs at high's priority 4.
            prio.push_back(uxTaskPriorityGet(nullptr)); // 4: high waits on m1
            xSemaphoreGive(m2);
            // Releasing m2 does not end the inheritance, because low still holds m1 and high is
            // waiting on it.
            prio.push_back(uxTaskPriorityGet(nullptr)); // still 4: m1 is held
            xSemaphoreGive(m1);
            // Once low holds no mutex its priority returns to base 1; high has already taken and
            // released m1 and is delaying.
            prio.push_back(uxTaskPriorityGet(nullptr)); // 1
            xSemaphoreTake(m1, portMAX_DELAY);
            vTaskDelay(2); // high waits with a time-out of 3 meanwhile
            // Busy-waiting in simulated time keeps low running and holding m1 while high's 3-tick
            // take times out. Delaying instead would block low, so the read below could not show
            // that the time-out withdrew the inherited priority.
            const uint64_t until = sim_time_ns() + 5 * sim::kNsPerMs;
            while(sim_time_ns() < until) __NOP();
            prio.push_back(uxTaskPriorityGet(nullptr)); // 1 again after the time-out
            xSemaphoreGive(m1);
        });
        spawn("high", 4, [&] {
            vTaskDelay(1);
            xSemaphoreTake(m1, portMAX_DELAY);
            xSemaphoreGive(m1);
            vTaskDelay(1);
            timed_out = xSemaphoreTake(m1, 3);
        });
    });
    run_ms(20);
    EXPECT_EQ(timed_out, pdFAIL);
    EXPECT_EQ(prio, (std::vector<UBaseType_t>{4, 4, 1, 1}));
}

TEST_F(KernelTest, RecursiveMutexCountsTakesAndInherits) {
    static StaticSemaphore_t block;
    SemaphoreHandle_t m = nullptr;
    start([&] {
        m = xSemaphoreCreateRecursiveMutexStatic(&block);
        spawn("owner", 1, [&] {
            for(int i = 0; i < 3; ++i) EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdPASS);
            // Three nested takes by the same task still count as one mutex held.
            EXPECT_EQ(uxTaskGetMutexesHeld(nullptr), 1u);
            vTaskDelay(2);
            // The waiter (3) blocked on the mutex at tick 1, so the owner inherits 3.
            EXPECT_EQ(uxTaskPriorityGet(nullptr), 3u);
            xSemaphoreGiveRecursive(m);
            // Two of the three takes are undone, but the mutex is still held, so the inherited
            // priority stays at 3.
            xSemaphoreGiveRecursive(m);
            note("owner-2");
            EXPECT_EQ(uxTaskPriorityGet(nullptr), 3u);
            xSemaphoreGiveRecursive(m); // free now: the waiter runs at once
            note("owner-0");
            EXPECT_EQ(uxTaskPriorityGet(nullptr), 1u);
            EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL); // not the holder
        });
        spawn("waiter", 3, [&] {
            vTaskDelay(1);
            // The waiter is not the holder, so this give fails and leaves the owner's nesting
            // count unchanged.
            EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL);
            xSemaphoreTakeRecursive(m, portMAX_DELAY);
            note("waiter");
            xSemaphoreGiveRecursive(m);
        });
    });
    run_ms(10);
    EXPECT_EQ(log(), "owner-2 waiter owner-0");
}

TEST_F(KernelTest, ThreeNotificationIndicesAreIndependent) {
    TaskHandle_t rx = nullptr;
    std::vector<uint32_t> seen;
    start([&] {
        rx = spawn("rx", 2, [&] {
            uint32_t v = 0;
            // The all-ones clear-on-exit mask zeroes index 2 after the read; the other indices
            // keep their own values and states.
            EXPECT_EQ(xTaskNotifyWaitIndexed(2, 0, 0xFFFFFFFFu, &v, portMAX_DELAY), pdTRUE);
            seen.push_back(v);
            EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &v, 0), pdTRUE); // sent meanwhile, kept
            seen.push_back(v);
            // With pdFALSE the take returns the count before decrementing: it returns 3 and leaves
            // 2. The pdTRUE take then returns 2 and zeroes the count, and the third take finds 0
            // and times out after 5 ticks.
            EXPECT_EQ(ulTaskNotifyTakeIndexed(0, pdFALSE, 0), 3u);
            EXPECT_EQ(ulTaskNotifyTakeIndexed(0, pdTRUE, 0), 2u);
            EXPECT_EQ(ulTaskNotifyTakeIndexed(0, pdTRUE, 5), 0u);
            // The earlier wait on index 1 consumed its pending state but kept the value 0x11,
            // because the clear masks were 0. The time-out therefore still writes 0x11 to v.
            EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &v, 5), pdFALSE); // consumed: times out
            seen.push_back(v);
        });
        spawn("tx", 1, [&] {
            xTaskNotifyIndexed(rx, 1, 0x10, eSetBits);
            // Both bits accumulate into 0x11 on index 1 without waking rx, which waits only on
            // index 2.
            xTaskNotifyIndexed(rx, 1, 0x01, eSetBits);
            for(int i = 0; i < 3; ++i) xTaskNotifyGiveIndexed(rx, 0);
            uint32_t prev = 1;
            // This write to index 2 wakes rx, which preempts tx until rx blocks in its 5-tick
            // take. prev receives index 2's value from before the overwrite, and nothing had
            // written it.
            xTaskNotifyAndQueryIndexed(rx, 2, 0xAB, eSetValueWithOverwrite, &prev);
            EXPECT_EQ(prev, 0u);
        });
    });
    run_ms(20);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0xAB, 0x11, 0x11}));
}

TEST_F(KernelTest, NotificationActionsAndClears) {
    TaskHandle_t self = nullptr;
    start([&] {
        self = spawn("T", 1, [&] {
            EXPECT_EQ(xTaskNotify(self, 5, eSetValueWithoutOverwrite), pdPASS);
            // Without-overwrite fails while the earlier 5 is still pending, so the value stays 5.
            EXPECT_EQ(xTaskNotify(self, 6, eSetValueWithoutOverwrite), pdFAIL); // pending
            uint32_t v = 0;
            EXPECT_EQ(xTaskNotifyWait(0, 0, &v, 0), pdTRUE);
            EXPECT_EQ(v, 5u);
            // eNoAction marks a notification pending without changing the value; the first state
            // clear therefore finds it pending, and the second does not.
            EXPECT_EQ(xTaskNotify(self, 0, eNoAction), pdPASS);
            EXPECT_EQ(xTaskNotifyStateClear(self), pdPASS);
            EXPECT_EQ(xTaskNotifyStateClear(self), pdFAIL);
            // The all-ones clear-on-entry mask zeroes the value before checking; nothing is
            // pending, so with no wait the call fails and v reads the cleared 0.
            EXPECT_EQ(xTaskNotifyWait(0xFFFFFFFFu, 0, &v, 0), pdFALSE); // cleared on entry
            EXPECT_EQ(v, 0u);
            xTaskNotify(self, 0xF0F0u, eSetValueWithOverwrite);
            // The call returns the value from before clearing (0xF0F0) and clears the 0x00F0 bits,
            // leaving 0xF000. Clearing no bits then just returns 0xF000.
            EXPECT_EQ(ulTaskNotifyValueClear(self, 0x00F0u), 0xF0F0u);
            EXPECT_EQ(ulTaskNotifyValueClear(self, 0), 0xF000u);
            note("ok");
        });
    });
    run_ms(2);
    EXPECT_EQ(log(), "ok");
}

TEST_F(KernelTest, StreamBufferUsableSizeAndTriggerLevel) {
    static StaticStreamBuffer_t block;
    static uint8_t storage[17];
    StreamBufferHandle_t sb = nullptr;
    start([&] {
        sb = xStreamBufferCreateStatic(sizeof(storage), 4, storage, &block);
        spawn("rx", 2, [&] {
            uint8_t buf[32];
            // "abc" alone is 3 bytes, below the trigger level of 4, so rx stays blocked; adding
            // "d" makes 4, and rx preempts tx to log "r4" before tx logs "4".
            note("r" + std::to_string(xStreamBufferReceive(sb, buf, sizeof(buf), portMAX_DELAY))); // woken at 4
            // "xyz" (3 bytes) never reaches the trigger, so rx waits out its 5 ticks and the
            // time-out returns the 3 bytes held.
            note("r" + std::to_string(xStreamBufferReceive(sb, buf, sizeof(buf), 5))); // 3 held: times out
            // The reset succeeds because no task is blocked on the buffer at this point.
            EXPECT_EQ(xStreamBufferReset(sb), pdPASS);
            vTaskDelay(20);
            note("r" + std::to_string(xStreamBufferReceive(sb, buf, 10, 0)));
            EXPECT_EQ(std::memcmp(buf, "0123456789", 10), 0);
            note("left" + std::to_string(xStreamBufferBytesAvailable(sb)));
        });
        spawn("tx", 1, [&] {
            EXPECT_EQ(xStreamBufferSend(sb, "abc", 3, 0), 3u);
            note("3");
            EXPECT_EQ(xStreamBufferSend(sb, "d", 1, 0), 1u);
            note("4");
            vTaskDelay(1);
            xStreamBufferSend(sb, "xyz", 3, 0);
            vTaskDelay(10);
            // One of the 17 storage bytes is never filled, so an empty buffer offers 16 bytes of
            // space.
            EXPECT_EQ(xStreamBufferSpacesAvailable(sb), 16u);
            // Of the 17 bytes offered, only 16 fit; the send writes those and drops the "G", and
            // rx later reads 10 of them and leaves 6.
            EXPECT_EQ(xStreamBufferSend(sb, "0123456789ABCDEFG", 17, 0), 16u); // one too many
            EXPECT_EQ(xStreamBufferSpacesAvailable(sb), 0u);
            EXPECT_EQ(xStreamBufferSend(sb, "Z", 1, 0), 0u);
            note("full");
        });
    });
    run_ms(40);
    EXPECT_EQ(log(), "3 r4 4 r3 full r10 left6");
    // xLength keeps the full storage size of 17, not the 16 usable bytes.
    EXPECT_EQ(block.xLength, 17u);
    EXPECT_EQ(block.xTriggerLevelBytes, 4u);
}

TEST_F(KernelTest, StreamBufferWriterWaitsForRoomAndTriggerLevelChanges) {
    static StaticStreamBuffer_t block;
    static uint8_t storage[9];
    StreamBufferHandle_t sb = nullptr;
    TickType_t waited = 0;
    start([&] {
        sb = xStreamBufferCreateStatic(sizeof(storage), 1, storage, &block);
        spawn("tx", 2, [&] {
            xStreamBufferSend(sb, "12345678", 8, 0);
            const TickType_t t0 = xTaskGetTickCount();
            // After 8 bytes the 9-byte buffer is full. tx stays blocked until rx reads 3 bytes at
            // tick 3, so waited is 3.
            EXPECT_EQ(xStreamBufferSend(sb, "ab", 2, portMAX_DELAY), 2u); // room after the read
            waited = xTaskGetTickCount() - t0;
            // Only 1 byte of space remains; after the 2-tick time-out, the send writes "c" and
            // returns 1.
            EXPECT_EQ(xStreamBufferSend(sb, "cd", 2, 2), 1u); // times out, writes what fits
            // A trigger level above the stored length of 9 is rejected, while 9 itself is
            // accepted.
            EXPECT_EQ(xStreamBufferSetTriggerLevel(sb, 10), pdFAIL);
            EXPECT_EQ(xStreamBufferSetTriggerLevel(sb, 9), pdPASS);
            EXPECT_EQ(block.xTriggerLevelBytes, 9u);
            // A level of 0 is stored as 1.
            EXPECT_EQ(xStreamBufferSetTriggerLevel(sb, 0), pdPASS);
            EXPECT_EQ(block.xTriggerLevelBytes, 1u);
        });
        spawn("rx", 1, [&] {
            vTaskDelay(3);
            uint8_t b[3];
            xStreamBufferReceive(sb, b, 3, 0);
        });
    });
    run_ms(10);
    EXPECT_EQ(waited, 3u);
}

TEST_F(KernelTest, EventGroupWaitAnyAllAndClearOnExit) {
    static StaticEventGroup_t block;
    EventGroupHandle_t eg = nullptr;
    std::vector<EventBits_t> r;
    start([&] {
        eg = xEventGroupCreateStatic(&block);
        spawn("all", 3, [&] {
            r.push_back(xEventGroupWaitBits(eg, 0x3, pdTRUE, pdTRUE, portMAX_DELAY));
            r.push_back(xEventGroupGetBits(eg));
            // Bit 0x100 never gets set, so after 4 ticks the call returns the current bits, 0.
            // This is pushed last because the task is blocked meanwhile.
            r.push_back(xEventGroupWaitBits(eg, 0x100, pdFALSE, pdFALSE, 4)); // times out
        });
        spawn("any", 2, [&] { r.push_back(xEventGroupWaitBits(eg, 0x6, pdFALSE, pdFALSE, portMAX_DELAY)); });
        spawn("set", 1, [&] {
            r.push_back(xEventGroupSetBits(eg, 0x1)); // nobody released yet
            // Both waiters are released inside this call and outrank "set", so they push first:
            // "all" gets 0xB and then reads 0x8 after its clear-on-exit, and "any" gets 0xB. This
            // call then returns 0x8, because 0x3 was cleared by then.
            r.push_back(xEventGroupSetBits(eg, 0x2 | 0x8)); // both released; "all" clears 0x3
            // ClearBits returns the bits from before the clear, 0x8, leaving 0.
            r.push_back(xEventGroupClearBits(eg, 0x8));
            r.push_back(xEventGroupGetBits(eg));
            r.push_back(xEventGroupWaitBits(eg, 0x10, pdFALSE, pdFALSE, 0)); // no wait
        });
    });
    run_ms(10);
    EXPECT_EQ(r, (std::vector<EventBits_t>{0x1, 0xB, 0x8, 0xB, 0x8, 0x8, 0x0, 0x0, 0x0}));
}

TEST_F(KernelTest, EventBitsSetFromInterruptReachWaiterOnlyAfterTimerTask) {
    static StaticEventGroup_t block;
    EventGroupHandle_t eg = nullptr;
    BaseType_t ok = pdFAIL;
    EventBits_t seen_in_isr = 0xFFFF;
    // Tracing is on so that the task switches after the interrupt can be checked below.
    sim::trace_enable(true);
    sim::set_irq_handler(kLine, 6, [&] {
        BaseType_t hp = pdFALSE;
        // The set is handed to the timer task rather than applied here; pdPASS only means it was
        // queued.
        ok = xEventGroupSetBitsFromISR(eg, 0x4, &hp);
        seen_in_isr = xEventGroupGetBitsFromISR(eg); // not set yet: deferred
        portYIELD_FROM_ISR(hp);
    });
    start([&] {
        eg = xEventGroupCreateStatic(&block);
        spawn("waiter", 29, [&] {
            xEventGroupWaitBits(eg, 0x4, pdTRUE, pdFALSE, portMAX_DELAY);
            note("waiter");
        });
        spawn("raiser", 1, [&] {
            vTaskDelay(1);
            sim::raise_irq(kLine);
            note("raiser");
        });
    });
    run_ms(5);
    EXPECT_EQ(ok, pdPASS);
    EXPECT_EQ(seen_in_isr, 0u);
    EXPECT_EQ(log(), "waiter raiser");
    // After the interrupt: TimersSrv runs, then the waiter.
    std::vector<std::string> switches;
    bool after_irq = false;
    // Finds the entry into this interrupt, then records every task switch after it in order.
    for(const auto& e : sim::trace()) {
        if(e.kind == sim::TraceKind::Enter && e.exc == SIM_EXC_IRQ(kLine)) after_irq = true;
        if(after_irq && e.kind == sim::TraceKind::Switch) switches.push_back(e.task);
    }
    ASSERT_GE(switches.size(), 2u);
    EXPECT_EQ(switches[0], "TimersSrv");
    EXPECT_EQ(switches[1], "waiter");
}

TEST_F(KernelTest, DeferredCallsFailWhenTheTimerQueueIsFull) {
    static StaticEventGroup_t block;
    EventGroupHandle_t eg = nullptr;
    std::vector<BaseType_t> results;
    sim::set_irq_handler(kLine, 6, [&] {
        // Each call queues a different bit, one more call than the timer queue has slots, so the
        // last set and the clear that follows find the queue full.
        for(int i = 0; i < configTIMER_QUEUE_LENGTH + 1; ++i) {
            results.push_back(xEventGroupSetBitsFromISR(eg, 1u << i, nullptr));
        }
        results.push_back(xEventGroupClearBitsFromISR(eg, 0x1));
    });
    start([&] {
        eg = xEventGroupCreateStatic(&block);
        spawn("T", 1, [&] {
            sim::raise_irq(kLine);
            vTaskDelay(1);
            // The delay lets the timer task apply the accepted sets; 1023 in the log is bits 0 to
            // 9, one per accepted call.
            note(std::to_string(xEventGroupGetBits(eg)));
            // The lambda captures nothing, so it converts to the plain function pointer the call
            // takes. The handle and mask arrive as its two arguments, and the timer task runs it.
            EXPECT_EQ(xTimerPendFunctionCall([](void* p, uint32_t v) { xEventGroupClearBits(static_cast<EventGroupHandle_t>(p), v); },
                                             eg, 0x3FF, 0),
                      pdPASS);
            note(std::to_string(xEventGroupGetBits(eg))); // TimersSrv ran first: it outranks us
        });
    });
    run_ms(5);
    ASSERT_EQ(results.size(), configTIMER_QUEUE_LENGTH + 2u);
    for(int i = 0; i < configTIMER_QUEUE_LENGTH; ++i) EXPECT_EQ(results[i], pdPASS) << i;
    EXPECT_EQ(results[configTIMER_QUEUE_LENGTH], pdFAIL);
    EXPECT_EQ(results[configTIMER_QUEUE_LENGTH + 1], pdFAIL);
    EXPECT_EQ(log(), "1023 0");
}
