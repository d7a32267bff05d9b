// libFuzzer target: an SNTP answer through the whole receive path with its
// timers. The client asks a link-local server; the input comes back as the
// answer in an Ethernet frame through lwIP (IPv6, UDP with its checksum, the
// client's pcb), then time passes: the client's retries run from lwIP's
// timeouts and a taken answer reaches the stack's side as work. At most one
// answer is handed on, and once stopped the client asks no more.
// Input: [flags][answer]; flags bit 0 echoes the request's transmit
// timestamp as the originate one (so the answer gets past it), bit 1 sends
// the answer from another port, bits 2-4 the seconds that pass (x 8), bit 5
// hands the input as a whole Ethernet frame instead.
#include <inet/SntpClient.h>

#include <crypto/CHIPCryptoPAL.h>
#include <platform/PlatformManager.h>
#include <system/SystemClock.h>

#include <lwip/etharp.h>
#include <lwip/init.h>
#include <lwip/ip6.h>
#include <lwip/ip6_addr.h>
#include <lwip/inet_chksum.h>
#include <lwip/memp.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/prot/ethernet.h>
#include <lwip/prot/ip6.h>
#include <lwip/prot/udp.h>
#include <lwip/stats.h>
#include <lwip/sys.h>
#include <lwip/timeouts.h>
#include <netif/ethernet.h>

#include <sim_reset.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "../support/fuzz_stack_stubs.h"

