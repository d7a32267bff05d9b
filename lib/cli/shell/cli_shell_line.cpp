/*
 * Edits one command line with a history of earlier commands, drawing each change with ANSI cursor
 * sequences and flushing stdout. `history[0]` is always the line being typed, and entries 1 to
 * `history_entries` - 1 are earlier commands, most recent first; `history_position` picks the
 * entry on screen and `line_position` is the cursor's offset in it. Editing a recalled entry first
 * copies it into slot 0, so stored commands change only on Enter, which moves the run text to slot
 * 1 and hands a copy to cli_shell_execute_command. Keys without a record go to the fallback, which
 * inserts printable ASCII.
 */
#include "cli/shell/cli_shell_line.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

#include <cstdio>

namespace {

// Stripped from the shown line on Enter; a line empty after this only gets a new prompt.
constexpr const char* kLineTrimSet = " \n\r\t";

struct PromptText {
    char text[64];
    size_t length;
};

// Formats into 64 bytes, so at most 62 prompt characters are drawn and counted.
PromptText prompt_text(CliShellLine* line) {
    PromptText prompt{};
    prompt.length = cli_shell_line_format_prompt(line, prompt.text, sizeof(prompt.text));
    return prompt;
}

// 1-based terminal column of the cursor: with a 4-character prompt and the cursor at offset 3,
// column 8.
size_t cursor_column(CliShellLine* line) {
    return prompt_text(line).length + line->line_position + 1;
}

void flush() {
    fflush(stdout);
}

void bell() {
    putchar(CliKeyBell);
}

CliShellLine* as_line(void* context) {
    return static_cast<CliShellLine*>(context);
}

// Drops the typed text and any recall, but leaves stored entries untouched, then starts a fresh
// prompt after '^C'.
bool cli_shell_line_input_ctrl_c(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    mivo_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf("^C");
    cli_shell_line_prompt(line);
    return true;
}

// Marks the line as about to exit, the flag Enter checks before drawing a prompt; the 'exit'
// string is handed over and freed by cli_shell_execute_command.
bool cli_shell_line_input_eot(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    line->about_to_exit = true;
    printf("^D");
    flush();
    MivoString* command = mivo_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, command);
    return true;
}

bool cli_shell_line_input_cr(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    MivoString* selected = cli_shell_line_get_selected(line);
    // Trims the shown entry in place, recalled or not.
    mivo_string_trim(selected, kLineTrimSet);
    if(mivo_string_empty(selected)) {
        line->line_position = 0;
        cli_shell_line_prompt(line);
        return true;
    }
    // The shell frees this copy; `selected` itself stays in history.
    MivoString* command = mivo_string_alloc_set(selected);

    // A typed line equal to an earlier entry is handled as if that entry had been recalled, so no
    // duplicate is stored.
    if(line->history_position == 0) {
        for(size_t k = 1; k < line->history_entries; k++) {
            if(mivo_string_equal(line->history[k], selected)) {
                line->history_position = k;
                break;
            }
        }
    }
    // The recalled entry is cut out and its text moved into slot 0. Example: [typed 'ls', 'a',
    // 'ls'] finds k = 2 and, after the shift below, ends as [empty, 'ls', 'a'].
    if(line->history_position > 0) {
        const size_t k = line->history_position;
        MivoString* recalled = line->history[k];
        for(size_t i = k; i + 1 < line->history_entries; i++) {
            line->history[i] = line->history[i + 1];
        }
        line->history_entries--;
        line->history[line->history_entries] = nullptr;
        mivo_string_move(line->history[0], recalled);
    }
    // Drops the oldest entry when full, so after the shift `history_entries` never exceeds
    // CLI_SHELL_HISTORY_DEPTH.
    if(line->history_entries == CLI_SHELL_HISTORY_DEPTH) {
        mivo_string_free(line->history[CLI_SHELL_HISTORY_DEPTH - 1]);
        line->history[CLI_SHELL_HISTORY_DEPTH - 1] = nullptr;
        line->history_entries--;
    }
    // Slides each entry up one, putting the run text at slot 1, and starts a new empty slot 0.
    for(size_t i = line->history_entries; i > 0; i--) {
        line->history[i] = line->history[i - 1];
    }
    line->history[0] = mivo_string_alloc();
    line->history_entries++;

    line->line_position = 0;
    line->history_position = 0;
    // puts adds a newline, so command output starts on its own line; the flush sends it before the
    // command runs.
    puts("\r");
    flush();
    cli_shell_execute_command(line->shell, command);
    // No prompt once `about_to_exit` is set, by ^D or cli_shell_line_set_about_to_exit.
    if(!line->about_to_exit) cli_shell_line_prompt(line);
    return true;
}

