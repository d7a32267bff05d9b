/*
 * Runs an interactive shell on its own thread. An event loop reads terminal bytes, feeds them
 * through the ANSI parser, and hands each finished key combo first to the completions component,
 * then to the line editor. Other threads reach the shell only through a small request queue that
 * this loop serves. Each request carries its own event flag that the caller waits on, and
 * accepting_requests, changed under the kernel lock, decides whether a request is queued at all.
 * Commands run either inline on the shell thread or on a thread of their own that takes the pipe
 * as stdio. Configuration setters require the shell thread to be stopped, so they come before
 * cli_shell_start or after cli_shell_join.
 */
#include "cli/shell/cli_shell.h"

#include "cli/shell/cli_shell_completions.h"
#include "cli/shell/cli_shell_line.h"

#include "mivo/core/check.h"
#include "mivo/core/event_flag.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/thread.h"

#include <cstdio>

namespace {

constexpr const char* kTag = "CliShell";
// At most four requests wait at once; cli_shell_notification_abort sizes its array by this.
constexpr uint32_t kApiQueueSlots = 4;
constexpr size_t kShellStackSize = 4096;
// This much silence after a byte ends a pending escape, so a lone ESC becomes the Esc key.
constexpr uint32_t kAnsiTimeoutMs = 10;
constexpr uint32_t kApiDone = 1u << 0;
constexpr uint32_t kApiTaken = 1u << 1; // an abortable print was copied
constexpr const char* kHelpDocsAddress = K37_CLI_DOCS_ADDRESS; // a build setting

// Index 0 is completions and index 1 the line editor, matching shell->components, so completions
// see each key first.
constexpr CliShellKeyComboSet const* kComponentSets[2] = {
    &cli_shell_completions_key_combo_set,
    &cli_shell_line_key_combo_set,
};

CliShellLine* shell_line(CliShell* shell) {
    return static_cast<CliShellLine*>(shell->components[1]);
}

CliShellCompletions* shell_completions(CliShell* shell) {
    return static_cast<CliShellCompletions*>(shell->components[0]);
}

void cli_shell_data_available(PipeSide* pipe, void* context);
void cli_shell_pipe_broken(PipeSide* pipe, void* context);
uint32_t cli_shell_api_call(CliShell* shell, CliShellApiRequest* request);

void install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    // While input is held no data-arrived callback is set, so nothing typed is read until
    // cli_shell_release_input sets it.
    if(!shell->input_held) pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_available, MivoEventLoopEvent{});
    pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, MivoEventLoopEvent{});
}

void detach_pipe(CliShell* shell) {
    // Flushes first, so buffered output goes out before stdio is unhooked from the pipe.
    fflush(stdout);
    pipe_detach_from_event_loop(shell->pipe);
    mivo_thread_set_stdout_callback(nullptr, nullptr);
    mivo_thread_set_stdin_callback(nullptr, nullptr);
}

void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result) {
    if(!result.is_done || result.result.key == CliKeyUnrecognized) return;
    const CliKeyCombo combo = result.result;
    // Within each component, matching records are tried in order until an action returns true, and
    // then the fallback is tried. The first component that handles the combo ends the dispatch; an
    // unhandled combo is dropped.
    for(size_t c = 0; c < 2; c++) {
        const CliShellKeyComboSet* set = kComponentSets[c];
        void* component = shell->components[c];
        for(size_t i = 0; i < set->count; i++) {
            const CliShellKeyComboRecord& record = set->records[i];
            if(record.combo.modifiers == combo.modifiers && record.combo.key == combo.key) {
                if(record.action(combo, component)) return;
            }
        }
        if(set->fallback && set->fallback(combo, component)) return;
    }
}

