/*
 * Completes the command word under the cursor from the two registries it is given, registry 0
 * first. Opening fills `variants` with copies of each matching command name. Exactly one match is
 * inserted at once; otherwise the grid is drawn below the prompt, arrows move `selected` by
 * repainting two cells, and Enter inserts the choice and erases the grid. The handlers act only
 * while the grid is shown, except Tab, which opens it, and a key with no record closes an open
 * grid but is left unconsumed. Each drawing step ends with the cursor back on the prompt line,
 * where the line editor expects it.
 */
#include "cli/shell/cli_shell_completions.h"

#include "mivo/core/check.h"

#include <cstdio>
#include <new>

namespace {

constexpr size_t kColumns = 3;
constexpr size_t kColumnWidth = 30;

// Terminal columns are 1-based, so the cursor column for line offset p is this length plus p plus
// one.
size_t prompt_length(CliShellCompletions* completions) {
    char prompt[128];
    return cli_shell_line_format_prompt(completions->line, prompt, sizeof(prompt));
}

// The vector holds owned strings: each is freed before the clear, so refilling or freeing loses
// none.
void clear_variants(CliShellCompletions* completions) {
    for(MivoString* name : completions->variants) {
        mivo_string_free(name);
    }
    completions->variants.clear();
}

// Leaves `variants` empty when the cursor is past the first word. Otherwise it copies each command
// whose name starts with the typed prefix, registry 0 before registry 1, and holds each registry's
// lock only while reading it.
void cli_shell_completions_fill_variants(CliShellCompletions* completions) {
    clear_variants(completions);
    const CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;
    MivoString* prefix = mivo_string_alloc();
    mivo_string_set_n(
        prefix, cli_shell_line_get_editing(completions->line), segment.start, segment.length);
    for(size_t r = 0; r < 2; r++) {
        CliRegistry* registry = completions->registries[r];
        cli_registry_lock(registry);
        for(auto& entry : cli_registry_get_commands(registry)) {
            if(mivo_string_start_with(entry.first, prefix)) {
                completions->variants.push_back(mivo_string_alloc_set(entry.first));
            }
        }
        cli_registry_unlock(registry);
    }
    mivo_string_free(prefix);
}

// Draws the grid one line below the prompt, three names per row with the selected one in reverse
// video, then clears below and climbs back. Example: 7 names take rows of 3, 3 and 1, leaving the
// cursor on the third row, and 7 / 3 + 1 = 3 moves up reach the prompt. With 6 names the break
// after the last leaves the cursor on an empty third row, so 6 / 3 + 1 = 3 fits too.
void full_rerender(CliShellCompletions* completions) {
    const size_t count = completions->variants.size();
    printf("\n\r");
    for(size_t i = 0; i < count; i++) {
        if(i == completions->selected) printf("\033[7m");
        printf("%-30s", mivo_string_get_cstr(completions->variants[i]));
        if(i == completions->selected) printf("\033[0m");
        if(i % kColumns == kColumns - 1) printf("\r\n");
    }
    // With no names the grid is one red line, still counted as displayed, so Esc or any other key
    // closes it.
    if(count == 0) printf("\033[31mno completions\033[0m");
    printf("\033[0J\033[%zuA\033[%zuG", count / kColumns + 1,
        prompt_length(completions) + cli_shell_line_get_line_position(completions->line) + 1);
    completions->is_displaying = true;
}

// Moves past the end of the shown text before clearing to the end of the screen, so the grid goes
// and the line stays; then it returns to the editor's cursor column.
void close(CliShellCompletions* completions) {
    const size_t p = prompt_length(completions);
    const size_t l = mivo_string_size(cli_shell_line_get_selected(completions->line));
    printf("\033[%zuG\033[0J\033[%zuG", p + l + 1,
        p + cli_shell_line_get_line_position(completions->line) + 1);
    completions->is_displaying = false;
}

// Swaps the typed prefix, up to the cursor only, for the selected name: with 'he lo' and the
// cursor at 2, choosing 'help' gives 'help lo'. Does nothing past the first word, and rings the
// bell when the result would exceed CLI_SHELL_LINE_MAX_LENGTH.
void select_no_close(CliShellCompletions* completions) {
    if(completions->variants.empty()) return;
    // The inserted name replaces the word in the line being edited; a
    // recalled entry is copied there first and itself stays unchanged.
    cli_shell_line_ensure_not_overwriting_history(completions->line);
    const CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;
    MivoString* text = cli_shell_line_get_editing(completions->line);
    const MivoString* name = completions->variants[completions->selected];
    const size_t name_length = mivo_string_size(name);
    if(mivo_string_size(text) - segment.length + name_length > CLI_SHELL_LINE_MAX_LENGTH) {
        putchar(CliKeyBell);
        return;
    }
    mivo_string_replace_at(text, segment.start, segment.length, mivo_string_get_cstr(name));
    printf("\033[%zuG%s\033[0K", prompt_length(completions) + 1, mivo_string_get_cstr(text));
    const size_t position = cli_shell_line_get_line_position(completions->line);
    // The cursor shifts by the change in length, 2 + 4 - 2 = 4 in the example above, clamped at
    // zero.
    size_t moved = position + name_length;
    moved = moved > segment.length ? moved - segment.length : 0;
    cli_shell_line_set_line_position(completions->line, moved);
    // The text went out whole, leaving the terminal's cursor at its end:
    // in mid-line it goes back to the editor's, so what is typed next lands
    // where Enter will run it.
    if(moved != mivo_string_size(text)) printf("\033[%zuG", prompt_length(completions) + moved + 1);
}

// Left and Right step one index. Up and Down step a row and, off the top or bottom of a column,
// continue at the bottom of the previous or the top of the next column, wrapping round. Example
// with 7 names: Up from 1 gives 6, Down from 6 gives 1, Down from 5 gives 0. Indexes past either
// end wrap to the other.
void move(CliShellCompletions* completions, CliShellCompletionsAction action) {
    const size_t n = completions->variants.size();
    if(n == 0) return;
    // With fewer than three names only that many columns exist, so Up from the first column wraps
    // to the last filled one.
    const size_t columns = n < kColumns ? n : kColumns;
    const size_t old_index = completions->selected;
    long index = static_cast<long>(old_index);
    if(action == CliShellCompletionsActionLeft) {
        index--;
    } else if(action == CliShellCompletionsActionRight) {
        index++;
    } else {
        long x = static_cast<long>(old_index % kColumns);
        long y = static_cast<long>(old_index / kColumns);
        y += action == CliShellCompletionsActionUp ? -1 : 1;
        if(y < 0) {
            x = x == 0 ? static_cast<long>(columns) - 1 : x - 1;
            y = static_cast<long>(cli_shell_completions_rows_at_column(completions, static_cast<size_t>(x))) - 1;
        } else if(y > static_cast<long>(cli_shell_completions_rows_at_column(completions, static_cast<size_t>(x))) - 1) {
            x = x + 1 > static_cast<long>(columns) - 1 ? 0 : x + 1;
            y = 0;
        }
        index = x + static_cast<long>(kColumns) * y;
    }
    if(index > static_cast<long>(n) - 1) index = 0;
    if(index < 0) index = static_cast<long>(n) - 1;
    const size_t new_index = static_cast<size_t>(index);
    completions->selected = new_index;
    if(new_index == old_index) return;

    // Repaints just the old cell plain and the new one highlighted, each reached by moving down
    // its row number from the grid's first row. The guards skip a zero move, which the terminal
    // would take as one. It ends on the prompt line after the selected line's text.
    printf("\n\r");
    if(old_index > 2) printf("\033[%zuB", old_index / kColumns);
    printf("\033[%zuG", (old_index % kColumns) * kColumnWidth + 1);
    printf("%-30s", mivo_string_get_cstr(completions->variants[old_index]));
    if(old_index > 2) printf("\033[%zuA", old_index / kColumns);
    printf("\033[1G");
    if(new_index > 2) printf("\033[%zuB", new_index / kColumns);
    printf("\033[%zuG", (new_index % kColumns) * kColumnWidth + 1);
    printf("\033[7m%-30s\033[0m", mivo_string_get_cstr(completions->variants[new_index]));
    printf("\033[%zuA", new_index / kColumns + 1);
    printf("\033[%zuG", prompt_length(completions) +
                            mivo_string_size(cli_shell_line_get_selected(completions->line)) + 1);
}

CliShellCompletions* as_completions(void* context) {
    return static_cast<CliShellCompletions*>(context);
}

// Enter while the grid is shown inserts the choice and closes the grid instead of running the
// line; without a grid it returns false, leaving the key unconsumed.
bool key_combo_cr(CliKeyCombo, void* context) {
    CliShellCompletions* completions = as_completions(context);
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions, CliShellCompletionsActionSelect);
    return true;
}

