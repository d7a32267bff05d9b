#include "cli/shell/cli_ansi.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

namespace {

constexpr CliAnsiParserResult kNotDone = {false, {CliModKeyNo, CliKeyUnrecognized}};

CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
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
    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(byte == CliKeyEsc) return wait(parser, CliAnsiParserStateEscape);
        return done(parser, CliModKeyNo, static_cast<CliKey>(byte));
    case CliAnsiParserStateEscape:
        if(byte == CliKeyEsc) return done(parser, CliModKeyNo, CliKeyEsc);
        if(c == '[') return wait(parser, CliAnsiParserStateEscapeBrace);
        if(c == 'O') return wait(parser, CliAnsiParserStateEscapeO);
        return done(parser, CliModKeyAlt, static_cast<CliKey>(byte));
    case CliAnsiParserStateEscapeBrace:
        if(c == '1') return wait(parser, CliAnsiParserStateEscapeBraceOne);
        if(is_sequence_middle(byte)) return wait(parser, CliAnsiParserStateSkipSequence);
        return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(c));
    case CliAnsiParserStateEscapeBraceOne:
        if(c == ';') return wait(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
        if(is_sequence_middle(byte)) return wait(parser, CliAnsiParserStateSkipSequence);
        return done(parser, CliModKeyNo, CliKeyUnrecognized);
    case CliAnsiParserStateEscapeBraceOneSemicolon:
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
        if(is_sequence_middle(byte)) return kNotDone;
        return done(parser, CliModKeyNo, CliKeyUnrecognized);
    }
    mivo_crash("unknown parser state");
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    mivo_check(parser);
    const CliAnsiParserState state = parser->state;
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    if(state == CliAnsiParserStateEscape) return {true, {CliModKeyNo, CliKeyEsc}};
    // A lone ESC O, as Alt+O, keeps its meaning.
    if(state == CliAnsiParserStateEscapeO) return {true, {CliModKeyAlt, static_cast<CliKey>('O')}};
    return kNotDone;
}
