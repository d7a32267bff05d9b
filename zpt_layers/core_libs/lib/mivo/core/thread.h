#pragma once
// The runtime's thread: a kernel task whose control block is the first member
// of the thread object, so the handle and the object address are one value.
// Threads are created stopped, configured, started, and come back to Stopped
// through the reaper on the start-up thread.

#include "mivo/core/kernel.h"

#include <FreeRTOS.h>
#include <task.h>

#include <cstddef>
#include <cstdint>

struct MivoString;
struct MivoThread;
struct MivoThreadList;

// The thread handle: the address of the thread object (kernel tasks that are
// no MivoThread have handles of this type too).
typedef struct MivoThread* MivoThreadId;

enum MivoThreadState : uint8_t {
    MivoThreadStateStopped = 0,
    MivoThreadStateStopping = 1,
    MivoThreadStateStarting = 2,
    MivoThreadStateRunning = 3,
};

// Kernel priorities, used unchanged; any value 0..31 is accepted.
enum MivoThreadPriority : uint8_t {
    MivoThreadPriorityIdle = 0,
    MivoThreadPriorityInit = 4,
    MivoThreadPriorityLowest = 14,
    MivoThreadPriorityLow = 15,
    MivoThreadPriorityNormal = 16,
    MivoThreadPriorityHigh = 17,
    MivoThreadPriorityHighest = 18,
    MivoThreadPriorityIsr = 31,
};

enum MivoSignal : uint8_t {
    MivoSignalExit = 0,
    MivoSignalCustom = 100,
    MivoSignalAboutToExit = 101,
};

using MivoThreadCallback = int32_t (*)(void* context);
using MivoThreadStateCallback = void (*)(MivoThread* thread, MivoThreadState state, void* context);
using MivoThreadSignalCallback = bool (*)(uint32_t signal, void* arg, void* context);

// Per-thread standard output: the pending text of the current line and where
// complete lines go (NULL callback: the log sinks).
using MivoThreadStdoutWriteCallback = void (*)(const char* data, size_t size, void* context);
struct MivoThreadStdout {
    MivoThreadStdoutWriteCallback write_callback;
    MivoString* buffer;
    void* context;
};

// Per-thread standard input (NULL callback: nothing to read).
using MivoThreadStdinReadCallback =
    size_t (*)(char* buffer, size_t size, uint32_t timeout, void* context);
struct MivoThreadStdin {
    MivoThreadStdinReadCallback read_callback;
    MivoString* unread_buffer;
    void* context;
};

struct MivoThread {
    StaticTask_t container; // the kernel task's control block; must stay first
    StackType_t* stack_buffer;
    volatile MivoThreadState state;
    int32_t ret;
    MivoThreadCallback callback;
    void* context;
    MivoThreadStateCallback state_callback;
    void* state_context;
    MivoThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    MivoThreadPriority priority;
    size_t stack_size; // bytes
    size_t heap_size;  // bytes left allocated when the callback returned (tracing only)
    MivoThreadStdout output;
    MivoThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

// Creation and destruction.
MivoThread* mivo_thread_alloc();
MivoThread* mivo_thread_alloc_ex(
    const char* name, size_t stack_size, MivoThreadCallback callback, void* context);
// Object and stack from the memory pool; never freed, never joined, must not return.
MivoThread* mivo_thread_alloc_service(
    const char* name, size_t stack_size, MivoThreadCallback callback, void* context);
void mivo_thread_free(MivoThread* thread);

// Setters; the thread must be Stopped.
void mivo_thread_set_name(MivoThread* thread, const char* name);
void mivo_thread_set_appid(MivoThread* thread, const char* appid);
void mivo_thread_set_stack_size(MivoThread* thread, size_t size);
void mivo_thread_set_callback(MivoThread* thread, MivoThreadCallback callback);
void mivo_thread_set_context(MivoThread* thread, void* context);
void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback);
void mivo_thread_set_priority(MivoThread* thread, MivoThreadPriority priority);
// Also allowed on a running thread by the thread itself.
void mivo_thread_set_signal_callback(
    MivoThread* thread, MivoThreadSignalCallback callback, void* context);

// Running.
void mivo_thread_start(MivoThread* thread);
// Waits until the thread is Stopped; always true.
bool mivo_thread_join(MivoThread* thread);
void mivo_thread_yield();
void mivo_thread_suspend(MivoThreadId thread_id);

// Queries.
MivoThreadState mivo_thread_get_state(MivoThread* thread);
MivoThreadSignalCallback mivo_thread_get_signal_callback(MivoThread* thread);
MivoThreadId mivo_thread_get_id(MivoThread* thread);
MivoThreadId mivo_thread_get_current_id();
MivoThread* mivo_thread_get_current();
const char* mivo_thread_get_appid(MivoThreadId thread_id);
// Least free stack ever, in bytes.
size_t mivo_thread_get_stack_space(MivoThreadId thread_id);

// Thread flags: bits 0..30. Results are flag sets or MivoFlag error values.
uint32_t mivo_thread_flags_set(MivoThreadId thread_id, uint32_t flags);
uint32_t mivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Standard output and input of the calling thread.
void mivo_thread_set_stdout_callback(MivoThreadStdoutWriteCallback callback, void* context);
void mivo_thread_set_stdin_callback(MivoThreadStdinReadCallback callback, void* context);
size_t mivo_thread_stdout_write(const char* data, size_t size);
int32_t mivo_thread_stdout_flush();
size_t mivo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);

// Internal entry points of the core's start and of the kernel.
void mivo_thread_init();
[[noreturn]] void mivo_thread_scrub();
void mivo_thread_body(void* context);
void mivo_thread_set_state(MivoThread* thread, MivoThreadState state);
// The return address of every kernel task: a task function must never return.
extern "C" void mivo_thread_catch(void);

// Thread-local pointer slot that holds the owning MivoThread.
constexpr BaseType_t kMivoThreadLocalSlot = 2;