// Up goes to older entries and stops at the oldest, Down goes back toward slot 0; at either end
// nothing is redrawn. The cursor moves to the end of the chosen entry.
bool cli_shell_line_input_up_down(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    size_t position = line->history_position;
    if(combo.key == CliKeyUp) {
        if(position + 1 < line->history_entries) position++;
    } else if(position > 0) {
        position--;
    }
    if(position == line->history_position) return true;
    line->history_position = position;
    MivoString* selected = cli_shell_line_get_selected(line);
    line->line_position = mivo_string_size(selected);
    printf("\033[1G%s%s\033[0K", prompt_text(line).text, mivo_string_get_cstr(selected));
    flush();
    return true;
}

// Left and Right stop at the ends of the shown entry.
bool cli_shell_line_input_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    const size_t length = mivo_string_size(cli_shell_line_get_selected(line));
    if(combo.key == CliKeyLeft) {
        if(line->line_position > 0) {
            line->line_position--;
            printf("\033[1D");
        }
    } else if(line->line_position < length) {
        line->line_position++;
        printf("\033[1C");
    }
    flush();
    return true;
}

bool cli_shell_line_input_home(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position = 0;
    printf("\033[%zuG", prompt_text(line).length + 1);
    flush();
    return true;
}

bool cli_shell_line_input_end(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position = mivo_string_size(cli_shell_line_get_selected(line));
    printf("\033[%zuG", cursor_column(line));
    flush();
    return true;
}

// At offset 0 only the bell rings. Otherwise the character before the cursor is removed and the
// tail reprinted one column left: 'abcd' with the cursor at 2 becomes 'acd', 'cd' is printed, and
// the cursor goes back 2 columns to offset 1.
bool cli_shell_line_input_bksp(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    if(line->line_position == 0) {
        bell();
        flush();
        return true;
    }
    cli_shell_line_ensure_not_overwriting_history(line);
    MivoString* text = line->history[0];
    line->line_position--;
    mivo_string_replace_at(text, line->line_position, 1, "");
    const char* tail = mivo_string_get_cstr(text) + line->line_position;
    printf("\033[1D%s\033[0K", tail);
    const size_t after = mivo_string_size(text) - line->line_position;
    // A zero count would still move one column, so nothing is sent when the cursor is at the end.
    if(after > 0) printf("\033[%zuD", after);
    flush();
    return true;
}

// Clears the screen and its scrollback, homes the cursor and redraws the prompt and line.
bool cli_shell_line_input_ctrl_l(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    printf("\033[2J\033[3J\033[1;1H%s%s\033[%zuG", prompt_text(line).text,
        mivo_string_get_cstr(cli_shell_line_get_selected(line)), cursor_column(line));
    flush();
    return true;
}

bool cli_shell_line_input_ctrl_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position = cli_shell_line_skip_run(cli_shell_line_get_selected(line),
        line->line_position,
        combo.key == CliKeyLeft ? CliSkipDirectionLeft : CliSkipDirectionRight);
    printf("\033[%zuG", cursor_column(line));
    flush();
    return true;
}

// Deletes the run of same-class characters left of the cursor: 'ls foo' with the cursor at 6
// becomes 'ls ' with the cursor at 3. Redraws from the new cursor column and clears the rest of
// the line.
bool cli_shell_line_input_ctrl_bksp(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    cli_shell_line_ensure_not_overwriting_history(line);
    MivoString* text = line->history[0];
    const size_t start = cli_shell_line_skip_run(text, line->line_position, CliSkipDirectionLeft);
    mivo_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    const size_t column = cursor_column(line);
    printf("\033[%zuG%s\033[0K\033[%zuG", column, mivo_string_get_cstr(text) + start, column);
    flush();
    return true;
}

// Fallback for every key without a record: modified keys and control codes return false,
// unconsumed. Printable ASCII goes into slot 0 at the cursor; a full line rings the bell.
bool cli_shell_line_input_normal(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    if(combo.modifiers != CliModKeyNo) return false;
    if(combo.key == CliKeyUnicode) {
        // A character beyond ASCII is one unit, and the line takes none.
        bell();
        flush();
        return true;
    }
    if(combo.key < 0x20 || combo.key > 0x7E) return false;
    cli_shell_line_ensure_not_overwriting_history(line);
    MivoString* text = line->history[0];
    const size_t length = mivo_string_size(text);
    if(length >= CLI_SHELL_LINE_MAX_LENGTH) {
        bell();
        flush();
        return true;
    }
    const char c = static_cast<char>(combo.key);
    if(line->line_position == length) {
        mivo_string_push_back(text, c);
        putchar(c);
    } else {
        const char insert[2] = {c, '\0'};
        mivo_string_replace_at(text, line->line_position, 0, insert);
        // Insert mode, on for one character, shifts the rest of the line right on screen.
        printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
    flush();
    return true;
}

constexpr CliShellKeyComboRecord kLineRecords[] = {
    {{CliModKeyNo, CliKeyETX}, cli_shell_line_input_ctrl_c},
    {{CliModKeyNo, CliKeyEOT}, cli_shell_line_input_eot},
    {{CliModKeyNo, CliKeyCR}, cli_shell_line_input_cr},
    {{CliModKeyNo, CliKeyUp}, cli_shell_line_input_up_down},
    {{CliModKeyNo, CliKeyDown}, cli_shell_line_input_up_down},
    {{CliModKeyNo, CliKeyLeft}, cli_shell_line_input_left_right},
    {{CliModKeyNo, CliKeyRight}, cli_shell_line_input_left_right},
    {{CliModKeyNo, CliKeyHome}, cli_shell_line_input_home},
    {{CliModKeyNo, CliKeyEnd}, cli_shell_line_input_end},
    {{CliModKeyNo, CliKeyBackspace}, cli_shell_line_input_bksp},
    {{CliModKeyNo, CliKeyDEL}, cli_shell_line_input_bksp},
    {{CliModKeyNo, CliKeyFF}, cli_shell_line_input_ctrl_l},
    {{CliModKeyCtrl, CliKeyLeft}, cli_shell_line_input_ctrl_left_right},
    {{CliModKeyCtrl, CliKeyRight}, cli_shell_line_input_ctrl_left_right},
    {{CliModKeyNo, CliKeyETB}, cli_shell_line_input_ctrl_bksp},
};
static_assert(sizeof(kLineRecords) / sizeof(kLineRecords[0]) == 15);

} // namespace

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    .fallback = cli_shell_line_input_normal,
    .count = sizeof(kLineRecords) / sizeof(kLineRecords[0]),
    .records = kLineRecords,
};

