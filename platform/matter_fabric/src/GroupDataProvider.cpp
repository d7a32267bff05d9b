/*
 * Keeps each fabric's group data (the ids of its key sets, the group-to-key-set map, and the
 * groups with their endpoints and names) as one TLV record per fabric, and edits it through a
 * single provider instance. Every edit loads the whole record into a FabricGroupData, changes it
 * in memory and writes it back with Store, which then calls the registered listener. Key bytes
 * live in separate per-set records handled by the key store functions. SetKeySet and RemoveKeySet
 * order their two writes so the list never names a set that is missing. Removing a fabric deletes
 * its listed key sets, the identity protection set and the record.
 */
#include <credentials/GroupDataProvider.h>

#include "Records.h"

#include <crypto/chip_crypto.h>
#include <lib/core/TLV.h>

#include <algorithm>
#include <cstring>

namespace chip::Credentials {

namespace {

using fabric_records::FabricKey;
using fabric_records::KeepFirst;

// Three key set ids, four map entries and four groups with their names.
constexpr size_t kRecordMaxSize = 256;
// HKDF info for GroupSessionId; it has no terminating zero, so sizeof is its exact length.
constexpr uint8_t kGroupKeyHashInfo[] = {'G', 'r', 'o', 'u', 'p', 'K', 'e', 'y', 'H', 'a', 's', 'h'};

// The one provider that GetGroupDataProvider returns and that DeleteFabricKeySets notifies.
GroupDataProvider sProvider;

// Storage key of a fabric's group record; key sets are stored under their own keys in the key
// store.
fabric_records::StorageKey RecordKey(FabricIndex fabric) { return FabricKey(fabric, "g"); }

// Writes a context-tagged array of `count` elements, each written by `each(i)`. It stops at the
// first error and returns it without closing the array.
template <typename Each>
CHIP_ERROR PutArray(TLV::TLVWriter& w, uint8_t tag, size_t count, Each each) {
    TLV::TLVType array;
    CHIP_ERROR err = w.StartContainer(TLV::ContextTag(tag), TLV::kTLVType_Array, array);
    for(size_t i = 0; err == CHIP_NO_ERROR && i < count; i++) err = each(i);
    return err == CHIP_NO_ERROR ? w.EndContainer(array) : err;
}

// Calls `each(reader)` on every element of the array the reader stands on,
// at most `max` of them (more: the record is malformed).
template <typename Each>
CHIP_ERROR ForEachElement(TLV::TLVReader& r, size_t max, Each each) {
    TLV::TLVType array;
    CHIP_ERROR err = r.EnterContainer(array);
    size_t n = 0;
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        // Each element is counted before it is decoded. With max 4, the fifth element fails before
        // anything is written past the fourth slot.
        if(n++ == max) return CHIP_ERROR_INVALID_TLV_ELEMENT;
        err = each(r);
    }
    // CHIP_END_OF_TLV only marks the end of the array; any other error is passed back.
    if(err != CHIP_END_OF_TLV) return err;
    return r.ExitContainer(array);
}

// Calls `each(tag, reader)` for every member of the structure the reader stands on. Every member
// must carry a context tag, whose number is cut to 8 bits. Members whose tags `each` does not know
// are skipped by returning no error.
template <typename Each>
CHIP_ERROR ForEachMember(TLV::TLVReader& r, Each each) {
    if(r.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag())) return CHIP_ERROR_INVALID_TLV_ELEMENT;
        err = each(static_cast<uint8_t>(TLV::TagNumFromTag(r.GetTag())), r);
    }
    if(err != CHIP_END_OF_TLV) return err;
    return r.ExitContainer(outer);
}

// Fills a group entry from its structure: tag 0 is the group id, tag 1 is the endpoint array (at
// most kMaxEndpointsPerGroup) and tag 2 is the name. Fields absent from the record keep the values
// already in `g`.
CHIP_ERROR DecodeGroup(TLV::TLVReader& r, GroupEntry& g) {
    return ForEachMember(r, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        if(tag == 0) return f.Get(g.group);
        if(tag == 1) {
            return ForEachElement(f, kMaxEndpointsPerGroup, [&](TLV::TLVReader& e) { return e.Get(g.endpoints[g.endpointCount++]); });
        }
        if(tag == 2) {
            CharSpan name;
            const CHIP_ERROR err = f.Get(name);
            if(err != CHIP_NO_ERROR) return err;
            // A name over kGroupNameMaxLength makes the record malformed instead of being cut, as
            // SetName would cut it.
            if(name.size() > kGroupNameMaxLength) return CHIP_ERROR_INVALID_TLV_ELEMENT;
            if(!name.empty()) memcpy(g.name, name.data(), name.size());
            g.nameLength = static_cast<uint8_t>(name.size());
        }
        return CHIP_NO_ERROR;
    });
}

