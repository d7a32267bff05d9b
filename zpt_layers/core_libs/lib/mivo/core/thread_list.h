#pragma once
// Snapshots of every kernel task with stack, heap and processor-time figures.
// Items persist from one snapshot to the next, keyed by task, so processor
// time is a difference between two snapshots. Names and application ids are
// copies: a list outlives the threads it describes.

#include "mivo/core/thread.h"

#include <cstddef>
#include <cstdint>

struct MivoThreadListItem {
    MivoThread* thread;        // the task handle, also for kernel tasks that are no MivoThread
    const char* app_id;        // own copy; "system" for kernel tasks
    const char* name;          // own copy of the kernel's task name
    MivoThreadPriority priority;
    uint32_t stack_address;    // lowest address of the task's stack
    size_t heap;               // bytes held while heap tracing is on, else 0
    uint32_t stack_size;       // bytes
    uint32_t stack_min_free;   // least free stack ever, bytes
    const char* state;         // mivo_thread_state_name
    float cpu;                 // percent of processor time since the previous snapshot
    uint32_t counter_previous; // the task's run-time counter at the previous snapshot
    uint32_t counter_current;  // and at the latest
    uint32_t tick;             // tick of the snapshot that last saw the task
};

struct MivoThreadList;

MivoThreadList* mivo_thread_list_alloc();
void mivo_thread_list_free(MivoThreadList* instance);
size_t mivo_thread_list_size(MivoThreadList* instance);
MivoThreadListItem* mivo_thread_list_get_at(MivoThreadList* instance, size_t position);
MivoThreadListItem* mivo_thread_list_get_or_insert(MivoThreadList* instance, MivoThread* thread);
// Computes the shares of the latest period; drops items not seen at `tick`.
void mivo_thread_list_process(MivoThreadList* instance, uint32_t runtime, uint32_t tick);
// Fraction (0..1) of the last period spent in counted interrupts.
float mivo_thread_list_get_isr_time(MivoThreadList* instance);

// Takes a snapshot into the list; false only when no status buffer can be had.
bool mivo_thread_enumerate(MivoThreadList* thread_list);
// "Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid", else "?".
const char* mivo_thread_state_name(uint8_t state);
