/*
 * Keeps each fabric's access control entries in memory and in the key-value store, one TLV record
 * per entry index, and answers which privilege a CASE session has on an endpoint and cluster. Init
 * reads every listed fabric's records from index 0 upward into a fixed table of per-fabric slots.
 * CreateEntry appends, SetEntries replaces a fabric's whole list and DeleteAllEntriesForFabric
 * clears it. Each of these writes storage and the slot, then reports the added, changed or removed
 * entries through Tell. GrantedPrivilege reads only the in-memory slots, so storage is touched
 * only on load and on change.
 */
#include <access/AccessControl.h>

#include "Records.h"

#include <lib/core/TLV.h>
#include <lib/support/logging/CHIPLogging.h>

#include <sim_reset.h>

namespace chip::Access {

namespace {

using fabric_records::FabricKey;

// One buffer size serves both reading and encoding; an entry whose TLV does not fit makes
// EncodeEntry fail, so StoreEntry returns that error and nothing is written.
constexpr size_t kEntryMaxSize = 160;
constexpr NodeId kMinCaseAuthTag = 0xFFFFFFFD00000000ull;
constexpr NodeId kMaxCaseAuthTag = 0xFFFFFFFDFFFFFFFFull;
constexpr NodeId kMaxOperationalNodeId = 0xFFFFFFEFFFFFFFFFull;

// Entries sit at consecutive indices 0 to count-1 under one key each; Init relies on this by
// stopping at the first index that has no record.
fabric_records::StorageKey EntryKey(FabricIndex fabric, size_t index) {
    return FabricKey(fabric, "ac/0/", static_cast<unsigned>(index));
}

struct ClusterValue {
    Privilege privilege;
    uint8_t value;
};
// Maps each privilege to its cluster value, 1 for View up to 5 for Administer; PrivilegeToCluster
// returns 0 for any privilege not listed.
constexpr ClusterValue kPrivileges[] = {
    {Privilege::kView, 1}, {Privilege::kProxyView, 2}, {Privilege::kOperate, 3}, {Privilege::kManage, 4},
    {Privilege::kAdminister, 5}};
struct ModeValue {
    AuthMode mode;
    uint8_t value;
};
constexpr ModeValue kAuthModes[] = {{AuthMode::kPase, 1}, {AuthMode::kCase, 2}, {AuthMode::kGroup, 3}};

// Checks a raw byte against the privilege enum's own values, not the cluster values, because
// EncodeEntry stores the enum value.
bool IsPrivilege(uint8_t raw) {
    for(const ClusterValue& p : kPrivileges) {
        if(static_cast<uint8_t>(p.privilege) == raw) return true;
    }
    return false;
}

bool SameTarget(const Target& a, const Target& b) {
    return a.cluster == b.cluster && a.endpoint == b.endpoint && a.deviceType == b.deviceType;
}

// Compares entries position by position and ignores fabricIndex, so the same subjects in another
// order count as a change.
bool SameEntry(const Entry& a, const Entry& b) {
    if(a.privilege != b.privilege || a.authMode != b.authMode || a.subjectCount != b.subjectCount ||
        a.targetCount != b.targetCount)
        return false;
    for(size_t i = 0; i < a.subjectCount; i++) {
        if(a.subjects[i] != b.subjects[i]) return false;
    }
    for(size_t i = 0; i < a.targetCount; i++) {
        if(!SameTarget(a.targets[i], b.targets[i])) return false;
    }
    return true;
}

// Rules every stored entry keeps: counts within the arrays (checked before the lists are walked),
// a known privilege, CASE mode, valid subjects, and targets that name something. For example,
// {cluster 6} passes, while {endpoint 1, device type 0x100} fails.
bool IsWellFormed(const Entry& entry) {
    if(entry.subjectCount > kSubjectsPerEntry || entry.targetCount > kTargetsPerEntry) return false;
    if(!IsPrivilege(static_cast<uint8_t>(entry.privilege))) return false;
    // CASE only: PASE entries are never stored, groups are not kept here.
    if(entry.authMode != AuthMode::kCase) return false;
    for(NodeId subject : entry.Subjects()) {
        if(!IsValidCaseSubject(subject)) return false;
    }
    for(const Target& t : entry.Targets()) {
        if(!t.cluster && !t.endpoint && !t.deviceType) return false;
        // A device type and an endpoint are exclusive.
        if(t.endpoint && t.deviceType) return false;
    }
    return true;
}

// A CASE authenticated tag subject holds the session's tag of the same
// identifier with at least its version; this node's sessions carry none.
bool SubjectMatches(NodeId entrySubject, NodeId subject) { return entrySubject == subject; }

// A missing cluster or endpoint matches any value, so {endpoint 1} matches cluster 6 on endpoint 1
// but nothing on endpoint 2.
bool TargetMatches(const Target& t, uint16_t endpoint, uint32_t cluster) {
    // Device types are not looked up: such a target matches nothing.
    if(t.deviceType) return false;
    return (!t.cluster || *t.cluster == cluster) && (!t.endpoint || *t.endpoint == endpoint);
}

// Orders privileges so GrantedPrivilege can keep the highest; 0 is returned only for a value
// outside the enum.
uint8_t Rank(Privilege p) {
    switch(p) {
    case Privilege::kView: return 1;
    case Privilege::kProxyView: return 2;
    case Privilege::kOperate: return 3;
    case Privilege::kManage: return 4;
    case Privilege::kAdminister: return 5;
    }
    return 0;
}

// Writes {1: privilege, 2: auth mode, 3: subject array, 4: array of targets with optional tags 0
// cluster, 1 endpoint, 2 device type}. The fabric index is not written, because the record's key
// carries it. After the first error every later step is skipped, and that error is returned.
CHIP_ERROR EncodeEntry(const Entry& entry, uint8_t* buf, size_t size, size_t& length) {
    TLV::TLVWriter w;
    w.Init(buf, size);
    TLV::TLVType outer, list, item;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), static_cast<uint8_t>(entry.privilege));
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), static_cast<uint8_t>(entry.authMode));
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::ContextTag(3), TLV::kTLVType_Array, list);
    for(NodeId subject : entry.Subjects()) {
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::AnonymousTag(), subject);
    }
    if(err == CHIP_NO_ERROR) err = w.EndContainer(list);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::ContextTag(4), TLV::kTLVType_Array, list);
    for(const Target& t : entry.Targets()) {
        if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, item);
        if(err == CHIP_NO_ERROR && t.cluster) err = w.Put(TLV::ContextTag(0), *t.cluster);
        if(err == CHIP_NO_ERROR && t.endpoint) err = w.Put(TLV::ContextTag(1), *t.endpoint);
        if(err == CHIP_NO_ERROR && t.deviceType) err = w.Put(TLV::ContextTag(2), *t.deviceType);
        if(err == CHIP_NO_ERROR) err = w.EndContainer(item);
    }
    if(err == CHIP_NO_ERROR) err = w.EndContainer(list);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    length = w.GetLengthWritten();
    return err;
}

