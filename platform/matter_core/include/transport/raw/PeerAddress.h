// Where a peer is reached: an IPv6 address, a UDP port and, for link-local
// addresses, the interface.
#pragma once

#include <inet/UDPEndPoint.h>

#include <cstdint>

namespace chip::Transport {

struct PeerAddress {
    Inet::IPAddress ip{};
    uint16_t port = 0;
    Inet::InterfaceId interface = nullptr;

    static PeerAddress UDP(const Inet::IPAddress& address, uint16_t port, Inet::InterfaceId intf = nullptr) {
        return PeerAddress{address, port, intf};
    }
    bool operator==(const PeerAddress& o) const { return ip == o.ip && port == o.port && interface == o.interface; }
};

} // namespace chip::Transport