void cli_shell_data_available(PipeSide*, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    // Restarted on every byte, so the one-shot timer fires only once input has paused.
    mivo_event_loop_timer_start(shell->ansi_parsing_timer, mivo_ms_to_ticks(kAnsiTimeoutMs));
    char c = 0;
    const size_t got = mivo_thread_stdin_read(&c, 1, MivoWaitForever);
    mivo_assert(got == 1);
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, c));
}

void cli_shell_timer_expired(void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    if(pipe_bytes_available(pipe) > 0) return; // still read and acted on
    // Stopping the loop lets cli_shell_thread go on to tear the shell down.
    mivo_event_loop_stop(shell->event_loop);
}

void print_notification(CliShell* shell, const MivoString* text) {
    const char* tag = shell->prompt ? shell->prompt : "notification";
    // Moves the cursor to column 1, so the notice overwrites the prompt line; the line and
    // completions are redrawn after it.
    printf("\033[1G");
    size_t start = 0;
    MivoString* piece = mivo_string_alloc();
    while(true) {
        // Each piece between "\r\n" gets its own tagged line with the rest of the row cleared. For
        // "a\r\nb", the search finds 1 and prints "a", start moves to 3, then it finds nothing and
        // prints the last character, "b".
        const size_t end = mivo_string_search_str(text, "\r\n", start);
        const size_t length = (end == MIVO_STRING_FAILURE ? mivo_string_size(text) : end) - start;
        mivo_string_set_n(piece, text, start, length);
        printf("\033[96m[%s]\033[0m %s\033[0m\033[0K\r\n", tag, mivo_string_get_cstr(piece));
        if(end == MIVO_STRING_FAILURE) break;
        start = end + 2;
    }
    mivo_string_free(piece);
    cli_shell_line_full_rerender(shell_line(shell));
    cli_shell_completions_full_rerender(shell_completions(shell));
}

void cli_shell_api_request(MivoEventLoopObject*, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    CliShellApiRequest request{};
    const MivoStatus status = mivo_message_queue_get(shell->api_queue, &request, 0);
    // Only an abort empties the queue behind the loop's back.
    if(status == MivoStatusErrorResource) return;
    mivo_check(status == MivoStatusOk);
    if(request.type == CliShellApiRequestTypeNotification) {
        print_notification(shell, request.notification);
        // Set only after printing, so the caller's text stays valid while it is read.
        mivo_event_flag_set(request.api_lock, kApiDone);
    } else if(request.type == CliShellApiRequestTypeAbortableNotification) {
        // Its caller may be stopped the moment it returns: print from a copy.
        MivoString* copy = mivo_string_alloc_set(request.notification);
        // kApiTaken tells the caller its text was used; callers released by an abort or at
        // shutdown get kApiDone alone.
        mivo_event_flag_set(request.api_lock, kApiDone | kApiTaken);
        print_notification(shell, copy);
        mivo_string_free(copy);
    } else if(request.type == CliShellApiRequestTypeReleaseInput) {
        // No command runs while input is held: the pipe is installed.
        if(shell->input_held) {
            shell->input_held = false;
            pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_available, MivoEventLoopEvent{});
        }
        mivo_event_flag_set(request.api_lock, kApiDone);
    } else {
        // Unknown request types are released without any action.
        mivo_event_flag_set(request.api_lock, kApiDone);
    }
}

void cli_command_help(PipeSide*, MivoString*, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    printf("Available commands:\r\n\033[32m");
    size_t count = 0;
    // count runs across both registries, so the three columns of 30 characters continue unbroken.
    // Each registry is locked only while it is walked.
    for(CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        for(auto& entry : cli_registry_get_commands(registry)) {
            printf("%-30s", mivo_string_get_cstr(entry.first));
            if(++count % 3 == 0) printf("\r\n");
        }
        cli_registry_unlock(registry);
    }
    printf("\033[0m\r\nFind out more: %s", kHelpDocsAddress);
}

void cli_command_exit(PipeSide*, MivoString*, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    cli_shell_line_set_about_to_exit(shell_line(shell));
    // Runs on the shell thread, so it can stop its own loop directly.
    mivo_event_loop_stop(shell->event_loop);
}

