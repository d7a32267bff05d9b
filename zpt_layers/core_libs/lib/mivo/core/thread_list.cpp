/*
 * Keeps a list of kernel task records that lasts from one snapshot to the next, filled by
 * mivo_thread_enumerate from the kernel's task status array while the kernel lock is held. Each
 * record sits in a vector in first-seen order and in a hash map keyed by task handle, and both
 * must always hold the same pointers. A snapshot stamps every task it sees with the current tick.
 * mivo_thread_list_process then works out each share from counter differences and drops records
 * whose tick differs. Processor shares and interrupt time are differences between two snapshots,
 * so the first snapshot yields only zeros or totals since boot.
 */
#include "mivo/core/thread_list.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"
#include "mivo_hal_interrupt.h"

#include <FreeRTOS.h>
#include <task.h>
#include <cmsis_sim.h>

#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>
#include <vector>

// The vector owns every item's memory; the map only points at the same items, so an item must be
// added to or removed from both together.
struct MivoThreadList {
    // In the order the tasks were first seen.
    std::vector<MivoThreadListItem*, MivoAllocator<MivoThreadListItem*>> items;
    std::unordered_map<MivoThread*, MivoThreadListItem*, std::hash<MivoThread*>,
        std::equal_to<MivoThread*>, MivoAllocator<std::pair<MivoThread* const, MivoThreadListItem*>>>
        search;
    // Total run-time counter at the previous and latest snapshot; alloc's value-initialisation
    // starts these and the interrupt totals at 0.
    uint32_t runtime_previous;
    uint32_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};

namespace {

// A share above this is discarded as invalid rather than shown.
constexpr float kCpuShareMax = 200.0f;

constexpr const char* kStateNames[] = {
    "Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid"};

// Releases both text copies and then the item itself, which came from mivo_malloc in
// get_or_insert.
void free_item(MivoThreadListItem* item) {
    mivo_free(const_cast<char*>(item->app_id));
    mivo_free(const_cast<char*>(item->name));
    mivo_free(item);
}

// Keeps the item's own copy in step with the task's text; copies only on change.
void update_copy(const char** copy, const char* text) {
    // Equal text keeps the existing copy, so an unchanged name is not copied again on every
    // snapshot.
    if(*copy && text && strcmp(*copy, text) == 0) return;
    // Otherwise the old copy is released and replaced by a new copy, or by null when the task has
    // no text.
    if(!*copy && !text) return;
    mivo_free(const_cast<char*>(*copy));
    *copy = text ? mivo_strdup(text) : nullptr;
}

// Percent of the period spent in this task, e.g. counters 1000 then 1500 over a period of 2000
// give 500 / 2000 * 100 = 25. The subtraction is unsigned, so one counter wrap still gives the
// right difference.
float cpu_share(const MivoThreadListItem& item, uint32_t period) {
    const uint32_t delta = item.counter_current - item.counter_previous;
    if(delta == 0 || item.counter_previous == 0 || item.counter_current == 0 || period == 0) {
        return 0.0f;
    }
    const float share = static_cast<float>(delta) / static_cast<float>(period) * 100.0f;
    // Snapshots a counter wrap apart, or a restarted task, give nonsense.
    return share > kCpuShareMax ? 0.0f : share;
}

// Stack size in bytes from the stack bounds in the task's control block.
uint32_t stack_size_of(const TaskStatus_t& status) {
    // Counts the word at the end address too, e.g. base 0x20000000 and end 0x200003FC give 0x400,
    // which is 1024 bytes.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(status.pxEndOfStack) -
                                 reinterpret_cast<uintptr_t>(status.pxStackBase) + 4);
}

// Overwrites every reported field from the status entry; writing the tick marks the item as seen
// in this snapshot.
void fill_item(MivoThreadListItem* item, const TaskStatus_t& status, uint32_t tick) {
    auto* handle = reinterpret_cast<MivoThread*>(status.xHandle);
    item->thread = handle;
    update_copy(&item->app_id, mivo_thread_get_appid(handle));
    update_copy(&item->name, status.pcTaskName);
    item->priority = static_cast<MivoThreadPriority>(status.uxCurrentPriority);
    item->stack_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(status.pxStackBase));
    const size_t heap = memmgr_heap_get_thread_memory(handle);
    item->heap = heap == MEMMGR_HEAP_THREAD_NOT_TRACED ? 0 : heap;
    item->stack_size = stack_size_of(status);
    item->stack_min_free = static_cast<uint32_t>(mivo_thread_get_stack_space(handle));
    item->state = mivo_thread_state_name(static_cast<uint8_t>(status.eCurrentState));
    // The old current value must move to previous before the new counter is stored, or the
    // difference would be lost.
    item->counter_previous = item->counter_current;
    item->counter_current = static_cast<uint32_t>(status.ulRunTimeCounter);
    item->tick = tick;
}

} // namespace

