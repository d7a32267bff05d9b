// The scene table: each fabric's scenes in RAM once loaded, written back
// whole on every change.
#include "SceneTable.h"

#include <app/InteractionModelEngine.h>
#include <app/data-model/Decode.h>
#include <app/im/DataModel.h>
#include <app/reporting/reporting.h>
#include <lib/support/logging/CHIPLogging.h>

#include <algorithm>
#include <cstdio>

namespace chip::app::im::scene_table {

namespace {

// The one table that every function here shares; Reset replaces it whole.
Table g_table;

struct StorageKey {
    // The key is kScenesKeyFormat filled in with the fabric index, and snprintf cuts it to fit the
    // 16 bytes.
    explicit StorageKey(FabricIndex fabric) { snprintf(text, sizeof text, kScenesKeyFormat, static_cast<unsigned>(fabric)); }
    char text[16];
};

// Writes one anonymous array with one struct per scene of `fabric`. Tags 0 to 3 hold endpoint,
// group, id and transition time, and tag 4 holds OnOff only when the scene keeps one. The fabric
// is not written, since the key carries it. The first error stops writing and is returned.
CHIP_ERROR EncodeStored(FabricIndex fabric, TLV::TLVWriter& w) {
    TLV::TLVType list;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, list);
    for(const Scene& s : g_table.scenes) {
        if(err != CHIP_NO_ERROR) break;
        if(s.fabric != fabric) continue;
        TLV::TLVType entry;
        err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, entry);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), s.endpoint);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), s.group);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), s.id);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(3), s.transitionTimeMs);
        if(err == CHIP_NO_ERROR && s.onOff) err = w.PutBoolean(TLV::ContextTag(4), *s.onOff);
        if(err == CHIP_NO_ERROR) err = w.EndContainer(entry);
    }
    if(err == CHIP_NO_ERROR) err = w.EndContainer(list);
    return err == CHIP_NO_ERROR ? w.Finalize() : err;
}

void Load(FabricIndex fabric) {
    uint8_t buffer[kStoredScenesBytes];
    uint16_t size = sizeof buffer;
    const StorageKey key(fabric);
    CHIP_ERROR err = g_table.storage->SyncGetKeyValue(key.text, buffer, size);
    // Nothing is stored for this fabric: there are no scenes, and nothing is logged.
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return;
    TLV::TLVReader r;
    r.Init(buffer, size);
    TLV::TLVType list;
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::kTLVType_Array, TLV::AnonymousTag());
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(list);
    // Entries are read in turn. The first bad entry, an entry without its endpoint, a full table
    // or a scene already present stops loading there, and the scenes placed before it stay.
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        Scene s;
        s.fabric = fabric;
        bool hasEndpoint = false;
        err = DataModel::DecodeStruct(r, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
            switch(tag) {
            case 0:
                hasEndpoint = true;
                return f.Get(s.endpoint);
            case 1:
                return f.Get(s.group);
            case 2:
                return f.Get(s.id);
            case 3:
                return f.Get(s.transitionTimeMs);
            case 4:
                return f.Get(s.onOff.emplace());
            default:
                return CHIP_NO_ERROR;
            }
        });
        Scene* slot = FreeSlot();
        if(err != CHIP_NO_ERROR || !hasEndpoint || slot == nullptr || Find(fabric, s.endpoint, s.group, s.id) != nullptr) break;
        *slot = s;
    }
    // Only a load that reached the end of the array finishes with CHIP_END_OF_TLV. Anything else
    // is logged, including a stop for a duplicate or a full table, where err is still
    // CHIP_NO_ERROR.
    if(err != CHIP_END_OF_TLV)
        ChipLogError(Zcl, "Scenes of fabric %u not loaded whole: %lx", static_cast<unsigned>(fabric),
            static_cast<unsigned long>(err));
}

} // namespace

Table& State() {
    return g_table;
}

void Reset(PersistentStorageDelegate* storage) {
    g_table = Table{};
    g_table.storage = storage;
}