void cli_shell_init(CliShell* shell) {
    CliRegistry* builtins = cli_registry_alloc();
    const CliCommandFlag flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(builtins, "help", flags, cli_command_help, shell);
    cli_registry_add_command(builtins, "?", flags, cli_command_help, shell);
    cli_registry_add_command(builtins, "exit", flags, cli_command_exit, shell);
    // Slot 1 holds the built-ins. Slot 0 is the caller's registry and is looked up first, so a
    // caller's command with the same name shadows a built-in.
    shell->registries[1] = builtins;

    // The line editor is made first because the completions component is given it.
    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[1] = line;
    shell->components[0] = cli_shell_completions_alloc(shell->registries, shell, line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = mivo_event_loop_alloc();
    shell->ansi_parsing_timer = mivo_event_loop_timer_alloc(
        shell->event_loop, cli_shell_timer_expired, MivoEventLoopTimerTypeOnce, shell);
    // From here on the loop serves requests, including any queued since cli_shell_start.
    mivo_event_loop_subscribe_message_queue(
        shell->event_loop, shell->api_queue, MivoEventLoopEventIn, cli_shell_api_request, shell);
    install_pipe(shell);
}

// Callers that got in before the end are let go unprinted; later ones
// return at once.
void release_waiting_callers(CliShell* shell) {
    const int32_t lock = mivo_kernel_lock();
    // Cleared under the kernel lock that cli_shell_api_call also takes, so no put can land after
    // the drain below.
    shell->accepting_requests = false;
    mivo_kernel_restore_lock(lock);
    CliShellApiRequest request{};
    while(mivo_message_queue_get(shell->api_queue, &request, 0) == MivoStatusOk) {
        mivo_event_flag_set(request.api_lock, kApiDone);
    }
}

void cli_shell_deinit(CliShell* shell) {
    mivo_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    release_waiting_callers(shell);

    // Completions go first, since they were made with a pointer to the line.
    cli_shell_completions_free(shell_completions(shell));
    cli_shell_line_free(shell_line(shell));
    shell->components[0] = nullptr;
    shell->components[1] = nullptr;
    // Detached before the event loop it is attached to is freed.
    detach_pipe(shell);
    mivo_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    mivo_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    // Only the built-in registry is freed; the caller's registry stays with the caller.
    cli_registry_free(shell->registries[1]);
    shell->registries[1] = nullptr;
    if(shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
}

int32_t cli_shell_thread(void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    if(pipe_state(shell->pipe) == PipeStateBroken) {
        // Callers that queued before this thread ran are woken, even though no loop was ever set
        // up.
        release_waiting_callers(shell);
        // Nothing is set up; the pipe is still ours to free when asked.
        if(shell->free_pipe_on_exit) {
            pipe_free(shell->pipe);
            shell->pipe = nullptr;
        }
        return 0;
    }
    cli_shell_init(shell);
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Started");
    shell->motd(shell->callback_context);
    cli_shell_line_prompt(shell_line(shell));
    // Blocks until the exit command or a broken pipe stops the loop.
    mivo_event_loop_run(shell->event_loop);
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Stopped");
    cli_shell_deinit(shell);
    return 0;
}

int32_t cli_command_thread(void* context) {
    CliCommandThreadData* data = static_cast<CliCommandThreadData*>(context);
    if(!(data->command->flags & CliCommandFlagDontAttachStdio)) {
        pipe_install_as_stdio(data->pipe);
    }
    data->command->execute_callback(data->pipe, data->args, data->command->context);
    // Pushes the command's output into the pipe before its thread ends and the shell takes the
    // pipe back.
    fflush(stdout);
    return 0;
}

void check_stopped(CliShell* shell) {
    mivo_check(shell);
    // The setters need the shell thread stopped, so the fields it reads never change under it.
    mivo_check(mivo_thread_get_state(shell->thread) == MivoThreadStateStopped);
}

} // namespace

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
    const CliCommandExternalConfig* ext_config) {
    mivo_check(motd);
    mivo_check(pipe);
    mivo_check(registry);
    CliShell* shell = static_cast<CliShell*>(mivo_malloc(sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->registries[0] = registry;
    shell->ext_config = ext_config;
    shell->pipe = pipe;
    shell->api_queue = mivo_message_queue_alloc(kApiQueueSlots, sizeof(CliShellApiRequest));
    // Created here but started only by cli_shell_start.
    shell->thread = mivo_thread_alloc_ex("CliShell", kShellStackSize, cli_shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    mivo_check(shell);
    mivo_message_queue_free(shell->api_queue);
    mivo_thread_free(shell->thread);
    mivo_free(shell);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    check_stopped(shell);
    shell->prompt = prompt;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    check_stopped(shell);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    mivo_check(shell);
    // Notifications sent before the thread has set up wait for its loop.
    const int32_t lock = mivo_kernel_lock();
    shell->accepting_requests = true;
    mivo_kernel_restore_lock(lock);
    mivo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    mivo_check(shell);
    mivo_thread_join(shell->thread);
}

void cli_shell_hold_input(CliShell* shell) {
    check_stopped(shell);
    // install_pipe reads this, so it must be set before start; only a release request undoes it.
    shell->input_held = true;
}

void cli_shell_release_input(CliShell* shell) {
    mivo_check(shell);
    CliShellApiRequest request{};
    request.type = CliShellApiRequestTypeReleaseInput;
    // Served by the loop, which sets the data callback; this returns once that is done.
    cli_shell_api_call(shell, &request);
}

const char* cli_shell_get_prompt(CliShell* shell) {
    return shell->prompt;
}

void cli_shell_notification_print(CliShell* shell, const MivoString* text) {
    mivo_check(shell);
    mivo_check(text);
    MivoThread* current = mivo_thread_get_current();
    // The shell serves requests only from its loop: its own thread and the
    // command it runs would wait for ever.
    if(current == shell->thread || current == shell->command_thread) return;

    CliShellApiRequest request{};
    request.type = CliShellApiRequestTypeNotification;
    request.notification = text;
    // Blocks until the loop has printed the text, or returns at once when the shell is not
    // accepting requests.
    cli_shell_api_call(shell, &request);
}

bool cli_shell_notification_print_abortable(CliShell* shell, const MivoString* text, const volatile bool* exit) {
    mivo_check(shell);
    mivo_check(text);
    mivo_check(exit);
    MivoThread* current = mivo_thread_get_current();
    if(current == shell->thread || current == shell->command_thread) return false;

    CliShellApiRequest request{};
    request.type = CliShellApiRequestTypeAbortableNotification;
    request.notification = text;
    request.abort_key = exit;
    // True only when the loop copied the text. It is false when the exit flag was already set,
    // when the shell was not accepting requests, or when an abort or shutdown took the request
    // back.
    return cli_shell_api_call(shell, &request) & kApiTaken;
}

void cli_shell_notification_abort(CliShell* shell, const volatile bool* exit) {
    mivo_check(shell);
    mivo_check(exit);
    // Sized by the queue's capacity, which bounds how many requests can be pulled out.
    MivoEventFlag* released[kApiQueueSlots] = {};
    size_t count = 0;
    {
        // The queue is rebuilt without the stop's requests, in order, with
        // nothing else able to put or take in between.
        const int32_t lock = mivo_kernel_lock();
        const uint32_t waiting = mivo_message_queue_get_count(shell->api_queue);
        for(uint32_t i = 0; i < waiting; i++) {
            CliShellApiRequest request{};
            mivo_check(mivo_message_queue_get(shell->api_queue, &request, 0) == MivoStatusOk);
            if(request.type == CliShellApiRequestTypeAbortableNotification && request.abort_key == exit) {
                released[count++] = request.api_lock;
            } else {
                mivo_check(mivo_message_queue_put(shell->api_queue, &request, 0) == MivoStatusOk);
            }
        }
        mivo_kernel_restore_lock(lock);
    }
    // Waiters are woken only after the kernel lock is released.
    for(size_t i = 0; i < count; i++) mivo_event_flag_set(released[i], kApiDone);
}

namespace {

// Hands a request to the shell's loop and waits until it was served (or,
// abortable, taken back); the flags it ended with, 0 when never queued.
uint32_t cli_shell_api_call(CliShell* shell, CliShellApiRequest* request_in) {
    CliShellApiRequest& request = *request_in;
    // A fresh flag for each call, freed here once the wait ends, so each caller waits only for its
    // own request.
    MivoEventFlag* done = mivo_event_flag_alloc();
    request.api_lock = done;
    bool queued = false;
    {
        const int32_t lock = mivo_kernel_lock();
        // An abortable print checks its exit flag here, under the same lock
        // as the abort, so a stop either finds the request or it is never put.
        const bool aborted = request.abort_key != nullptr && *request.abort_key;
        if(shell->accepting_requests && !aborted) {
            queued = mivo_message_queue_put(shell->api_queue, &request, 0) == MivoStatusOk;
            mivo_check(queued);
        }
        mivo_kernel_restore_lock(lock);
    }
    uint32_t flags = 0;
    // NoClear keeps kApiDone and kApiTaken set, so both come back to the caller; a request that
    // was never queued returns 0 without waiting.
    if(queued) flags = mivo_event_flag_wait(done, kApiDone, MivoFlagWaitAny | MivoFlagNoClear, MivoWaitForever);
    mivo_event_flag_free(done);
    return flags;
}

} // namespace

void cli_shell_execute_command(CliShell* shell, MivoString* line) {
    // Splits at the first space: "echo hi there" gives name "echo" and args "hi there". With no
    // space, the whole line is the name and args is empty. The line is freed below, so the caller
    // hands it over.
    MivoString* name = mivo_string_alloc_set(line);
    MivoString* args = mivo_string_alloc();
    const size_t space = mivo_string_search_char(line, ' ', 0);
    if(space != MIVO_STRING_FAILURE) {
        mivo_string_left(name, space);
        mivo_string_set_n(args, line, space + 1, mivo_string_size(line) - space - 1);
    }
    mivo_string_free(line);

    CliRegistryCommand command{};
    if(!cli_registry_get_command(shell->registries[0], name, &command) &&
       !cli_registry_get_command(shell->registries[1], name, &command)) {
        printf("\033[31mcould not find command `%s`, try `help`\033[0m", mivo_string_get_cstr(name));
        fflush(stdout);
    } else if(command.flags & CliCommandFlagUseShellThread) {
        // Runs inline, with the shell's pipe still installed as stdio.
        command.execute_callback(shell->pipe, args, command.context);
        fflush(stdout);
    } else {
        // The shell's loop lets go of the pipe so the command thread can take it as stdio.
        detach_pipe(shell);
        // data and command live on this stack; the join below keeps them alive for the thread's
        // whole run.
        CliCommandThreadData data = {.command = &command, .pipe = shell->pipe, .args = args};
        MivoThread* thread = mivo_thread_alloc_ex(
            mivo_string_get_cstr(name), command.stack_depth, cli_command_thread, &data);
        // Recorded so that notification calls from the command thread return at once instead of
        // waiting on this blocked shell thread.
        shell->command_thread = thread;
        mivo_thread_start(thread);
        mivo_thread_join(thread);
        shell->command_thread = nullptr;
        mivo_thread_free(thread);
        // Takes the pipe back and re-arms its data and broken callbacks.
        install_pipe(shell);
    }
    mivo_string_free(name);
    mivo_string_free(args);
}
