// Scenes Management (0x0062): each fabric's scenes of an endpoint with the
// On/Off extension field set, the fabric's current scene as FabricSceneInfo
// shows it, and the global scene On/Off stores and recalls.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>
#include "SceneRequest.h"
#include "SceneTable.h"

#include <app-common/zap-generated/callbacks.h>
#include <app/AttributeAccessInterface.h>
#include <app/CommandHandlerInterface.h>
#include <app/InteractionModelEngine.h>
#include <app/data-model/Decode.h>
#include <app/im/DataModel.h>
#include <app/reporting/reporting.h>
#include <app/util/attribute-storage.h>
#include <credentials/FabricTable.h>
#include <lib/support/logging/CHIPLogging.h>

#include <algorithm>
#include <bitset>
#include <optional>

namespace chip::app::im {

namespace {

using namespace scene_table;
using scene_request::DecodeRequest;
using scene_request::ParseFieldSets;
using scene_request::Request;

constexpr ClusterId kOnOffCluster = Clusters::OnOff::Id;
constexpr AttributeId kOnOffAttribute = Clusters::OnOff::Attributes::OnOff::Id;

// Each response carries its command's id.
enum SceneCommand : CommandId {
    kAddScene = Clusters::ScenesManagement::Commands::AddScene::Id,
    kViewScene = Clusters::ScenesManagement::Commands::ViewScene::Id,
    kRemoveScene = Clusters::ScenesManagement::Commands::RemoveScene::Id,
    kRemoveAllScenes = Clusters::ScenesManagement::Commands::RemoveAllScenes::Id,
    kStoreScene = Clusters::ScenesManagement::Commands::StoreScene::Id,
    kRecallScene = Clusters::ScenesManagement::Commands::RecallScene::Id,
    kGetSceneMembership = Clusters::ScenesManagement::Commands::GetSceneMembership::Id,
};

using Protocols::InteractionModel::Status;

// True when the endpoint hosts the On/Off cluster. Store, Recall and AddScene use it to decide
// whether the On/Off field set applies there.
bool HasOnOff(EndpointId endpoint) {
    return FindCluster(endpoint, kOnOffCluster) != nullptr;
}

// Gives nullopt when the endpoint has no On/Off cluster or the one-byte read fails. Otherwise only
// a stored value of exactly 1 counts as on.
std::optional<bool> CurrentOnOff(EndpointId endpoint) {
    if(!HasOnOff(endpoint)) return std::nullopt;
    uint8_t v = 0;
    if(emberAfReadAttribute(endpoint, kOnOffCluster, kOnOffAttribute, &v, 1) != Status::Success) return std::nullopt;
    return v == 1;
}

// Puts the endpoint's state into the scene, a new one in a free slot.
Status Store(FabricIndex fabric, EndpointId endpoint, GroupId group, uint8_t id) {
    // The copy taken before any change lets a failed save put the slot back exactly. A new scene
    // reverts to Scene{}, which leaves its slot free again.
    Scene* scene = Find(fabric, endpoint, group, id);
    const std::optional<Scene> before = scene ? std::optional<Scene>(*scene) : std::nullopt;
    if(scene == nullptr) {
        // The per-fabric limit is checked before the shared table. A fabric at its limit gets
        // ResourceExhausted even when free slots remain.
        if(RemainingCapacity(fabric, endpoint) == 0 || (scene = FreeSlot()) == nullptr) return Status::ResourceExhausted;
        *scene = Scene{fabric, endpoint, group, id, 0, std::nullopt};
    }
    // Storing on an endpoint without On/Off leaves the scene with no field set, and a later
    // ViewScene shows an empty list.
    scene->onOff = CurrentOnOff(endpoint);
    // Save writes every scene of the fabric, not just this one. On failure the RAM copy is rolled
    // back so memory and storage agree.
    if(Save(fabric) != CHIP_NO_ERROR) {
        *scene = before.value_or(Scene{});
        return Status::Failure;
    }
    // The scene becomes current only after it is safely stored, so a failed store never changes
    // FabricSceneInfo.
    SetCurrent(fabric, endpoint, group, id);
    ReportSceneInfo(endpoint);
    return Status::Success;
}

Status Recall(FabricIndex fabric, EndpointId endpoint, GroupId group, uint8_t id) {
    const Scene* scene = Find(fabric, endpoint, group, id);
    if(scene == nullptr) return Status::NotFound;
    // A scene with no On/Off value, or an endpoint that no longer has the cluster, changes
    // nothing. The scene still becomes current and Success is returned.
    if(scene->onOff && HasOnOff(endpoint)) {
        const Status status = SetOnOffState(endpoint, *scene->onOff);
        if(status != Status::Success) return status;
    }
    SetCurrent(fabric, endpoint, group, id);
    ReportSceneInfo(endpoint);
    return Status::Success;
}

// What a command naming the group (and the scene) gets before the table is
// looked at.
Status CheckTarget(FabricIndex fabric, EndpointId endpoint, GroupId group, std::optional<uint8_t> id) {
    // Scene id 0xFF is reserved as kUndefinedScene, so it is refused before any lookup. Group 0,
    // the global group, needs no membership.
    if(id && *id == kUndefinedScene) return Status::ConstraintError;
    if(group != 0 && !EndpointInGroup(fabric, group, endpoint)) return Status::InvalidCommand;
    return Status::Success;
}

// The scene a command names, or null with the status that says why.
Scene* Target(FabricIndex fabric, EndpointId endpoint, const Request& req, Status& status) {
    // The group and scene are read as present. The two commands that call this list fields 0 and 1
    // as mandatory in kSceneCommands.
    status = CheckTarget(fabric, endpoint, *req.group, req.scene);
    Scene* scene = status == Status::Success ? Find(fabric, endpoint, *req.group, *req.scene) : nullptr;
    if(status == Status::Success && scene == nullptr) status = Status::NotFound;
    return scene;
}

// {0: Status, 1: GroupID, 2: SceneID}, the form of most responses.
void Respond(CommandHandler& handler, const ConcreteCommandPath& path, Status status, GroupId group,
    std::optional<uint8_t> scene) {
    // The response reuses the request's command id. Passing no scene, as RemoveAllScenes does,
    // writes only fields 0 and 1.
    handler.AddResponse(path, path.mCommandId, [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status));
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), group);
        if(err == CHIP_NO_ERROR && scene) err = w.Put(TLV::ContextTag(2), *scene);
        return err;
    });
}

