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
    void SetDelegate(RawTransportDelegate* delegate) { mDelegate = delegate; }

protected:
    void HandleMessageReceived(const PeerAddress& source, ByteSpan message) {
        if(mDelegate) mDelegate->HandleMessageReceived(source, message);
    }
    RawTransportDelegate* mDelegate = nullptr;
};

} // namespace chip::Transport
