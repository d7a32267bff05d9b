// What an exchange tells its owner, and the handlers that take the first
// message of an exchange the peer opened.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <transport/raw/MessageHeader.h>

namespace chip::Messaging {

class ExchangeContext;

class ExchangeDelegate {
public:
    virtual ~ExchangeDelegate() = default;
    // A message on the exchange; `payload` lives for the call only. Unless
    // the delegate sent with kExpectResponse or called WillSendMessage, the
    // exchange closes when this returns.
    virtual CHIP_ERROR OnMessageReceived(ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                         ByteSpan payload) = 0;
    // No response within the response timeout, or the reliable messaging
    // gave up on the message that expected one. The exchange closes after
    // the call unless the delegate called WillSendMessage or sent again.
    virtual void OnResponseTimeout(ExchangeContext* ec) = 0;
    // Last call on the exchange: it is closing (Close, Abort, its session
    // released). The delegate is not called again.
    virtual void OnExchangeClosing(ExchangeContext* ec) { (void)ec; }
};

class UnsolicitedMessageHandler {
public:
    virtual ~UnsolicitedMessageHandler() = default;
    // The first message of a new exchange opened by the peer. Return
    // CHIP_NO_ERROR with `newDelegate` set to take it: an exchange is made
    // for it and the message goes to newDelegate->OnMessageReceived. Any
    // error refuses it (it is still acknowledged).
    virtual CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
                                                    ExchangeDelegate*& newDelegate) = 0;
    // No exchange could be made for the delegate handed out.
    virtual void OnExchangeCreationFailed(ExchangeDelegate* delegate) { (void)delegate; }
};

} // namespace chip::Messaging