// Starts with one empty slot 0 and no stored commands; `shell` supplies the prompt text and runs
// commands.
CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    CliShellLine* line = static_cast<CliShellLine*>(mivo_malloc(sizeof(CliShellLine)));
    line->shell = shell;
    line->history[0] = mivo_string_alloc();
    line->history_entries = 1;
    return line;
}

// Frees each slot in use, slot 0 included.
void cli_shell_line_free(CliShellLine* line) {
    mivo_check(line);
    for(size_t i = 0; i < line->history_entries; i++) {
        mivo_string_free(line->history[i]);
    }
    mivo_free(line);
}

// Writes '<prompt>>: ', or '>: ' when no prompt is set, and returns the length kept. snprintf gets
// size - 1, so at most size - 2 characters fit, and the return is clamped to that: size 32 keeps
// and returns at most 30. On an encoding error the buffer is emptied and 0 returned.
size_t cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t size) {
    const char* name = cli_shell_get_prompt(line->shell);
    const int written = snprintf(buffer, size - 1, "%s>: ", name ? name : "");
    if(written < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(written) < size - 2 ? static_cast<size_t>(written) : size - 2;
}

// Starts a new line first; this 32-byte buffer cuts the prompt to 30 characters.
void cli_shell_line_prompt(CliShellLine* line) {
    char prompt[32];
    cli_shell_line_format_prompt(line, prompt, sizeof(prompt));
    printf("\r\n%s", prompt);
    flush();
}

// Redraws the whole line in place and puts the cursor back at its offset.
void cli_shell_line_full_rerender(CliShellLine* line) {
    printf("\033[1G%s%s\033[0K\033[%zuG", prompt_text(line).text,
        mivo_string_get_cstr(cli_shell_line_get_selected(line)), cursor_column(line));
    flush();
}

MivoString* cli_shell_line_get_selected(CliShellLine* line) {
    return line->history[line->history_position];
}

MivoString* cli_shell_line_get_editing(CliShellLine* line) {
    return line->history[0];
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    return line->line_position;
}

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    line->line_position = position;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    line->about_to_exit = true;
}

// Copies a recalled entry into slot 0 and switches to it, keeping the cursor offset; the recalled
// entry itself is not changed.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
    if(line->history_position == 0) return;
    mivo_string_set(line->history[0], line->history[line->history_position]);
    line->history_position = 0;
}

// ASCII letters, digits and underscore form words, space is its own class, and everything else is
// 'other'.
CliCharClass cli_shell_line_char_class(char c) {
    if((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
        return CliCharClassWord;
    }
    if(c == ' ') return CliCharClassSpace;
    return CliCharClassOther;
}

// Left skips the run ending just before `position`, Right the run starting at it, each run being
// one class. Example on 'ls --all': left from 8 stops at 5, then 3, then 2; right from 0 stops at
// 2. An empty text, or a position at the end going right, returns it unchanged.
size_t cli_shell_line_skip_run(const MivoString* text, size_t position, CliSkipDirection direction) {
    const size_t length = mivo_string_size(text);
    if(length == 0) return position;
    if(direction == CliSkipDirectionLeft) {
        if(position == 0) return 0;
        const CliCharClass run = cli_shell_line_char_class(mivo_string_get_char(text, position - 1));
        while(position > 0 &&
              cli_shell_line_char_class(mivo_string_get_char(text, position - 1)) == run) {
            position--;
        }
        return position;
    }
    if(position >= length) return position;
    const CliCharClass run = cli_shell_line_char_class(mivo_string_get_char(text, position));
    while(position < length && cli_shell_line_char_class(mivo_string_get_char(text, position)) == run) {
        position++;
    }
    return position;
}
