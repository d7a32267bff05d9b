// lwIP's SNTP client (apps/sntp) for the stack: started and stopped under
// lwIP's core lock from the stack's thread; lwIP sends, retries and takes
// the answer on its own thread, through the two hooks lwipopts.h names,
// which run with the core lock held. The answer reaches the stack's thread
// as work.
#include <inet/SntpClient.h>

#include "lwip_core_lock.h"

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CodeUtils.h>
#include <platform/PlatformManager.h>
#include <system/SystemClock.h>

#include <lwip/apps/sntp.h>
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/tcpip.h>

#include <sim_reset.h>

namespace chip::Inet {

namespace {

// Under the core lock.
struct State {
    bool running = false;
    uint32_t generation = 0;
    // The request's transmit timestamp is a nonce the server must echo.
    uint32_t nonce[2] = {};
    uint32_t sentMs = 0;
    bool answered = false;
    SntpTime answer;
    SntpDone done = nullptr;
    void* context = nullptr;
};
State sState;

void StopLocked() {
    sntp_stop(); // nothing when it does not run
    sState.running = false;
    sState.answered = false;
    sState.generation++;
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

// lwIP's own client state goes with the core's data at a reset.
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
    uint32_t nonce[2];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(nonce), sizeof nonce));
    CoreLock lock;
    if(ip6_addr_has_scope(ip_2_ip6(&address), IP6_UNKNOWN)) {
        if(netif_default == nullptr) return CHIP_ERROR_INVALID_ADDRESS;
        ip6_addr_assign_zone(ip_2_ip6(&address), IP6_UNKNOWN, netif_default);
    }
    StopLocked();
    sState.nonce[0] = nonce[0];
    sState.nonce[1] = nonce[1];
    sState.done = done;
    sState.context = context;
    sState.running = true;
    sntp_setoperatingmode(SNTP_OPMODE_POLL);
    sntp_setserver(0, &address);
    sntp_init();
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

extern "C" {

// lwIP is about to send a request: its transmit timestamp.
void lwip_sntp_request_timestamp(uint32_t* seconds, uint32_t* microseconds) {
    using chip::Inet::sState;
    *seconds = sState.nonce[0];
    *microseconds = sState.nonce[1];
    sState.sentMs = sys_now();
}

// An answer that echoed the last request's timestamp, from the server asked.
void lwip_sntp_set_time(uint32_t seconds, uint32_t microseconds) {
    using chip::Inet::sState;
    if(!sState.running || sState.answered) return;
    const uint32_t now = sys_now();
    sState.answer.unixUs = uint64_t{seconds} * 1000000u + microseconds;
    sState.answer.roundTripMs = now - sState.sentMs;
    sState.answer.receivedMs = chip::System::SystemClock().GetMonotonicMilliseconds64().count();
    sState.answered = true;
    // Lost when the queue is full: the stack finds the answer when its wait ends.
    (void)chip::DeviceLayer::PlatformMgr().ScheduleWork(&chip::Inet::Deliver, static_cast<intptr_t>(sState.generation));
}

} // extern "C"
