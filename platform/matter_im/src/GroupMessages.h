#pragma once
// The node's group messaging on the session manager's transport.
#include <transport/SessionManager.h>

namespace chip::app::im {

// Takes the session manager's group messages and keeps the multicast
// memberships with the group table.
void StartGroupMessaging(SessionManager& sessions);
// Leaves every group.
void StopGroupMessaging();

} // namespace chip::app::im
