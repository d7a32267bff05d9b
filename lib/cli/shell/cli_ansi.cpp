/*
 * Turns terminal bytes, one at a time, into finished key combos through a small state machine held
 * in CliAnsiParser. cli_ansi_parser_feed reports not-done while a sequence or UTF-8 character is
 * still arriving, and it resets the parser whenever it reports a result.
 * cli_ansi_parser_feed_timeout is called when input pauses, so a lone ESC or ESC O can still be
 * told from the start of a longer sequence. Sequences are capped in length. Strings and unknown
 * control sequences are consumed and reported as unrecognized, and a UTF-8 character comes out as
 * one CliKeyUnicode.
 */
#include "cli/shell/cli_ansi.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

namespace {

// Returned while more bytes are needed; the shell looks at is_done before anything else.
constexpr CliAnsiParserResult kNotDone = {false, {CliModKeyNo, CliKeyUnrecognized}};

// Longer escape sequences are not ours: given up on, whatever follows.
constexpr uint8_t kMaxSequenceLength = 16;

void reset(CliAnsiParser* parser) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    parser->length = 0;
    parser->remaining = 0;
}

// Resets first, so every reported result leaves the parser ready for a fresh byte.
CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    reset(parser);
    return {true, {modifiers, key}};
}

CliAnsiParserResult wait(CliAnsiParser* parser, CliAnsiParserState state) {
    parser->state = state;
    return kNotDone;
}

// Control sequences: parameter and intermediate bytes, then one final byte.
bool is_sequence_middle(uint8_t c) {
    return c >= 0x20 && c <= 0x3F;
}

CliAnsiParserResult start_escape(CliAnsiParser* parser) {
    reset(parser);
    // Counts the ESC itself toward the sequence length limit.
    parser->length = 1;
    return wait(parser, CliAnsiParserStateEscape);
}

// Continuation bytes that follow a UTF-8 lead byte; 0 for any other byte
// (so 0x81..0x86 on their own stay the keys they are).
uint8_t utf8_continuations(uint8_t c) {
    if(c >= 0xC2 && c <= 0xDF) return 1;
    if(c >= 0xE0 && c <= 0xEF) return 2;
    if(c >= 0xF0 && c <= 0xF4) return 3;
    return 0;
}

bool is_utf8_continuation(uint8_t c) {
    return (c & 0xC0) == 0x80;
}

CliAnsiParserResult start_utf8(CliAnsiParser* parser, CliModKey modifiers, uint8_t continuations) {
    parser->modifiers = modifiers;
    parser->remaining = continuations;
    return wait(parser, CliAnsiParserStateUtf8);
}

} // namespace

CliAnsiParser* cli_ansi_parser_alloc() {
    return static_cast<CliAnsiParser*>(mivo_malloc(sizeof(CliAnsiParser)));
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    mivo_check(parser);
    mivo_free(parser);
}