bool key_combo_up_down(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = as_completions(context);
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions,
        combo.key == CliKeyUp ? CliShellCompletionsActionUp : CliShellCompletionsActionDown);
    return true;
}

bool key_combo_left_right(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = as_completions(context);
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions,
        combo.key == CliKeyLeft ? CliShellCompletionsActionLeft : CliShellCompletionsActionRight);
    return true;
}

// Tab is always consumed: it opens the grid, or steps right in it when already shown.
bool key_combo_tab(CliKeyCombo, void* context) {
    CliShellCompletions* completions = as_completions(context);
    cli_shell_completions_render(completions, completions->is_displaying
                                                  ? CliShellCompletionsActionRight
                                                  : CliShellCompletionsActionOpen);
    return true;
}

bool key_combo_esc(CliKeyCombo, void* context) {
    CliShellCompletions* completions = as_completions(context);
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions, CliShellCompletionsActionClose);
    return true;
}

// Fallback for every key without a record: an open grid is closed first, and false leaves the key
// unconsumed.
bool hide_if_open_and_continue_handling(CliKeyCombo, void* context) {
    CliShellCompletions* completions = as_completions(context);
    if(completions->is_displaying) {
        cli_shell_completions_render(completions, CliShellCompletionsActionClose);
    }
    return false;
}