// A free slot, whose fabric is kUndefinedFabricIndex, is never counted. Passing
// kUndefinedFabricIndex as `fabric` counts every fabric's scenes on the endpoint.
size_t Count(FabricIndex fabric, EndpointId endpoint) {
    return static_cast<size_t>(std::count_if(std::begin(g_table.scenes), std::end(g_table.scenes), [&](const Scene& s) {
        return s.fabric != kUndefinedFabricIndex && s.endpoint == endpoint && (fabric == kUndefinedFabricIndex || s.fabric == fabric);
    }));
}

// The room left is the smaller of the fabric's own room and the endpoint's room in the table, each
// floored at zero. With own = kMaxScenesPerFabric − 2 and all = kSceneTableSize − 1, the result is
// min(2, 1) = 1. The result is narrowed to 8 bits.
uint8_t RemainingCapacity(FabricIndex fabric, EndpointId endpoint) {
    const size_t own = Count(fabric, endpoint);
    const size_t all = Count(kUndefinedFabricIndex, endpoint);
    const size_t forFabric = own < kMaxScenesPerFabric ? kMaxScenesPerFabric - own : 0;
    const size_t free = all < kSceneTableSize ? kSceneTableSize - all : 0;
    return static_cast<uint8_t>(std::min(forFabric, free));
}

Scene* Find(FabricIndex fabric, EndpointId endpoint, GroupId group, uint8_t id) {
    for(Scene& s : g_table.scenes) {
        if(s.Is(fabric, endpoint, group, id)) return &s;
    }
    return nullptr;
}

// Returns the first slot with no fabric, or nullptr when every slot is taken.
Scene* FreeSlot() {
    for(Scene& s : g_table.scenes) {
        if(s.fabric == kUndefinedFabricIndex) return &s;
    }
    return nullptr;
}

CHIP_ERROR Save(FabricIndex fabric) {
    // Without storage, the table lives in RAM only and every save succeeds.
    if(g_table.storage == nullptr) return CHIP_NO_ERROR;
    const StorageKey key(fabric);
    bool any = false;
    for(const Scene& s : g_table.scenes) any |= s.fabric == fabric;
    // With no scene left for the fabric, its key is deleted. A key that is already absent counts
    // as success.
    if(!any) {
        const CHIP_ERROR err = g_table.storage->SyncDeleteKeyValue(key.text);
        return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
    }
    uint8_t buffer[kStoredScenesBytes];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof buffer);
    const CHIP_ERROR err = EncodeStored(fabric, w);
    // An encoding error, such as the scenes not fitting in kStoredScenesBytes, is returned with
    // nothing written, so the stored copy stays as it was.
    if(err != CHIP_NO_ERROR) return err;
    return g_table.storage->SyncSetKeyValue(key.text, buffer, static_cast<uint16_t>(w.GetLengthWritten()));
}

void EnsureLoaded(FabricIndex fabric) {
    // Each fabric is read from storage at most once until its loaded bit is cleared. The bit is
    // set before Load, so a load that stops early is not tried again.
    if(g_table.storage == nullptr || fabric == kUndefinedFabricIndex || g_table.loaded.test(fabric)) return;
    g_table.loaded.set(fabric);
    Load(fabric);
}

void EnsureAllLoaded() {
    const FabricTable* fabrics = InteractionModelEngine::GetInstance()->GetFabricTable();
    if(fabrics == nullptr) return;
    // Loads every fabric in the fabric table. With no fabric table, nothing is loaded.
    for(const FabricInfo& f : fabrics->Fabrics()) EnsureLoaded(f.GetFabricIndex());
}

void ReportSceneInfo(EndpointId endpoint) {
    MatterReportingAttributeChangeCallback(endpoint, kScenesManagement, kFabricSceneInfo);
}

// Finds the fabric's entry for the endpoint. With `create`, a missing entry takes the first free
// one, starting invalid with group and id 0. Returns nullptr when no entry exists and none may or
// can be made.
CurrentScene* CurrentOf(FabricIndex fabric, EndpointId endpoint, bool create) {
    for(CurrentScene& c : g_table.current) {
        if(c.fabric == fabric && c.endpoint == endpoint) return &c;
    }
    if(!create) return nullptr;
    for(CurrentScene& c : g_table.current) {
        if(c.fabric != kUndefinedFabricIndex) continue;
        c = CurrentScene{fabric, endpoint, 0, 0, false};
        return &c;
    }
    return nullptr;
}