// Accepts the three context tags in any order; any other tag fails. The end of the structure is
// the normal way out of the loop.
CHIP_ERROR DecodeTarget(TLV::TLVReader& r, Target& t) {
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag())) return CHIP_ERROR_INVALID_TLV_TAG;
        switch(TLV::TagNumFromTag(r.GetTag())) {
        case 0: err = r.Get(t.cluster.emplace()); break;
        case 1: err = r.Get(t.endpoint.emplace()); break;
        case 2: err = r.Get(t.deviceType.emplace()); break;
        default: err = CHIP_ERROR_INVALID_TLV_TAG; break;
        }
    }
    return err == CHIP_END_OF_TLV ? r.ExitContainer(outer) : err;
}

// Expects tags 1 to 4 in this fixed order and fills counts from zero, so the entry must come in
// reset. Privilege and mode are set only after parsing, and IsWellFormed then rejects a decoded
// non-CASE entry or an unknown privilege.
CHIP_ERROR DecodeEntry(const uint8_t* buf, size_t length, Entry& entry) {
    TLV::TLVReader r;
    r.Init(buf, length);
    TLV::TLVType outer, list;
    uint8_t privilege = 0, mode = 0;
    CHIP_ERROR err = r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag());
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(outer);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(1));
    if(err == CHIP_NO_ERROR) err = r.Get(privilege);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(2));
    if(err == CHIP_NO_ERROR) err = r.Get(mode);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::kTLVType_Array, TLV::ContextTag(3));
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(list);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        // The count is tested before the write, so a list longer than kSubjectsPerEntry fails
        // instead of writing past the array.
        if(entry.subjectCount == kSubjectsPerEntry) return CHIP_ERROR_INVALID_TLV_ELEMENT;
        err = r.Get(entry.subjects[entry.subjectCount++]);
    }
    if(err == CHIP_END_OF_TLV) err = r.ExitContainer(list);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::kTLVType_Array, TLV::ContextTag(4));
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(list);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        // A non-structure element is rejected before DecodeTarget tries to enter it as a
        // container.
        if(entry.targetCount == kTargetsPerEntry || r.GetType() != TLV::kTLVType_Structure)
            return CHIP_ERROR_INVALID_TLV_ELEMENT;
        err = DecodeTarget(r, entry.targets[entry.targetCount++]);
    }
    if(err == CHIP_END_OF_TLV) err = r.ExitContainer(list);
    if(err != CHIP_NO_ERROR) return err;
    entry.privilege = static_cast<Privilege>(privilege);
    entry.authMode = static_cast<AuthMode>(mode);
    return IsWellFormed(entry) ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

