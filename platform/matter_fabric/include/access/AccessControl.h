// Access control: each fabric's entries in the key-value store (and in RAM
// for the checks), and what a CASE subject may do on an endpoint's cluster.
#pragma once

#include <access/Privilege.h>
#include <access/SubjectDescriptor.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace chip::Access {

// What the Access Control cluster reports as its limits.
inline constexpr size_t kSubjectsPerEntry = 4;
inline constexpr size_t kTargetsPerEntry = 3;
inline constexpr size_t kEntriesPerFabric = 4;

// "f/%x/ac/0/%x" (fabric index, entry index; entries 0.. without a gap):
// {1: privilege (u8, the Privilege value), 2: auth mode (u8, the AuthMode
// value), 3: array of subjects (u64), 4: array of targets {0: cluster (u32),
// 1: endpoint (u16), 2: device type (u32), each optional}}.
inline constexpr const char* kAclEntryKeyFormat = "f/%x/ac/0/%x";

struct Target {
    std::optional<uint32_t> cluster;
    std::optional<uint16_t> endpoint;
    std::optional<uint32_t> deviceType;
};

struct Entry {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    Privilege privilege = Privilege::kView;
    AuthMode authMode = AuthMode::kCase;
    uint8_t subjectCount = 0;
    NodeId subjects[kSubjectsPerEntry] = {};
    uint8_t targetCount = 0;
    Target targets[kTargetsPerEntry];

    std::span<const NodeId> Subjects() const { return std::span<const NodeId>(subjects, subjectCount); }
    std::span<const Target> Targets() const { return std::span<const Target>(targets, targetCount); }
};

// The Access Control cluster's enumerations for the entry fields.
uint8_t PrivilegeToCluster(Privilege privilege);
uint8_t AuthModeToCluster(AuthMode mode);

// An operational node id (1 .. 0xFFFFFFEFFFFFFFFF) or a CASE authenticated
// tag (0xFFFFFFFD_tttt_vvvv, version not 0): what a CASE subject may be.
bool IsValidCaseSubject(NodeId subject);

// What happened to an entry, as the Access Control cluster's events say it.
enum class EntryChange : uint8_t { kChanged = 0, kAdded = 1, kRemoved = 2 };
// Told of every entry added, changed or removed: who changed it (null: the
// node itself), the entry (as it is now; as it was when removed).
using EntryListener = void (*)(const SubjectDescriptor* by, const Entry& entry, EntryChange change);

class AccessControl {
public:
    // Loads the entries of `fabrics` from `storage`. A malformed entry is an
    // error (logged); the fabric then has no entries.
    CHIP_ERROR Init(PersistentStorageDelegate* storage, std::span<const FabricIndex> fabrics);
    void Shutdown();

    // Appends an entry to its fabric (entry.fabricIndex) and stores it.
    // CHIP_ERROR_NO_MEMORY when the fabric has kEntriesPerFabric already,
    // CHIP_ERROR_INVALID_ARGUMENT for an entry that is not well formed.
    CHIP_ERROR CreateEntry(const Entry& entry);
    // Replaces every entry of `fabric` (the ACL attribute written whole by `by`).
    CHIP_ERROR SetEntries(FabricIndex fabric, std::span<const Entry> entries, const SubjectDescriptor* by = nullptr);
    // Removes the fabric's entries from RAM and the store.
    CHIP_ERROR DeleteAllEntriesForFabric(FabricIndex fabric);

    // Null: nobody is told.
    void SetEntryListener(EntryListener listener) { mListener = listener; }

    size_t EntryCount(FabricIndex fabric) const;
    // The fabric's entries in order; `index` below EntryCount(fabric).
    const Entry* GetEntry(FabricIndex fabric, size_t index) const;

    // The highest privilege the entries of the subject's fabric give it on
    // the endpoint's cluster: entries of the subject's auth mode whose
    // subjects hold its node id (or are empty) and whose targets match (or
    // are empty). None: no access. Only CASE subjects are looked up here.
    std::optional<Privilege> GrantedPrivilege(const SubjectDescriptor& subject, uint16_t endpoint, uint32_t cluster) const;

    // Every entry of every fabric, fabric by fabric; stops at the first error
    // `each(const Entry&)` returns.
    template <typename Each>
    CHIP_ERROR ForEachEntry(Each each) const {
        for(const FabricEntries& f : mFabrics) {
            for(size_t i = 0; f.fabric != kUndefinedFabricIndex && i < f.count; i++) {
                const CHIP_ERROR err = each(f.entries[i]);
                if(err != CHIP_NO_ERROR) return err;
            }
        }
        return CHIP_NO_ERROR;
    }

private:
    struct FabricEntries {
        FabricIndex fabric = kUndefinedFabricIndex;
        uint8_t count = 0;
        Entry entries[kEntriesPerFabric];
    };
    static constexpr size_t kMaxFabrics = 5;

    FabricEntries* Find(FabricIndex fabric);
    const FabricEntries* Find(FabricIndex fabric) const;
    FabricEntries* FindOrAdd(FabricIndex fabric);
    CHIP_ERROR StoreEntry(FabricIndex fabric, size_t index, const Entry& entry);
    CHIP_ERROR LoadEntry(FabricIndex fabric, size_t index, Entry& entry, bool& found);

    void Tell(const SubjectDescriptor* by, const Entry& entry, EntryChange change) const {
        if(mListener != nullptr) mListener(by, entry, change);
    }

    PersistentStorageDelegate* mStorage = nullptr;
    EntryListener mListener = nullptr;
    FabricEntries mFabrics[kMaxFabrics];
};

// The node's one access control, which the fabric table loads and keeps.
AccessControl& GetAccessControl();

} // namespace chip::Access
