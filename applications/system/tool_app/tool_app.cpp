/*
 * Runs each tool's nested shell and provides the helpers the tools share: subcommand registration,
 * record lifetime, shell notifications, worker threads, argument guards and the hold on the
 * network processor. tool_app_run drives a row's start, shell and stop in the order its
 * ToolAppSequence names, so a record exists only between a successful start and its stop. Worker
 * helpers share the record's `exit` flag with tool_app_worker_notify_v, which is why a stop can
 * end a worker that is blocked in a print. The guards print refusals with printf and write their
 * result only when they accept.
 */
#include "system/tool_app/tool_app.h"

#include "cli/shell/cli_tool_slot.h"
#include "mivo/core/check.h"
#include "mivo_hal_nwp.h"

#include <cstdio>
#include <cstring>

namespace {

// Registers the row's subcommands in table order, each with the same `context`: null for the
// registry-first sequences, the record for ShellFirst.
void register_subcommands(CliRegistry* registry, const ToolAppRow& row, void* context) {
    for(const ToolAppSubcommand& sub : row.subcommands) {
        cli_registry_add_command(registry, sub.name, CliCommandFlagDefault, sub.callback, context);
    }
}

void print_state_refusal(uint8_t state, uint8_t expected_state) {
    printf("\033[31minvalid state %d; expected to be in state %d\r\n\033[0m", state, expected_state);
}

} // namespace

// The tool slot lives for the whole body, so no second tool can open while this shell runs; when
// the slot is not taken, nothing is allocated and nothing is printed here.
void tool_app_run(const ToolAppRow& row, PipeSide* pipe) {
    CliToolSlot slot;
    if(!slot.taken()) return;

    CliRegistry* registry = cli_registry_alloc();
    // True for RegistryFirst and AppFirst, so those rows get their subcommands before the shell
    // starts and always with a null context.
    const bool registry_first = row.sequence != ToolAppSequenceShellFirst;
    if(registry_first) register_subcommands(registry, row, nullptr);
    CliShell* shell = cli_shell_alloc(row.motd, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, row.prompt);

    void* app = nullptr;
    // With AppFirst the shell is started only after a non-null start, and stop runs only for that
    // record; a failed start leaves any cleanup to the start itself.
    if(row.sequence == ToolAppSequenceAppFirst) {
        app = row.start(shell);
        if(app) {
            cli_shell_start(shell);
            cli_shell_join(shell);
            row.stop(app);
        } else {
            puts(row.start_failed);
        }
    } else {
        // Lines typed while the application starts wait for its subcommands.
        cli_shell_hold_input(shell);
        cli_shell_start(shell);
        // The start runs while the shell already runs but input is held, so a ShellFirst row can
        // register subcommands with the new record before the first typed line is dispatched.
        app = row.start(shell);
        if(app && !registry_first) register_subcommands(registry, row, app);
        cli_shell_release_input(shell);
        cli_shell_join(shell);
        // A null start means there is no record to stop, so a start that fails must have taken
        // itself down already.
        if(app) row.stop(app);
    }
    cli_shell_free(shell);
    cli_registry_free(registry);
}

void tool_app_stop_begin(const char* tag, const void* app) {
    mivo_check(app);
    mivo_log_print_format(MivoLogLevelInfo, tag, "Stopping");
}

void tool_app_notify_v(CliShell* shell, MivoString* msg, const char* format, va_list args) {
    mivo_string_vprintf(msg, format, args);
    cli_shell_notification_print(shell, msg);
}

MivoThread* tool_app_worker_start(const char* name, MivoThreadCallback body, void* app) {
    MivoThread* thread = mivo_thread_alloc_ex(name, TOOL_APP_WORKER_STACK_SIZE, body, app);
    mivo_thread_start(thread);
    return thread;
}

// Sets `exit` before the abort so that a worker woken from its print sees the flag and ends; the
// join comes last, because a worker still blocked in a print could not return.
void tool_app_worker_stop(CliShell* shell, MivoThread** thread, volatile bool* exit) {
    *exit = true;
    cli_shell_notification_abort(shell, exit);
    // `exit` stays set when no worker was started, so a worker started later with the same record
    // would end at its first print.
    if(*thread == nullptr) return;
    mivo_thread_join(*thread);
    mivo_thread_free(*thread);
    *thread = nullptr;
}

