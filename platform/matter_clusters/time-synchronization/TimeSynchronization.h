/*
 * Declares the handlers for four Time Synchronization commands. Each one takes the command
 * handler, the concrete path the command arrived on, and the request already decoded into its
 * DecodableType.
 */
#pragma once
// Time Synchronization's commands, as its handlers call them.
#include <app-common/zap-generated/cluster-objects.h>
#include <app/CommandHandler.h>

namespace chip::app::im {

// The generated dispatcher's callback returns this bool unchanged.
bool HandleSetTrustedTimeSource(CommandHandler* handler, const ConcreteCommandPath& path,
    const Clusters::TimeSynchronization::Commands::SetTrustedTimeSource::DecodableType& data);
bool HandleSetTimeZone(CommandHandler* handler, const ConcreteCommandPath& path,
    const Clusters::TimeSynchronization::Commands::SetTimeZone::DecodableType& data);
bool HandleSetDSTOffset(CommandHandler* handler, const ConcreteCommandPath& path,
    const Clusters::TimeSynchronization::Commands::SetDSTOffset::DecodableType& data);
bool HandleSetDefaultNTP(CommandHandler* handler, const ConcreteCommandPath& path,
    const Clusters::TimeSynchronization::Commands::SetDefaultNTP::DecodableType& data);

} // namespace chip::app::im
