#pragma once
// What the node's clusters and its own clients do as the interaction model
// starts, loses a fabric and stops. The engine knows none of them: their
// code sets this as the data model starts (Basic Information's start).
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/core/DataModelTypes.h>

namespace chip {
class FabricTable;
} // namespace chip

namespace chip::app::im {

struct NodeLifecycle {
    // Their kept state loaded (either null: none kept), before the engine
    // takes messages.
    void (*load)(PersistentStorageDelegate* storage, const FabricTable* fabrics);
    // The engine runs: events and the node's own requests begin.
    void (*started)();
    void (*fabricRemoved)(FabricIndex fabric);
    // The engine's stop: `halted` always, then `stopped` when it had started.
    void (*halted)();
    void (*stopped)();
};

// Kept until another is set.
void SetNodeLifecycle(const NodeLifecycle* lifecycle);

} // namespace chip::app::im