void SetCurrent(FabricIndex fabric, EndpointId endpoint, GroupId group, uint8_t id) {
    // When no entry can be had, the current scene is silently not recorded.
    if(CurrentScene* c = CurrentOf(fabric, endpoint, true)) *c = CurrentScene{fabric, endpoint, group, id, true};
}

void InvalidateIfCurrent(FabricIndex fabric, EndpointId endpoint, GroupId group, std::optional<uint8_t> id) {
    CurrentScene* c = CurrentOf(fabric, endpoint, false);
    // A nullopt id matches any scene of the group. Only the valid flag is cleared, and the entry
    // itself stays.
    if(c != nullptr && c->group == group && (!id || c->id == *id)) c->valid = false;
}

bool RemoveGroup(FabricIndex fabric, EndpointId endpoint, GroupId group) {
    // The whole table is copied first, so a failed save can put RAM back as it was and keep it
    // matching storage. On failure, the current scene is left as it is and nothing is reported.
    Scene before[kSceneTableSize];
    std::copy(std::begin(g_table.scenes), std::end(g_table.scenes), before);
    for(Scene& s : g_table.scenes) {
        if(s.fabric == fabric && s.endpoint == endpoint && s.group == group) s = Scene{};
    }
    if(Save(fabric) != CHIP_NO_ERROR) {
        std::copy(std::begin(before), std::end(before), g_table.scenes);
        return false;
    }
    InvalidateIfCurrent(fabric, endpoint, group, std::nullopt);
    ReportSceneInfo(endpoint);
    return true;
}
} // namespace chip::app::im::scene_table

namespace chip::app::im {

using namespace scene_table;

// Marks every fabric's valid current scene on this endpoint invalid. FabricSceneInfo is reported
// only when at least one entry actually changed.
void InvalidateCurrentScenes(EndpointId endpoint) {
    bool changed = false;
    for(CurrentScene& c : State().current) {
        if(c.fabric == kUndefinedFabricIndex || c.endpoint != endpoint || !c.valid) continue;
        c.valid = false;
        changed = true;
    }
    if(changed) ReportSceneInfo(endpoint);
}

void RemoveFabricScenes(FabricIndex fabric) {
    if(fabric == kUndefinedFabricIndex) return;
    for(Scene& s : State().scenes) {
        if(s.fabric == fabric) s = Scene{};
    }
    for(CurrentScene& c : State().current) {
        if(c.fabric == fabric) c = CurrentScene{};
    }
    // Clearing the loaded bit lets a later EnsureLoaded read storage again, which by then holds
    // nothing for this fabric.
    State().loaded.reset(fabric);
    if(State().storage != nullptr) {
        const StorageKey key(fabric);
        const CHIP_ERROR err = State().storage->SyncDeleteKeyValue(key.text);
        if(err != CHIP_NO_ERROR && err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
            ChipLogError(Zcl, "Scenes of fabric %u not erased: %lx", static_cast<unsigned>(fabric), static_cast<unsigned long>(err));
    }
    // The removed fabric may have had scenes on any endpoint, so FabricSceneInfo is reported on
    // each endpoint that has Scenes Management.
    for(size_t i = 0; i < EndpointCount(); i++) {
        if(FindCluster(EndpointAt(i), kScenesManagement) != nullptr) ReportSceneInfo(EndpointAt(i));
    }
}

void RemoveGroupScenes(FabricIndex fabric, GroupId group, EndpointId endpoint) {
    // Loads first because Save writes only the scenes held in RAM. For a fabric not yet loaded,
    // Save would find none and delete the stored key.
    EnsureLoaded(fabric);
    if(!RemoveGroup(fabric, endpoint, group))
        ChipLogError(Zcl, "Scenes of group 0x%04x not removed", static_cast<unsigned>(group));
}

} // namespace chip::app::im
