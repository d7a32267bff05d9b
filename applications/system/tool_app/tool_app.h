#pragma once
// What the tool applications share: a command body that opens a nested shell
// on the command's pipe with a registry, banner and prompt of its own, and
// keeps the tool's record alive while that shell runs. Each tool supplies a
// row (prompt, banner, start, stop, subcommands), its record type, its
// defaults and its bodies; everything else is here.
//
// Records are plain structs with at least `msg` (MivoString*), `shell`
// (CliShell*) and `state` (the tool's one-byte state, Idle = 0), in the order
// the tool declares them; tools with a worker add `thread` (MivoThread*) and
// `exit` (bool).

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mivo_string.h"
#include "mivo/core/thread.h"

#include "sl_wifi.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

// Log tags of the tools.
inline constexpr const char* TOOL_TAG_BLE_IBEACON = "BLEiBeaconApp";
inline constexpr const char* TOOL_TAG_BLE_PER_TEST = "BLEPerTestApp";
inline constexpr const char* TOOL_TAG_BLE_TEST = "BLETestApp";
inline constexpr const char* TOOL_TAG_BLE_USART_ECHO = "BLE_USART_Echo_App";
inline constexpr const char* TOOL_TAG_CALIBRATION = "Calibration";
inline constexpr const char* TOOL_TAG_WIFI_RF_TEST = "WifiRfTestApp";
inline constexpr const char* TOOL_TAG_CRYPTO_TEST = "CryptoTestApp";
inline constexpr const char* TOOL_TAG_NVM3_TEST = "NVM3 Test";

// Stack of a worker thread.
inline constexpr size_t TOOL_APP_WORKER_STACK_SIZE = 2048;

struct ToolAppSubcommand {
    const char* name;
    CliCommandExecuteCallback callback;
};

enum ToolAppSequence : uint8_t {
    // Shell started, then the application; subcommands (context: the
    // record) only when the start returned one.
    ToolAppSequenceShellFirst = 0,
    // Subcommands (no context) registered before the shell starts; the
    // start's lines then appear in the running shell.
    ToolAppSequenceRegistryFirst = 1,
    // Subcommands (no context) first, then the application; the shell is
    // started only when the application came up, else `start_failed` is
    // printed with puts.
    ToolAppSequenceAppFirst = 2,
};

struct ToolAppRow {
    const char* prompt;
    CliShellMotd motd;
    void* (*start)(CliShell* shell); // the record, or null
    void (*stop)(void* app);
    std::span<const ToolAppSubcommand> subcommands;
    ToolAppSequence sequence;
    const char* start_failed; // ToolAppSequenceAppFirst only
};

// The whole command body: takes the one-tool slot (or prints "Another tool
// is running" and returns), runs the row's sequence, releases the slot.
void tool_app_run(const ToolAppRow& row, PipeSide* pipe);

// Start, common steps: logs "Starting" under `tag` and returns a zero-filled
// record from the core heap with a new `msg`, `shell` and `state` Idle.
template <typename App>
App* tool_app_alloc(const char* tag, CliShell* shell) {
    static_assert(std::is_trivially_default_constructible_v<App>, "records are plain structs");
    mivo_log_print_format(MivoLogLevelInfo, tag, "Starting");
    App* app = static_cast<App*>(mivo_malloc(sizeof(App))); // zero-filled
    app->msg = mivo_string_alloc();
    app->shell = shell;
    app->state = {};
    return app;
}

// Stop, common steps: a null record stops the system; logs "Stopping".
void tool_app_stop_begin(const char* tag, const void* app);

// Stop, last step: frees `msg` and the record.
template <typename App>
void tool_app_free(App* app) {
    mivo_string_free(app->msg);
    mivo_free(app);
}

// Formats into the record's `msg` and shows it in its shell as a notification
// (start and stop; returns once printed, or at once when the shell is gone).
void tool_app_notify_v(CliShell* shell, MivoString* msg, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
template <typename App>
__attribute__((format(printf, 2, 3))) void tool_app_notify(App* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tool_app_notify_v(app->shell, app->msg, format, args);
    va_end(args);
}

// Workers. The worker is created with the record as context and started.
MivoThread* tool_app_worker_start(const char* name, MivoThreadCallback body, void* app);
// Ends a worker from its stop, also from a subcommand while the shell waits:
// sets `exit`, takes back a print the worker is blocked in, joins and frees
// the thread. Safe when none was started.
void tool_app_worker_stop(CliShell* shell, MivoThread** thread, volatile bool* exit);
template <typename App>
void tool_app_worker_stop(App* app) {
    tool_app_worker_stop(app->shell, &app->thread, &app->exit);
}

// A worker's print: false at once when `exit` is set (the worker then ends);
// otherwise formats into `msg` and hands it to the shell, which a stop can
// take back. True when the shell took the line.
bool tool_app_worker_notify_v(CliShell* shell, MivoString* msg, const volatile bool* exit, const char* format,
    va_list args) __attribute__((format(printf, 4, 0)));
template <typename App>
__attribute__((format(printf, 2, 3))) bool tool_app_worker_notify(App* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool taken = tool_app_worker_notify_v(app->shell, app->msg, &app->exit, format, args);
    va_end(args);
    return taken;
}

// Option tables: rows {word, value}, ended by a row whose `str_val` is null.
struct ToolAppOption {
    const char* str_val;
    uint16_t int_val;
};

// The first row whose word equals `word` exactly, or null.
const ToolAppOption* tool_app_option_find(const ToolAppOption* table, const MivoString* word);

// Numeric guard (subcommand thread; prints with printf): the state must be
// `expected_state`, the first word a base-10 number within [min_arg,
// max_arg]; it is stored in `result`. False, with the refusal printed,
// otherwise; nothing is changed then.
bool tool_app_generic_command_guard(
    uint8_t state, MivoString* args, uint8_t expected_state, uint8_t min_arg, uint8_t max_arg, uint8_t* result);

// Enumerated guard: the first word must be a word of `table`; its value goes
// to `result`. Refusals print the reason and the list of variants.
bool tool_app_generic_enum_arg_command_guard(MivoString* args, const ToolAppOption* table, uint16_t* result);
// The same after the numeric guard's state test (which lists no variants).
bool tool_app_generic_enum_arg_command_guard(
    uint8_t state, uint8_t expected_state, MivoString* args, const ToolAppOption* table, uint16_t* result);

// A banner line "Read the manual: <path>" (puts); paths name the project's
// own documents under docs/.
void tool_app_print_manual(const char* path);

// The radio tools' hold on the network processor, booted in the tool's own
// configuration. While another user holds it the hold is refused with the
// SDK's status 18 and nothing changes. The status of the boot (0 when held).
sl_status_t tool_app_nwp_hold(const sl_wifi_device_configuration_t* configuration, bool* held);
// Lets go of the tool's own hold only; the status of the shutdown when it was
// the last, 0 while others hold on, 0x11 (not initialised) and nothing done
// when the tool holds none.
sl_status_t tool_app_nwp_release(bool* held);
