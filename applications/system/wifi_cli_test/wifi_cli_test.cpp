/*
 * Handles the `wifi_cli_test` command by reading its first word and dispatching to the init,
 * deinit or scan handler with a `console_args_t` built for it. A `CliToolSlot` is claimed before
 * anything else, so two tools never run these handlers at once. Only `wifi_init` reads further
 * arguments, parsing a mode number from the rest of the line. Any other word, or none, prints the
 * usage lines.
 */
#include "system/wifi_cli_test/wifi_cli_define.h"

#include "cli/shell/cli_tool_slot.h"
#include "mivo/core/mivo_string.h"
#include "toolbox/strint.h"

#include <cstdio>
#include <cstring>

namespace {

#define WIFI_CLI_INIT_USAGE                                                                                     \
    "wifi_init Init Wi-Fi interface \"ap-1\", \"apsta-2\", \"ble_coex\", \"client-0\", \"client_ipv6\", "  \
    "\"eap-3\", \"transmit_test-6\""

constexpr const char* kUsage[] = {
    "Usage:\r",
    "wifi_cli_test <cmd> <args>\r",
    "Cmd list:\r",
    "\t" WIFI_CLI_INIT_USAGE "\r",
    "\twifi_deinit Deinit Wi-Fi interface\r",
    "\twifi_scan Start Wi-Fi scanning\r",
};

// Mode 2 is the STA + AP row of the mode table, used when `wifi_init` gets no argument.
constexpr uint32_t kDefaultMode = 2;

void wifi_cli_test_command_print_usage() {
    for(const char* line : kUsage) puts(line);
}

// The mode in the first element; a word that is not a number keeps the default.
console_args_t wifi_init_arguments(const MivoString* rest) {
    console_args_t arguments{};
    // Marks arg[0] through arg[6] as given, per the bitmap's bit-per-argument rule, although only
    // arg[0] is filled.
    arguments.bitmap = 0x7F;
    arguments.arg[0] = kDefaultMode;
    const char* text = mivo_string_get_cstr(rest);
    // An empty rest keeps mode 2 without printing usage.
    if(*text == '\0') return arguments;
    char* end = nullptr;
    uint32_t mode = 0;
    // The whole word must be digits: "6" gives mode 6, but "6x" stops the parse at 'x' and falls
    // to usage. A number outside the mode table, such as 4, parses here and is refused later by
    // the init handler.
    if(strint_to_uint32(text, &end, &mode, 10) == StrintParseNoError && *end == '\0') {
        arguments.arg[0] = mode;
    } else {
        // Usage is printed, but the caller still runs the init handler with the default mode 2.
        cli_print_usage("wifi_cli_test wifi_init", WIFI_CLI_INIT_USAGE "\r\n", text);
    }
    return arguments;
}

} // namespace

void wifi_cli_test_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    // The scan's module state and the radio admit one tool at a time.
    CliToolSlot slot;
    // When the slot cannot be had, the command does nothing further here.
    if(!slot.taken()) return;
    MivoString* word = mivo_string_alloc();
    // The first word is consumed from `args`, so what remains in `args` is the subcommand's own
    // arguments.
    const bool have_word = args_read_string_and_trim(args, word);
    const char* name = mivo_string_get_cstr(word);
    if(have_word && std::strcmp(name, "wifi_init") == 0) {
        console_args_t arguments = wifi_init_arguments(args);
        const sl_status_t status = wifi_init_command_handler(&arguments);
        if(status != SL_STATUS_OK) printf("Failed to start Wi-Fi interface: 0x%lx\r\n", static_cast<unsigned long>(status));
    } else if(have_word && std::strcmp(name, "wifi_deinit") == 0) {
        console_args_t arguments{};
        const sl_status_t status = wifi_deinit_command_handler(&arguments);
        if(status != SL_STATUS_OK) printf("Failed to stop Wi-Fi interface: 0x%lx\r\n", static_cast<unsigned long>(status));
    } else if(have_word && std::strcmp(name, "wifi_scan") == 0) {
        // The scan takes no arguments; extra text only draws a notice, and the scan still runs.
        if(mivo_string_size(args) > 0) puts("wifi_cli_test wifi_scan not used arg\r");
        console_args_t arguments{};
        const sl_status_t status = wifi_scan_command_handler(&arguments);
        if(status != SL_STATUS_OK) printf("Failed to scan Wi-Fi: 0x%lx\r\n", static_cast<unsigned long>(status));
    } else {
        wifi_cli_test_command_print_usage();
    }
    // Every branch falls through to here, so the word is freed on each path.
    mivo_string_free(word);
}
