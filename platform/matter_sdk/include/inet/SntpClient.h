// The time from an NTP server, by an SNTP client on lwIP's UDP: one
// server, asked at 0, 10 and 25 s and then every 15 s while no answer comes,
// until the first answer or a stop. Only an answer to this client's request
// from that server counts; one that is unsynchronised (leap indicator 3),
// of stratum 0 or 16 and more, or without a transmit time is taken as none.
// A Kiss-of-Death (leap indicator 3, stratum 0, an ASCII code) is an answer
// without a time: this client stops asking, and tells how long the server
// asked not to be asked (its poll field). Called on the stack's thread; the
// answer comes there too.
#pragma once

#include <lib/core/CHIPError.h>

#include <cstdint>

namespace chip::Inet {

struct SntpTime {
    uint64_t unixUs = 0;      // the server's time as its answer left, µs since 1970
    uint32_t roundTripMs = 0; // of the request it answered
    uint64_t receivedMs = 0;  // the monotonic clock when the answer came
    char kissCode[5] = {};    // a Kiss-of-Death's code ("RATE"): no time given
    uint32_t kissWaitS = 0;   // and the server's wait before it is asked again
};
using SntpDone = void (*)(const SntpTime& time, void* context);

// Starts asking `server`, an IPv6 address in text (a link-local one on the
// default interface); `done` is called once, for the first answer, and the
// client stops. A running client is stopped first.
// CHIP_ERROR_INVALID_ADDRESS when `server` is no address,
// CHIP_ERROR_NO_MEMORY when lwIP has no UDP pcb left.
CHIP_ERROR SntpStart(const char* server, SntpDone done, void* context);
// The answer if one came and was not handed on yet (a full event queue
// drops its delivery); the client stops either way.
bool SntpTakeAnswer(SntpTime& time);
void SntpStop();
// Forgets a running client without reaching lwIP, whose stack goes with the
// core (a reset): what it would still deliver is dropped.
void SntpAbandon();

} // namespace chip::Inet