AccessControl sAccessControl;

// The entries of the previous boot's fabrics go with the core.
struct Registration {
    // Runs at static initialization. After a reset, mStorage is null, so CreateEntry and
    // SetEntries return CHIP_ERROR_INCORRECT_STATE until Init runs again.
    Registration() {
        sim_reset_hook_add([](void*) { sAccessControl.Shutdown(); }, nullptr);
    }
} registration;

} // namespace

uint8_t PrivilegeToCluster(Privilege privilege) {
    for(const ClusterValue& p : kPrivileges) {
        if(p.privilege == privilege) return p.value;
    }
    return 0;
}

// PASE gives 1, CASE 2 and Group 3; any other mode gives 0.
uint8_t AuthModeToCluster(AuthMode mode) {
    for(const ModeValue& m : kAuthModes) {
        if(m.mode == mode) return m.value;
    }
    return 0;
}

// Accepts operational node ids 1 to 0xFFFFFFEFFFFFFFFF, or a CASE tag whose low 16 bits are
// non-zero. So 0xFFFFFFFD00010001 is accepted and 0xFFFFFFFD00010000 is rejected.
bool IsValidCaseSubject(NodeId subject) {
    if(subject >= 1 && subject <= kMaxOperationalNodeId) return true;
    return subject >= kMinCaseAuthTag && subject <= kMaxCaseAuthTag && (subject & 0xFFFF) != 0;
}