CliKey cli_ansi_key_from_mnemonic(char c) {
    switch(c) {
    case 'A': return CliKeyUp;
    case 'B': return CliKeyDown;
    case 'C': return CliKeyRight;
    case 'D': return CliKeyLeft;
    case 'F': return CliKeyEnd;
    case 'H': return CliKeyHome;
    default: return CliKeyUnrecognized;
    }
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    mivo_check(parser);
    const uint8_t byte = static_cast<uint8_t>(c);
    const CliAnsiParserState state = parser->state;
    if(state == CliAnsiParserStateInitial) {
        if(byte == CliKeyEsc) return start_escape(parser);
        const uint8_t continuations = utf8_continuations(byte);
        if(continuations > 0) return start_utf8(parser, CliModKeyNo, continuations);
        return done(parser, CliModKeyNo, static_cast<CliKey>(byte));
    }
    if(state == CliAnsiParserStateUtf8) {
        if(!is_utf8_continuation(byte)) {
            // A broken character is dropped; the byte starts afresh.
            reset(parser);
            // Refed in the initial state, which never recurses, so this goes one level deep at
            // most.
            return cli_ansi_parser_feed(parser, c);
        }
        // Lead byte 0xE2 sets remaining to 2: the first continuation leaves 1 and waits, and the
        // second reaches 0 and reports CliKeyUnicode.
        if(--parser->remaining > 0) return kNotDone;
        return done(parser, parser->modifiers, CliKeyUnicode);
    }
    if(state == CliAnsiParserStateString) {
        // Never typed: consumed up to its end, however long.
        if(byte == CliKeyBell) return done(parser, CliModKeyNo, CliKeyUnrecognized);
        if(byte == CliKeyEsc) return wait(parser, CliAnsiParserStateStringEscape);
        return kNotDone;
    }
    if(state == CliAnsiParserStateStringEscape) {
        if(c == '\\') return done(parser, CliModKeyNo, CliKeyUnrecognized);
        // Not the string's end: the ESC began a new sequence.
        parser->state = CliAnsiParserStateEscape;
        parser->length = 1;
    } else if(byte == CliKeyEsc && state != CliAnsiParserStateEscape) {
        // An ESC inside a sequence starts a new one.
        return start_escape(parser);
    }
    // Counts this byte. Strings and UTF-8 returned above and are never capped; the 17th byte of a
    // sequence ends it as unrecognized.
    if(++parser->length > kMaxSequenceLength) return done(parser, CliModKeyNo, CliKeyUnrecognized);

    switch(parser->state) {
    case CliAnsiParserStateEscape: {
        // ESC ESC yields one Esc key; in every other sequence state an ESC restarted the sequence
        // above instead.
        if(byte == CliKeyEsc) return done(parser, CliModKeyNo, CliKeyEsc);
        if(c == '[') return wait(parser, CliAnsiParserStateEscapeBrace);
        if(c == 'O') return wait(parser, CliAnsiParserStateEscapeO);
        // OSC and DCS strings open with ESC ] and ESC P.
        if(c == ']' || c == 'P') return wait(parser, CliAnsiParserStateString);
        const uint8_t continuations = utf8_continuations(byte);
        if(continuations > 0) return start_utf8(parser, CliModKeyAlt, continuations);
        // Any other byte after ESC is that key with Alt: ESC x gives Alt+x.
        return done(parser, CliModKeyAlt, static_cast<CliKey>(byte));
    }
    case CliAnsiParserStateEscapeBrace:
        if(c == '1') return wait(parser, CliAnsiParserStateEscapeBraceOne);
        if(is_sequence_middle(byte)) return wait(parser, CliAnsiParserStateSkipSequence);
        // ESC [ A to D, F and H are the arrows, End and Home; any other final byte maps to
        // unrecognized and is dropped.
        return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(c));
    case CliAnsiParserStateEscapeBraceOne:
        if(c == ';') return wait(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
        if(is_sequence_middle(byte)) return wait(parser, CliAnsiParserStateSkipSequence);
        return done(parser, CliModKeyNo, CliKeyUnrecognized);
    case CliAnsiParserStateEscapeBraceOneSemicolon:
        // One digit of the xterm modifier parameter with bit 0 cleared. ESC [ 1 ; 5 C gives 5 & ~1
        // = 4, which is Ctrl+Right, and ;3 gives 2, which is Alt. A second digit is a middle byte,
        // so the sequence is then skipped.
        parser->modifiers = static_cast<CliModKey>(static_cast<uint8_t>(byte - '0') & ~1u);
        return wait(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);
    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        if(is_sequence_middle(byte)) return wait(parser, CliAnsiParserStateSkipSequence);
        return done(parser, parser->modifiers, cli_ansi_key_from_mnemonic(c));
    case CliAnsiParserStateEscapeO:
        // Keypad arrows in application mode; F1..F4 and the rest mean nothing here.
        if(is_sequence_middle(byte)) return wait(parser, CliAnsiParserStateSkipSequence);
        return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(c));
    case CliAnsiParserStateSkipSequence:
        // Middle bytes keep the skip going; the final byte ends the sequence as unrecognized.
        if(is_sequence_middle(byte)) return kNotDone;
        return done(parser, CliModKeyNo, CliKeyUnrecognized);
    default:
        break;
    }
    // Reached only when state holds a value outside the enum, since the other states returned
    // earlier.
    mivo_crash("unknown parser state");
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    mivo_check(parser);
    const CliAnsiParserState state = parser->state;
    reset(parser);
    // An ESC followed by nothing before the pause is the Esc key itself.
    if(state == CliAnsiParserStateEscape) return {true, {CliModKeyNo, CliKeyEsc}};
    // A lone ESC O, as Alt+O, keeps its meaning.
    if(state == CliAnsiParserStateEscapeO) return {true, {CliModKeyAlt, static_cast<CliKey>('O')}};
    // Any other partial sequence or character is discarded.
    return kNotDone;
}