// A scene without an On/Off value yields an empty array. Otherwise the array holds one set for the
// On/Off cluster with a single attribute/value pair, where the value is 1 or 0.
CHIP_ERROR EncodeFieldSets(TLV::TLVWriter& w, TLV::Tag tag, const Scene& scene) {
    return EncodeArray(w, tag, [&] {
        if(!scene.onOff) return CHIP_NO_ERROR;
        TLV::TLVType set;
        CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, set);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), kOnOffCluster);
        if(err == CHIP_NO_ERROR) err = EncodeArray(w, TLV::ContextTag(1), [&] {
            TLV::TLVType pair;
            CHIP_ERROR e = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, pair);
            if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(0), kOnOffAttribute);
            if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(1), static_cast<uint8_t>(*scene.onOff ? 1 : 0));
            return e == CHIP_NO_ERROR ? w.EndContainer(pair) : e;
        });
        return err == CHIP_NO_ERROR ? w.EndContainer(set) : err;
    });
}

// Field-set parse errors and a null transition time get a bare status. Every later failure gets a
// full response that echoes the group and scene.
void AddScene(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex fabric, const Request& req) {
    const EndpointId endpoint = path.mEndpointId;
    // Only RecallScene's transition time may be null.
    if(req.transitionNull) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    std::optional<bool> onOff;
    bool missingValue = false;
    // A field set that lacks its value does not fail here. missingValue is checked only after the
    // range and target checks, so those statuses win.
    if(ParseFieldSets(*req.fieldSets, HasOnOff(endpoint), onOff, missingValue) != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    Status status = Status::Success;
    // For example, 60,000,001 ms or a 17-byte name gives ConstraintError. The name is checked for
    // length but never kept.
    if(*req.transitionTimeMs > kMaxTransitionTimeMs || req.name->size() > kMaxSceneNameLength)
        status = Status::ConstraintError;
    if(status == Status::Success) status = CheckTarget(fabric, endpoint, *req.group, req.scene);
    if(status == Status::Success && missingValue) status = Status::InvalidCommand;
    Scene* scene = status == Status::Success ? Find(fabric, endpoint, *req.group, *req.scene) : nullptr;
    // Replacing an existing scene reuses its slot, so no capacity is needed. Only a new scene must
    // fit under both the fabric limit and the table size.
    if(status == Status::Success && scene == nullptr) {
        if(RemainingCapacity(fabric, endpoint) == 0 || (scene = FreeSlot()) == nullptr) status = Status::ResourceExhausted;
    }
    if(status == Status::Success) {
        const Scene before = *scene;
        *scene = Scene{fabric, endpoint, *req.group, *req.scene, *req.transitionTimeMs, onOff};
        if(Save(fabric) != CHIP_NO_ERROR) {
            *scene = before;
            status = Status::Failure;
        } else {
            // The report covers the new SceneCount and RemainingCapacity in FabricSceneInfo.
            ReportSceneInfo(endpoint);
        }
    }
    Respond(handler, path, status, *req.group, *req.scene);
}

void ViewScene(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex fabric, const Request& req) {
    Status status = Status::Success;
    const Scene* scene = Target(fabric, path.mEndpointId, req, status);
    // Failures get the short three-field response, not the ViewScene layout.
    if(scene == nullptr) {
        Respond(handler, path, status, *req.group, *req.scene);
        return;
    }
    handler.AddResponse(path, kViewScene, [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(Status::Success));
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), scene->group);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), scene->id);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(3), scene->transitionTimeMs);
        // Without scene names every name reads empty.
        if(err == CHIP_NO_ERROR) err = w.PutString(TLV::ContextTag(4), "");
        if(err == CHIP_NO_ERROR) err = EncodeFieldSets(w, TLV::ContextTag(5), *scene);
        return err;
    });
}

