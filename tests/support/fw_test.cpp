/*
 * Boots the simulated firmware for one test scenario and keeps what that boot leaves in a single
 * process-wide State. boot resets, stores the scenario and options, then runs a main that starts
 * Init. Init may capture log bytes into State, then starts Test, which runs the scenario and sets
 * scenario_done. run_scenario waits on that flag, and run_booted and run_crashing turn the outcome
 * into a verdict or a crash message.
 */
#include "fw_test.h"

#include "fw_image.h"
#include "mivo/core/log.h"
#include "mivo/core/thread.h"
#include "mivo/mivo.h"
#include "mivo_hal_cortex.h"

#include <utility>

namespace fw_test {

namespace {

// Shared by every boot: reset clears the per-boot fields, and the next boot overwrites scenario
// and options.
struct State {
    std::string log;
    std::function<void()> scenario;
    BootOptions options;
    bool scenario_done = false;
    MivoThread* init = nullptr;
    MivoThread* test = nullptr;
};

State& state() {
    static State instance;
    return instance;
}

void capture_log(const uint8_t* data, size_t size, void*) {
    state().log.append(reinterpret_cast<const char*>(data), size);
}

int32_t test_entry(void*) {
    state().scenario();
    // Set only after the scenario returns, so a scenario that crashes or blocks leaves it false
    // and run_scenario runs to its limit.
    state().scenario_done = true;
    return 0;
}

int32_t init_entry(void*) {
    if(state().options.capture_log) mivo_log_add_handler({capture_log, nullptr});
    MivoThread* test = mivo_thread_alloc_ex("Test", state().options.test_stack_size, test_entry, nullptr);
    // The priority is applied before the thread starts, so the scenario never runs at another
    // priority.
    mivo_thread_set_priority(test, static_cast<MivoThreadPriority>(state().options.test_priority));
    state().test = test;
    mivo_thread_start(test);
    mivo_background();
}

} // namespace

void reset() {
    sim::reset();
    fw_image::restore();
    state().log.clear();
    state().scenario_done = false;
    state().init = nullptr;
    state().test = nullptr;
}

void boot(std::function<void()> scenario, BootOptions options) {
    reset();
    state().scenario = std::move(scenario);
    state().options = options;
    sim::boot([] {
        mivo_init();
        // The cycle counter feeds the run-time counters, as on the device.
        mivo_hal_cortex_init_early();
        if(state().options.before_scheduler) state().options.before_scheduler();
        state().init = mivo_thread_alloc_ex("Init", 4096, init_entry, nullptr);
        mivo_thread_start(state().init);
        mivo_run();
    });
}

void boot_main(std::function<void()> main_fn) {
    reset();
    sim::boot(std::move(main_fn));
}

sim::RunResult run_scenario(uint64_t limit_ns) {
    return sim::run_until([] { return state().scenario_done; }, limit_ns);
}

bool scenario_done() {
    return state().scenario_done;
}

::testing::AssertionResult run_booted(std::function<void()> scenario, BootOptions options) {
    boot(std::move(scenario), options);
    const sim::RunResult result = run_scenario();
    if(result.halted()) return ::testing::AssertionFailure() << "crashed:\n" << log_text();
    // Not halted but unfinished means the time limit ran out.
    if(!state().scenario_done) return ::testing::AssertionFailure() << "the scenario did not finish";
    return ::testing::AssertionSuccess();
}

std::string run_crashing(std::function<void()> scenario, BootOptions options) {
    boot(std::move(scenario), options);
    run_scenario();
    return crash_message(log_text());
}

MivoThread* init_thread() {
    return state().init;
}

MivoThread* test_thread() {
    return state().test;
}

const std::string& log_text() {
    return state().log;
}

void log_clear() {
    state().log.clear();
}

std::string crash_message(const std::string& text) {
    const size_t crash = text.find("[CRASH]");
    if(crash == std::string::npos) return "";
    // Skips the seven characters of "[CRASH]", then the bracketed context: for "x[CRASH] [ctx]
    // boom\r\n", crash is 1, "] " is at 13 and the result is "boom". Without a "\r\n", the npos
    // difference takes the rest of the text.
    const size_t context_end = text.find("] ", crash + 7);
    if(context_end == std::string::npos) return "";
    const size_t start = context_end + 2;
    return text.substr(start, text.find("\r\n", start) - start);
}

namespace {

void task_entry(void* parameter) {
    auto* task = static_cast<Task*>(parameter);
    task->body();
    task->done = true;
    // A FreeRTOS task function must not return, so the finished task suspends itself; done is set
    // first so the test sees it.
    vTaskSuspend(nullptr);
}

} // namespace

TaskHandle_t start_task(Task& task, const char* name, UBaseType_t priority, std::function<void()> body) {
    task.body = std::move(body);
    // Cleared before the task exists, so a reused Task never reports an earlier run as done.
    task.done = false;
    task.handle =
        xTaskCreateStatic(task_entry, name, Task::kStackWords, &task, priority, task.stack, &task.tcb);
    return task.handle;
}

} // namespace fw_test