// Shutdown runs first, so only the listed fabrics hold slots afterward; a null storage leaves
// everything shut down. If no free slot is left, Init returns CHIP_ERROR_NO_MEMORY at once, and
// the fabrics already loaded stay. If an entry is malformed, that fabric is left with no entries,
// its error goes through KeepFirst, and loading goes on with the next fabric.
CHIP_ERROR AccessControl::Init(PersistentStorageDelegate* storage, std::span<const FabricIndex> fabrics) {
    Shutdown();
    if(storage == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    mStorage = storage;
    CHIP_ERROR result = CHIP_NO_ERROR;
    for(FabricIndex fabric : fabrics) {
        FabricEntries* slot = FindOrAdd(fabric);
        if(slot == nullptr) return CHIP_ERROR_NO_MEMORY;
        for(size_t i = 0; i < kEntriesPerFabric; i++) {
            bool found = false;
            const CHIP_ERROR err = LoadEntry(fabric, i, slot->entries[i], found);
            if(err != CHIP_NO_ERROR) {
                ChipLogError(Zcl, "Malformed access control entry %u of fabric %u", static_cast<unsigned>(i),
                    static_cast<unsigned>(fabric));
                slot->count = 0;
                fabric_records::KeepFirst(result, err);
                break;
            }
            if(!found) break;
            slot->count++;
        }
    }
    return result;
}

// Resetting a slot to FabricEntries{} is also how DeleteAllEntriesForFabric frees one; FindOrAdd
// reuses slots whose fabric is kUndefinedFabricIndex.
void AccessControl::Shutdown() {
    mStorage = nullptr;
    for(FabricEntries& f : mFabrics) f = FabricEntries{};
}

// A missing record returns no error with found false, which ends Init's loop for that fabric. Any
// other read error is passed up with found false.
CHIP_ERROR AccessControl::LoadEntry(FabricIndex fabric, size_t index, Entry& entry, bool& found) {
    entry = Entry{};
    uint8_t buf[kEntryMaxSize];
    size_t length = 0;
    const CHIP_ERROR err = fabric_records::ReadRecord(*mStorage, EntryKey(fabric, index), buf, sizeof buf, length);
    found = err == CHIP_NO_ERROR;
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    if(err != CHIP_NO_ERROR) return err;
    entry.fabricIndex = fabric;
    return DecodeEntry(buf, length, entry);
}

CHIP_ERROR AccessControl::StoreEntry(FabricIndex fabric, size_t index, const Entry& entry) {
    uint8_t buf[kEntryMaxSize];
    size_t length = 0;
    const CHIP_ERROR err = EncodeEntry(entry, buf, sizeof buf, length);
    if(err != CHIP_NO_ERROR) return err;
    return mStorage->SyncSetKeyValue(EntryKey(fabric, index).c_str(), buf, static_cast<uint16_t>(length));
}

AccessControl::FabricEntries* AccessControl::Find(FabricIndex fabric) {
    for(FabricEntries& f : mFabrics) {
        if(f.fabric == fabric) return &f;
    }
    return nullptr;
}

const AccessControl::FabricEntries* AccessControl::Find(FabricIndex fabric) const {
    for(const FabricEntries& f : mFabrics) {
        if(f.fabric == fabric) return &f;
    }
    return nullptr;
}

// An existing slot wins; otherwise the first free slot is claimed with no entries, and nullptr
// means the table is full.
AccessControl::FabricEntries* AccessControl::FindOrAdd(FabricIndex fabric) {
    if(FabricEntries* f = Find(fabric)) return f;
    FabricEntries* free = Find(kUndefinedFabricIndex);
    if(free != nullptr) *free = FabricEntries{fabric, 0, {}};
    return free;
}

// Storage is written before the slot, so a failed write leaves memory unchanged and nothing is
// reported.
CHIP_ERROR AccessControl::CreateEntry(const Entry& entry) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if(entry.fabricIndex == kUndefinedFabricIndex || !IsWellFormed(entry)) return CHIP_ERROR_INVALID_ARGUMENT;
    FabricEntries* f = FindOrAdd(entry.fabricIndex);
    if(f == nullptr || f->count == kEntriesPerFabric) return CHIP_ERROR_NO_MEMORY;
    const CHIP_ERROR err = StoreEntry(entry.fabricIndex, f->count, entry);
    if(err != CHIP_NO_ERROR) return err;
    f->entries[f->count++] = entry;
    Tell(nullptr, entry, EntryChange::kAdded);
    return CHIP_NO_ERROR;
}

