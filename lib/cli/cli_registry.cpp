/*
 * Keeps commands in a name-ordered map guarded by a recursive mutex, and supplies the argument
 * helpers that command bodies use. Adding a command copies its name into a string the map owns; a
 * repeated name overwrites the old entry, and the new copy is freed. A lookup copies the entry out
 * under the lock. Code that walks the whole map brackets the walk with cli_registry_lock and
 * cli_registry_unlock. The args_ helpers take the first space-delimited word off the front of an
 * argument string and trim what is left, so successive calls consume the arguments in order.
 */
#include "cli/cli.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/mutex.h"
#include "toolbox/hex.h"
#include "toolbox/strint.h"

#include <cstdio>
#include <cstring>
#include <new>

// The map owns each key string. It does not free them itself: they are freed only on a duplicate
// add or in clear_commands, which frees them before clearing.
struct CliRegistry {
    CliCommandDict commands;
    MivoMutex* mutex;
};

namespace {

constexpr const char* kArgsTrimSet = "  \n\r\t";

struct RegistryLock {
    CliRegistry* registry;
    explicit RegistryLock(CliRegistry* r) : registry(r) { cli_registry_lock(r); }
    ~RegistryLock() { cli_registry_unlock(registry); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

void clear_commands(CliCommandDict& commands) {
    for(auto& entry : commands) {
        mivo_string_free(entry.first);
    }
    commands.clear();
}

} // namespace

CliRegistry* cli_registry_alloc() {
    void* memory = mivo_malloc(sizeof(CliRegistry));
    // Placement new builds the map in the raw memory from mivo_malloc; cli_registry_free runs the
    // destructor by hand to match.
    CliRegistry* registry = new(memory) CliRegistry{};
    // Recursive, so a thread that holds the lock to walk the commands can still call get or add
    // without blocking on itself.
    registry->mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    mivo_check(registry);
    // Waits out a walk still in progress; the mutex is freed unowned.
    cli_registry_lock(registry);
    cli_registry_unlock(registry);
    mivo_mutex_free(registry->mutex);
    clear_commands(registry->commands);
    registry->~CliRegistry();
    mivo_free(registry);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliCommandExecuteCallback callback, void* context, size_t stack_size) {
    mivo_check(registry);
    mivo_check(name);
    mivo_check(callback);
    // A command that runs on the shell's thread cannot also keep its own stdio, so that pair of
    // flags is refused.
    mivo_check((flags & (CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio)) !=
               (CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio));
    // The shell splits a typed line at its first space, so a name containing a space could never
    // be looked up.
    mivo_check(std::strchr(name, ' ') == nullptr);

    const CliRegistryCommand command = {
        .context = context,
        .execute_callback = callback,
        .flags = flags,
        .stack_depth = stack_size,
    };
    MivoString* key = mivo_string_alloc_set_str(name);
    RegistryLock lock(registry);
    auto found = registry->commands.find(key);
    if(found != registry->commands.end()) {
        found->second = command; // the last registration wins
        mivo_string_free(key);
    } else {
        registry->commands.emplace(key, command);
    }
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(
        registry, name, flags, callback, context, CLI_COMMAND_DEFAULT_STACK_SIZE);
}

bool cli_registry_get_command(
    CliRegistry* registry, const MivoString* name, CliRegistryCommand* result) {
    mivo_check(registry);
    mivo_check(name);
    RegistryLock lock(registry);
    auto found = registry->commands.find(const_cast<MivoString*>(name));
    if(found == registry->commands.end()) return false;
    *result = found->second;
    return true;
}

void cli_registry_lock(CliRegistry* registry) {
    mivo_check(registry);
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    mivo_check(registry);
    mivo_mutex_release(registry->mutex);
}

CliCommandDict& cli_registry_get_commands(CliRegistry* registry) {
    mivo_check(registry);
    return registry->commands;
}

size_t args_get_first_word_length(const MivoString* args) {
    const size_t space = mivo_string_search_char(args, ' ', 0);
    // Only a space ends the word, not a tab. With no space the whole string is one word: "abc"
    // gives 3, and "ab cd" gives 2.
    return space == MIVO_STRING_FAILURE ? mivo_string_size(args) : space;
}

bool args_read_int_and_trim(MivoString* args, int32_t* value) {
    const size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    int32_t parsed = 0;
    // Parses from the start of the whole string. On failure, both value and args stay as they
    // were.
    if(strint_to_int32(mivo_string_get_cstr(args), nullptr, &parsed, 10) != StrintParseNoError) {
        return false;
    }
    *value = parsed;
    // Drops the parsed word, and the trim then removes the separating whitespace: "42  foo" leaves
    // value 42 and args "foo".
    mivo_string_right(args, length);
    mivo_string_trim(args, kArgsTrimSet);
    return true;
}

bool args_read_string_and_trim(MivoString* args, MivoString* word) {
    const size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    mivo_string_set_n(word, args, 0, length);
    mivo_string_right(args, length);
    mivo_string_trim(args, kArgsTrimSet);
    return true;
}

bool args_char_to_hex(char hi, char lo, uint8_t* byte) {
    uint8_t hi_nibble = 0;
    uint8_t lo_nibble = 0;
    if(!hex_char_to_hex_nibble(hi, &hi_nibble) || !hex_char_to_hex_nibble(lo, &lo_nibble)) {
        return false;
    }
    *byte = static_cast<uint8_t>(hi_nibble * 16 + lo_nibble);
    return true;
}

bool args_read_hex_bytes(const MivoString* args, uint8_t* bytes, size_t count) {
    // The first word must be exactly two hex digits per byte: count 3 needs six characters, so
    // "0aff10" gives 0x0a, 0xff, 0x10. A bad digit returns false with the earlier bytes already
    // written, and args is never trimmed.
    if(args_get_first_word_length(args) != count * 2) return false;
    const char* text = mivo_string_get_cstr(args);
    for(size_t i = 0; i < count; i++) {
        if(!args_char_to_hex(text[i * 2], text[i * 2 + 1], &bytes[i])) return false;
    }
    return true;
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    if(pipe_state(pipe) == PipeStateBroken) return true;
    if(pipe_bytes_available(pipe) == 0) return false;
    return getchar() == 0x03;
}

bool cli_is_pipe_broken_or_etx_among_waiting(PipeSide* pipe) {
    if(pipe_state(pipe) == PipeStateBroken) return true;
    // Bounded by the count seen on entry, so bytes that arrive meanwhile are left for later calls.
    for(size_t waiting = pipe_bytes_available(pipe); waiting > 0; waiting--) {
        if(getchar() == 0x03) return true;
    }
    return false;
}

bool cli_wait_for_etx_or_broken_pipe(PipeSide* pipe, uint32_t ms) {
    const uint32_t start = mivo_get_tick();
    const uint32_t ticks = mivo_ms_to_ticks(ms);
    for(;;) {
        if(cli_is_pipe_broken_or_etx_among_waiting(pipe)) return true;
        // Unsigned subtraction keeps the elapsed count right when the tick counter wraps.
        const uint32_t elapsed = mivo_get_tick() - start;
        if(elapsed >= ticks) return false;
        // Short steps, so a terminal that goes away is seen soon.
        uint32_t step = ticks - elapsed;
        // With 1000 ticks left and a check period of 100, this pass waits at most 100 ticks before
        // the pipe state is checked again.
        if(step > pipe->state_check_period) step = pipe->state_check_period;
        char c = 0;
        if(pipe_receive_timeout(pipe, &c, 1, step) == 1 && c == 0x03) return true;
    }
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    mivo_check(cmd);
    mivo_check(usage);
    mivo_check(arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}
