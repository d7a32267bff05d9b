#pragma once
// The shell over the link's terminal channel: on the main processor's Spawn
// it opens a pipe and a shell on the main registry, carries keystrokes in
// and output back, and tears the shell down when either side ends it. One
// connection at a time. Found through the record "cli_intercom".

#include "cli/cli.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct CliShell;
struct Intercom;
struct MivoEventFlag;
struct MivoEventLoop;
struct MivoEventLoopTimer;
struct MivoMessageQueue;
struct MivoStreamBuffer;
struct PipeSide;

// Bits 7..6 of the status byte.
enum CliIntercomMessageType : uint8_t {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
    CliIntercomMessageTypeMAX = 3, // not a message
};

inline constexpr size_t CLI_INTERCOM_MAX_PAYLOAD = 63;

// One terminal message: the status byte and up to 63 payload bytes; its
// size on the link is the length plus one.
struct __attribute__((packed)) CliIntercomMessage {
    uint8_t status;
    uint8_t data[CLI_INTERCOM_MAX_PAYLOAD];
};
static_assert(sizeof(CliIntercomMessage) == 64);
static_assert(offsetof(CliIntercomMessage, data) == 1);

constexpr uint8_t cli_intercom_make_status(CliIntercomMessageType type, uint8_t length) {
    return static_cast<uint8_t>((type << 6) | (length & 0x3F));
}
static_assert(cli_intercom_make_status(CliIntercomMessageTypeDisconnect, 0) == 0x40);
static_assert(cli_intercom_make_status(CliIntercomMessageTypeData, 63) == 0xBF);

struct CliIntercomStatus {
    CliIntercomMessageType type;
    uint8_t length;
};

constexpr CliIntercomStatus cli_intercom_parse_status(uint8_t status) {
    return {static_cast<CliIntercomMessageType>(status >> 6), static_cast<uint8_t>(status & 0x3F)};
}

// True for a message of a known type whose size matches its length byte
// (no payload for Spawn and Disconnect).
bool cli_intercom_message_is_valid(std::span<const uint8_t> message);

enum CliIntercomInternalEventType : uint8_t {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
};

struct CliIntercomInternalEvent {
    CliIntercomInternalEventType type;
    MivoEventFlag* flag; // unused by the protocol events
    union {
        // Terminal bytes the link had put into the stream before this
        // event: those belong to the connection the event ends.
        uint32_t stream_mark;
    };
};

struct CliIntercom {
    Intercom* intercom;
    CliRegistry* registry;
    MivoMessageQueue* msg_queue;
    MivoStreamBuffer* intercom_rx_stream;
    MivoEventLoop* event_loop;
    CliShell* cli_shell;
    PipeSide* own_pipe;
    // Bytes put into the stream (link thread only) and taken from it
    // (service loop only); wrapping counters.
    uint32_t rx_written;
    uint32_t rx_taken;
    // While the shell's input is full the stream is left alone and a timer
    // tries again.
    MivoEventLoopTimer* rx_retry_timer;
    bool rx_paused;
    // The link's receive thread never waits long for the shell's input:
    // bytes that find no room in time are dropped and counted (link thread),
    // and reported from the service loop. After a drop it does not wait at
    // all until a message fits again.
    bool rx_dropping;
    uint32_t rx_dropped;
    uint32_t rx_flushed; // service loop: typeahead dropped for a Ctrl+C
    uint32_t rx_dropped_reported;
    // A Ctrl+C was among dropped bytes (link thread sets, service clears):
    // like a terminal's interrupt key it flushes the typeahead, and the
    // service hands it to the shell as soon as there is room.
    bool rx_etx_dropped;
    bool etx_owed;
    // A Spawn or Disconnect that found the queue full: the latest one waits
    // here (link thread writes, service loop takes, both in a critical
    // section). Only the last of such a run matters for the end state.
    bool event_pending;
    CliIntercomInternalEvent pending_event;
};

// Service entry of "CliIntercomSrv".
int32_t cli_intercom_srv(void* context);
