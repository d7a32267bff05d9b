#pragma once
// The shell's own commands of the main registry and the terminal banner.

#include "cli/cli.h"

void cli_command_log(PipeSide* pipe, MivoString* args, void* context);
void cli_command_top(PipeSide* pipe, MivoString* args, void* context);
void cli_command_free(PipeSide* pipe, MivoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, MivoString* args, void* context);
void cli_command_echo(PipeSide* pipe, MivoString* args, void* context);
void cli_command_uptime(PipeSide* pipe, MivoString* args, void* context);
void cli_command_device_info(PipeSide* pipe, MivoString* args, void* context);

void cli_main_motd(void* context);

// Registers the main command set into `registry`.
void cli_commands_init(CliRegistry* registry);
// Start hook: creates the main registry as the record "cli".
void cli_on_system_start();

// Bytes the `log` command holds for its terminal; lines beyond are dropped.
constexpr size_t CLI_LOG_BUFFER_SIZE = 2048;
