// What a session establishment (PASE) tells its owner.
#pragma once

#include <lib/core/CHIPError.h>
#include <transport/Session.h>

namespace chip {

class SessionEstablishmentDelegate {
public:
    virtual ~SessionEstablishmentDelegate() = default;
    // A PBKDFParamRequest was taken: an attempt runs.
    virtual void OnSessionEstablishmentStarted() {}
    // The attempt failed (wrong passcode, bad message, the peer's error, a
    // time-out). The responder waits for the next attempt.
    virtual void OnSessionEstablishmentError(CHIP_ERROR error) { (void)error; }
    // A secure session is up. The responder no longer waits for pairing.
    virtual void OnSessionEstablished(const SessionHandle& session) { (void)session; }
};

} // namespace chip