// Parses one group record. The first element must be the top structure, holding key set ids (tag
// 0), the key map (tag 1) and the groups (tag 2). The counts in `out` grow with each element, so
// `out` must start empty, as LoadRecord makes it.
CHIP_ERROR Decode(const uint8_t* bytes, size_t length, FabricGroupData& out) {
    TLV::TLVReader r;
    r.Init(bytes, length);
    CHIP_ERROR err = r.Next();
    if(err != CHIP_NO_ERROR) return err;
    return ForEachMember(r, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        switch(tag) {
        case 0:
            return ForEachElement(f, std::size(out.keySetIds), [&](TLV::TLVReader& e) { return e.Get(out.keySetIds[out.keySetCount++]); });
        case 1:
            return ForEachElement(f, kMaxGroupsPerFabric, [&](TLV::TLVReader& e) {
                // The slot is claimed before its fields are read, so a failing entry still counts;
                // LoadRecord then empties the whole result.
                GroupKeyMapEntry& m = out.keyMap[out.keyMapCount++];
                return ForEachMember(e, [&](uint8_t t, TLV::TLVReader& v) -> CHIP_ERROR {
                    if(t == 0) return v.Get(m.group);
                    if(t == 1) return v.Get(m.keySetId);
                    return CHIP_NO_ERROR;
                });
            });
        case 2:
            return ForEachElement(f, kMaxGroupsPerFabric, [&](TLV::TLVReader& e) { return DecodeGroup(e, out.groups[out.groupCount++]); });
        default:
            return CHIP_NO_ERROR;
        }
    });
}

// Writes the layout Decode reads: an anonymous structure with arrays under tags 0, 1 and 2. Only
// the first count entries of each array go out.
CHIP_ERROR Encode(const FabricGroupData& data, TLV::TLVWriter& w) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR)
        err = PutArray(w, 0, data.keySetCount, [&](size_t i) { return w.Put(TLV::AnonymousTag(), data.keySetIds[i]); });
    if(err == CHIP_NO_ERROR) err = PutArray(w, 1, data.keyMapCount, [&](size_t i) {
        TLV::TLVType entry;
        CHIP_ERROR e = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, entry);
        if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(0), data.keyMap[i].group);
        if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(1), data.keyMap[i].keySetId);
        return e == CHIP_NO_ERROR ? w.EndContainer(entry) : e;
    });
    if(err == CHIP_NO_ERROR) err = PutArray(w, 2, data.groupCount, [&](size_t i) {
        const GroupEntry& g = data.groups[i];
        TLV::TLVType entry;
        CHIP_ERROR e = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, entry);
        if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(0), g.group);
        if(e == CHIP_NO_ERROR)
            e = PutArray(w, 1, g.endpointCount, [&](size_t k) { return w.Put(TLV::AnonymousTag(), g.endpoints[k]); });
        // The name is written with its stored length and no terminator; an empty name becomes a
        // zero-length string.
        if(e == CHIP_NO_ERROR) e = w.PutString(TLV::ContextTag(2), g.name, g.nameLength);
        return e == CHIP_NO_ERROR ? w.EndContainer(entry) : e;
    });
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

// Cuts longer names to kGroupNameMaxLength; with a limit of 16, a 20-character name keeps its
// first 16. The buffer is zeroed first so bytes of an older, longer name do not linger.
void SetName(GroupEntry& g, CharSpan name) {
    g.nameLength = static_cast<uint8_t>(std::min(name.size(), kGroupNameMaxLength));
    memset(g.name, 0, sizeof g.name);
    if(g.nameLength != 0) memcpy(g.name, name.data(), g.nameLength);
}

// Reads and decodes a fabric's record. A missing record counts as an empty one, not an error. Any
// other failure leaves `out` empty and returns the error.
CHIP_ERROR LoadRecord(PersistentStorageDelegate& storage, FabricIndex fabric, FabricGroupData& out) {
    out = FabricGroupData{};
    uint8_t buf[kRecordMaxSize];
    size_t length = 0;
    CHIP_ERROR err = fabric_records::ReadRecord(storage, RecordKey(fabric), buf, sizeof buf, length);
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    if(err == CHIP_NO_ERROR) err = Decode(buf, length, out);
    if(err != CHIP_NO_ERROR) out = FabricGroupData{};
    return err;
}

