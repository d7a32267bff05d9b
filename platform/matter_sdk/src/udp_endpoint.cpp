// UDP endpoints on lwIP. lwIP calls back on its own thread ("LwipWorker"):
// the datagram is copied there and handed to the stack's thread as work, so
// the stack only ever runs on its own thread. Sends and group changes take
// lwIP's core lock.
#include <inet/UDPEndPoint.h>

#include "lwip_core_lock.h"

#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/PlatformManager.h>

#include <lwip/ip.h>
#include <lwip/mld6.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>

#include <cstring>
#include <new>

namespace chip::Inet {

namespace {

// Copies the 16 bytes into an IPv6 lwIP address. The zone is set only when a netif is given and
// the address is scoped (link-local, for example), so lwIP sends it out of that interface.
void to_lwip(const IPAddress& in, ip_addr_t& out, struct netif* zoneNetif) {
    ip_addr_set_zero_ip6(&out);
    std::memcpy(ip_2_ip6(&out)->addr, in.Addr, 16);
    if(zoneNetif && ip6_addr_has_scope(ip_2_ip6(&out), IP6_UNKNOWN))
        ip6_addr_assign_zone(ip_2_ip6(&out), IP6_UNKNOWN, zoneNetif);
}

// A null or IPv4 lwIP address becomes the default IPAddress. Only IPv6 bytes are copied.
void from_lwip(const ip_addr_t* in, IPAddress& out) {
    if(in && IP_IS_V6(in)) std::memcpy(out.Addr, ip_2_ip6(in)->addr, 16);
    else out = IPAddress{};
}

} // namespace

// Link-local means fe80::/10: the first byte is 0xFE and the top two bits of the second are 10. So
// 0x80 and 0xBF match, but 0xC0 does not.
bool IsLinkLocal(const IPAddress& a) { return a.Addr[0] == 0xFE && (a.Addr[1] & 0xC0) == 0x80; }
// Multicast means ff00::/8, which depends on the first byte alone.
bool IsMulticast(const IPAddress& a) { return a.Addr[0] == 0xFF; }
bool operator==(const IPAddress& a, const IPAddress& b) { return std::memcmp(a.Addr, b.Addr, 16) == 0; }

// A received datagram on its way to the stack's thread; the bytes follow.
struct UdpEndPointAccess {
    // Dispatch delivers only while the endpoint's generation still equals the one recorded here. A
    // Close between receipt and dispatch therefore drops the datagram.
    UDPEndPointImplLwIP* endPoint;
    uint32_t generation;
    IPPacketInfo info;
    size_t length;

    // The payload sits right after this header in the same allocation of sizeof(UdpEndPointAccess)
    // + length.
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

    // Runs on lwIP's thread. Once p is non-null, every path frees it. The whole datagram and its
    // addressing go into one heap block, which is posted to the stack's thread.
    static void Receive(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
        auto* ep = static_cast<UDPEndPointImplLwIP*>(arg);
        if(!p) return;
        const size_t length = p->tot_len;
        // One block holds the header and the bytes. Dispatch frees it, or this function does if
        // scheduling fails.
        auto* work = static_cast<UdpEndPointAccess*>(Platform::MemoryAlloc(sizeof(UdpEndPointAccess) + length));
        if(!work) {
            pbuf_free(p);
            // One static limiter serves every endpoint. A line is logged only when the limiter
            // allows it, together with the count it hands back.
            static Logging::RateLimit repeat;
            uint32_t count = 0;
            if(Logging::Platform::LogRateLimitTake(repeat, count)) {
                ChipLogError(Inet, "UDP receive dropped: no memory (%lu so far)",
                             static_cast<unsigned long>(count));
            }
            return;
        }
        ::new(work) UdpEndPointAccess{ep, ep->mGeneration, {}, length};
        from_lwip(addr, work->info.SrcAddress);
        // ip_current_dest_addr and ip_current_input_netif describe the packet lwIP is processing
        // now. They are read during this callback, not later in Dispatch.
        from_lwip(ip_current_dest_addr(), work->info.DestAddress);
        work->info.SrcPort = port;
        // DestPort is the port the endpoint bound, not a value read from the packet.
        work->info.DestPort = ep->mBoundPort;
        work->info.Interface = ip_current_input_netif();
        pbuf_copy_partial(p, work->Bytes(), static_cast<u16_t>(length), 0);
        pbuf_free(p);
        if(DeviceLayer::PlatformMgr().ScheduleWork(&Dispatch, reinterpret_cast<intptr_t>(work)) != CHIP_NO_ERROR)
            Platform::MemoryFree(work);
    }

