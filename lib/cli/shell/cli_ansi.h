#pragma once
// Terminal bytes to keys: plain bytes, arrows, Home and End with their xterm
// modifiers, Alt combinations and a lone Esc. Sequences with no meaning here
// are swallowed whole so that their tails never reach the line.

#include <cstdint>

enum CliKey : uint8_t {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
    // A whole UTF-8 character: the shell takes none, and says so.
    CliKeyUnicode = 255,
};

enum CliModKey : uint8_t {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
};

struct CliKeyCombo {
    CliModKey modifiers;
    CliKey key;
};
static_assert(sizeof(CliKeyCombo) == 2);

struct CliAnsiParserResult {
    bool is_done;
    CliKeyCombo result;
};

enum CliAnsiParserState : uint8_t {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
    CliAnsiParserStateEscapeO = 6,       // ESC O: a function key or keypad sequence follows
    CliAnsiParserStateSkipSequence = 7,  // inside a control sequence we do not know
    CliAnsiParserStateString = 8,        // an OSC or DCS string, up to BEL or ESC \.
    CliAnsiParserStateStringEscape = 9,  // ESC inside such a string
    CliAnsiParserStateUtf8 = 10,         // the continuation bytes of a UTF-8 character
};

struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
    uint8_t length;    // bytes of the escape sequence so far
    uint8_t remaining; // continuation bytes still due (UTF-8)
};

CliAnsiParser* cli_ansi_parser_alloc();
void cli_ansi_parser_free(CliAnsiParser* parser);
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);
CliKey cli_ansi_key_from_mnemonic(char c);
