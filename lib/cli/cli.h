#pragma once
// The command registry: names to the code that runs them, shared by the main
// command set and by every tool that opens a shell of its own. Also the small
// helpers command bodies use to take their arguments apart.

#include "containers/pipe.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mivo_string.h"

#include <cstddef>
#include <cstdint>
#include <map>

struct MivoMutex;

enum CliCommandFlag : uint8_t {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = 1 << 0,
    CliCommandFlagInsomniaSafe = 1 << 1,
    CliCommandFlagDontAttachStdio = 1 << 2, // the command's thread keeps its own stdio
    CliCommandFlagUseShellThread = 1 << 3, // runs on the shell's thread
    CliCommandFlagExternal = 1 << 4,
};

constexpr CliCommandFlag operator|(CliCommandFlag a, CliCommandFlag b) {
    return static_cast<CliCommandFlag>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

using CliCommandExecuteCallback = void (*)(PipeSide* pipe, MivoString* args, void* context);

struct CliRegistryCommand {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth; // bytes
};

// Names in byte order, so listings and completions come out alphabetical
// and the same on every run.
struct CliCommandNameLess {
    bool operator()(const MivoString* a, const MivoString* b) const {
        return mivo_string_cmp(a, b) < 0;
    }
};
using CliCommandDict = std::map<MivoString*, CliRegistryCommand, CliCommandNameLess,
    MivoAllocator<std::pair<MivoString* const, CliRegistryCommand>>>;

struct CliRegistry;

constexpr size_t CLI_COMMAND_DEFAULT_STACK_SIZE = 4096;

CliRegistry* cli_registry_alloc();
void cli_registry_free(CliRegistry* registry);
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliCommandExecuteCallback callback, void* context, size_t stack_size);
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliCommandExecuteCallback callback, void* context);
bool cli_registry_get_command(CliRegistry* registry, const MivoString* name, CliRegistryCommand* result);
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
// Between lock and unlock only.
CliCommandDict& cli_registry_get_commands(CliRegistry* registry);

size_t args_get_first_word_length(const MivoString* args);
bool args_read_int_and_trim(MivoString* args, int32_t* value);
bool args_read_string_and_trim(MivoString* args, MivoString* word);
bool args_char_to_hex(char hi, char lo, uint8_t* byte);
bool args_read_hex_bytes(const MivoString* args, uint8_t* bytes, size_t count);

// True when the terminal is gone or the next typed byte is Ctrl+C; any other
// waiting byte is consumed.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);
// True when the terminal is gone or a Ctrl+C is among the bytes waiting;
// reads every waiting byte up to that Ctrl+C (those after it stay), so a
// burst of keys never delays the stop.
bool cli_is_pipe_broken_or_etx_among_waiting(PipeSide* pipe);
// Waits up to `ms`, reading typed bytes as they come: true as soon as the
// terminal is gone or Ctrl+C came, false when the time is up.
bool cli_wait_for_etx_or_broken_pipe(PipeSide* pipe, uint32_t ms);
void cli_print_usage(const char* cmd, const char* usage, const char* arg);
