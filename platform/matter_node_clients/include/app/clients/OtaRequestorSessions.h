// How the software update requestor reaches a provider, and Time
// Synchronization its trusted time source, when the peer holds no session
// with the node: the server opens one (its operational address looked up,
// then CASE as initiator) when asked.
#pragma once

#include <lib/core/CHIPError.h>
#include <transport/Session.h>

#include <functional>
#include <optional>

namespace chip::app {

// Opens a CASE session to `node` on `fabric`; `done` is called once, later,
// with the session or none. An error: no attempt was started.
using OtaSessionOpener = std::function<CHIP_ERROR(FabricIndex fabric, NodeId node,
                                                  std::function<void(std::optional<SessionHandle> session)> done)>;
// Empty: providers are reached only over the sessions they hold. The
// interaction model's shutdown forgets it.
void SetOtaSessionOpener(OtaSessionOpener opener);
// The same for the trusted time source; the server's one initiator answers
// CHIP_ERROR_BUSY while it opens a session for another.
void SetTimeSyncSessionOpener(OtaSessionOpener opener);

} // namespace chip::app
