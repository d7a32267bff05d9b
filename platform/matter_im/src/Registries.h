#pragma once
// The engine's side of the registered command handlers and attribute
// overrides.
#include <app/CommandHandler.h>
#include <app/ConcreteCommandPath.h>
#include <lib/core/TLV.h>

namespace chip::app::im {

// Answers a command of a cluster the stack serves itself (registered
// command handlers first), ahead of the generated dispatcher; false when
// the dispatcher takes it.
bool InvokeStackCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields, CommandHandler& handler);

// Drops every registered command handler and attribute override (the
// server that registered them is gone).
void ForgetRegistrations();

} // namespace chip::app::im
