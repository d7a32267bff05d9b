#pragma once
// A cluster's commands served by code of its own, ahead of the generated
// dispatcher: registered for one cluster on one endpoint or on all.
#include <app/CommandHandler.h>
#include <app/ConcreteCommandPath.h>
#include <lib/core/TLV.h>

#include <optional>

namespace chip::app {

class CommandHandlerInterface {
public:
    struct HandlerContext {
        CommandHandler& mCommandHandler;
        const ConcreteCommandPath& mRequestPath;
        // On the command's fields (a structure).
        TLV::TLVReader& mPayload;
    };

    CommandHandlerInterface(std::optional<EndpointId> endpoint, ClusterId cluster) : mEndpoint(endpoint), mCluster(cluster) {}
    virtual ~CommandHandlerInterface() = default;

    // Answers the command through the context's handler.
    virtual void InvokeCommand(HandlerContext& context) = 0;

    bool Matches(EndpointId endpoint, ClusterId cluster) const {
        return cluster == mCluster && (!mEndpoint || *mEndpoint == endpoint);
    }

private:
    friend class CommandHandlerRegistry;
    std::optional<EndpointId> mEndpoint;
    ClusterId mCluster;
    CommandHandlerInterface* mNext = nullptr;
};

// Needs the stack lock. A handler registered twice is refused.
CHIP_ERROR RegisterCommandHandler(CommandHandlerInterface* handler);
void UnregisterCommandHandler(CommandHandlerInterface* handler);
// The handler registered for the path, or null.
CommandHandlerInterface* FindCommandHandler(EndpointId endpoint, ClusterId cluster);

} // namespace chip::app
