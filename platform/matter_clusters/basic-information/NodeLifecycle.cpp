// The clusters' and the node's clients' part in the engine's life, in the
// order each needs: kept state first, then the events (StartUp last of the
// start) and the node's own requests.
#include <app/clients/OtaRequestor.h>
#include <app/clients/TimeSyncClient.h>
#include <app/clusters/Scenes.h>
#include <app/clusters/ServerClusters.h>
#include <app/im/NodeLifecycle.h>

namespace chip::app::im {

namespace {

void Load(PersistentStorageDelegate* storage, const FabricTable* fabrics) {
    InitTimeSynchronization(storage);
    InitAccessControlExtensions(storage, fabrics);
    InitOtaRequestor(storage, fabrics);
    InitBindings(storage, fabrics);
}

void Started() {
    StartClusterEvents();
    StartTimeSync();
}

void FabricRemoved(FabricIndex fabric) {
    LogLeave(fabric);
    OnTimeSynchronizationFabricRemoved(fabric);
    OnAccessControlFabricRemoved(fabric);
    OnOtaRequestorFabricRemoved(fabric);
    OnBindingFabricRemoved(fabric);
    RemoveFabricScenes(fabric);
}

void Halted() {
    OtaRequestorShutdown();
    StopTimeSync();
}

constexpr NodeLifecycle kServerNodeLifecycle{Load, Started, FabricRemoved, Halted, StopClusterEvents};

} // namespace

void SetServerNodeLifecycle() {
    SetNodeLifecycle(&kServerNodeLifecycle);
}

} // namespace chip::app::im
