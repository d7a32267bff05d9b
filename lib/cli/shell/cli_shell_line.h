#pragma once
// The line editor: the line being typed, a history of past lines and the
// cursor, echoed to the shell's standard output with ANSI sequences.

#include "cli/shell/cli_shell.h"

#include <cstddef>

constexpr size_t CLI_SHELL_HISTORY_DEPTH = 10;
// Long enough for scripted command lines; past it keys ring the bell.
constexpr size_t CLI_SHELL_LINE_MAX_LENGTH = 2200;

struct CliShellLine {
    size_t history_position;
    size_t line_position;
    MivoString* history[CLI_SHELL_HISTORY_DEPTH];
    size_t history_entries;
    CliShell* shell;
    bool about_to_exit;
};

enum CliCharClass : uint8_t {
    CliCharClassWord = 0,
    CliCharClassSpace = 1,
    CliCharClassOther = 2,
};

enum CliSkipDirection : uint8_t {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
};

extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
void cli_shell_line_prompt(CliShellLine* line);
size_t cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t size);
void cli_shell_line_full_rerender(CliShellLine* line);
MivoString* cli_shell_line_get_selected(CliShellLine* line);
MivoString* cli_shell_line_get_editing(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
void cli_shell_line_set_about_to_exit(CliShellLine* line);
// Makes slot 0 the selected one, copying a recalled entry into it.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
CliCharClass cli_shell_line_char_class(char c);
size_t cli_shell_line_skip_run(const MivoString* text, size_t position, CliSkipDirection direction);