// Clearing the slot to Scene{} frees it. Only after the save succeeds is the current scene
// invalidated, if it was this one.
void RemoveScene(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex fabric, const Request& req) {
    Status status = Status::Success;
    Scene* scene = Target(fabric, path.mEndpointId, req, status);
    if(scene != nullptr) {
        const Scene before = *scene;
        *scene = Scene{};
        if(Save(fabric) != CHIP_NO_ERROR) {
            *scene = before;
            status = Status::Failure;
        } else {
            InvalidateIfCurrent(fabric, path.mEndpointId, *req.group, *req.scene);
            ReportSceneInfo(path.mEndpointId);
        }
    }
    Respond(handler, path, status, *req.group, *req.scene);
}


// No scene id is given, so only the group is checked. A failed write turns into Failure, and the
// table is left as it was.
void RemoveAllScenes(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex fabric, const Request& req) {
    Status status = CheckTarget(fabric, path.mEndpointId, *req.group, std::nullopt);
    if(status == Status::Success && !RemoveGroup(fabric, path.mEndpointId, *req.group)) status = Status::Failure;
    Respond(handler, path, status, *req.group, std::nullopt);
}

// Unlike AddScene, the scene's On/Off value is taken from the endpoint's live state at this
// moment.
void StoreScene(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex fabric, const Request& req) {
    Status status = CheckTarget(fabric, path.mEndpointId, *req.group, req.scene);
    if(status == Status::Success) status = Store(fabric, path.mEndpointId, *req.group, *req.scene);
    Respond(handler, path, status, *req.group, *req.scene);
}

// RecallScene answers with a bare status, not a response structure. A transition time is optional
// and only range-checked.
void RecallScene(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex fabric, const Request& req) {
    Status status = CheckTarget(fabric, path.mEndpointId, *req.group, req.scene);
    // On/Off changes at once: a transition time has nothing to stretch.
    if(status == Status::Success && req.transitionTimeMs && *req.transitionTimeMs > kMaxTransitionTimeMs)
        status = Status::ConstraintError;
    if(status == Status::Success) status = Recall(fabric, path.mEndpointId, *req.group, *req.scene);
    handler.AddStatus(path, status);
}