// Placement new on mivo_malloc memory; the trailing () value-initialises the struct, which zeroes
// its counters.
MivoThreadList* mivo_thread_list_alloc() {
    void* block = mivo_malloc(sizeof(MivoThreadList));
    return new(block) MivoThreadList();
}

// Items are freed before the containers are destroyed. The destructor is called by hand because
// the object was built with placement new.
void mivo_thread_list_free(MivoThreadList* instance) {
    mivo_check(instance);
    for(MivoThreadListItem* item : instance->items) free_item(item);
    instance->~MivoThreadList();
    mivo_free(instance);
}

size_t mivo_thread_list_size(MivoThreadList* instance) {
    mivo_check(instance);
    return instance->items.size();
}

MivoThreadListItem* mivo_thread_list_get_at(MivoThreadList* instance, size_t position) {
    mivo_check(instance);
    mivo_check(position < instance->items.size());
    return instance->items[position];
}

// Returns the existing item for the handle. Otherwise it appends a new item, sets only its thread
// here and leaves the other fields for fill_item.
MivoThreadListItem* mivo_thread_list_get_or_insert(MivoThreadList* instance, MivoThread* thread) {
    mivo_check(instance);
    auto found = instance->search.find(thread);
    if(found != instance->search.end()) return found->second;
    auto* item = static_cast<MivoThreadListItem*>(mivo_malloc(sizeof(MivoThreadListItem)));
    // The key goes in at once, so the item can always be found to be dropped.
    item->thread = thread;
    instance->items.push_back(item);
    instance->search.emplace(thread, item);
    return item;
}

// Moves the latest totals into previous. The unsigned period stays correct across one wrap of the
// run-time counter.
void mivo_thread_list_process(MivoThreadList* instance, uint32_t runtime, uint32_t tick) {
    mivo_assert(instance);
    instance->runtime_previous = instance->runtime_current;
    instance->runtime_current = runtime;
    instance->isr_previous = instance->isr_current;
    instance->isr_current = mivo_hal_interrupt_get_time_in_isr_total();
    const uint32_t period = instance->runtime_current - instance->runtime_previous;

    auto& items = instance->items;
    for(auto it = items.begin(); it != items.end();) {
        MivoThreadListItem* item = *it;
        if(item->tick != tick) {
            // Its task was not in this snapshot: gone.
            instance->search.erase(item->thread);
            // The map entry is erased first because its key is read from the item that free_item
            // releases.
            free_item(item);
            // erase returns the next element, so the loop must not advance the iterator itself
            // here.
            it = items.erase(it);
            continue;
        }
        item->cpu = cpu_share(*item, period);
        ++it;
    }
}

// E.g. 50 units in interrupts over a period of 1000 gives 0.05.
float mivo_thread_list_get_isr_time(MivoThreadList* instance) {
    mivo_check(instance);
    const uint32_t period = instance->runtime_current - instance->runtime_previous;
    if(period == 0) return 0.0f;
    return static_cast<float>(instance->isr_current - instance->isr_previous) /
           static_cast<float>(period);
}

bool mivo_thread_enumerate(MivoThreadList* thread_list) {
    mivo_check(thread_list);
    // A zero IPSR means thread mode, so this is never run from an interrupt handler.
    mivo_check(__get_IPSR() == 0);

    // No task starts, ends or runs while the items are filled.
    const int32_t lock = mivo_kernel_lock();
    const uint32_t tick = mivo_get_tick();
    // Read under the lock, so the task count cannot grow before the status array is filled.
    const UBaseType_t capacity = uxTaskGetNumberOfTasks();
    auto* status = static_cast<TaskStatus_t*>(mivo_malloc(capacity * sizeof(TaskStatus_t)));
    // On failure the lock is released and the list is left as it was.
    if(!status) {
        mivo_kernel_restore_lock(lock);
        return false;
    }

    configRUN_TIME_COUNTER_TYPE total = 0;
    // count may be below capacity. total receives the kernel's total run-time counter, which
    // becomes the period base.
    const UBaseType_t count = uxTaskGetSystemState(status, capacity, &total);
    for(UBaseType_t i = 0; i < count; i++) {
        MivoThreadListItem* item =
            mivo_thread_list_get_or_insert(thread_list, reinterpret_cast<MivoThread*>(status[i].xHandle));
        fill_item(item, status[i], tick);
    }

    mivo_free(status);
    // Runs after every fill, with the same tick, so only tasks missing from this snapshot are
    // dropped.
    mivo_thread_list_process(thread_list, static_cast<uint32_t>(total), tick);
    mivo_kernel_restore_lock(lock);
    return true;
}

const char* mivo_thread_state_name(uint8_t state) {
    // Any value past the table gives "?" instead of reading out of bounds.
    if(state < sizeof(kStateNames) / sizeof(kStateNames[0])) return kStateNames[state];
    return "?";
}