bool tool_app_worker_notify_v(
    CliShell* shell, MivoString* msg, const volatile bool* exit, const char* format, va_list args) {
    // Checked before formatting, so a worker that is being stopped neither touches `msg` nor waits
    // on the shell.
    if(*exit) return false;
    mivo_string_vprintf(msg, format, args);
    return cli_shell_notification_print_abortable(shell, msg, exit);
}

const ToolAppOption* tool_app_option_find(const ToolAppOption* table, const MivoString* word) {
    // A linear scan up to the null sentinel; with duplicate words the first row wins, and a table
    // holding only the sentinel matches nothing.
    for(const ToolAppOption* row = table; row->str_val != nullptr; row++) {
        if(mivo_string_cmp_str(word, row->str_val) == 0) return row;
    }
    return nullptr;
}

bool tool_app_generic_command_guard(
    uint8_t state, MivoString* args, uint8_t expected_state, uint8_t min_arg, uint8_t max_arg, uint8_t* result) {
    if(state != expected_state) {
        print_state_refusal(state, expected_state);
        return false;
    }
    int32_t value = 0;
    if(!args_read_int_and_trim(args, &value)) {
        printf("\033[31mexpected numeric argument\r\n\033[0m");
        return false;
    }
    // The parsed value is compared as int32_t before narrowing; with bounds 1 and 13, "14" and
    // "-1" are both refused, and "13" is stored as 13.
    if(value < min_arg || value > max_arg) {
        printf("\033[31margument out of bounds; expected >= %d, <= %d\r\n\033[0m", min_arg, max_arg);
        return false;
    }
    *result = static_cast<uint8_t>(value);
    return true;
}

bool tool_app_generic_enum_arg_command_guard(MivoString* args, const ToolAppOption* table, uint16_t* result) {
    // `word` is freed on every path; `result` is written only when a row matched.
    MivoString* word = mivo_string_alloc();
    if(!args_read_string_and_trim(args, word)) {
        printf("\033[31mexpected string argument\r\n\033[0m");
    } else if(const ToolAppOption* row = tool_app_option_find(table, word)) {
        *result = row->int_val;
        mivo_string_free(word);
        return true;
    } else {
        printf("\033[31munrecognized variant\r\n\033[0m");
    }
    mivo_string_free(word);
    puts("available variants:\r");
    // The variants go on one line, each preceded by two spaces, in table order.
    for(const ToolAppOption* row = table; row->str_val != nullptr; row++) printf("  %s", row->str_val);
    puts("\r");
    return false;
}

bool tool_app_generic_enum_arg_command_guard(
    uint8_t state, uint8_t expected_state, MivoString* args, const ToolAppOption* table, uint16_t* result) {
    if(state != expected_state) {
        print_state_refusal(state, expected_state);
        return false;
    }
    return tool_app_generic_enum_arg_command_guard(args, table, result);
}

void tool_app_print_manual(const char* path) {
    printf("Read the manual: %s\r\n", path);
}

sl_status_t tool_app_nwp_hold(const sl_wifi_device_configuration_t* configuration, bool* held) {
    // Precondition: the tool holds nothing yet; a second hold from the same record stops the
    // system.
    mivo_check(!*held);
    uint32_t status = SL_STATUS_OK;
    *held = mivo_hal_nwp_hold_configured(configuration, MivoHalNwpExclusive, &status);
    // When the hold is refused, `*held` is false and the HAL's status is returned, so the caller's
    // stop knows there is nothing to release.
    return *held ? SL_STATUS_OK : status;
}

sl_status_t tool_app_nwp_release(bool* held) {
    if(!*held) return SL_STATUS_NOT_INITIALIZED;
    *held = false;
    uint32_t status = SL_STATUS_OK;
    // A release reported as failed but leaving the status at OK is turned into SL_STATUS_FAIL, so
    // callers never read success from a failure.
    if(!mivo_hal_nwp_release(&status) && status == SL_STATUS_OK) status = SL_STATUS_FAIL;
    return status;
}
