#pragma once
// The scene table behind Scenes Management: each fabric's scenes of the
// endpoints and the fabrics' current scenes, kept in the key-value store
// per fabric and loaded when first needed.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/Scenes.h>

#include <credentials/FabricTable.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <protocols/interaction_model/StatusCode.h>

#include <bitset>
#include <cstddef>
#include <optional>

namespace chip::app::im::scene_table {

constexpr ClusterId kScenesManagement = Clusters::ScenesManagement::Id;
constexpr AttributeId kFabricSceneInfo = Clusters::ScenesManagement::Attributes::FabricSceneInfo::Id;

// SceneTableSize holds the table's size; a fabric may fill just under half
// of it, so another fabric always finds room.
constexpr size_t kSceneTableSize = 16;
constexpr size_t kMaxScenesPerFabric = (kSceneTableSize - 1) / 2;
constexpr uint8_t kUndefinedScene = 0xFF;
constexpr uint32_t kMaxTransitionTimeMs = 60'000'000;
constexpr size_t kMaxSceneNameLength = 16;
constexpr GroupId kGlobalSceneGroup = 0;
constexpr uint8_t kGlobalSceneId = 0;

// "f/%x/sc" (fabric index): an array of {0: endpoint (u16), 1: group (u16),
// 2: scene (u8), 3: transition time in ms (u32), 4: OnOff (bool, absent
// without the On/Off set)}.
inline constexpr const char* kScenesKeyFormat = "f/%x/sc";
constexpr size_t kStoredScenesBytes = 256;

struct Scene {
    FabricIndex fabric = kUndefinedFabricIndex; // none: a free slot
    EndpointId endpoint = kInvalidEndpointId;
    GroupId group = 0;
    uint8_t id = 0;
    uint32_t transitionTimeMs = 0;
    std::optional<bool> onOff;

    bool Is(FabricIndex f, EndpointId e, GroupId g, uint8_t s) const {
        return fabric == f && endpoint == e && group == g && id == s;
    }
};

// What FabricSceneInfo shows of a fabric's last stored or recalled scene.
struct CurrentScene {
    FabricIndex fabric = kUndefinedFabricIndex;
    EndpointId endpoint = kInvalidEndpointId;
    GroupId group = 0;
    uint8_t id = 0;
    bool valid = false;
};

struct Table {
    Scene scenes[kSceneTableSize];
    CurrentScene current[FabricTable::kMaxFabrics * 2];
    // Fabrics whose stored scenes are in RAM.
    std::bitset<256> loaded;
    PersistentStorageDelegate* storage = nullptr;
};

Table& State();
// Empties the table; the fabrics' stored scenes load from `storage` (none:
// nothing is kept) when first needed.
void Reset(PersistentStorageDelegate* storage);

// A fabric's scenes on the endpoint (kUndefinedFabricIndex: every fabric's).
size_t Count(FabricIndex fabric, EndpointId endpoint);
// How many more scenes the fabric may keep on the endpoint.
uint8_t RemainingCapacity(FabricIndex fabric, EndpointId endpoint);
Scene* Find(FabricIndex fabric, EndpointId endpoint, GroupId group, uint8_t id);
Scene* FreeSlot();
// Writes the fabric's scenes (none: no record).
CHIP_ERROR Save(FabricIndex fabric);
void EnsureLoaded(FabricIndex fabric);
// Every fabric's scenes: the table's room is shared.
void EnsureAllLoaded();
void ReportSceneInfo(EndpointId endpoint);
CurrentScene* CurrentOf(FabricIndex fabric, EndpointId endpoint, bool create);
void SetCurrent(FabricIndex fabric, EndpointId endpoint, GroupId group, uint8_t id);
// The current scene stops being valid once it is gone (no `id`: any of the group).
void InvalidateIfCurrent(FabricIndex fabric, EndpointId endpoint, GroupId group, std::optional<uint8_t> id);
// Drops the fabric's scenes of the group on the endpoint; false when
// storing the rest failed (nothing is dropped then).
bool RemoveGroup(FabricIndex fabric, EndpointId endpoint, GroupId group);

} // namespace chip::app::im::scene_table
