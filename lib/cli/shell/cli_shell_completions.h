/*
 * Declares the completion state shared by the shell and its key handlers, the word-boundary query,
 * and the actions that cli_shell_completions_render dispatches.
 */
#pragma once
// Completion of the command word: one candidate is inserted at once, several
// open a grid of three 30-column columns under the prompt.

#include "cli/shell/cli_shell.h"
#include "cli/shell/cli_shell_line.h"

#include <vector>

using CommandCompletions = std::vector<MivoString*, MivoAllocator<MivoString*>>;

struct CliShellCompletions {
    CliRegistry** registries;
    CliShell* shell;
    CliShellLine* line;
    // Owned copies of matching command names, freed on each refill and on free.
    CommandCompletions variants;
    // Index into `variants` of the highlighted name; set to 0 on each open.
    size_t selected;
    // True while the grid is on screen; the handlers act only then, except Tab.
    bool is_displaying;
};

enum CliShellCompletionSegmentType : uint8_t {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
};

struct CliShellCompletionSegment {
    CliShellCompletionSegmentType type;
    // Offset of the command word in the edited text and its length up to the cursor; both zero for
    // an argument segment.
    size_t start;
    size_t length;
};

enum CliShellCompletionsAction : uint8_t {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
};

extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

CliShellCompletions* cli_shell_completions_alloc(
    CliRegistry** registries, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
void cli_shell_completions_full_rerender(CliShellCompletions* completions);
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action);
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions);
size_t cli_shell_completions_rows_at_column(CliShellCompletions* completions, size_t x);