namespace {

uint32_t gNowMs = 0;
std::vector<std::pair<chip::DeviceLayer::AsyncWorkFunct, intptr_t>> gWork;
std::vector<uint8_t> gRequest; // the last request's UDP datagram (header and payload)
int gAnswers = 0;

class FuzzClock final : public chip::System::Clock::ClockBase {
public:
    chip::System::Clock::Microseconds64 GetMonotonicMicroseconds64() override {
        return chip::System::Clock::Microseconds64(uint64_t{gNowMs} * 1000);
    }
    chip::System::Clock::Milliseconds64 GetMonotonicMilliseconds64() override {
        return chip::System::Clock::Milliseconds64(gNowMs);
    }
    CHIP_ERROR GetClock_RealTime(chip::System::Clock::Microseconds64&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR GetClock_RealTimeMS(chip::System::Clock::Milliseconds64&) override { return CHIP_ERROR_INCORRECT_STATE; }
    CHIP_ERROR SetClock_RealTime(chip::System::Clock::Microseconds64) override { return CHIP_ERROR_INCORRECT_STATE; }
};
FuzzClock gClock;

class FuzzPlatform final : public chip::DeviceLayer::PlatformManager {};
FuzzPlatform gPlatform;

} // namespace

namespace chip {
namespace System::Clock {
Timestamp ClockBase::GetMonotonicTimestamp() { return GetMonotonicMilliseconds64(); }
namespace Internal {
ClockBase* gClockBase = &gClock;
} // namespace Internal
} // namespace System::Clock
namespace Crypto {
CHIP_ERROR DRBG_get_bytes(uint8_t* out, size_t length) {
    for(size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(0xA5 ^ i);
    return CHIP_NO_ERROR;
}
} // namespace Crypto
namespace DeviceLayer {
PlatformManager& PlatformMgr() { return gPlatform; }
CHIP_ERROR PlatformManager::ScheduleWork(AsyncWorkFunct work, intptr_t arg) {
    gWork.emplace_back(work, arg);
    return CHIP_NO_ERROR;
}
} // namespace DeviceLayer
} // namespace chip

// The system port lwIP links against: one thread, no waiting.
extern "C" {
void* mivo_malloc(size_t size) { return malloc(size == 0 ? 1 : size); }
void mivo_free(void* p) { free(p); }
void* mivo_calloc(size_t count, size_t size) { return calloc(count == 0 ? 1 : count, size == 0 ? 1 : size); }
void sys_arch_assert(const char*) { __builtin_trap(); }
void sys_init() {}
u32_t sys_now() { return gNowMs; }
sys_prot_t sys_arch_protect() { return 1; }
void sys_arch_unprotect(sys_prot_t) {}
err_t sys_mutex_new(sys_mutex_t*) { return ERR_OK; }
void sys_mutex_lock(sys_mutex_t*) {}
void sys_mutex_unlock(sys_mutex_t*) {}
err_t sys_mbox_new(sys_mbox_t*, int) { return ERR_MEM; }
void sys_mbox_post(sys_mbox_t*, void*) { __builtin_trap(); }
err_t sys_mbox_trypost(sys_mbox_t*, void*) { return ERR_MEM; }
err_t sys_mbox_trypost_fromisr(sys_mbox_t*, void*) { return ERR_MEM; }
u32_t sys_arch_mbox_fetch(sys_mbox_t*, void**, u32_t) { __builtin_trap(); }
u32_t sys_arch_mbox_tryfetch(sys_mbox_t*, void**) { return SYS_MBOX_EMPTY; }
sys_thread_t sys_thread_new(const char*, lwip_thread_fn, void*, int, int) { __builtin_trap(); }
}

void sim_reset_hook_add(void (*)(void*), void*) {}

namespace {

constexpr uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t kServerMac[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr const char* kServer = "fe80::2";
netif gNetif;

// Keeps what goes to the NTP port (lwIP's own neighbour and group messages
// go the same way).
err_t Capture(netif*, pbuf* p, const ip6_addr_t*) {
    if(p->tot_len >= IP6_HLEN + UDP_HLEN && pbuf_get_at(p, 6) == IP6_NEXTH_UDP &&
        pbuf_get_at(p, IP6_HLEN + 2) == 0 && pbuf_get_at(p, IP6_HLEN + 3) == 123) {
        gRequest.resize(p->tot_len - IP6_HLEN);
        pbuf_copy_partial(p, gRequest.data(), static_cast<u16_t>(gRequest.size()), IP6_HLEN);
    }
    return ERR_OK;
}

err_t NetifInit(netif* n) {
    n->hwaddr_len = 6;
    std::memcpy(n->hwaddr, kOwnMac, 6);
    n->mtu = 1500;
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_MLD6;
    n->output_ip6 = Capture;
    n->linkoutput = [](netif*, pbuf*) -> err_t { return ERR_OK; };
    return ERR_OK;
}

bool Start() {
    lwip_init();
    if(netif_add(&gNetif, nullptr, NetifInit, ethernet_input) == nullptr) return false;
    netif_create_ip6_linklocal_address(&gNetif, 1);
    netif_ip6_addr_set_state(&gNetif, 0, IP6_ADDR_PREFERRED);
    netif_set_default(&gNetif);
    netif_set_up(&gNetif);
    netif_set_link_up(&gNetif);
    return true;
}

void Done(const chip::Inet::SntpTime& time, void*) {
    gAnswers++;
    if(time.kissCode[0] != '\0' && (time.unixUs != 0 || std::strlen(time.kissCode) != 4)) __builtin_trap();
}

// The answer as a whole Ethernet frame from the server to the client's
// port (the checksum over lwIP's pseudo header); `fromPort` its source port.
void SendAnswer(const uint8_t* payload, size_t size, uint16_t fromPort) {
    if(gRequest.size() < UDP_HLEN) return;
    const uint16_t clientPort = static_cast<uint16_t>(gRequest[0] << 8 | gRequest[1]);
    ip6_addr_t src, dst;
    ip6addr_aton(kServer, &src);
    ip6_addr_copy(dst, *netif_ip6_addr(&gNetif, 0));
    ip6_addr_clear_zone(&src);
    ip6_addr_clear_zone(&dst);
    const size_t udpLength = UDP_HLEN + size;
    std::vector<uint8_t> udp(udpLength);
    udp[0] = static_cast<uint8_t>(fromPort >> 8);
    udp[1] = static_cast<uint8_t>(fromPort);
    udp[2] = static_cast<uint8_t>(clientPort >> 8);
    udp[3] = static_cast<uint8_t>(clientPort);
    udp[4] = static_cast<uint8_t>(udpLength >> 8);
    udp[5] = static_cast<uint8_t>(udpLength);
    if(size > 0) std::memcpy(udp.data() + UDP_HLEN, payload, size);
    pbuf* forSum = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(udpLength), PBUF_RAM);
    if(forSum == nullptr) return;
    pbuf_take(forSum, udp.data(), static_cast<u16_t>(udpLength));
    u16_t sum = ip6_chksum_pseudo(forSum, IP6_NEXTH_UDP, static_cast<u16_t>(udpLength), &src, &dst);
    pbuf_free(forSum);
    if(sum == 0) sum = 0xFFFF;
    udp[6] = static_cast<uint8_t>(sum);
    udp[7] = static_cast<uint8_t>(sum >> 8);

    std::vector<uint8_t> frame(SIZEOF_ETH_HDR + IP6_HLEN + udpLength);
    std::memcpy(frame.data(), kOwnMac, 6);
    std::memcpy(frame.data() + 6, kServerMac, 6);
    frame[12] = 0x86;
    frame[13] = 0xDD;
    uint8_t* ip = frame.data() + SIZEOF_ETH_HDR;
    ip[0] = 0x60;
    ip[4] = static_cast<uint8_t>(udpLength >> 8);
    ip[5] = static_cast<uint8_t>(udpLength);
    ip[6] = IP6_NEXTH_UDP;
    ip[7] = 64;
    std::memcpy(ip + 8, src.addr, 16);
    std::memcpy(ip + 24, dst.addr, 16);
    std::memcpy(ip + IP6_HLEN, udp.data(), udpLength);
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(frame.size()), PBUF_POOL);
    if(p == nullptr) return;
    pbuf_take(p, frame.data(), static_cast<u16_t>(frame.size()));
    if(gNetif.input(p, &gNetif) != ERR_OK) pbuf_free(p);
}

void SendFrame(const uint8_t* bytes, size_t size) {
    if(size == 0 || size > 1514) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size), PBUF_POOL);
    if(p == nullptr) return;
    pbuf_take(p, bytes, static_cast<u16_t>(size));
    if(gNetif.input(p, &gNetif) != ERR_OK) pbuf_free(p);
}