constexpr CliShellKeyComboRecord kCompletionRecords[] = {
    {{CliModKeyNo, CliKeyCR}, key_combo_cr},
    {{CliModKeyNo, CliKeyUp}, key_combo_up_down},
    {{CliModKeyNo, CliKeyDown}, key_combo_up_down},
    {{CliModKeyNo, CliKeyLeft}, key_combo_left_right},
    {{CliModKeyNo, CliKeyRight}, key_combo_left_right},
    {{CliModKeyNo, CliKeyTab}, key_combo_tab},
    {{CliModKeyNo, CliKeyEsc}, key_combo_esc},
};

} // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    .fallback = hide_if_open_and_continue_handling,
    .count = sizeof(kCompletionRecords) / sizeof(kCompletionRecords[0]),
    .records = kCompletionRecords,
};

// Built with placement new because the vector needs its constructor; value-initialization starts
// `selected` at 0 and `is_displaying` false. `registries` is borrowed and read at indexes 0 and 1.
CliShellCompletions* cli_shell_completions_alloc(
    CliRegistry** registries, CliShell* shell, CliShellLine* line) {
    void* memory = mivo_malloc(sizeof(CliShellCompletions));
    CliShellCompletions* completions = new(memory) CliShellCompletions{};
    completions->registries = registries;
    completions->shell = shell;
    completions->line = line;
    return completions;
}

// The names are freed before the explicit destructor, which releases the vector's own storage.
void cli_shell_completions_free(CliShellCompletions* completions) {
    mivo_check(completions);
    clear_variants(completions);
    completions->~CliShellCompletions();
    mivo_free(completions);
}

// Only text before the cursor counts: leading spaces are skipped, and any later space before the
// cursor means an argument is being typed. Example: '  he' with the cursor at 4 gives a command
// segment at 2 of length 2; 'help x' with the cursor at 6 gives an argument segment with start and
// length zero.
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
    const MivoString* text = cli_shell_line_get_editing(completions->line);
    size_t end = cli_shell_line_get_line_position(completions->line);
    if(end > mivo_string_size(text)) end = mivo_string_size(text);
    size_t start = 0;
    while(start < end && mivo_string_get_char(text, start) == ' ') start++;
    for(size_t i = start; i < end; i++) {
        if(mivo_string_get_char(text, i) == ' ') {
            return {CliShellCompletionSegmentTypeArguments, 0, 0};
        }
    }
    return {CliShellCompletionSegmentTypeCommand, start, end - start};
}

// Names fill rows left to right, so the first count % 3 columns hold one extra row: with 7 names
// column 0 has 3 rows, columns 1 and 2 have 2.
size_t cli_shell_completions_rows_at_column(CliShellCompletions* completions, size_t x) {
    const size_t count = completions->variants.size();
    return count / kColumns + (x < count % kColumns ? 1 : 0);
}

void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
    if(!completions->is_displaying) return;
    full_rerender(completions);
    fflush(stdout);
}

void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action) {
    mivo_check(completions);
    switch(action) {
    case CliShellCompletionsActionOpen:
        mivo_check(!completions->is_displaying);
        // Complete what is on the screen, also when it is a recalled entry.
        cli_shell_line_ensure_not_overwriting_history(completions->line);
        cli_shell_completions_fill_variants(completions);
        completions->selected = 0;
        // A single match is inserted without drawing, leaving `is_displaying` false; zero or
        // several matches draw the grid.
        if(completions->variants.size() == 1) {
            select_no_close(completions);
        } else {
            full_rerender(completions);
        }
        break;
    case CliShellCompletionsActionClose:
        mivo_check(completions->is_displaying);
        close(completions);
        break;
    case CliShellCompletionsActionUp:
    case CliShellCompletionsActionDown:
    case CliShellCompletionsActionLeft:
    case CliShellCompletionsActionRight:
        move(completions, action);
        break;
    // Select inserts and then closes; SelectNoClose inserts and leaves the grid drawn.
    case CliShellCompletionsActionSelect:
        select_no_close(completions);
        close(completions);
        break;
    case CliShellCompletionsActionSelectNoClose:
        select_no_close(completions);
        break;
    case CliShellCompletionsActionFullRerender:
        full_rerender(completions);
        break;
    default:
        mivo_check(false);
    }
    // Each action flushes once here, since the helpers write through buffered stdout.
    fflush(stdout);
}
