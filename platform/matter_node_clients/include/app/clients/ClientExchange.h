#pragma once
// The exchange a client of the node's own (the software update requestor,
// the time synchronisation) holds with a peer.
#include <messaging/ExchangeContext.h>

namespace chip::app::im {

// Lets go of `exchange` (null afterwards): closed with its acknowledgements
// flushed, or dropped at once (a shutdown).
inline void LetGoOfExchange(Messaging::ExchangeContext*& exchange, bool drop) {
    if(exchange == nullptr) return;
    Messaging::ExchangeContext* ec = exchange;
    exchange = nullptr;
    ec->SetDelegate(nullptr);
    if(drop) {
        ec->Abort();
    } else {
        ec->Close();
    }
}

} // namespace chip::app::im