// Every key set and the record; a malformed record still goes, with the
// sets it cannot name.
CHIP_ERROR RemoveFabricData(PersistentStorageDelegate& storage, FabricIndex fabric) {
    FabricGroupData data;
    CHIP_ERROR result = LoadRecord(storage, fabric, data);
    // Each deletion runs even after an earlier one failed; KeepFirst decides which error is passed
    // on.
    for(uint8_t i = 0; i < data.keySetCount; i++) KeepFirst(result, DeleteKeySet(storage, fabric, data.keySetIds[i]));
    // The identity protection set is never in the listed ids, so it is deleted by its id.
    KeepFirst(result, DeleteKeySet(storage, fabric, kIdentityProtectionKeySetId));
    KeepFirst(result, fabric_records::DeleteRecord(storage, RecordKey(fabric)));
    return result;
}

} // namespace

// Searches only the first endpointCount slots.
bool GroupEntry::HasEndpoint(uint16_t endpoint) const {
    return std::find(endpoints, endpoints + endpointCount, endpoint) != endpoints + endpointCount;
}

GroupEntry* FabricGroupData::FindGroup(GroupId group) {
    for(uint8_t i = 0; i < groupCount; i++) {
        if(groups[i].group == group) return &groups[i];
    }
    return nullptr;
}

// Shares the search with the non-const overload, which only reads.
const GroupEntry* FabricGroupData::FindGroup(GroupId group) const {
    return const_cast<FabricGroupData*>(this)->FindGroup(group);
}

bool FabricGroupData::HasKeySet(uint16_t keySetId) const {
    return std::find(keySetIds, keySetIds + keySetCount, keySetId) != keySetIds + keySetCount;
}

// Returns CHIP_ERROR_INCORRECT_STATE while no storage is set; `out` is emptied first in either
// case.
CHIP_ERROR GroupDataProvider::Load(FabricIndex fabric, FabricGroupData& out) const {
    out = FabricGroupData{};
    return mStorage == nullptr ? CHIP_ERROR_INCORRECT_STATE : LoadRecord(*mStorage, fabric, out);
}

// Encodes the whole record and replaces the stored one in a single write. The listener runs only
// after a successful write. A record that does not fit in kRecordMaxSize fails to encode and
// nothing is written.
CHIP_ERROR GroupDataProvider::Store(FabricIndex fabric, const FabricGroupData& data) {
    uint8_t buf[kRecordMaxSize];
    TLV::TLVWriter w;
    w.Init(buf, sizeof buf);
    CHIP_ERROR err = Encode(data, w);
    if(err == CHIP_NO_ERROR)
        err = mStorage->SyncSetKeyValue(RecordKey(fabric).c_str(), buf, static_cast<uint16_t>(w.GetLengthWritten()));
    if(err == CHIP_NO_ERROR) NotifyChanged();
    return err;
}

void GroupDataProvider::NotifyChanged() {
    if(mListener != nullptr) mListener(mListenerContext);
}

// Writes the set's keys and, when its id is new, appends the id to the record. The identity
// protection set is refused here; StoreIpkEpochKey writes it. A new id with no free slot gives
// CHIP_ERROR_NO_MEMORY before anything is written.
CHIP_ERROR GroupDataProvider::SetKeySet(FabricIndex fabric, const KeySet& keySet) {
    if(keySet.keySetId == kIdentityProtectionKeySetId) return CHIP_ERROR_INVALID_ARGUMENT;
    FabricGroupData data;
    CHIP_ERROR err = Load(fabric, data);
    if(err != CHIP_NO_ERROR) return err;
    const bool known = data.HasKeySet(keySet.keySetId);
    if(!known && data.keySetCount == std::size(data.keySetIds)) return CHIP_ERROR_NO_MEMORY;
    // The set first: a listed set is always there.
    err = StoreKeySet(*mStorage, fabric, keySet);
    // A listed id needs no record change, so updating an existing set's keys does not call the
    // listener.
    if(err != CHIP_NO_ERROR || known) return err;
    data.keySetIds[data.keySetCount++] = keySet.keySetId;
    return Store(fabric, data);
}

CHIP_ERROR GroupDataProvider::GetKeySet(FabricIndex fabric, uint16_t keySetId, KeySet& out) const {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    return LoadKeySet(*mStorage, fabric, keySetId, out);
}

