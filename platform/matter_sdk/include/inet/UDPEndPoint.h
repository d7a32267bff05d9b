// UDP endpoints on the IP stack. Received datagrams are copied on the IP
// stack's thread and handed to the stack's thread as work; sends run under
// the IP stack's core lock. Every call is made on the stack's thread with
// the stack lock held.
#pragma once

#include <inet/InetInterface.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>

struct udp_pcb;

namespace chip::Inet {

enum class IPAddressType : uint8_t { kUnknown = 0, kIPv6 = 2, kAny = 3 };

// Source and destination of one received datagram.
struct IPPacketInfo {
    IPAddress SrcAddress;
    IPAddress DestAddress;
    InterfaceId Interface = nullptr;
    uint16_t SrcPort = 0;
    uint16_t DestPort = 0;
};

bool IsLinkLocal(const IPAddress& address);
bool IsMulticast(const IPAddress& address);
bool operator==(const IPAddress& a, const IPAddress& b);
inline constexpr IPAddress kAnyAddress{};

class UDPEndPoint {
public:
    using OnMessageReceivedFunct = void (*)(UDPEndPoint* endPoint, ByteSpan message, const IPPacketInfo& info);
    using OnReceiveErrorFunct = void (*)(UDPEndPoint* endPoint, CHIP_ERROR err, const IPPacketInfo& info);

    virtual ~UDPEndPoint() = default;
    // [::] (kAnyAddress) binds every address; port 0 takes an ephemeral one.
    virtual CHIP_ERROR Bind(IPAddressType type, const IPAddress& address, uint16_t port,
                            InterfaceId intfId = nullptr) = 0;
    virtual CHIP_ERROR Listen(OnMessageReceivedFunct onMessageReceived, OnReceiveErrorFunct onReceiveError,
                              void* appState = nullptr) = 0;
    // Sends one datagram; a link-local destination needs its interface.
    virtual CHIP_ERROR SendTo(const IPAddress& address, uint16_t port, ByteSpan message,
                              InterfaceId intfId = nullptr) = 0;
    virtual CHIP_ERROR JoinMulticastGroup(InterfaceId intfId, const IPAddress& group) = 0;
    virtual CHIP_ERROR LeaveMulticastGroup(InterfaceId intfId, const IPAddress& group) = 0;
    virtual uint16_t GetBoundPort() const = 0;
    // Stops receiving; the endpoint may be bound again.
    virtual void Close() = 0;
    // Closes and gives the endpoint back to its pool.
    virtual void Free() = 0;

    void* mAppState = nullptr;
};

class UDPEndPointImplLwIP final : public UDPEndPoint {
public:
    CHIP_ERROR Bind(IPAddressType type, const IPAddress& address, uint16_t port, InterfaceId intfId) override;
    CHIP_ERROR Listen(OnMessageReceivedFunct onMessageReceived, OnReceiveErrorFunct onReceiveError,
                      void* appState) override;
    CHIP_ERROR SendTo(const IPAddress& address, uint16_t port, ByteSpan message, InterfaceId intfId) override;
    CHIP_ERROR JoinMulticastGroup(InterfaceId intfId, const IPAddress& group) override;
    CHIP_ERROR LeaveMulticastGroup(InterfaceId intfId, const IPAddress& group) override;
    uint16_t GetBoundPort() const override { return mBoundPort; }
    void Close() override;
    void Free() override;

    // The pool's bookkeeping (inet.cpp).
    bool mInUse = false;
    // Bumped on every close: datagrams queued before it are dropped.
    uint32_t mGeneration = 0;

private:
    friend struct UdpEndPointAccess;

    struct udp_pcb* mPcb = nullptr;
    OnMessageReceivedFunct mOnMessageReceived = nullptr;
    OnReceiveErrorFunct mOnReceiveError = nullptr;
    uint16_t mBoundPort = 0;
    bool mListening = false;
};

} // namespace chip::Inet
