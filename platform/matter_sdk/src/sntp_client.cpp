// An SNTP client on one lwIP UDP pcb: started and stopped under lwIP's core
// lock from the stack's thread; its one lwIP timeout (the next request)
// and its receive callback run on lwIP's thread with the core lock held.
// An answer reaches the stack's thread as work.
#include <inet/SntpClient.h>

#include "lwip_core_lock.h"

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CodeUtils.h>
#include <platform/PlatformManager.h>
#include <system/SystemClock.h>

#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>

#include <sim_reset.h>

#include <algorithm>
#include <cstring>

namespace chip::Inet {

namespace {

constexpr uint16_t kNtpPort = 123;
constexpr size_t kNtpLength = 48;
constexpr size_t kPollAt = 2, kReferenceIdAt = 12, kOriginateAt = 24, kTransmitAt = 40;
constexpr uint8_t kModeServer = 4, kModeClient = 3;
constexpr uint8_t kVersion = 4;
constexpr uint8_t kLeapUnsynchronised = 3;
constexpr uint8_t kStratumKissOfDeath = 0, kStratumUnsynchronised = 16;
// NTP era 0 (from 1900) in Unix seconds; a transmit time with its top bit
// clear is in era 1 (from 2036).
constexpr uint64_t kNtpToUnixS = 2208988800u;
constexpr uint64_t kEra1ToUnixS = (uint64_t{1} << 32) - kNtpToUnixS;
// The waits after each request: asked at 0, 10 and 25 s, then every 15 s.
constexpr uint32_t kFirstWaitMs = 10000, kLaterWaitMs = 15000;
// A Kiss-of-Death's poll field, log2 of seconds, is honoured up to 2^16 s
// (18 h): a server cannot keep itself from being asked for good.
constexpr int kMaxKissPoll = 16;

// Under the core lock.
struct State {
    udp_pcb* pcb = nullptr;
    ip_addr_t server{};
    uint32_t generation = 0;
    // The request's transmit timestamp is a nonce the server must echo.
    uint8_t nonce[8] = {};
    uint32_t sentMs = 0;
    uint32_t requests = 0;
    bool answered = false;
    SntpTime answer;
    SntpDone done = nullptr;
    void* context = nullptr;
};
State sState;

void Request(void*);

void StopLocked() {
    sys_untimeout(&Request, nullptr);
    if(sState.pcb != nullptr) udp_remove(sState.pcb);
    sState.pcb = nullptr;
    sState.answered = false;
    sState.generation++;
}

// lwIP's thread: the next request, and the wait for its answer.
void Request(void*) {
    if(sState.pcb == nullptr) return;
    if(pbuf* p = pbuf_alloc(PBUF_TRANSPORT, kNtpLength, PBUF_RAM)) {
        auto* bytes = static_cast<uint8_t*>(p->payload);
        std::memset(bytes, 0, kNtpLength);
        bytes[0] = kVersion << 3 | kModeClient;
        std::memcpy(bytes + kTransmitAt, sState.nonce, sizeof sState.nonce);
        sState.sentMs = sys_now();
        (void)udp_sendto(sState.pcb, p, &sState.server, kNtpPort); // a lost request is a lost answer
        pbuf_free(p);
    }
    sys_timeout(sState.requests++ == 0 ? kFirstWaitMs : kLaterWaitMs, &Request, nullptr);
}

// On the stack's thread.
void Deliver(intptr_t generation) {
    SntpTime time;
    SntpDone done = nullptr;
    void* context = nullptr;
    {
        CoreLock lock;
        if(static_cast<uint32_t>(generation) != sState.generation || !sState.answered) return;
        time = sState.answer;
        done = sState.done;
        context = sState.context;
        StopLocked();
    }
    if(done != nullptr) done(time, context);
}

uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// What `bytes` (kNtpLength) tells as an answer to the request; false when it
// is none: another request's, no server's, or a time not to be taken.
bool ReadAnswer(const uint8_t* bytes, SntpTime& out) {
    const uint8_t leap = bytes[0] >> 6, mode = bytes[0] & 0x07, stratum = bytes[1];
    if(mode != kModeServer || std::memcmp(bytes + kOriginateAt, sState.nonce, sizeof sState.nonce) != 0) return false;
    if(leap == kLeapUnsynchronised && stratum == kStratumKissOfDeath) {
        // Kiss-of-Death: the reference id is its code, in ASCII.
        for(size_t i = 0; i < 4; i++) {
            const uint8_t c = bytes[kReferenceIdAt + i];
            if(c < 0x20 || c > 0x7E) return false;
            out.kissCode[i] = static_cast<char>(c);
        }
        out.kissCode[4] = '\0';
        const int poll = std::clamp(int{static_cast<int8_t>(bytes[kPollAt])}, 0, kMaxKissPoll);
        out.kissWaitS = uint32_t{1} << poll;
        return true;
    }
    if(leap == kLeapUnsynchronised || stratum == kStratumKissOfDeath || stratum >= kStratumUnsynchronised) return false;
    const uint32_t seconds = Be32(bytes + kTransmitAt), fraction = Be32(bytes + kTransmitAt + 4);
    if(seconds == 0 && fraction == 0) return false;
    const uint64_t unixS = (seconds & 0x80000000u) != 0 ? seconds - kNtpToUnixS : seconds + kEra1ToUnixS;
    out.unixUs = unixS * 1000000u + ((uint64_t{fraction} * 1000000u) >> 32);
    return true;
}

// lwIP's thread. Only the server asked, from its port, may answer.
void Receive(void*, udp_pcb*, pbuf* p, const ip_addr_t* address, u16_t port) {
    if(p == nullptr) return;
    uint8_t bytes[kNtpLength];
    const bool whole = p->tot_len >= kNtpLength && pbuf_copy_partial(p, bytes, kNtpLength, 0) == kNtpLength;
    pbuf_free(p);
    if(!whole || sState.pcb == nullptr || sState.answered || port != kNtpPort || address == nullptr ||
        !ip_addr_eq(address, &sState.server))
        return;
    SntpTime answer;
    if(!ReadAnswer(bytes, answer)) return; // as if lost: the next request goes at its time
    // An answer, of either kind, ends the asking.
    sys_untimeout(&Request, nullptr);
    answer.roundTripMs = sys_now() - sState.sentMs;
    answer.receivedMs = chip::System::SystemClock().GetMonotonicMilliseconds64().count();
    sState.answer = answer;
    sState.answered = true;
    // Lost when the queue is full: the stack finds the answer when its wait ends.
    (void)chip::DeviceLayer::PlatformMgr().ScheduleWork(&Deliver, static_cast<intptr_t>(sState.generation));
}

// The client's lwIP pcb goes with the core's data at a reset.
struct Registration {
    Registration() {
        sim_reset_hook_add([](void*) { SntpAbandon(); }, nullptr);
    }
} registration;

} // namespace

CHIP_ERROR SntpStart(const char* server, SntpDone done, void* context) {
    ip_addr_t address;
    ip_addr_set_zero_ip6(&address);
    if(server == nullptr || !ip6addr_aton(server, ip_2_ip6(&address))) return CHIP_ERROR_INVALID_ADDRESS;
    uint8_t nonce[sizeof sState.nonce];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(nonce, sizeof nonce));
    CoreLock lock;
    if(ip6_addr_has_scope(ip_2_ip6(&address), IP6_UNKNOWN)) {
        if(netif_default == nullptr) return CHIP_ERROR_INVALID_ADDRESS;
        ip6_addr_assign_zone(ip_2_ip6(&address), IP6_UNKNOWN, netif_default);
    }
    StopLocked();
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V6);
    if(pcb == nullptr) return CHIP_ERROR_NO_MEMORY;
    udp_recv(pcb, &Receive, nullptr);
    sState.pcb = pcb;
    sState.server = address;
    std::memcpy(sState.nonce, nonce, sizeof nonce);
    sState.requests = 0;
    sState.done = done;
    sState.context = context;
    Request(nullptr);
    return CHIP_NO_ERROR;
}

bool SntpTakeAnswer(SntpTime& time) {
    CoreLock lock;
    const bool answered = sState.answered;
    if(answered) time = sState.answer;
    StopLocked();
    return answered;
}

void SntpStop() {
    CoreLock lock;
    StopLocked();
}

void SntpAbandon() {
    const uint32_t generation = sState.generation + 1;
    sState = State{};
    sState.generation = generation;
}

} // namespace chip::Inet
