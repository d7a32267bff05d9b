// The command handlers and attribute overrides clusters register, each an
// intrusive list (registered objects live as long as the server), and the
// commands they serve ahead of the generated dispatcher.
#include <app/AttributeAccessInterface.h>
#include <app/CommandHandlerInterface.h>

#include "Registries.h"

#include <app-common/zap-generated/ids.h>

namespace chip::app {

namespace {

// Pushes onto the head of the list, so Find returns the most recently registered match first. A
// null item gives INVALID_ARGUMENT, and an item already in the list gives INCORRECT_STATE, which
// keeps a cycle from forming.
template <typename T, typename Next>
CHIP_ERROR Add(T*& head, T* item, Next next) {
    if(item == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    for(T* i = head; i != nullptr; i = next(i)) {
        if(i == item) return CHIP_ERROR_INCORRECT_STATE;
    }
    // The item's own link is overwritten, so any stale value it held does not matter.
    next(item) = head;
    head = item;
    return CHIP_NO_ERROR;
}

// Walks pointers to links so that unlinking the head needs no special case. An item not in the
// list is ignored, and a removed item's link is cleared.
template <typename T, typename Next>
void Remove(T*& head, T* item, Next next) {
    for(T** i = &head; *i != nullptr; i = &next(*i)) {
        if(*i != item) continue;
        *i = next(item);
        next(item) = nullptr;
        return;
    }
}

// Linear scan in list order; the first object whose Matches accepts the pair is returned.
template <typename T, typename Next>
T* Find(T* head, EndpointId endpoint, ClusterId cluster, Next next) {
    for(T* i = head; i != nullptr; i = next(i)) {
        if(i->Matches(endpoint, cluster)) return i;
    }
    return nullptr;
}

} // namespace

// The registry classes hold each list's head. Next returns a reference to mNext so that Add and
// Remove can rewrite the links through it.
class CommandHandlerRegistry {
public:
    static CommandHandlerInterface*& Next(CommandHandlerInterface* h) { return h->mNext; }
    static inline CommandHandlerInterface* sHead = nullptr;
};

class AttributeAccessRegistry {
public:
    static AttributeAccessInterface*& Next(AttributeAccessInterface* a) { return a->mNext; }
    static inline AttributeAccessInterface* sHead = nullptr;
};

CHIP_ERROR RegisterCommandHandler(CommandHandlerInterface* handler) {
    return Add(CommandHandlerRegistry::sHead, handler, CommandHandlerRegistry::Next);
}

void UnregisterCommandHandler(CommandHandlerInterface* handler) {
    Remove(CommandHandlerRegistry::sHead, handler, CommandHandlerRegistry::Next);
}

CommandHandlerInterface* FindCommandHandler(EndpointId endpoint, ClusterId cluster) {
    return Find(CommandHandlerRegistry::sHead, endpoint, cluster, CommandHandlerRegistry::Next);
}

CHIP_ERROR RegisterAttributeAccessOverride(AttributeAccessInterface* access) {
    return Add(AttributeAccessRegistry::sHead, access, AttributeAccessRegistry::Next);
}

void UnregisterAttributeAccessOverride(AttributeAccessInterface* access) {
    Remove(AttributeAccessRegistry::sHead, access, AttributeAccessRegistry::Next);
}

AttributeAccessInterface* FindAttributeAccessOverride(EndpointId endpoint, ClusterId cluster) {
    return Find(AttributeAccessRegistry::sHead, endpoint, cluster, AttributeAccessRegistry::Next);
}

namespace im {

namespace {

using Protocols::InteractionModel::Status;

// Served by handlers of the stack's own (registered ahead of the dispatcher).
constexpr ClusterId kStackServedClusters[] = {Clusters::GeneralCommissioning::Id, Clusters::ScenesManagement::Id};

} // namespace

// A registered handler for the endpoint and cluster takes the command, and true is returned once
// InvokeCommand is called. A cluster in kStackServedClusters with no registered handler is
// answered with Failure. Anything else returns false so the generated dispatcher handles it.
bool InvokeStackCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields, CommandHandler& handler) {
    if(CommandHandlerInterface* served = FindCommandHandler(path.mEndpointId, path.mClusterId)) {
        CommandHandlerInterface::HandlerContext context{handler, path, fields};
        served->InvokeCommand(context);
        return true;
    }
    for(ClusterId cluster : kStackServedClusters) {
        if(cluster != path.mClusterId) continue;
        handler.AddStatus(path, Status::Failure);
        return true;
    }
    return false;
}

// Only the heads are cleared; the objects' mNext links are left as they were, and Add overwrites
// them if an object is registered again.
void ForgetRegistrations() {
    CommandHandlerRegistry::sHead = nullptr;
    AttributeAccessRegistry::sHead = nullptr;
}

} // namespace im

} // namespace chip::app