    // On the stack's thread: dropped when the endpoint closed since.
    static void Dispatch(intptr_t arg) {
        auto* work = reinterpret_cast<UdpEndPointAccess*>(arg);
        UDPEndPointImplLwIP* ep = work->endPoint;
        // The handler runs only if the endpoint is still in use, still listening, not closed since
        // receipt, and has a handler set.
        if(ep->mInUse && ep->mListening && ep->mGeneration == work->generation && ep->mOnMessageReceived)
            ep->mOnMessageReceived(ep, ByteSpan(work->Bytes(), work->length), work->info);
        // The block is freed after the handler returns, so the ByteSpan is valid only during that
        // call.
        Platform::MemoryFree(work);
    }
};

CHIP_ERROR UDPEndPointImplLwIP::Bind(IPAddressType type, const IPAddress& address, uint16_t port,
                                     InterfaceId intfId) {
    // Only IPv6 or Any is accepted, and the pcb is always IPv6. A second Bind fails while a pcb
    // exists.
    if(type != IPAddressType::kIPv6 && type != IPAddressType::kAny) return CHIP_ERROR_INVALID_ARGUMENT;
    if(mPcb) return CHIP_ERROR_INCORRECT_STATE;
    CoreLock lock;
    mPcb = udp_new_ip_type(IPADDR_TYPE_V6);
    if(!mPcb) return CHIP_ERROR_NO_MEMORY;
    ip_addr_t local;
    to_lwip(address, local, intfId);
    if(udp_bind(mPcb, &local, port) != ERR_OK) {
        // A failed bind removes the pcb, so a later Bind can start again.
        udp_remove(mPcb);
        mPcb = nullptr;
        return CHIP_ERROR_INVALID_ADDRESS;
    }
    if(intfId) udp_bind_netif(mPcb, intfId);
    // Read back from the pcb because port 0 lets lwIP choose one. Receive then reports the real
    // port as DestPort.
    mBoundPort = mPcb->local_port;
    return CHIP_NO_ERROR;
}

CHIP_ERROR UDPEndPointImplLwIP::Listen(OnMessageReceivedFunct onMessageReceived, OnReceiveErrorFunct onReceiveError,
                                       void* appState) {
    // Needs a prior successful Bind. The callbacks are stored before udp_recv registers Receive.
    if(!mPcb) return CHIP_ERROR_INCORRECT_STATE;
    mOnMessageReceived = onMessageReceived;
    mOnReceiveError = onReceiveError;
    mAppState = appState;
    mListening = true;
    CoreLock lock;
    udp_recv(mPcb, &UdpEndPointAccess::Receive, this);
    return CHIP_NO_ERROR;
}

CHIP_ERROR UDPEndPointImplLwIP::SendTo(const IPAddress& address, uint16_t port, ByteSpan message,
                                       InterfaceId intfId) {
    if(!mPcb) return CHIP_ERROR_INCORRECT_STATE;
    // 65535 minus the 8-byte UDP header gives 65527, the largest payload. Checking here keeps the
    // u16 casts below from truncating.
    if(message.size() > 0xFFFF - 8) return CHIP_ERROR_MESSAGE_TOO_LONG;
    CoreLock lock;
    struct netif* netif = intfId;
    // A link-local destination with no interface falls back to the default netif. Without one, it
    // cannot be sent.
    if(!netif && IsLinkLocal(address)) netif = netif_default;
    if(IsLinkLocal(address) && !netif) return CHIP_ERROR_INVALID_ADDRESS;
    ip_addr_t dst;
    to_lwip(address, dst, netif);
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(message.size()), PBUF_RAM);
    if(!p) return CHIP_ERROR_NO_MEMORY;
    if(pbuf_take(p, message.data(), static_cast<u16_t>(message.size())) != ERR_OK) {
        pbuf_free(p);
        return CHIP_ERROR_INTERNAL;
    }
    // With a netif, the datagram goes out of that interface; otherwise lwIP routes it. Either way
    // the pbuf is freed here after the call.
    const err_t err = netif ? udp_sendto_if(mPcb, p, &dst, port, netif) : udp_sendto(mPcb, p, &dst, port);
    pbuf_free(p);
    if(err == ERR_MEM) return CHIP_ERROR_NO_MEMORY;
    if(err == ERR_RTE) return CHIP_ERROR_INVALID_ADDRESS;
    return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR UDPEndPointImplLwIP::JoinMulticastGroup(InterfaceId intfId, const IPAddress& group) {
    if(!IsMulticast(group)) return CHIP_ERROR_INVALID_ADDRESS;
    CoreLock lock;
    ip_addr_t g;
    to_lwip(group, g, intfId);
    // A zero intfId joins through IP6_ADDR_ANY6 rather than one interface. Every join failure is
    // reported as no memory.
    const err_t err = intfId ? mld6_joingroup_netif(intfId, ip_2_ip6(&g)) : mld6_joingroup(IP6_ADDR_ANY6, ip_2_ip6(&g));
    return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_NO_MEMORY;
}

CHIP_ERROR UDPEndPointImplLwIP::LeaveMulticastGroup(InterfaceId intfId, const IPAddress& group) {
    if(!IsMulticast(group)) return CHIP_ERROR_INVALID_ADDRESS;
    CoreLock lock;
    ip_addr_t g;
    to_lwip(group, g, intfId);
    const err_t err =
        intfId ? mld6_leavegroup_netif(intfId, ip_2_ip6(&g)) : mld6_leavegroup(IP6_ADDR_ANY6, ip_2_ip6(&g));
    // Every leave failure is reported as an invalid address.
    return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ADDRESS;
}

void UDPEndPointImplLwIP::Close() {
    // Under the core lock: the receive callback reads the generation there.
    CoreLock lock;
    // Bumping the generation makes Dispatch drop datagrams already queued for this endpoint.
    ++mGeneration;
    mListening = false;
    mOnMessageReceived = nullptr;
    mOnReceiveError = nullptr;
    if(mPcb) {
        udp_remove(mPcb);
        mPcb = nullptr;
    }
    mBoundPort = 0;
}

void UDPEndPointImplLwIP::Free() {
    Close();
    // Cleared after Close, so Dispatch also drops anything queued because mInUse is false.
    mInUse = false;
}

} // namespace chip::Inet