// RemainingCapacity and the group are always sent. The list of scene ids is written only when the
// target check succeeded.
void GetSceneMembership(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex fabric, const Request& req) {
    const EndpointId endpoint = path.mEndpointId;
    const Status status = CheckTarget(fabric, endpoint, *req.group, std::nullopt);
    handler.AddResponse(path, kGetSceneMembership, [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status));
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), RemainingCapacity(fabric, endpoint));
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), *req.group);
        if(err != CHIP_NO_ERROR || status != Status::Success) return err;
        return EncodeArray(w, TLV::ContextTag(3), [&] {
            // The whole table is scanned, and the scene ids come out in slot order.
            for(const Scene& s : State().scenes) {
                if(s.fabric != fabric || s.endpoint != endpoint || s.group != *req.group) continue;
                if(const CHIP_ERROR e = w.Put(TLV::AnonymousTag(), s.id)) return e;
            }
            return CHIP_NO_ERROR;
        });
    });
}

struct SceneCommandHandler {
    CommandId command;
    // A bitmask built by MandatoryTags. DecodeRequest refuses a payload that lacks any of these
    // tags.
    uint64_t mandatory; // the fields it cannot go without
    void (*handle)(CommandHandler&, const ConcreteCommandPath&, FabricIndex, const Request&);
};

using DataModel::MandatoryTags;
// InvokeCommand finds the handler by command id in this table. Ids not listed get
// UnsupportedCommand.
constexpr SceneCommandHandler kSceneCommands[] = {
    {kAddScene, MandatoryTags({0, 1, 2, 3, 4}), AddScene},
    {kViewScene, MandatoryTags({0, 1}), ViewScene},
    {kRemoveScene, MandatoryTags({0, 1}), RemoveScene},
    {kRemoveAllScenes, MandatoryTags({0}), RemoveAllScenes},
    {kStoreScene, MandatoryTags({0, 1}), StoreScene},
    {kRecallScene, MandatoryTags({0, 1}), RecallScene},
    {kGetSceneMembership, MandatoryTags({0}), GetSceneMembership},
};

// The fabrics FabricSceneInfo lists: the node's, or without a fabric table
// those with scenes or a current scene.
template <typename Each>
CHIP_ERROR ForEachFabric(Each each) {
    // With a fabric table, every commissioned fabric gets an entry, even one with no scenes. The
    // first error stops the walk.
    if(const FabricTable* fabrics = InteractionModelEngine::GetInstance()->GetFabricTable()) {
        for(const FabricInfo& f : fabrics->Fabrics()) {
            if(const CHIP_ERROR err = each(f.GetFabricIndex())) return err;
        }
        return CHIP_NO_ERROR;
    }
    // The bitset is indexed by fabric index. Starting at 1 skips kUndefinedFabricIndex, which free
    // slots and unused current entries carry.
    std::bitset<256> seen;
    for(const Scene& s : State().scenes) seen.set(s.fabric);
    for(const CurrentScene& c : State().current) seen.set(c.fabric);
    for(size_t f = 1; f < seen.size(); f++) {
        if(!seen.test(f)) continue;
        if(const CHIP_ERROR err = each(static_cast<FabricIndex>(f))) return err;
    }
    return CHIP_NO_ERROR;
}

class ScenesServer final : public CommandHandlerInterface, public AttributeAccessInterface {
public:
    ScenesServer()
        : CommandHandlerInterface(std::nullopt, kScenesManagement), AttributeAccessInterface(std::nullopt, kScenesManagement) {}

