/*
 * Implements the shell's built-in commands (live log, thread table, heap figures, echo, uptime)
 * and the banner shown when a terminal opens. Each command runs on the shell's command thread and
 * writes through stdio. The two long-running commands check the pipe for Ctrl+C or a broken pipe
 * between steps. For the log command, a handler added to the logger copies output into a stream
 * buffer, and the command's own loop drains that buffer into the pipe. The handler must be removed
 * before the buffer is freed.
 */
#include "services/cli_commands_common/cli_commands.h"

#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/stream_buffer.h"
#include "mivo/core/thread_list.h"
#include "version/version.h"

#include <cstdio>

namespace {

// Longest time the log loop blocks on the buffer before it checks the pipe again, so Ctrl+C takes
// effect within about this time.
constexpr uint32_t kLogPollMs = 100;
// Refresh period used when top gets no number; a parsed 0 or negative value prints the table once
// instead.
constexpr int32_t kTopDefaultIntervalMs = 1000;

// Printed one entry per line with puts when the argument is not a known level; puts adds the '\n'
// after each '\r'.
constexpr const char* kLogLevelHelp[] = {
    "<log> — start logging using the current level from the system settings\r",
    "<log error> — only critical errors and other important messages\r",
    "<log warn> — non-critical errors and warnings including <log error>\r",
    "<log info> — non-critical information including <log warn>\r",
    "<log default> — the default system log level (equivalent to <log info>)\r",
    "<log debug> — debug information including <log info> (may impact system performance)\r",
    "<log trace> — system traces including <log debug> (may impact system performance)\r",
};

// The log handler runs on whatever thread logs, under the log's lock: it
// only copies into this buffer and never waits, so a slow terminal cannot
// hold up the threads that log. The command's own thread drains it.
struct LogCapture {
    MivoStreamBuffer* buffer;
    // Set when a chunk that does not end in '\n' finds no room. Every later chunk is then
    // discarded up to and including the one that ends in '\n', so no tail of a cut line reaches
    // the terminal.
    bool dropping; // the rest of a line that did not fit
};

// Example: with 10 bytes free, a 20-byte chunk ending in '\n' is dropped and dropping stays false.
// The same chunk without '\n' sets dropping, so the chunks that finish that line are also thrown
// away.
void log_capture_callback(const uint8_t* data, size_t size, void* context) {
    // Interrupts and the crash report must not touch the buffer.
    if(mivo_kernel_is_irq_or_masked()) return;
    LogCapture* capture = static_cast<LogCapture*>(context);
    // An empty chunk never counts as a line end.
    const bool line_end = size > 0 && data[size - 1] == '\n';
    if(capture->dropping) {
        if(line_end) capture->dropping = false;
        return;
    }
    // Testing the room first means a chunk goes into the buffer whole or not at all.
    if(mivo_stream_buffer_spaces_available(capture->buffer) < size) {
        capture->dropping = !line_end;
        return;
    }
    // A zero wait keeps the logging thread from blocking here.
    mivo_stream_buffer_send(capture->buffer, data, size, 0);
}


} // namespace

void cli_command_log(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    // Saved before any change so the level can be put back when the command ends.
    const MivoLogLevel previous = mivo_log_get_level();
    bool restore = false;
    if(!mivo_string_empty(args)) {
        MivoLogLevel level = MivoLogLevelDefault;
        if(!mivo_log_level_from_string(mivo_string_get_cstr(args), &level)) {
            for(const char* text : kLogLevelHelp) puts(text);
            return;
        }
        mivo_log_set_level(level);
        restore = true;
    }
    const char* name = "";
    // The level is read back rather than taken from the parse, so with no argument the system's
    // current level is shown.
    mivo_log_level_to_string(mivo_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);

    LogCapture capture = {
        .buffer = mivo_stream_buffer_alloc(CLI_LOG_BUFFER_SIZE, 1),
        .dropping = false,
    };
    // The context points at a stack object; this is valid only because the handler is removed
    // before the function returns.
    const MivoLogHandler handler = {.callback = log_capture_callback, .context = &capture};
    mivo_log_add_handler(handler);
    puts("Use <log ?> to list available log levels\r");
    puts("Press CTRL+C to stop...\r");
    fflush(stdout);

    uint8_t chunk[64];
    // Every typed byte is read at each pass: keys never pile up behind the
    // log, and a Ctrl+C among them stops it at once.
    while(!cli_is_pipe_broken_or_etx_among_waiting(pipe)) {
        // Returns 0 when the wait times out, so the loop goes round and checks the pipe again.
        const size_t got = mivo_stream_buffer_receive(
            capture.buffer, chunk, sizeof(chunk), mivo_ms_to_ticks(kLogPollMs));
        if(got > 0) pipe_send(pipe, chunk, got);
    }

    // Removed before the buffer is freed; in the other order a thread that logs could write into
    // freed memory.
    mivo_log_remove_handler(handler);
    mivo_stream_buffer_free(capture.buffer);
    // Restores the level only when this call changed it.
    if(restore) mivo_log_set_level(previous);
}

