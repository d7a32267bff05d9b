/*
 * Builds the main command registry from a built-in device_info command and the rows of the build's
 * generated command table. At system start it publishes the registry as the record "cli".
 */
#include "services/cli_k37/cli_k37.h"

#include "services/cli_commands_common/cli_commands.h"
#include "mivo_hal_device_info.h"
#include "mivo/core/record.h"

#include <cstdio>

namespace {

void device_info_out(const char* key, const char* value, bool, void*) {
    // Each key is padded to 30 columns so the values line up.
    printf("%-30s: %s\r\n", key, value);
}

} // namespace

void cli_command_device_info(PipeSide*, MivoString*, void*) {
    mivo_hal_info_get(device_info_out, '_', nullptr);
}

void cli_commands_init(CliRegistry* registry) {
    cli_registry_add_command(
        registry, "device_info", CliCommandFlagParallelSafe, cli_command_device_info, nullptr);
    // Only the first COUNT rows are registered, so padding rows never are, and an empty table adds
    // nothing.
    for(size_t i = 0; i < TALVRIN_CLI_COMMANDS_COUNT; i++) {
        const TalvrinInternalCommandApplication& row = TALVRIN_CLI_COMMANDS[i];
        cli_registry_add_command_ex(
            registry, row.name, row.flags, row.callback, nullptr, row.stack_size);
    }
}

void cli_on_system_start() {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    // Published only after it is fully filled, so anyone opening "cli" sees every command.
    mivo_record_create("cli", registry);
}