    // The order is: fabric check, command lookup, decode, then loading. Refusals therefore never
    // touch storage.
    void InvokeCommand(HandlerContext& context) override {
        CommandHandler& handler = context.mCommandHandler;
        const ConcreteCommandPath& path = context.mRequestPath;
        // Scenes belong to a fabric: a session without one has none.
        const FabricIndex fabric = handler.GetSubjectDescriptor().fabricIndex;
        if(fabric == kUndefinedFabricIndex) {
            handler.AddStatus(path, Status::UnsupportedAccess);
            return;
        }
        const SceneCommandHandler* command = nullptr;
        for(const SceneCommandHandler& h : kSceneCommands) {
            if(h.command == path.mCommandId) command = &h;
        }
        if(command == nullptr) {
            handler.AddStatus(path, Status::UnsupportedCommand);
            return;
        }
        Request req;
        if(DecodeRequest(context.mPayload, command->mandatory, req) != CHIP_NO_ERROR) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        // Every fabric's scenes are loaded before any handler runs, because free slots are shared.
        // Counting capacity with only one fabric loaded could hand out a slot another fabric owns.
        EnsureAllLoaded();
        EnsureLoaded(fabric);
        command->handle(handler, path, fabric, req);
    }

    // Nothing is encoded for other attributes. Only FabricSceneInfo is built here.
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        if(path.mAttributeId != kFabricSceneInfo) return CHIP_NO_ERROR;
        EnsureAllLoaded();
        const EndpointId endpoint = path.mEndpointId;
        return encoder.EncodeList([&](TLV::TLVWriter& list) {
            return ForEachFabric([&](FabricIndex fabric) {
                // Entries of other fabrics show only SceneCount and RemainingCapacity. The current
                // scene fields go to the reading fabric's own entry alone.
                return encoder.EncodeFabricScopedEntry(list, fabric, [&](TLV::TLVWriter& w, bool own) {
                    // With no current scene recorded, the entry reads scene 0, group 0 and not
                    // valid.
                    const CurrentScene* current = CurrentOf(fabric, endpoint, false);
                    CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(Count(fabric, endpoint)));
                    if(own) {
                        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), current ? current->id : uint8_t{0});
                        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), current ? current->group : GroupId{0});
                        if(err == CHIP_NO_ERROR) err = w.PutBoolean(TLV::ContextTag(3), current != nullptr && current->valid);
                    }
                    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(4), RemainingCapacity(fabric, endpoint));
                    return err;
                });
            });
        });
    }
};

// The one instance that the init callback registers for every endpoint.
ScenesServer g_server;

} // namespace

// Does nothing for a session without a fabric or an endpoint without Scenes Management. A failed
// store is only logged.
void StoreGlobalScene(FabricIndex fabric, EndpointId endpoint) {
    if(fabric == kUndefinedFabricIndex || FindCluster(endpoint, kScenesManagement) == nullptr) return;
    EnsureAllLoaded();
    EnsureLoaded(fabric);
    const Status status = Store(fabric, endpoint, kGlobalSceneGroup, kGlobalSceneId);
    if(status != Status::Success)
        ChipLogError(Zcl, "Global scene of fabric %u not stored: %u", static_cast<unsigned>(fabric),
            static_cast<unsigned>(status));
}

// Returns false when the global scene was never stored, as well as on any failure to apply it.
bool RecallGlobalScene(FabricIndex fabric, EndpointId endpoint) {
    if(fabric == kUndefinedFabricIndex || FindCluster(endpoint, kScenesManagement) == nullptr) return false;
    EnsureLoaded(fabric);
    return Recall(fabric, endpoint, kGlobalSceneGroup, kGlobalSceneId) == Status::Success;
}

} // namespace chip::app::im

// The table starts empty with the data model; each fabric's stored scenes
// come in when first needed (the fabric table is not loaded yet).
void emberAfScenesManagementClusterServerInitCallback(chip::EndpointId) {
    using namespace chip::app;
    // The table is emptied and bound to the data model's storage. Unregistering first keeps a
    // single registration when init runs again.
    im::scene_table::Reset(im::DataModelStorage());
    UnregisterCommandHandler(&im::g_server);
    UnregisterAttributeAccessOverride(&im::g_server);
    (void)RegisterCommandHandler(&im::g_server);
    (void)RegisterAttributeAccessOverride(&im::g_server);
}

// Removes both registrations, so commands and reads stop reaching g_server.
void MatterScenesManagementClusterServerShutdownCallback(chip::EndpointId) {
    chip::app::UnregisterCommandHandler(&chip::app::im::g_server);
    chip::app::UnregisterAttributeAccessOverride(&chip::app::im::g_server);
}
