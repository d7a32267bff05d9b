// Each fabric's groups: the key sets beside the IPK, the map from groups to
// key sets and the group table (which endpoints are in which group), kept in
// the key-value store and read from it whenever asked.
#pragma once

#include <credentials/FabricTable.h>
#include <credentials/GroupKeyStore.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace chip::Credentials {

using GroupId = uint16_t;
inline constexpr GroupId kUndefinedGroupId = 0;
inline constexpr size_t kGroupNameMaxLength = 16;
// Endpoints a group may hold (only the plug's endpoint has Groups).
inline constexpr size_t kMaxEndpointsPerGroup = 2;

// "f/%x/g" (fabric index): {0: array of key set ids beside the IPK (u16),
// 1: array of {0: group id, 1: key set id}, 2: array of {0: group id,
// 1: array of endpoints (u16), 2: name (string)}}.
inline constexpr const char* kGroupDataKeyFormat = "f/%x/g";

struct GroupKeyMapEntry {
    GroupId group = kUndefinedGroupId;
    uint16_t keySetId = 0;
};

struct GroupEntry {
    GroupId group = kUndefinedGroupId;
    uint8_t endpointCount = 0;
    uint16_t endpoints[kMaxEndpointsPerGroup] = {};
    uint8_t nameLength = 0;
    char name[kGroupNameMaxLength] = {};

    bool HasEndpoint(uint16_t endpoint) const;
    CharSpan Name() const { return CharSpan(name, nameLength); }
};

// One fabric's record.
struct FabricGroupData {
    uint8_t keySetCount = 0;
    uint16_t keySetIds[kMaxGroupKeysPerFabric - 1] = {};
    uint8_t keyMapCount = 0;
    GroupKeyMapEntry keyMap[kMaxGroupsPerFabric];
    uint8_t groupCount = 0;
    GroupEntry groups[kMaxGroupsPerFabric];

    std::span<const GroupKeyMapEntry> KeyMap() const { return {keyMap, keyMapCount}; }
    std::span<const GroupEntry> Groups() const { return {groups, groupCount}; }
    GroupEntry* FindGroup(GroupId group);
    const GroupEntry* FindGroup(GroupId group) const;
    bool HasKeySet(uint16_t keySetId) const;
};

class GroupDataProvider {
public:
    // Told after a fabric's groups changed (also when a fabric's data went).
    using ChangeListener = void (*)(void* context);

    // `fabrics`: the node's fabrics, whose groups ForEachFabric walks.
    void Init(PersistentStorageDelegate* storage, const FabricTable* fabrics) {
        mStorage = storage;
        mFabrics = fabrics;
    }
    void Shutdown() {
        mStorage = nullptr;
        mFabrics = nullptr;
    }
    const FabricTable* Fabrics() const { return mFabrics; }
    void SetChangeListener(ChangeListener listener, void* context) {
        mListener = listener;
        mListenerContext = context;
    }

    // The fabric's record; a fabric without one has nothing.
    CHIP_ERROR Load(FabricIndex fabric, FabricGroupData& out) const;

    // Key sets. Set 0 is the IPK that AddNOC stores: it is read here, never
    // written nor removed (CHIP_ERROR_INVALID_ARGUMENT). A new set beyond
    // kMaxGroupKeysPerFabric (the IPK counted): CHIP_ERROR_NO_MEMORY.
    CHIP_ERROR SetKeySet(FabricIndex fabric, const KeySet& keySet);
    CHIP_ERROR GetKeySet(FabricIndex fabric, uint16_t keySetId, KeySet& out) const;
    // Also drops the map's entries that name the set.
    // CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND when the fabric has none.
    CHIP_ERROR RemoveKeySet(FabricIndex fabric, uint16_t keySetId);
    // Set 0 (when the fabric has it) and the others, in order.
    CHIP_ERROR KeySetIds(FabricIndex fabric, uint16_t (&ids)[kMaxGroupKeysPerFabric], size_t& count) const;

    // Replaces the fabric's group key map. CHIP_ERROR_INVALID_ARGUMENT for a
    // group id 0, the IPK's set or a group named twice; CHIP_ERROR_NO_MEMORY
    // beyond kMaxGroupsPerFabric.
    CHIP_ERROR SetGroupKeyMap(FabricIndex fabric, std::span<const GroupKeyMapEntry> entries);

    // Puts the endpoint into the group (a new group gets `name`, an existing
    // one takes it). CHIP_ERROR_NO_MEMORY when the table has no room.
    CHIP_ERROR AddGroupEndpoint(FabricIndex fabric, GroupId group, uint16_t endpoint, CharSpan name);
    // CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND when the endpoint is not in it.
    CHIP_ERROR RemoveGroupEndpoint(FabricIndex fabric, GroupId group, uint16_t endpoint);
    // Takes the endpoint out of every group of the fabric.
    CHIP_ERROR RemoveEndpointFromAllGroups(FabricIndex fabric, uint16_t endpoint);
    bool HasEndpoint(FabricIndex fabric, GroupId group, uint16_t endpoint) const;

    // `each(const FabricInfo&, const FabricGroupData&)` for every fabric of
    // the table; stops at the first error it returns. A fabric whose record
    // does not load is passed over.
    template <typename Each>
    CHIP_ERROR ForEachFabric(Each each) const {
        if(mFabrics == nullptr) return CHIP_NO_ERROR;
        for(const FabricInfo& fabric : mFabrics->Fabrics()) {
            FabricGroupData data;
            if(Load(fabric.GetFabricIndex(), data) != CHIP_NO_ERROR) continue;
            const CHIP_ERROR err = each(fabric, data);
            if(err != CHIP_NO_ERROR) return err;
        }
        return CHIP_NO_ERROR;
    }

    // Every key set and the record (the fabric is removed).
    CHIP_ERROR RemoveFabric(FabricIndex fabric);
    // Tells the listener.
    void NotifyChanged();

private:
    CHIP_ERROR Store(FabricIndex fabric, const FabricGroupData& data);

    PersistentStorageDelegate* mStorage = nullptr;
    const FabricTable* mFabrics = nullptr;
    ChangeListener mListener = nullptr;
    void* mListenerContext = nullptr;
};

// The node's one provider; the interaction model's start gives it the storage.
GroupDataProvider& GetGroupDataProvider();

// The fabric's IPv6 multicast address of a group: FF35:0040:FD<fabric id>00:<group id>.
void GroupMulticastAddress(uint64_t fabricId, GroupId group, uint8_t (&address)[16]);

// The group session id of an operational group key: HKDF-SHA256 with info
// "GroupKeyHash", the first two bytes big-endian.
CHIP_ERROR GroupSessionId(ByteSpan operationalKey, uint16_t& out);

} // namespace chip::Credentials