// With no number in args, or one that does not parse, interval stays at 1000 ms. For example, "top
// 500" refreshes every 500 ms, and "top 0" prints the table once in normal scrolling output.
void cli_command_top(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    int32_t interval = kTopDefaultIntervalMs;
    int32_t parsed = 0;
    if(args_read_int_and_trim(args, &parsed)) interval = parsed;

    // Allocated once and refilled on each pass.
    MivoThreadList* list = mivo_thread_list_alloc();
    while(!cli_is_pipe_broken_or_etx_among_waiting(pipe)) {
        const uint32_t tick = mivo_get_tick();
        mivo_thread_enumerate(list);
        // ANSI cursor-home, so each refresh overwrites the last one. Every line ends with
        // erase-to-end-of-line, and the erase-to-end-of-screen at the end clears rows left over
        // when the thread count shrinks.
        if(interval != 0) printf("\033[1;1H");
        // Example: tick 7384000 at 1000 Hz gives 7384 s, which prints as 2h3m4s.
        const uint32_t s = tick / mivo_kernel_get_tick_frequency();
        printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n",
            mivo_thread_list_size(list),
            static_cast<double>(mivo_thread_list_get_isr_time(list)) * 100.0,
            static_cast<unsigned long>(s / 3600), static_cast<unsigned long>((s / 60) % 60),
            static_cast<unsigned long>(s % 60));
        printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n",
            memmgr_get_total_heap(), memmgr_get_free_heap(), memmgr_get_minimum_free_heap(),
            memmgr_heap_get_max_free_block());
        printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State",
            "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
        for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
            const MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
            printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n",
                item->app_id, item->name, item->state, static_cast<int>(item->priority),
                static_cast<unsigned long>(item->stack_address),
                static_cast<unsigned long>(item->stack_size),
                static_cast<unsigned long>(item->stack_min_free), item->heap,
                static_cast<double>(item->cpu));
        }
        printf("\033[0J");
        fflush(stdout);
        // A zero or negative interval stops after one table.
        if(interval <= 0) break;
        // Typed bytes are read while it waits: a Ctrl+C stops the table at
        // once, whatever came before it.
        if(cli_wait_for_etx_or_broken_pipe(pipe, static_cast<uint32_t>(interval))) break;
    }
    mivo_thread_list_free(list);
}

void cli_command_free(PipeSide*, MivoString*, void*) {
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide*, MivoString*, void*) {
    memmgr_heap_printf_free_blocks();
}

void cli_command_echo(PipeSide*, MivoString* args, void*) {
    printf("%s\r\n", mivo_string_get_cstr(args));
}

void cli_command_uptime(PipeSide*, MivoString*, void*) {
    const uint32_t s = mivo_get_tick() / mivo_kernel_get_tick_frequency();
    // Example: 90061 s prints as 01d 01h 01m 01s.
    printf("Uptime: %02lud %02luh %02lum %02lus", static_cast<unsigned long>(s / 86400),
        static_cast<unsigned long>((s / 3600) % 24), static_cast<unsigned long>((s / 60) % 60),
        static_cast<unsigned long>(s % 60));
}

void cli_main_motd(void*) {
    printf("\033[38;2;255;130;0m\r\n\033[97mWelcome to Orvel \033[93m917\033[97m Command Line "
           "Interface!\r\nRead the manual: [insert docs link here]\r\nRun `help` or `?` to list "
           "available commands\r\n\r\n\033[0m");
    const Version* version = version_get();
    // The firmware line is printed only when version data exists; "-dirty" is appended to the hash
    // when the dirty flag is set.
    if(version) {
        printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
            version_get_version(version), version_get_githash(version),
            version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
    }
}