// Every entry is checked before anything is written, so one invalid entry changes nothing. Store
// errors do not stop the loop: memory still takes every entry, and the error is returned. Changes
// are reported by position. With [A,B,C] before and [A,X] after, X is reported as changed, C as
// removed and A not at all.
CHIP_ERROR AccessControl::SetEntries(FabricIndex fabric, std::span<const Entry> entries, const SubjectDescriptor* by) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if(fabric == kUndefinedFabricIndex || entries.size() > kEntriesPerFabric) return CHIP_ERROR_INVALID_ARGUMENT;
    for(const Entry& e : entries) {
        if(!IsWellFormed(e)) return CHIP_ERROR_INVALID_ARGUMENT;
    }
    FabricEntries* f = FindOrAdd(fabric);
    if(f == nullptr) return CHIP_ERROR_NO_MEMORY;
    CHIP_ERROR result = CHIP_NO_ERROR;
    // The old list is copied because the loop below overwrites the slot's entries before they are
    // compared.
    const FabricEntries before = *f;
    for(size_t i = 0; i < entries.size(); i++) {
        Entry e = entries[i];
        // The fabric index is forced to the argument, so whatever the caller set is ignored.
        e.fabricIndex = fabric;
        fabric_records::KeepFirst(result, StoreEntry(fabric, i, e));
        f->entries[i] = e;
    }
    // Drops the records past the new end so the stored indices stay consecutive for Init.
    for(size_t i = entries.size(); i < f->count; i++)
        fabric_records::KeepFirst(result, fabric_records::DeleteRecord(*mStorage, EntryKey(fabric, i)));
    f->count = static_cast<uint8_t>(entries.size());
    for(size_t i = 0; i < entries.size(); i++) {
        if(i >= before.count) {
            Tell(by, f->entries[i], EntryChange::kAdded);
        } else if(!SameEntry(before.entries[i], f->entries[i])) {
            Tell(by, f->entries[i], EntryChange::kChanged);
        }
    }
    for(size_t i = entries.size(); i < before.count; i++) Tell(by, before.entries[i], EntryChange::kRemoved);
    return result;
}

// Memory is cleared and reported even without storage. All kEntriesPerFabric keys are deleted, not
// just the loaded count, so records left behind a malformed entry also go.
CHIP_ERROR AccessControl::DeleteAllEntriesForFabric(FabricIndex fabric) {
    if(FabricEntries* f = Find(fabric)) {
        // The copy keeps the entries so they can be reported after the slot is freed.
        const FabricEntries before = *f;
        *f = FabricEntries{};
        for(size_t i = 0; i < before.count; i++) Tell(nullptr, before.entries[i], EntryChange::kRemoved);
    }
    if(mStorage == nullptr) return CHIP_NO_ERROR;
    CHIP_ERROR result = CHIP_NO_ERROR;
    for(size_t i = 0; i < kEntriesPerFabric; i++)
        fabric_records::KeepFirst(result, fabric_records::DeleteRecord(*mStorage, EntryKey(fabric, i)));
    return result;
}

size_t AccessControl::EntryCount(FabricIndex fabric) const {
    const FabricEntries* f = Find(fabric);
    return f ? f->count : 0;
}

// Returns nullptr for an unknown fabric or an index at or past the count. The pointer refers into
// the slot, so later changes show through it.
const Entry* AccessControl::GetEntry(FabricIndex fabric, size_t index) const {
    const FabricEntries* f = Find(fabric);
    return f && index < f->count ? &f->entries[index] : nullptr;
}

// Only CASE sessions on a known fabric can get a privilege. An entry with no subjects matches
// every subject, and one with no targets matches every target. The highest Rank among matching
// entries wins: a View entry for endpoint 1 plus a Manage entry with no targets gives Manage, and
// no match gives nullopt.
std::optional<Privilege> AccessControl::GrantedPrivilege(const SubjectDescriptor& subject, uint16_t endpoint,
    uint32_t cluster) const {
    if(subject.authMode != AuthMode::kCase || subject.fabricIndex == kUndefinedFabricIndex) return std::nullopt;
    const FabricEntries* f = Find(subject.fabricIndex);
    if(f == nullptr) return std::nullopt;
    std::optional<Privilege> best;
    for(const Entry& e : std::span<const Entry>(f->entries, f->count)) {
        if(e.authMode != subject.authMode) continue;
        bool subjectOk = e.subjectCount == 0;
        for(NodeId s : e.Subjects()) subjectOk = subjectOk || SubjectMatches(s, subject.subject);
        if(!subjectOk) continue;
        bool targetOk = e.targetCount == 0;
        for(const Target& t : e.Targets()) targetOk = targetOk || TargetMatches(t, endpoint, cluster);
        if(!targetOk) continue;
        if(!best || Rank(e.privilege) > Rank(*best)) best = e.privilege;
    }
    return best;
}

AccessControl& GetAccessControl() { return sAccessControl; }

} // namespace chip::Access
