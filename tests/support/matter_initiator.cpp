// The in-process initiator: a test interface of the IP stack, the wire
// behind it, and PASE and requests on the initiator's own messaging stack.
#include "matter_initiator.h"

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CodeUtils.h>
#include <platform/ConnectivityManager.h>
#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/CASEMessages.h>
#include <protocols/secure_channel/PASEMessages.h>
#include <credentials/CHIPCert.h>

#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include "mivo/core/semaphore.h"

#include <algorithm>
#include <cstring>

namespace matter_test {

using chip::ByteSpan;
using chip::MutableByteSpan;
using chip::Messaging::ExchangeContext;
using chip::Messaging::SendMessageFlags;
namespace SC = chip::Protocols::SecureChannel;

namespace {

// Address set on the test interface for the device and used as the destination of every packet the
// wire injects toward it.
constexpr uint8_t kDeviceAddress[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Source address written into injected packets; also the initiator's side of the UDP checksum
// pseudo-header in Deliver.
constexpr uint8_t kInitiatorAddress[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr size_t kIp6HeaderLength = 40;
constexpr size_t kUdpHeaderLength = 8;
constexpr uint8_t kUdpNextHeader = 17;

// The single test interface: TestWire::Init clears and re-adds it, so only one wire can be live at
// a time.
struct netif sNetif;
// Set by TestWire::Init and cleared by Shutdown; wire_output and its queued work drop packets
// while it is null.
TestWire* sWire = nullptr;

// Milliseconds from the CHIP monotonic clock; every due time, deadline and log stamp in this file
// uses it.
uint64_t now_ms() { return chip::System::SystemClock().GetMonotonicTimestamp().count(); }

// Standard Internet checksum over the IPv6 pseudo-header (both addresses, UDP length, next header
// 17) followed by the UDP header and payload.
uint16_t udp_checksum(const uint8_t* src, const uint8_t* dst, const uint8_t* udp, size_t length) {
    uint32_t sum = 0;
    auto add = [&](const uint8_t* p, size_t n) {
        // Bytes are summed as big-endian 16-bit words, so {0x12, 0x34} adds 0x1234.
        for(size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        // An odd trailing byte is padded with a zero low byte: a 3-byte run {0x12, 0x34, 0x56}
        // adds 0x1234 and then 0x5600.
        if(n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    };
    add(src, 16);
    add(dst, 16);
    // The 32-bit upper-layer length is split into two 16-bit words; for UDP lengths below 65536
    // the high word is zero.
    sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xFFFF) + kUdpNextHeader;
    // Carries above bit 15 are folded back in next, e.g. 0x12345 becomes 0x2345 + 1 = 0x2346,
    // repeated until none remain.
    add(udp, length);
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t c = static_cast<uint16_t>(~sum);
    // A computed zero is sent as 0xFFFF, because a zero UDP checksum field means no checksum was
    // computed.
    return c == 0 ? 0xFFFF : c;
}

// Writes v big-endian (network order) into two bytes.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Reads a big-endian 16-bit value.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// What the device's IP stack sends out of the test interface.
err_t wire_output(struct netif*, struct pbuf* p, const ip6_addr_t*) {
    // Copies the fixed 40-byte IPv6 header and 8-byte UDP header out of a possibly chained pbuf;
    // short frames, or a frame with no wire, are dropped while still reporting ERR_OK to lwIP.
    uint8_t header[kIp6HeaderLength + kUdpHeaderLength];
    if(!sWire || p->tot_len < sizeof header || pbuf_copy_partial(p, header, sizeof header, 0) != sizeof header)
        return ERR_OK;
    // UDP only (MLD, router solicitations and the like end here).
    if(header[6] != kUdpNextHeader) return ERR_OK;
    // Heap-allocated so it can outlive this call when handed to the event loop below.
    auto* packet = new WirePacket;
    packet->toDevice = false;
    // Ports sit at offsets 40 and 42, the start of the UDP header right after the IPv6 header; the
    // payload is everything past the 48 bytes.
    packet->srcPort = get16(header + 40);
    packet->dstPort = get16(header + 42);
    packet->payload.resize(p->tot_len - sizeof header);
    pbuf_copy_partial(p, packet->payload.data(), static_cast<u16_t>(packet->payload.size()), sizeof header);
    // On the CHIP thread with the stack locked, the packet goes straight onto the wire, whose
    // state must only be touched under that lock.
    if(PlatformMgr().IsChipStackLockedByCurrentThread()) {
        sWire->Send(std::move(*packet));
        delete packet;
        return ERR_OK;
    }
    // lwIP's own sends (its timers) come on its thread: the wire is the stack's.
    const CHIP_ERROR err = PlatformMgr().ScheduleWork(
        [](intptr_t arg) {
            // Runs later on the CHIP event loop; sWire is checked again because the wire may have
            // shut down since scheduling.
            auto* queued = reinterpret_cast<WirePacket*>(arg);
            if(sWire) sWire->Send(std::move(*queued));
            delete queued;
        },
        reinterpret_cast<intptr_t>(packet));
    // If scheduling fails, the lambda never runs, so the packet is freed here and silently lost.
    if(err != CHIP_NO_ERROR) delete packet;
    return ERR_OK;
}

// Called by netif_add_noaddr to name the interface, hook IPv6 output to wire_output and mark the
// link up with MLD enabled.
err_t wire_netif_init(struct netif* n) {
    n->name[0] = 't';
    n->name[1] = 'w';
    n->output_ip6 = wire_output;
    // 1280 bytes is the IPv6 minimum MTU.
    n->mtu = 1280;
    n->flags = NETIF_FLAG_LINK_UP | NETIF_FLAG_MLD6;
    return ERR_OK;
}

// RAII guard for lwIP's core lock, required when netif functions are called from outside the tcpip
// thread.
struct CoreLock {
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
};

// Shared between run_loop_until and loop_tick: the predicate to poll, the absolute deadline in
// now_ms units, and whether the predicate was met.
struct LoopWait {
    const std::function<bool()>* done;
    uint64_t deadline;
    bool result = false;
};

// Timer callback that polls the predicate once per millisecond on the CHIP thread; on success or
// past the deadline it calls Access::StopLoop and does not re-arm.
void loop_tick(chip::System::Layer* layer, void* context) {
    auto* w = static_cast<LoopWait*>(context);
    if((*w->done)()) {
        w->result = true;
        Access::StopLoop();
        return;
    }
    if(now_ms() >= w->deadline) {
        Access::StopLoop();
        return;
    }
    // Re-armed with a 1 ms timeout, so the predicate is checked about once per millisecond of loop
    // time.
    layer->StartTimer(chip::System::Clock::Timeout(1), &loop_tick, context);
}

} // namespace

// Starts lwIP's tcpip thread and blocks until its init callback has released the semaphore, so the
// stack is ready when this returns.
void start_ip_stack() {
    MivoSemaphore* ready = mivo_semaphore_alloc(1, 0);
    tcpip_init([](void* s) { mivo_semaphore_release(static_cast<MivoSemaphore*>(s)); }, ready);
    mivo_semaphore_acquire(ready, MivoWaitForever);
    mivo_semaphore_free(ready);
}

// Runs the CHIP event loop on the calling thread until done() holds or limit_ms passes; e.g. limit
// 500 at now 1000 gives a deadline of 1500.
bool run_loop_until(const std::function<bool()>& done, uint32_t limit_ms) {
    // A predicate already true returns at once without running the loop.
    if(done()) return true;
    LoopWait wait{&done, now_ms() + limit_ms};
    {
        StackLock lock;
        // Zero timeout so the first poll happens as soon as the loop runs; the timer is started
        // under the stack lock because the loop is not yet running.
        chip::DeviceLayer::SystemLayer().StartTimer(chip::System::Clock::Timeout(0), &loop_tick, &wait);
    }
    PlatformMgr().RunEventLoop();
    {
        StackLock lock;
        // Cancels any tick still armed, so no later callback can touch the stack-allocated wait
        // after this returns.
        chip::DeviceLayer::SystemLayer().CancelTimer(&loop_tick, &wait);
    }
    // done() is checked again because it may have become true after the last tick, e.g. when the
    // loop stopped at the deadline.
    return wait.result || done();
}

// ---------------------------------------------------------------------------
// The wire

void TestWire::Init() {
    // sWire is published before the interface exists, so the first packet lwIP sends out of it
    // already finds the wire.
    sWire = this;
    mNetif = &sNetif;
    // The global netif is zeroed before each add, since Shutdown removes it and a later Init
    // reuses the same storage.
    std::memset(&sNetif, 0, sizeof sNetif);
    CoreLock lock;
    // tcpip_input makes inbound frames pass through the tcpip thread's mailbox rather than being
    // processed here.
    netif_add_noaddr(&sNetif, this, wire_netif_init, tcpip_input);
    ip6_addr_t address;
    std::memcpy(address.addr, kDeviceAddress, 16);
    ip6_addr_clear_zone(&address);
    // Slot 0 gets the device address and is marked preferred directly, so lwIP accepts traffic to
    // it at once.
    netif_ip6_addr_set(&sNetif, 0, &address);
    netif_ip6_addr_set_state(&sNetif, 0, IP6_ADDR_PREFERRED);
    netif_set_up(&sNetif);
    netif_set_link_up(&sNetif);
}

// Tears down in the order that keeps callbacks from reaching freed state: the delivery timer is
// cancelled first, then queued packets, then the interface.
void TestWire::Shutdown() {
    {
        StackLock lock;
        // HandleTimer must not fire after mPending is cleared or the wire is gone.
        chip::DeviceLayer::SystemLayer().CancelTimer(&HandleTimer, this);
    }
    mPending.clear();
    if(mNetif) {
        CoreLock lock;
        netif_remove(mNetif);
    }
    mNetif = nullptr;
    // Cleared last; wire_output and its queued work check it and drop packets from then on.
    sWire = nullptr;
}

// Queues a packet in either direction; the caller must hold the CHIP stack lock since mPending and
// the timer are shared with HandleTimer.
void TestWire::Send(WirePacket packet, bool lossless) {
    packet.timeMs = now_ms();
    // Logged before the drop filter, so the log shows dropped packets too.
    log.push_back(packet);
    // lossless packets bypass both the drop filter and the delay.
    if(!lossless && drop && drop(packet)) return;
    // Due time is send time plus delayMs; with delayMs 50, a packet sent at 100 is due at 150,
    // while a lossless one sent at 120 is due at 120 and goes first.
    mPending.push_back({packet.timeMs + (lossless ? 0 : delayMs), std::move(packet)});
    // stable_sort keeps send order among packets with equal due times.
    std::stable_sort(mPending.begin(), mPending.end(),
                     [](const Pending& a, const Pending& b) { return a.dueMs < b.dueMs; });
    Arm();
}

// Puts a raw UDP payload on the wire toward the device, lossless and undelayed, taking the stack
// lock itself.
void TestWire::InjectToDevice(const std::vector<uint8_t>& payload, uint16_t srcPort, uint16_t dstPort) {
    WirePacket packet;
    packet.toDevice = true;
    packet.srcPort = srcPort;
    packet.dstPort = dstPort;
    packet.payload = payload;
    StackLock lock;
    Send(std::move(packet), true);
}

// Copies the logged packets in the given direction, in send order and including dropped ones.
std::vector<WirePacket> TestWire::Sent(bool toDevice) const {
    std::vector<WirePacket> out;
    for(const auto& p : log)
        if(p.toDevice == toDevice) out.push_back(p);
    return out;
}

// Aims the delivery timer at the head of mPending, which is kept sorted; a due time already past
// gives a zero timeout. Nothing is armed when the queue is empty.
void TestWire::Arm() {
    if(mPending.empty()) return;
    const uint64_t now = now_ms();
    const uint64_t due = mPending.front().dueMs;
    chip::DeviceLayer::SystemLayer().StartTimer(chip::System::Clock::Timeout(due > now ? due - now : 0), &HandleTimer,
                                                this);
}

// Delivers every packet whose due time has come, in order, then re-arms for the rest.
void TestWire::HandleTimer(chip::System::Layer*, void* self) {
    auto* wire = static_cast<TestWire*>(self);
    const uint64_t now = now_ms();
    while(!wire->mPending.empty() && wire->mPending.front().dueMs <= now) {
        // The packet is moved out and erased before Deliver, since delivery can call Send and push
        // to mPending while this loop runs.
        WirePacket packet = std::move(wire->mPending.front().packet);
        wire->mPending.erase(wire->mPending.begin());
        wire->Deliver(packet);
    }
    wire->Arm();
}

// Hands initiator-bound packets to deliverToInitiator; device-bound ones are wrapped in IPv6 and
// UDP headers and fed to the interface's input.
void TestWire::Deliver(const WirePacket& packet) {
    if(!packet.toDevice) {
        if(deliverToInitiator) deliverToInitiator(packet);
        return;
    }
    // E.g. a 100-byte payload gives a UDP length of 108 and a 148-byte pbuf.
    const size_t udpLength = kUdpHeaderLength + packet.payload.size();
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(kIp6HeaderLength + udpLength), PBUF_RAM);
    if(!p) return;
    auto* b = static_cast<uint8_t*>(p->payload);
    // Zeroes both headers, which leaves traffic class, flow label and the UDP checksum field zero
    // while the checksum is computed.
    std::memset(b, 0, kIp6HeaderLength + kUdpHeaderLength);
    // Version 6 in the top nibble.
    b[0] = 0x60;
    // The IPv6 payload length counts only what follows the 40-byte header, here the whole UDP
    // datagram.
    put16(b + 4, static_cast<uint16_t>(udpLength));
    b[6] = kUdpNextHeader;
    // Next header UDP, hop limit 64.
    b[7] = 64;
    // Source is the initiator, destination the device, matching the pseudo-header used for the
    // checksum below.
    std::memcpy(b + 8, kInitiatorAddress, 16);
    std::memcpy(b + 24, kDeviceAddress, 16);
    uint8_t* udp = b + kIp6HeaderLength;
    put16(udp, packet.srcPort);
    put16(udp + 2, packet.dstPort);
    put16(udp + 4, static_cast<uint16_t>(udpLength));
    if(!packet.payload.empty()) std::memcpy(udp + kUdpHeaderLength, packet.payload.data(), packet.payload.size());
    put16(udp + 6, udp_checksum(kInitiatorAddress, kDeviceAddress, udp, udpLength));
    // A full mailbox drops it, as a busy stack would.
    if(mNetif->input(p, mNetif) != ERR_OK) pbuf_free(p);
}

// ---------------------------------------------------------------------------
// The device's side

CHIP_ERROR DeviceMessaging::Init(uint16_t port) {
    // Brings up the device-side transport, session manager and exchange manager in dependency
    // order, stopping at the first error.
    StackLock lock;
    CHIP_ERROR err = udp.Init(chip::DeviceLayer::ConnectivityMgr().UDPEndPointManager(), port);
    if(err == CHIP_NO_ERROR) err = sessions.Init(&chip::DeviceLayer::SystemLayer(), &udp);
    if(err == CHIP_NO_ERROR) err = exchanges.Init(&sessions);
    return err;
}

void DeviceMessaging::Shutdown() {
    StackLock lock;
    // Shutdown runs in reverse of Init: pending PASE state is cleared, then exchanges, sessions
    // and the UDP endpoint.
    pase.Clear();
    exchanges.Shutdown();
    sessions.Shutdown();
    udp.Close();
}

CHIP_ERROR DeviceMessaging::OpenPase(chip::SessionEstablishmentDelegate* delegate, uint32_t passcode) {
    // The SPAKE2+ verifier is derived from the passcode and the fixed test salt before the stack
    // lock is taken.
    chip::Crypto::Spake2pVerifier verifier;
    const ByteSpan salt(kTestSalt);
    CHIP_ERROR err = verifier.Generate(SC::kPBKDFIterations, salt, passcode);
    if(err != CHIP_NO_ERROR) return err;
    StackLock lock;
    // Leaves the device waiting for a PASE request, with the same iteration count and salt it will
    // advertise to the initiator.
    return pase.WaitForPairing(exchanges, verifier, SC::kPBKDFIterations, salt, SC::kDefaultCommissioningPasscodeId,
                               delegate);
}

// ---------------------------------------------------------------------------
// The initiator

chip::Transport::PeerAddress MatterInitiator::DeviceAddress(uint16_t port) {
    // Peer address of the device on the wire for the given UDP port.
    chip::Inet::IPAddress address;
    std::memcpy(address.Addr, kDeviceAddress, 16);
    return chip::Transport::PeerAddress::UDP(address, port);
}

CHIP_ERROR MatterInitiator::Init() {
    // Packets toward the initiator reach its messaging stack only when addressed to kPort; the
    // packet's source port becomes the peer's port.
    mWire.deliverToInitiator = [this](const WirePacket& packet) {
        if(packet.dstPort != kPort) return;
        HandleMessageReceived(DeviceAddress(packet.srcPort), ByteSpan(packet.payload.data(), packet.payload.size()));
    };
    StackLock lock;
    // The initiator passes itself as the session manager's transport, so its outbound messages go
    // through SendMessage below onto the wire.
    CHIP_ERROR err = mSessions.Init(&chip::DeviceLayer::SystemLayer(), this);
    if(err == CHIP_NO_ERROR) err = mExchanges.Init(&mSessions);
    return err;
}

void MatterInitiator::Shutdown() {
    // The delivery callback is cleared first, so packets the wire still holds are no longer handed
    // to a stack being shut down.
    mWire.deliverToInitiator = nullptr;
    StackLock lock;
    mExchanges.UnregisterUnsolicitedMessageHandlerForProtocol(chip::Protocols::InteractionModel::Id);
    mExchanges.Shutdown();
    mSessions.Shutdown();
}

// Transport send for the initiator's session manager: wraps the bytes as a device-bound packet and
// returns success even if the wire drops it.
CHIP_ERROR MatterInitiator::SendMessage(const chip::Transport::PeerAddress& address, ByteSpan message) {
    WirePacket packet;
    packet.toDevice = true;
    packet.srcPort = kPort;
    packet.dstPort = address.port;
    packet.payload.assign(message.begin(), message.end());
    mWire.Send(std::move(packet));
    return CHIP_NO_ERROR;
}

namespace {

// Sends one scripted reply on an exchange, asking for a response only when the reply says so.
CHIP_ERROR SendReply(ExchangeContext* ec, const MatterInitiator::Reply& reply) {
    return ec->SendMessage(reply.protocolId, reply.msgType, ByteSpan(reply.payload.data(), reply.payload.size()),
                           reply.expectResponse ? chip::Messaging::SendFlags(SendMessageFlags::kExpectResponse)
                                                : chip::Messaging::SendFlags());
}

} // namespace

// One exchange's delegate, alive for the blocking call that owns it.
struct ExchangeOwner : chip::Messaging::ExchangeDelegate {
    // The open exchange, or null once it has closed or been released.
    ExchangeContext* ec = nullptr;
    bool done = false;
    // Stays CHIP_ERROR_TIMEOUT unless Finish records something else.
    CHIP_ERROR result = CHIP_ERROR_TIMEOUT;

    // Keeps the first outcome only; later calls are ignored, so a timeout after success cannot
    // overwrite it.
    void Finish(CHIP_ERROR err) {
        if(done) return;
        done = true;
        result = err;
    }
    void OnExchangeClosing(ExchangeContext* closing) override {
        // Forgets the exchange when the stack closes it, so Report and Release do not touch a
        // closed context.
        if(closing == ec) ec = nullptr;
    }
    void OnResponseTimeout(ExchangeContext*) override { Finish(CHIP_ERROR_TIMEOUT); }
    // The initiator's own failure goes to the device as a StatusReport.
    void Report(CHIP_ERROR err) {
        // The StatusReport always carries general code failure with the secure-channel
        // invalid-parameter code, whatever err is; err is only recorded locally.
        const SC::StatusReport report(SC::GeneralStatusCode::kFailure, SC::Id,
                                      static_cast<uint16_t>(SC::StatusCode::kInvalidParameter));
        uint8_t out[16];
        size_t length = 0;
        if(ec && report.Encode(MutableByteSpan(out), length) == CHIP_NO_ERROR)
            (void)ec->SendMessage(SC::MsgType::StatusReport, ByteSpan(out, length));
        Finish(err);
    }
    // Leaves nothing that could call back after the owner is gone.
    void Release() {
        StackLock lock;
        if(ec) {
            ExchangeContext* e = ec;
            ec = nullptr;
            e->SetDelegate(nullptr);
            e->Close();
        }
    }
};

// Initiator side of PASE: sends PBKDFParamRequest, answers PBKDFParamResponse with Pake1 and Pake2
// with Pake3, and activates the session on the device's closing StatusReport.
struct MatterInitiator::PaseInitiator : ExchangeOwner {
    MatterInitiator& self;
    uint32_t passcode;
    chip::SessionHandle secure;
    // Exact request bytes are kept because the SPAKE2+ context is computed over request and
    // response.
    std::vector<uint8_t> request;
    chip::Crypto::Spake2p_P256_SHA256_HKDF_HMAC spake;
    // Session id and MRP settings the device announced, used when the session is activated.
    uint16_t peerSessionId = 0;
    chip::ReliableMessageProtocolConfig peerMRP;

    PaseInitiator(MatterInitiator& s, uint32_t p) : self(s), passcode(p) {}

    // Allocates an unauthenticated session to the device and a PASE session slot whose local id
    // goes into the request; either allocation failing returns CHIP_ERROR_NO_MEMORY.
    CHIP_ERROR Start() {
        auto unsecured = self.mSessions.CreateUnauthenticatedSession(DeviceAddress(), chip::GetLocalMRPConfig());
        auto slot = self.mSessions.AllocateSecureSession(chip::Transport::SecureSession::Type::kPASE);
        if(!unsecured || !slot) return CHIP_ERROR_NO_MEMORY;
        secure = *slot;
        ec = self.mExchanges.NewContext(*unsecured, this);
        if(!ec) return CHIP_ERROR_NO_MEMORY;
        // 30 s for each reply before OnResponseTimeout finishes with a timeout.
        ec->SetResponseTimeout(chip::System::Clock::Timeout(30000));
        chip::PASE::PBKDFParamRequest m;
        chip::Crypto::DRBG_get_bytes(m.initiatorRandom, sizeof m.initiatorRandom);
        m.initiatorSessionId = secure.AsSecureSession()->GetLocalSessionId();
        m.passcodeId = SC::kDefaultCommissioningPasscodeId;
        m.sessionParams.emplace();
        m.sessionParams->mrp = self.mLocalMRP;
        uint8_t out[256];
        size_t length = 0;
        CHIP_ERROR err = chip::PASE::Encode(m, MutableByteSpan(out), length);
        if(err != CHIP_NO_ERROR) return err;
        request.assign(out, out + length);
        return ec->SendMessage(SC::MsgType::PBKDFParamRequest, ByteSpan(out, length), SendMessageFlags::kExpectResponse);
    }

    // Each step sends its next message with kExpectResponse, so the exchange stays open until the
    // closing StatusReport.
    CHIP_ERROR OnMessageReceived(ExchangeContext*, const chip::PayloadHeader& header, ByteSpan payload) override {
        CHIP_ERROR err = CHIP_NO_ERROR;
        if(header.HasMessageType(SC::MsgType::StatusReport)) {
            SC::StatusReport report;
            err = self.KeepStatus(payload, report);
            if(err != CHIP_NO_ERROR) return Finish(err), err;
            if(!report.IsSuccess()) {
                // A device failure maps to CHIP_ERROR_BUSY for a busy report and to invalid PASE
                // parameters otherwise; returning success keeps the exchange layer from treating
                // the report as a handling error.
                Finish(report.GetGeneralCode() == SC::GeneralStatusCode::kBusy ? CHIP_ERROR_BUSY
                                                                               : CHIP_ERROR_INVALID_PASE_PARAMETER);
                return CHIP_NO_ERROR;
            }
            // Success status means the device accepted Pake3: the 16-byte session key material is
            // taken from SPAKE2+ and the slot activated as initiator.
            uint8_t ke[16];
            size_t keLen = sizeof ke;
            err = spake.GetKeys(ke, &keLen);
            if(err == CHIP_NO_ERROR)
                err = self.mSessions.ActivateSecureSession(secure, chip::Transport::SecureSession::Role::kInitiator,
                                                           peerSessionId, ByteSpan(ke, keLen), DeviceAddress(), peerMRP);
            if(err == CHIP_NO_ERROR) self.mSecureSession = secure;
            Finish(err);
            return err;
        }
        uint8_t out[256];
        size_t length = 0;
        if(header.HasMessageType(SC::MsgType::PBKDFParamResponse)) {
            chip::PASE::PBKDFParamResponse m;
            err = chip::PASE::Decode(payload, m);
            // A response without iterations or with an empty salt is rejected before any key work.
            if(err == CHIP_NO_ERROR && (!m.iterations || m.saltLength == 0)) err = CHIP_ERROR_INVALID_PASE_PARAMETER;
            if(err != CHIP_NO_ERROR) return Report(err), err;
            peerSessionId = m.responderSessionId;
            if(m.sessionParams) peerMRP = m.sessionParams->mrp;
            uint8_t context[32];
            uint8_t ws[2 * chip::Crypto::kSpake2p_WS_Length];
            // The context hash binds the later key exchange to these exact request and response
            // bytes.
            err = chip::PASE::ComputeContext(ByteSpan(request.data(), request.size()), payload, context);
            if(err == CHIP_NO_ERROR) err = spake.Init(context, sizeof context);
            // ComputeWS yields two values of kSpake2p_WS_Length back to back, passed to
            // BeginProver as its first and second halves.
            if(err == CHIP_NO_ERROR)
                err = chip::Crypto::Spake2pVerifier::ComputeWS(*m.iterations, ByteSpan(m.salt, m.saltLength), passcode,
                                                               ws, sizeof ws);
            if(err == CHIP_NO_ERROR)
                err = spake.BeginProver(nullptr, 0, nullptr, 0, ws, chip::Crypto::kSpake2p_WS_Length,
                                        ws + chip::Crypto::kSpake2p_WS_Length, chip::Crypto::kSpake2p_WS_Length);
            chip::PASE::Pake1 pake1;
            size_t xLen = sizeof pake1.pA;
            // Round one produces pA, the initiator's share carried in Pake1.
            if(err == CHIP_NO_ERROR) err = spake.ComputeRoundOne(nullptr, 0, pake1.pA, &xLen);
            if(err == CHIP_NO_ERROR) err = chip::PASE::Encode(pake1, MutableByteSpan(out), length);
            if(err != CHIP_NO_ERROR) return Report(err), err;
            return ec->SendMessage(SC::MsgType::PASE_Pake1, ByteSpan(out, length), SendMessageFlags::kExpectResponse);
        }
        if(header.HasMessageType(SC::MsgType::PASE_Pake2)) {
            chip::PASE::Pake2 m;
            chip::PASE::Pake3 pake3;
            size_t cLen = sizeof pake3.cA;
            err = chip::PASE::Decode(payload, m);
            // Round two takes the device's pB and yields cA, the initiator's confirmation for
            // Pake3.
            if(err == CHIP_NO_ERROR) err = spake.ComputeRoundTwo(m.pB, sizeof m.pB, pake3.cA, &cLen);
            // Normally the device's cB must confirm before Pake3 is sent; any mismatch becomes
            // invalid PASE parameters.
            if(err == CHIP_NO_ERROR && !self.mSkipResponderCheck) {
                if(spake.KeyConfirm(m.cB, sizeof m.cB) != CHIP_NO_ERROR) err = CHIP_ERROR_INVALID_PASE_PARAMETER;
            }
            if(err == CHIP_NO_ERROR) err = chip::PASE::Encode(pake3, MutableByteSpan(out), length);
            if(err != CHIP_NO_ERROR) return Report(err), err;
            // Without the check the keys come only after the device agreed.
            if(self.mSkipResponderCheck) (void)spake.KeyConfirm(m.cB, sizeof m.cB);
            return ec->SendMessage(SC::MsgType::PASE_Pake3, ByteSpan(out, length), SendMessageFlags::kExpectResponse);
        }
        // Any other message type is answered with a failure StatusReport and ends the attempt.
        Report(CHIP_ERROR_INVALID_MESSAGE_TYPE);
        return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    }
};

// Parses a StatusReport and keeps a copy in mStatus; protocol data is copied into mStatusData
// first and mStatus built over that copy, since the payload span is only valid during the
// callback.
CHIP_ERROR MatterInitiator::KeepStatus(ByteSpan payload, SC::StatusReport& report) {
    const CHIP_ERROR err = report.Parse(payload);
    if(err != CHIP_NO_ERROR) return err;
    mStatusData.assign(report.GetProtocolData().begin(), report.GetProtocolData().end());
    mStatus = SC::StatusReport(report.GetGeneralCode(), report.GetProtocolId(), report.GetProtocolCode(),
                               ByteSpan(mStatusData.data(), mStatusData.size()));
    return CHIP_NO_ERROR;
}

// Runs one PASE handshake to completion; on success mSecureSession holds the new session, and any
// earlier status is cleared first.
CHIP_ERROR MatterInitiator::EstablishPase(uint32_t passcode, uint32_t limit_ms) {
    mStatus.reset();
    mStatusData.clear();
    PaseInitiator pase(*this, passcode);
    {
        StackLock lock;
        const CHIP_ERROR err = pase.Start();
        if(err != CHIP_NO_ERROR) return err;
    }
    // The loop's result is not used; pase.done decides between timeout and the recorded result.
    run_loop_until([&] { return pase.done; }, limit_ms);
    // Released before returning, because pase lives on this stack frame and the exchange must not
    // call it afterwards.
    pase.Release();
    if(!pase.done) return CHIP_ERROR_TIMEOUT;
    if(pase.result != CHIP_NO_ERROR) {
        StackLock lock;
        // A failed handshake expires the session slot allocated in Start.
        mSessions.ExpireSession(pase.secure);
    }
    return pase.result;
}

// Initiator side of CASE: sends Sigma1, checks Sigma2 and answers with Sigma3, and activates on
// the device's StatusReport; every message is fed into one SHA-256 transcript.
struct MatterInitiator::CaseInitiator : ExchangeOwner {
    MatterInitiator& self;
    const TestFabric& fabric;
    const OperationalIdentity& me;
    chip::NodeId peerNodeId;
    CaseOptions options;
    chip::SessionHandle secure;
    chip::Crypto::P256Keypair ephemeral;
    chip::Crypto::P256ECDHDerivedSecret secret;
    chip::Crypto::Hash_SHA256_stream transcript;
    uint16_t peerSessionId = 0;
    chip::ReliableMessageProtocolConfig peerMRP;
    // Set once Sigma3 is sent; a second Sigma2 or an early StatusReport is refused after or before
    // it.
    bool sentSigma3 = false;

    CaseInitiator(MatterInitiator& s, const TestFabric& f, const OperationalIdentity& m, chip::NodeId peer,
                  const CaseOptions& o)
        : self(s), fabric(f), me(m), peerNodeId(peer), options(o) {}

    // Own ephemeral public key, kPublicKeyLength bytes.
    ByteSpan OwnKey() const { return ByteSpan(ephemeral.Pubkey().ConstBytes(), chip::CASE::kPublicKeyLength); }
    // ECDH shared secret, valid once HandleSigma2 has derived it.
    ByteSpan Secret() const { return ByteSpan(secret.ConstBytes(), secret.Length()); }
    // Digest of the transcript so far.
    CHIP_ERROR Hash(uint8_t (&out)[32]) {
        MutableByteSpan digest(out);
        return transcript.GetDigest(digest);
    }

    // Sets up sessions and the exchange as in PASE, then builds Sigma1 with a fresh ECDH key and a
    // destination id naming peerNodeId on the fabric.
    CHIP_ERROR Start() {
        auto unsecured = self.mSessions.CreateUnauthenticatedSession(DeviceAddress(), self.mLocalMRP);
        auto slot = self.mSessions.AllocateSecureSession(chip::Transport::SecureSession::Type::kCASE);
        if(!unsecured || !slot) return CHIP_ERROR_NO_MEMORY;
        secure = *slot;
        ec = self.mExchanges.NewContext(*unsecured, this);
        if(!ec) return CHIP_ERROR_NO_MEMORY;
        ec->SetResponseTimeout(chip::System::Clock::Timeout(30000));
        ReturnErrorOnFailure(ephemeral.Initialize(chip::Crypto::ECPKeyTarget::ECDH));
        chip::CASE::Sigma1 m;
        chip::Crypto::DRBG_get_bytes(m.initiatorRandom, sizeof m.initiatorRandom);
        m.initiatorSessionId = secure.AsSecureSession()->GetLocalSessionId();
        // The destination id is computed from the fabric IPK, this Sigma1's random, the root
        // public key, the fabric id and peerNodeId, so it changes with each attempt.
        ReturnErrorOnFailure(chip::CASE::ComputeDestinationId(ByteSpan(fabric.ipk.data(), fabric.ipk.size()),
                                                              ByteSpan(m.initiatorRandom), fabric.rootPublicKey,
                                                              fabric.fabricId, peerNodeId, m.destinationId));
        std::memcpy(m.initiatorEphPubKey, OwnKey().data(), sizeof m.initiatorEphPubKey);
        m.sessionParams.emplace();
        m.sessionParams->mrp = self.mLocalMRP;
        // Resumption fields are random, so any resumption the device attempts with them is
        // expected to fail and fall back to a full handshake.
        if(options.askResumption) {
            m.hasResumption = true;
            chip::Crypto::DRBG_get_bytes(m.resumptionId, sizeof m.resumptionId);
            chip::Crypto::DRBG_get_bytes(m.initiatorResumeMIC, sizeof m.initiatorResumeMIC);
        }
        uint8_t out[chip::CASE::kMaxSigma1Length];
        size_t length = 0;
        ReturnErrorOnFailure(chip::CASE::Encode(m, MutableByteSpan(out), length));
        // The transcript starts with the exact encoded Sigma1 bytes.
        ReturnErrorOnFailure(transcript.Begin());
        ReturnErrorOnFailure(transcript.AddData(ByteSpan(out, length)));
        chip::Crypto::P256SerializedKeypair pair;
        ReturnErrorOnFailure(ephemeral.Serialize(pair));
        self.mCaseTranscript = CaseTranscript{};
        self.mCaseTranscript.sigma1.assign(out, out + length);
        // Records the private half of the serialized pair, the bytes after the public key; for
        // P-256 that is the 32 bytes after the 65-byte public key.
        self.mCaseTranscript.ephemeralPrivateKey.assign(pair.ConstBytes() + chip::Crypto::kP256_PublicKey_Length,
                                                        pair.ConstBytes() + pair.Length());
        return ec->SendMessage(SC::MsgType::CASE_Sigma1, ByteSpan(out, length), SendMessageFlags::kExpectResponse);
    }

    // Checks Sigma2 and answers with Sigma3.
    CHIP_ERROR HandleSigma2(ByteSpan payload) {
        chip::CASE::Sigma2 m;
        ReturnErrorOnFailure(chip::CASE::Decode(payload, m));
        peerSessionId = m.responderSessionId;
        if(m.sessionParams) peerMRP = m.sessionParams->mrp;
        const chip::Crypto::P256PublicKey responderKey(m.responderEphPubKey);
        // Shared secret from this side's ephemeral key and the responder's.
        ReturnErrorOnFailure(ephemeral.ECDH_derive_secret(responderKey, secret));
        uint8_t hash[32];
        // At this point the transcript holds only Sigma1, so S2K binds to it.
        ReturnErrorOnFailure(Hash(hash));
        chip::Crypto::Aes128KeyHandle s2k;
        ReturnErrorOnFailure(chip::CASE::DeriveSigma2Key(Secret(), ByteSpan(fabric.ipk.data(), fabric.ipk.size()),
                                                         ByteSpan(m.responderRandom), ByteSpan(m.responderEphPubKey),
                                                         ByteSpan(hash), s2k));
        std::vector<uint8_t> plain(m.encrypted2.size());
        MutableByteSpan plainSpan(plain.data(), plain.size());
        ReturnErrorOnFailure(chip::CASE::DecryptTBE(s2k, chip::CASE::kSigma2Nonce, m.encrypted2, plainSpan));
        chip::CASE::TBEData tbe2;
        ReturnErrorOnFailure(chip::CASE::DecodeTBEData2(plainSpan, tbe2));
        chip::Credentials::ChainInfo chain;
        // The responder's NOC chain must validate against the fabric root at kTestLastKnownGood
        // and name the expected node and fabric.
        ReturnErrorOnFailure(chip::Credentials::ValidateChipCertChain(
            tbe2.noc, tbe2.icac, ByteSpan(fabric.rcac.data(), fabric.rcac.size()), kTestLastKnownGood, chain));
        if(chain.nodeId != peerNodeId || chain.fabricId != fabric.fabricId) return CHIP_ERROR_WRONG_NODE_ID;
        uint8_t tbsBuf[chip::CASE::kMaxTBSDataLength];
        size_t tbsLength = 0;
        // The responder signs its certificates with its ephemeral key first and then ours, so TBS2
        // is rebuilt in that order to check its signature.
        const chip::CASE::TBSData tbs2{tbe2.noc, tbe2.icac, ByteSpan(m.responderEphPubKey), OwnKey()};
        ReturnErrorOnFailure(chip::CASE::Encode(tbs2, MutableByteSpan(tbsBuf), tbsLength));
        chip::Crypto::P256ECDSASignature signature;
        std::memcpy(signature.Bytes(), tbe2.signature, sizeof tbe2.signature);
        signature.SetLength(sizeof tbe2.signature);
        ReturnErrorOnFailure(chain.nodePublicKey.ECDSA_validate_msg_signature(tbsBuf, tbsLength, signature));
        // Sigma2 enters the transcript only after it checks out, so the S3K hash below covers
        // Sigma1 and Sigma2.
        ReturnErrorOnFailure(transcript.AddData(payload));
        self.mCaseTranscript.sigma2.assign(payload.begin(), payload.end());

        // Sigma3: this node's certificates, signed, under S3K.
        const ByteSpan noc(me.noc.data(), me.noc.size());
        const ByteSpan icac(me.icac.data(), me.icac.size());
        // For Sigma3 the order flips: own key first, responder's second.
        const chip::CASE::TBSData tbs3{noc, icac, OwnKey(), ByteSpan(m.responderEphPubKey)};
        ReturnErrorOnFailure(chip::CASE::Encode(tbs3, MutableByteSpan(tbsBuf), tbsLength));
        ReturnErrorOnFailure(me.key->ECDSA_sign_msg(tbsBuf, tbsLength, signature));
        chip::CASE::TBEData tbe3;
        tbe3.noc = noc;
        tbe3.icac = icac;
        std::memcpy(tbe3.signature, signature.ConstBytes(), sizeof tbe3.signature);
        // Flips one signature bit so the device's verification of Sigma3 fails.
        if(options.corruptSignature) tbe3.signature[7] ^= 0x40;
        uint8_t tbeBuf[chip::CASE::kMaxTBEDataLength];
        size_t tbeLength = 0;
        ReturnErrorOnFailure(chip::CASE::Encode(tbe3, MutableByteSpan(tbeBuf), tbeLength));
        // Transcript now holds Sigma1 and Sigma2.
        ReturnErrorOnFailure(Hash(hash));
        chip::Crypto::Aes128KeyHandle s3k;
        ReturnErrorOnFailure(
            chip::CASE::DeriveSigma3Key(Secret(), ByteSpan(fabric.ipk.data(), fabric.ipk.size()), ByteSpan(hash), s3k));
        uint8_t encBuf[chip::CASE::kMaxEncryptedLength];
        MutableByteSpan encrypted(encBuf);
        ReturnErrorOnFailure(chip::CASE::EncryptTBE(s3k, chip::CASE::kSigma3Nonce, ByteSpan(tbeBuf, tbeLength), encrypted));
        chip::CASE::Sigma3 sigma3;
        sigma3.encrypted3 = encrypted;
        uint8_t out[chip::CASE::kMaxSigma3Length];
        size_t length = 0;
        ReturnErrorOnFailure(chip::CASE::Encode(sigma3, MutableByteSpan(out), length));
        // Sigma3 is added too, so the session key salt in Activate covers all three messages.
        ReturnErrorOnFailure(transcript.AddData(ByteSpan(out, length)));
        self.mCaseTranscript.sigma3.assign(out, out + length);
        sentSigma3 = true;
        return ec->SendMessage(SC::MsgType::CASE_Sigma3, ByteSpan(out, length), SendMessageFlags::kExpectResponse);
    }

    // Derives the session salt from the IPK and the full transcript hash, records both node ids,
    // then activates the slot keyed from the ECDH secret.
    CHIP_ERROR Activate() {
        uint8_t hash[32];
        uint8_t salt[chip::CASE::kSessionKeySaltLength];
        ReturnErrorOnFailure(Hash(hash));
        ReturnErrorOnFailure(chip::CASE::SessionKeySalt(ByteSpan(fabric.ipk.data(), fabric.ipk.size()), ByteSpan(hash), salt));
        ReturnErrorOnFailure(self.mSessions.SetCASEIdentity(secure, 1, me.nodeId, peerNodeId));
        return self.mSessions.ActivateSecureSession(secure, chip::Transport::SecureSession::Role::kInitiator,
                                                    peerSessionId, Secret(), DeviceAddress(), peerMRP, ByteSpan(salt));
    }

    CHIP_ERROR OnMessageReceived(ExchangeContext*, const chip::PayloadHeader& header, ByteSpan payload) override {
        if(header.HasMessageType(SC::MsgType::StatusReport)) {
            SC::StatusReport report;
            CHIP_ERROR err = self.KeepStatus(payload, report);
            // A failure status maps to CHIP_ERROR_BUSY for busy and to invalid CASE parameters
            // otherwise.
            if(err == CHIP_NO_ERROR && !report.IsSuccess())
                err = report.GetGeneralCode() == SC::GeneralStatusCode::kBusy ? CHIP_ERROR_BUSY
                                                                              : CHIP_ERROR_INVALID_CASE_PARAMETER;
            // Success before Sigma3 has been sent is CHIP_ERROR_INCORRECT_STATE.
            if(err == CHIP_NO_ERROR) err = sentSigma3 ? Activate() : CHIP_ERROR_INCORRECT_STATE;
            if(err == CHIP_NO_ERROR) self.mSecureSession = secure;
            Finish(err);
            return err;
        }
        // Sigma2 is handled only once; a repeat falls through to the invalid-message-type report.
        if(header.HasMessageType(SC::MsgType::CASE_Sigma2) && !sentSigma3) {
            const CHIP_ERROR err = HandleSigma2(payload);
            if(err != CHIP_NO_ERROR) Report(err);
            return err;
        }
        Report(CHIP_ERROR_INVALID_MESSAGE_TYPE);
        return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    }
};

// Runs one CASE handshake; on success mSecureSession holds the new session, and on any failure or
// timeout the allocated slot is expired.
CHIP_ERROR MatterInitiator::EstablishCase(const TestFabric& fabric, const OperationalIdentity& self,
                                          chip::NodeId peerNodeId, const CaseOptions& options, uint32_t limit_ms) {
    mStatus.reset();
    mStatusData.clear();
    CaseInitiator attempt(*this, fabric, self, peerNodeId, options);
    {
        StackLock lock;
        const CHIP_ERROR err = attempt.Start();
        if(err != CHIP_NO_ERROR) {
            attempt.Release();
            // Start can fail before the slot is allocated, so the handle is checked before
            // expiring it.
            if(attempt.secure) mSessions.ExpireSession(attempt.secure);
            return err;
        }
    }
    run_loop_until([&] { return attempt.done; }, limit_ms);
    attempt.Release();
    // An attempt still not done when the loop returns is reported as a timeout.
    const CHIP_ERROR result = attempt.done ? attempt.result : CHIP_ERROR_TIMEOUT;
    if(result != CHIP_NO_ERROR) {
        StackLock lock;
        mSessions.ExpireSession(attempt.secure);
    }
    return result;
}

// Delegate for one request: records every message on the exchange and lets the caller's ReplyFn
// script further messages on it.
struct MatterInitiator::RequestExchange : ExchangeOwner {
    std::vector<Response>& responses;
    const ReplyFn& reply;
    RequestExchange(std::vector<Response>& r, const ReplyFn& f) : responses(r), reply(f) {}

    CHIP_ERROR OnMessageReceived(ExchangeContext* e, const chip::PayloadHeader& header, ByteSpan payload) override {
        responses.push_back(Response{header, std::vector<uint8_t>(payload.begin(), payload.end()), now_ms()});
        // An empty ReplyFn, or one returning nothing, ends the exchange successfully after this
        // message.
        std::optional<Reply> next = reply ? reply(responses.back()) : std::nullopt;
        if(!next) {
            Finish(CHIP_NO_ERROR);
            return CHIP_NO_ERROR;
        }
        const CHIP_ERROR err = SendReply(e, *next);
        // A reply that expects a response keeps the exchange waiting; a send failure or a final
        // reply finishes it.
        if(err != CHIP_NO_ERROR || !next->expectResponse) Finish(err);
        return err;
    }
};

// Records each unsolicited Interaction Model message and, if answer returns a reply, sends it on
// the same exchange.
CHIP_ERROR MatterInitiator::ReportListener::OnMessageReceived(ExchangeContext* ec, const chip::PayloadHeader& header,
                                                              ByteSpan payload) {
    received.push_back(Response{header, std::vector<uint8_t>(payload.begin(), payload.end()), now_ms()});
    const std::optional<Reply> next = answer ? answer(received.back()) : std::nullopt;
    return next ? SendReply(ec, *next) : CHIP_NO_ERROR;
}

// Calling again replaces the answer function; the registration's result is ignored.
void MatterInitiator::AcceptReports(ReplyFn answer) {
    StackLock lock;
    mReportListener.answer = std::move(answer);
    (void)mExchanges.RegisterUnsolicitedMessageHandlerForProtocol(chip::Protocols::InteractionModel::Id,
                                                                  &mReportListener);
}

CHIP_ERROR MatterInitiator::SendRequest(chip::Protocols::Id protocolId, uint8_t msgType,
                                        const std::vector<uint8_t>& payload, std::vector<Response>& responses,
                                        const ReplyFn& reply, uint32_t limit_ms) {
    // An empty mSecureSession makes RunExchange return CHIP_ERROR_INCORRECT_STATE.
    return RunExchange(mSecureSession, protocolId, msgType, payload, responses, reply, limit_ms);
}

CHIP_ERROR MatterInitiator::SendUnsecured(SC::MsgType msgType, const std::vector<uint8_t>& payload,
                                          std::vector<Response>& responses, const ReplyFn& reply, uint32_t limit_ms) {
    std::optional<chip::SessionHandle> session;
    {
        StackLock lock;
        // Each call makes its own unauthenticated session to the device.
        session = mSessions.CreateUnauthenticatedSession(DeviceAddress(), mLocalMRP);
    }
    if(!session) return CHIP_ERROR_NO_MEMORY;
    return RunExchange(*session, SC::Id, static_cast<uint8_t>(msgType), payload, responses, reply, limit_ms);
}

CHIP_ERROR MatterInitiator::RunExchange(const chip::SessionHandle& session, chip::Protocols::Id protocolId,
                                        uint8_t msgType, const std::vector<uint8_t>& payload,
                                        std::vector<Response>& responses, const ReplyFn& reply, uint32_t limit_ms) {
    // Lives on this frame; Release below detaches it before returning.
    RequestExchange exchange(responses, reply);
    {
        StackLock lock;
        if(!session) return CHIP_ERROR_INCORRECT_STATE;
        exchange.ec = mExchanges.NewContext(session, &exchange);
        if(!exchange.ec) return CHIP_ERROR_NO_MEMORY;
        // The exchange's response timeout is limit_ms, so OnResponseTimeout normally ends the wait
        // with a timeout.
        exchange.ec->SetResponseTimeout(chip::System::Clock::Timeout(limit_ms));
        const CHIP_ERROR err = exchange.ec->SendMessage(protocolId, msgType, ByteSpan(payload.data(), payload.size()),
                                                        SendMessageFlags::kExpectResponse);
        if(err != CHIP_NO_ERROR) {
            // A failed first send aborts the exchange under the lock before returning the send
            // error.
            exchange.ec->Abort();
            return err;
        }
    }
    // The loop gets 1000 ms extra, e.g. limit 2000 waits until 3000, so the exchange's own timeout
    // normally fires first.
    run_loop_until([&] { return exchange.done; }, limit_ms + 1000);
    exchange.Release();
    // If neither a response nor the exchange timeout finished it, the result is
    // CHIP_ERROR_TIMEOUT.
    return exchange.done ? exchange.result : CHIP_ERROR_TIMEOUT;
}

} // namespace matter_test