// Drops the id and every map entry that points to it, then deletes the keys. The groups that used
// the set stay in the table.
CHIP_ERROR GroupDataProvider::RemoveKeySet(FabricIndex fabric, uint16_t keySetId) {
    if(keySetId == kIdentityProtectionKeySetId) return CHIP_ERROR_INVALID_ARGUMENT;
    FabricGroupData data;
    CHIP_ERROR err = Load(fabric, data);
    if(err != CHIP_NO_ERROR) return err;
    if(!data.HasKeySet(keySetId)) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    // std::remove keeps the others in order; the new count comes from the returned end.
    uint16_t* ids_end = std::remove(data.keySetIds, data.keySetIds + data.keySetCount, keySetId);
    data.keySetCount = static_cast<uint8_t>(ids_end - data.keySetIds);
    GroupKeyMapEntry* map_end = std::remove_if(data.keyMap, data.keyMap + data.keyMapCount,
        [&](const GroupKeyMapEntry& m) { return m.keySetId == keySetId; });
    data.keyMapCount = static_cast<uint8_t>(map_end - data.keyMap);
    // The list first: a set that is not listed is never used.
    err = Store(fabric, data);
    return err == CHIP_NO_ERROR ? DeleteKeySet(*mStorage, fabric, keySetId) : err;
}

// Lists the identity protection set first if it is stored, then the listed ids in record order.
// For example, with it stored and ids 5 and 7 listed, count becomes 3.
CHIP_ERROR GroupDataProvider::KeySetIds(FabricIndex fabric, uint16_t (&ids)[kMaxGroupKeysPerFabric], size_t& count) const {
    count = 0;
    FabricGroupData data;
    const CHIP_ERROR err = Load(fabric, data);
    if(err != CHIP_NO_ERROR) return err;
    KeySet ipk;
    if(LoadKeySet(*mStorage, fabric, kIdentityProtectionKeySetId, ipk) == CHIP_NO_ERROR) ids[count++] = kIdentityProtectionKeySetId;
    // The probe loads real key bytes, so the copy is wiped whatever the load returned.
    Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&ipk), sizeof ipk);
    for(uint8_t i = 0; i < data.keySetCount; i++) ids[count++] = data.keySetIds[i];
    return CHIP_NO_ERROR;
}

// Replaces the whole map. Every entry is checked before loading: no undefined group, no identity
// protection set and no group twice. For example, {(1,5),(1,6)} fails on its second entry.
CHIP_ERROR GroupDataProvider::SetGroupKeyMap(FabricIndex fabric, std::span<const GroupKeyMapEntry> entries) {
    if(entries.size() > kMaxGroupsPerFabric) return CHIP_ERROR_NO_MEMORY;
    for(size_t i = 0; i < entries.size(); i++) {
        if(entries[i].group == kUndefinedGroupId || entries[i].keySetId == kIdentityProtectionKeySetId)
            return CHIP_ERROR_INVALID_ARGUMENT;
        for(size_t k = 0; k < i; k++) {
            if(entries[k].group == entries[i].group) return CHIP_ERROR_INVALID_ARGUMENT;
        }
    }
    FabricGroupData data;
    CHIP_ERROR err = Load(fabric, data);
    if(err != CHIP_NO_ERROR) return err;
    std::copy(entries.begin(), entries.end(), data.keyMap);
    data.keyMapCount = static_cast<uint8_t>(entries.size());
    return Store(fabric, data);
}

// Creates the group if needed and adds the endpoint if it is absent. The name is set every time,
// so adding a known endpoint with a new name just renames the group. A full group table or
// endpoint list gives CHIP_ERROR_NO_MEMORY and stores nothing.
CHIP_ERROR GroupDataProvider::AddGroupEndpoint(FabricIndex fabric, GroupId group, uint16_t endpoint, CharSpan name) {
    if(group == kUndefinedGroupId) return CHIP_ERROR_INVALID_ARGUMENT;
    FabricGroupData data;
    CHIP_ERROR err = Load(fabric, data);
    if(err != CHIP_NO_ERROR) return err;
    GroupEntry* g = data.FindGroup(group);
    if(g == nullptr) {
        if(data.groupCount == kMaxGroupsPerFabric) return CHIP_ERROR_NO_MEMORY;
        g = &data.groups[data.groupCount++];
        *g = GroupEntry{};
        g->group = group;
    }
    if(!g->HasEndpoint(endpoint)) {
        if(g->endpointCount == kMaxEndpointsPerGroup) return CHIP_ERROR_NO_MEMORY;
        g->endpoints[g->endpointCount++] = endpoint;
    }
    SetName(*g, name);
    return Store(fabric, data);
}