void RunWork() {
    while(!gWork.empty()) {
        const auto work = gWork.front();
        gWork.erase(gWork.begin());
        work.first(work.second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = Start();
    if(!started || size < 1 || size > 1400) return 0;
    const uint8_t flags = data[0];
    std::vector<uint8_t> answer(data + 1, data + size);

    gRequest.clear();
    gAnswers = 0;
    if(chip::Inet::SntpStart(kServer, Done, nullptr) != CHIP_NO_ERROR) __builtin_trap();
    if(gRequest.size() != UDP_HLEN + 48) __builtin_trap(); // the first request goes at once
    if((flags & 1) != 0 && answer.size() >= 32) std::memcpy(answer.data() + 24, gRequest.data() + UDP_HLEN + 40, 8);
    if((flags & 0x20) != 0) {
        SendFrame(answer.data(), answer.size());
    } else {
        SendAnswer(answer.data(), answer.size(), (flags & 2) != 0 ? 124 : 123);
    }
    RunWork();
    // Time passes: the client asks again while no answer came.
    const uint32_t seconds = ((flags >> 2) & 7) * 8;
    for(uint32_t s = 0; s < seconds; s++) {
        gNowMs += 1000;
        sys_check_timeouts();
        RunWork();
    }
    if(gAnswers > 1) __builtin_trap(); // one answer at most
    chip::Inet::SntpTime late;
    (void)chip::Inet::SntpTakeAnswer(late);
    RunWork();
    if(gAnswers > 1) __builtin_trap();
    // Stopped: no timeout of the client's stays, the pool has its room back.
    for(int i = 0; i < 120; i++) {
        gNowMs += 1000;
        sys_check_timeouts();
    }
    gRequest.clear();
    for(int i = 0; i < 3; i++) {
        gNowMs += 30000;
        sys_check_timeouts();
    }
    if(!gRequest.empty()) __builtin_trap(); // nothing asks once stopped
    return 0;
}
