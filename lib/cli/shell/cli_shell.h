#pragma once
// An interactive shell on one side of a pipe, in a thread of its own with
// its own event loop. Commands come from the caller's registry, searched
// first, then from the shell's own built-ins ("help", "?", "exit").

#include "cli/cli.h"
#include "cli/shell/cli_ansi.h"

#include <cstddef>
#include <cstdint>

struct MivoEventFlag;
struct MivoEventLoop;
struct MivoEventLoopTimer;
struct MivoMessageQueue;
struct MivoThread;

using CliShellMotd = void (*)(void* context);

// Nothing in this system uses external commands; kept for the callers' shape.
struct CliCommandExternalConfig;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    CliRegistry* registries[2]; // the caller's, then the built-ins
    const CliCommandExternalConfig* ext_config;
    MivoThread* thread;
    const char* prompt;
    MivoMessageQueue* api_queue;
    MivoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    MivoEventLoopTimer* ansi_parsing_timer;
    void* components[2]; // completions, line editor
    PipeSide* pipe;
    // Notifications are taken only while the loop serves them; the thread
    // running a command must not wait on its own shell.
    volatile bool accepting_requests;
    MivoThread* volatile command_thread;
    // Typed input waits in the pipe until the shell's owner lets it through.
    volatile bool input_held;
};

enum CliShellApiRequestType : uint8_t {
    CliShellApiRequestTypeNotification = 0,
    // Copied when taken; its caller returns then, before the print.
    CliShellApiRequestTypeAbortableNotification = 1,
    CliShellApiRequestTypeReleaseInput = 2,
};

struct CliShellApiRequest {
    CliShellApiRequestType type;
    MivoEventFlag* api_lock; // bit 0: done
    union {
        const MivoString* notification;
    };
    // Abortable requests: what their stop names to take them back; only
    // compared, never read.
    const volatile bool* abort_key;
};

struct CliCommandThreadData {
    CliRegistryCommand* command;
    PipeSide* pipe;
    MivoString* args;
};

using CliShellKeyComboAction = bool (*)(CliKeyCombo combo, void* context);

struct CliShellKeyComboRecord {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
};

struct CliShellKeyComboSet {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
};

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
    const CliCommandExternalConfig* ext_config);
void cli_shell_free(CliShell* shell);
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);
void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);
// Before the start: what is typed is not read (it waits in the pipe) until
// cli_shell_release_input; notifications are served meanwhile.
void cli_shell_hold_input(CliShell* shell);
// Lets the held input through; returns once the shell reads it again, or at
// once when the shell has ended.
void cli_shell_release_input(CliShell* shell);
// Prints above the prompt and returns once printed; returns at once when the
// shell is not serving requests (ended, or running a command on this thread).
void cli_shell_notification_print(CliShell* shell, const MivoString* text);
// The print of a worker whose stop may have to take it back. `exit` is the
// worker's exit flag: when it is set the print returns at once, unprinted.
// Otherwise it waits until the shell has copied the text (then it is printed
// from the copy) or until cli_shell_notification_abort takes the request
// back; the text is not touched after the return. True when it was taken.
bool cli_shell_notification_print_abortable(CliShell* shell, const MivoString* text, const volatile bool* exit);
// For a stop, after it set `exit`: every abortable print queued with that
// flag is taken back and its caller returns. Never waits.
void cli_shell_notification_abort(CliShell* shell, const volatile bool* exit);
const char* cli_shell_get_prompt(CliShell* shell);
// On the shell thread; takes `line` (trimmed) and frees it.
void cli_shell_execute_command(CliShell* shell, MivoString* line);