// An unknown group or endpoint gives CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND and stores
// nothing.
CHIP_ERROR GroupDataProvider::RemoveGroupEndpoint(FabricIndex fabric, GroupId group, uint16_t endpoint) {
    FabricGroupData data;
    CHIP_ERROR err = Load(fabric, data);
    if(err != CHIP_NO_ERROR) return err;
    GroupEntry* g = data.FindGroup(group);
    if(g == nullptr || !g->HasEndpoint(endpoint)) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    uint16_t* end = std::remove(g->endpoints, g->endpoints + g->endpointCount, endpoint);
    g->endpointCount = static_cast<uint8_t>(end - g->endpoints);
    // A group without endpoints leaves the table.
    if(g->endpointCount == 0) {
        // Shifts the later groups down one slot to keep the table packed and in order. The freed
        // last slot is then cleared.
        std::move(g + 1, data.groups + data.groupCount, g);
        data.groups[--data.groupCount] = GroupEntry{};
    }
    return Store(fabric, data);
}

// Compacts in one pass. Each group loses the endpoint, and groups left empty are dropped while the
// rest keep their order. For example, A{1} and B{1,2} with endpoint 1 leave B{2} in slot 0. It
// stores even when nothing changed.
CHIP_ERROR GroupDataProvider::RemoveEndpointFromAllGroups(FabricIndex fabric, uint16_t endpoint) {
    FabricGroupData data;
    CHIP_ERROR err = Load(fabric, data);
    if(err != CHIP_NO_ERROR) return err;
    uint8_t kept = 0;
    for(uint8_t i = 0; i < data.groupCount; i++) {
        GroupEntry g = data.groups[i];
        uint16_t* end = std::remove(g.endpoints, g.endpoints + g.endpointCount, endpoint);
        g.endpointCount = static_cast<uint8_t>(end - g.endpoints);
        if(g.endpointCount != 0) data.groups[kept++] = g;
    }
    for(uint8_t i = kept; i < data.groupCount; i++) data.groups[i] = GroupEntry{};
    data.groupCount = kept;
    return Store(fabric, data);
}

// Any load failure reads as false.
bool GroupDataProvider::HasEndpoint(FabricIndex fabric, GroupId group, uint16_t endpoint) const {
    FabricGroupData data;
    if(Load(fabric, data) != CHIP_NO_ERROR) return false;
    const GroupEntry* g = data.FindGroup(group);
    return g != nullptr && g->HasEndpoint(endpoint);
}

// Notifies even when a deletion failed, since earlier deletions may already have gone through.
CHIP_ERROR GroupDataProvider::RemoveFabric(FabricIndex fabric) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    const CHIP_ERROR err = RemoveFabricData(*mStorage, fabric);
    NotifyChanged();
    return err;
}

GroupDataProvider& GetGroupDataProvider() { return sProvider; }

// The same removal for a caller with its own storage; the shared provider is still notified.
CHIP_ERROR DeleteFabricKeySets(PersistentStorageDelegate& storage, FabricIndex fabric) {
    const CHIP_ERROR err = RemoveFabricData(storage, fabric);
    sProvider.NotifyChanged();
    return err;
}

// Fills a 16-byte address: fixed leading bytes, then the 64-bit fabric id big-endian in bytes 5 to
// 12, a zero byte, and the group id big-endian last. For example, group 0x0102 puts 0x01 and 0x02
// in bytes 14 and 15.
void GroupMulticastAddress(uint64_t fabricId, GroupId group, uint8_t (&address)[16]) {
    address[0] = 0xFF;
    address[1] = 0x35;
    address[2] = 0x00;
    address[3] = 0x40;
    address[4] = 0xFD;
    for(size_t i = 0; i < 8; i++) address[5 + i] = static_cast<uint8_t>(fabricId >> (56 - 8 * i));
    address[13] = 0x00;
    address[14] = static_cast<uint8_t>(group >> 8);
    address[15] = static_cast<uint8_t>(group);
}

// Takes two bytes of HKDF-SHA256 over the operational key, with no salt and the fixed info, as a
// big-endian id; output 0xAB, 0xCD gives 0xABCD. `out` is untouched on failure.
CHIP_ERROR GroupSessionId(ByteSpan operationalKey, uint16_t& out) {
    uint8_t hash[2];
    Crypto::HKDF_sha hkdf;
    const CHIP_ERROR err = hkdf.HKDF_SHA256(operationalKey.data(), operationalKey.size(), nullptr, 0, kGroupKeyHashInfo,
        sizeof kGroupKeyHashInfo, hash, sizeof hash);
    if(err == CHIP_NO_ERROR) out = static_cast<uint16_t>(hash[0] << 8 | hash[1]);
    return err;
}

} // namespace chip::Credentials
