// A datagram transport under the session manager.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <transport/raw/PeerAddress.h>

namespace chip::Transport {

class RawTransportDelegate {
public:
    virtual ~RawTransportDelegate() = default;
    // On the stack's thread with the stack lock held; `message` lives for
    // the call only.
    virtual void HandleMessageReceived(const PeerAddress& source, ByteSpan message) = 0;
};

class Base {
public:
    virtual ~Base() = default;
    virtual CHIP_ERROR SendMessage(const PeerAddress& address, ByteSpan message) = 0;
    // Joins or leaves an IPv6 multicast group on every interface.
    virtual CHIP_ERROR SetMulticastGroup(const uint8_t (&address)[16], bool join) {
        (void)address;
        (void)join;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    void SetDelegate(RawTransportDelegate* delegate) { mDelegate = delegate; }

protected:
    void HandleMessageReceived(const PeerAddress& source, ByteSpan message) {
        if(mDelegate) mDelegate->HandleMessageReceived(source, message);
    }
    RawTransportDelegate* mDelegate = nullptr;
};

} // namespace chip::Transport
