// The UDP transport on one endpoint of the IP stack's pool.
#include <transport/raw/UDP.h>

#include <cstring>

namespace chip::Transport {

// Holds at most one endpoint: a second Init without Close fails with incorrect state. The endpoint
// is bound to the IPv6 any-address on `port` and given this object as its application state.
CHIP_ERROR UDP::Init(Inet::UDPEndPointManager& manager, uint16_t port, Inet::InterfaceId intf) {
    if(mEndPoint) return CHIP_ERROR_INCORRECT_STATE;
    Inet::UDPEndPoint* ep = nullptr;
    CHIP_ERROR err = manager.NewEndPoint(&ep);
    if(err != CHIP_NO_ERROR) return err;
    err = ep->Bind(Inet::IPAddressType::kIPv6, Inet::kAnyAddress, port, intf);
    if(err == CHIP_NO_ERROR) err = ep->Listen(&UDP::OnUdpReceive, nullptr, this);
    // On a bind or listen failure the endpoint goes back to the pool and mEndPoint stays null, so
    // Init can be retried.
    if(err != CHIP_NO_ERROR) {
        ep->Free();
        return err;
    }
    mEndPoint = ep;
    return CHIP_NO_ERROR;
}

void UDP::Close() {
    if(!mEndPoint) return;
    mEndPoint->Free();
    // Clearing the pointer makes a repeated Close do nothing and makes later sends and group
    // changes fail with incorrect state.
    mEndPoint = nullptr;
}

CHIP_ERROR UDP::SendMessage(const PeerAddress& address, ByteSpan message) {
    if(!mEndPoint) return CHIP_ERROR_INCORRECT_STATE;
    return mEndPoint->SendTo(address.ip, address.port, message, address.interface);
}

CHIP_ERROR UDP::SetMulticastGroup(const uint8_t (&address)[16], bool join) {
    if(!mEndPoint) return CHIP_ERROR_INCORRECT_STATE;
    Inet::IPAddress group;
    std::memcpy(group.Addr, address, sizeof group.Addr);
    return join ? mEndPoint->JoinMulticastGroup(nullptr, group) : mEndPoint->LeaveMulticastGroup(nullptr, group);
}

void UDP::OnUdpReceive(Inet::UDPEndPoint* endPoint, ByteSpan message, const Inet::IPPacketInfo& info) {
    // The application state is the `this` that Init passed to Listen.
    auto* self = static_cast<UDP*>(endPoint->mAppState);
    if(self) self->HandleMessageReceived(PeerAddress::UDP(info.SrcAddress, info.SrcPort, info.Interface), message);
}

} // namespace chip::Transport
