// Access Control's attributes: the fabrics' entries and extensions as
// fabric-scoped lists (each fabric's written by its administrators), and
// the limits.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>
#include <app/im/Messages.h>

#include <app-common/zap-generated/callbacks.h>
#include <access/AccessControl.h>
#include <app/ServedAttributes.h>
#include <app/EventLogging.h>
#include <app/reporting/reporting.h>
#include <credentials/FabricTable.h>
#include <credentials/GroupKeyStore.h>
#include <lib/support/logging/CHIPLogging.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace chip::app::im {

namespace {

// ClusterRevision value returned by ReadAccessControl.
constexpr uint16_t kAccessControlRevision = 2;

// Writes the optional's value under the tag, or a TLV null when it is empty; the three Target
// fields are encoded this way.
template <typename T>
CHIP_ERROR PutNullable(TLV::TLVWriter& w, TLV::Tag tag, const std::optional<T>& value) {
    return value ? w.Put(tag, *value) : w.PutNull(tag);
}

// AccessControlEntryStruct's fabric-sensitive fields: all but the fabric index.
CHIP_ERROR EncodeEntryFields(TLV::TLVWriter& w, const Access::Entry& e) {
    // Fields go out in tag order 1 to 4, and each step runs only while the previous ones
    // succeeded, so the first error is the one returned. An empty subject or target list is
    // encoded as null rather than as an empty array: an entry with subjectCount 0 writes null at
    // tag 3.
    CHIP_ERROR err = w.Put(TLV::ContextTag(1), Access::PrivilegeToCluster(e.privilege));
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), Access::AuthModeToCluster(e.authMode));
    if(err == CHIP_NO_ERROR) {
        err = e.subjectCount == 0 ? w.PutNull(TLV::ContextTag(3)) : EncodeArray(w, TLV::ContextTag(3), [&] {
            CHIP_ERROR r = CHIP_NO_ERROR;
            // After a failed Put the loop still runs to the end but writes nothing more, so r
            // keeps the first error.
            for(NodeId s : e.Subjects()) {
                if(r == CHIP_NO_ERROR) r = w.Put(TLV::AnonymousTag(), s);
            }
            return r;
        });
    }
    if(err == CHIP_NO_ERROR) {
        err = e.targetCount == 0 ? w.PutNull(TLV::ContextTag(4)) : EncodeArray(w, TLV::ContextTag(4), [&] {
            CHIP_ERROR r = CHIP_NO_ERROR;
            for(const Access::Target& t : e.Targets()) {
                TLV::TLVType target;
                // Each target is an anonymous structure with fields 0 to 2, where an absent field
                // is written as null.
                if(r == CHIP_NO_ERROR) r = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, target);
                if(r == CHIP_NO_ERROR) r = PutNullable(w, TLV::ContextTag(0), t.cluster);
                if(r == CHIP_NO_ERROR) r = PutNullable(w, TLV::ContextTag(1), t.endpoint);
                if(r == CHIP_NO_ERROR) r = PutNullable(w, TLV::ContextTag(2), t.deviceType);
                if(r == CHIP_NO_ERROR) r = w.EndContainer(target);
            }
            return r;
        });
    }
    return err;
}

// The entries of the fabrics the read shows; another fabric's (an
// unfiltered read) carry only their fabric index.
CHIP_ERROR EncodeAcl(TLV::TLVWriter& w, TLV::Tag tag, const ReadScope& scope) {
    // The callback writes the entry's fields only when the encoder passes own as true. Otherwise
    // it adds nothing, and the entry keeps only what EncodeFabricScopedEntry itself writes.
    AttributeValueEncoder encoder(w, tag, scope.subject, scope.fabricFiltered);
    return encoder.EncodeList([&](TLV::TLVWriter& list) {
        return Access::GetAccessControl().ForEachEntry([&](const Access::Entry& e) {
            return encoder.EncodeFabricScopedEntry(list, e.fabricIndex, [&](TLV::TLVWriter& entry, bool own) {
                return own ? EncodeEntryFields(entry, e) : CHIP_NO_ERROR;
            });
        });
    });
}

// Ids used for the change events and for the attribute paths reported after writes.
constexpr ClusterId kAccessControl = Clusters::AccessControl::Id;
constexpr EventId kAccessControlEntryChanged = Clusters::AccessControl::Events::AccessControlEntryChanged::Id;
constexpr EventId kAccessControlExtensionChanged = Clusters::AccessControl::Events::AccessControlExtensionChanged::Id;

// One extension per fabric, its Data kept as written under "f/<fabric>/ac/1/0".
constexpr size_t kMaxExtensionData = 128;
// Number of extension slots. InitAccessControlExtensions stops loading at this count, and
// WriteExtensions returns ResourceExhausted when no slot is free.
constexpr size_t kMaxFabrics = 5;
// A slot is free while fabric is kUndefinedFabricIndex. length is at most kMaxExtensionData (128),
// so it fits in a uint8_t.
struct Extension {
    FabricIndex fabric = kUndefinedFabricIndex;
    uint8_t length = 0;
    uint8_t data[kMaxExtensionData] = {};
};
// With storage null, extensions are kept in memory only and nothing is stored or deleted.
struct Extensions {
    PersistentStorageDelegate* storage = nullptr;
    std::array<Extension, kMaxFabrics> slots{};
};
Extensions gExtensions;

// The fabric index is printed in hex, so fabric 10 gives "f/a/ac/1/0". snprintf truncates to the
// 16-byte buffer.
void ExtensionKey(FabricIndex fabric, char (&key)[16]) {
    snprintf(key, sizeof(key), "f/%x/ac/1/0", static_cast<unsigned>(fabric));
}

// Linear search. Called with kUndefinedFabricIndex it returns the first free slot, which is how
// WriteExtensions finds room for a new extension.
Extension* FindExtension(FabricIndex fabric) {
    for(Extension& e : gExtensions.slots) {
        if(e.fabric == fabric) return &e;
    }
    return nullptr;
}

// Who changed something, as the change events name them: AdminNodeID (1)
// for a CASE subject, AdminPasscodeID (2) for a PASE one, ChangeType (3).
CHIP_ERROR EncodeChangeHeader(TLV::TLVWriter& w, const Access::SubjectDescriptor* by, Access::EntryChange change) {
    // A null writer, or any auth mode other than CASE or PASE, gives null for both ids. The
    // passcode id is the subject's low 16 bits, so subject 0x10001 gives 1.
    const bool byNode = by != nullptr && by->authMode == Access::AuthMode::kCase;
    const bool byPasscode = by != nullptr && by->authMode == Access::AuthMode::kPase;
    CHIP_ERROR e = byNode ? w.Put(TLV::ContextTag(1), by->subject) : w.PutNull(TLV::ContextTag(1));
    if(e == CHIP_NO_ERROR)
        e = byPasscode ? w.Put(TLV::ContextTag(2), static_cast<uint16_t>(by->subject & 0xFFFF)) : w.PutNull(TLV::ContextTag(2));
    return e == CHIP_NO_ERROR ? w.Put(TLV::ContextTag(3), static_cast<uint8_t>(change)) : e;
}

// Data sits at context tag 1. The fabric index is added separately by callers that need it.
CHIP_ERROR EncodeExtensionFields(TLV::TLVWriter& w, const Extension& e) {
    return w.PutBytes(TLV::ContextTag(1), e.data, e.length);
}

void LogExtensionChanged(const Access::SubjectDescriptor* by, const Extension& extension, Access::EntryChange change) {
    // The event is on endpoint 0, at Info priority, scoped to the extension's fabric.
    const EventOptions options{0, kAccessControl, kAccessControlExtensionChanged, PriorityLevel::Info, extension.fabric};
    EmitEvent(options, "AccessControlExtensionChanged", [&](TLV::TLVWriter& w) {
        CHIP_ERROR e = EncodeChangeHeader(w, by, change);
        TLV::TLVType latest;
        if(e == CHIP_NO_ERROR) e = w.StartContainer(TLV::ContextTag(4), TLV::kTLVType_Structure, latest);
        if(e == CHIP_NO_ERROR) e = EncodeExtensionFields(w, extension);
        if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(kFabricIndexFieldTag), extension.fabric);
        if(e == CHIP_NO_ERROR) e = w.EndContainer(latest);
        // The fabric index is written twice: inside LatestValue (tag 4) and again at the event's
        // top level.
        return e == CHIP_NO_ERROR ? w.Put(TLV::ContextTag(kFabricIndexFieldTag), extension.fabric) : e;
    });
}

// Data must be an anonymous list of fully qualified (profile-tagged) elements.
bool IsExtensionData(ByteSpan data) {
    // Exactly one top-level element is accepted. It must be an anonymous list whose elements all
    // carry profile tags with a nonzero profile id. An empty list passes, and any element after
    // the list fails the final Next check.
    TLV::TLVReader r;
    r.Init(data);
    if(r.Next() != CHIP_NO_ERROR || r.GetType() != TLV::kTLVType_List || r.GetTag() != TLV::AnonymousTag()) return false;
    TLV::TLVType outer;
    if(r.EnterContainer(outer) != CHIP_NO_ERROR) return false;
    CHIP_ERROR err;
    while((err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsProfileTag(r.GetTag()) || TLV::ProfileIdFromTag(r.GetTag()) == 0) return false;
    }
    return err == CHIP_END_OF_TLV && r.ExitContainer(outer) == CHIP_NO_ERROR && r.Next() == CHIP_END_OF_TLV;
}

// The writer's fabric's extensions, written whole (at most one) or one appended.
Status WriteExtensions(bool append, TLV::TLVReader& r, const Access::SubjectDescriptor& writer) {
    // A writer with no fabric has no fabric-scoped extension to write.
    if(writer.fabricIndex == kUndefinedFabricIndex) return Status::UnsupportedAccess;
    Extension* current = FindExtension(writer.fabricIndex);
    std::optional<Extension> next;
    size_t count = 0;
    Status status = Status::Success;
    // Only the first element fills next. A second one sets ResourceExhausted but returns no error,
    // so the reader still walks the rest of the list. If field 1 is missing, the result is
    // INVALID_ARGUMENT, which the caller turns into InvalidDataType.
    auto decode = [&](TLV::TLVReader& element) -> CHIP_ERROR {
        if(++count > 1) {
            status = Status::ResourceExhausted;
            return CHIP_NO_ERROR;
        }
        bool hasData = false;
        Extension& e = next.emplace();
        e.fabric = writer.fabricIndex;
        const CHIP_ERROR got = ForEachField(element, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
            if(tag != 1) return CHIP_NO_ERROR;
            ByteSpan data;
            const CHIP_ERROR d = f.Get(data);
            if(d != CHIP_NO_ERROR) return d;
            hasData = true;
            // Oversized or malformed Data records ConstraintError but still counts as present. The
            // slot stays empty, and the status check after decoding stops the write.
            if(data.size() > kMaxExtensionData || !IsExtensionData(data)) {
                status = Status::ConstraintError;
                return CHIP_NO_ERROR;
            }
            e.length = static_cast<uint8_t>(data.size());
            memcpy(e.data, data.data(), data.size());
            return CHIP_NO_ERROR;
        });
        return got == CHIP_NO_ERROR && !hasData ? CHIP_ERROR_INVALID_ARGUMENT : got;
    };
    // Appending is allowed only when the fabric has no extension yet. A whole-list write with zero
    // elements leaves next empty, which removes the current extension below.
    if(append) {
        if(current != nullptr) return Status::ResourceExhausted;
        if(decode(r) != CHIP_NO_ERROR) return Status::InvalidDataType;
    } else if(ForEachElement(r, decode) != CHIP_NO_ERROR) {
        return Status::InvalidDataType;
    }
    if(status != Status::Success) return status;
    char key[16];
    ExtensionKey(writer.fabricIndex, key);
    PersistentStorageDelegate* storage = gExtensions.storage;
    // The value is stored before memory changes, so a storage failure returns Failure and leaves
    // the slot and events untouched.
    if(next) {
        // An existing extension is overwritten in place; otherwise the first free slot is used.
        Extension* slot = current != nullptr ? current : FindExtension(kUndefinedFabricIndex);
        if(slot == nullptr) return Status::ResourceExhausted;
        if(storage != nullptr && storage->SyncSetKeyValue(key, next->data, next->length) != CHIP_NO_ERROR) return Status::Failure;
        const bool changed = current != nullptr;
        *slot = *next;
        LogExtensionChanged(&writer, *slot, changed ? Access::EntryChange::kChanged : Access::EntryChange::kAdded);
    } else if(current != nullptr) {
        // The delete's result is ignored, and the slot is cleared either way.
        if(storage != nullptr) (void)storage->SyncDeleteKeyValue(key);
        // The slot is copied before being cleared, so the event still carries the removed Data.
        const Extension removed = *current;
        *current = Extension{};
        LogExtensionChanged(&writer, removed, Access::EntryChange::kRemoved);
    }
    // Reported on every successful write, including an empty list when the fabric had no
    // extension.
    MatterReportingAttributeChangeCallback(ConcreteAttributePath(0, kAccessControl, Clusters::AccessControl::Attributes::Extension::Id));
    return Status::Success;
}

// Free slots are skipped, and entries come out in slot order. The first error stops the list.
CHIP_ERROR EncodeExtensions(TLV::TLVWriter& w, TLV::Tag tag, const ReadScope& scope) {
    AttributeValueEncoder encoder(w, tag, scope.subject, scope.fabricFiltered);
    return encoder.EncodeList([&](TLV::TLVWriter& list) {
        for(const Extension& e : gExtensions.slots) {
            if(e.fabric == kUndefinedFabricIndex) continue;
            const CHIP_ERROR err = encoder.EncodeFabricScopedEntry(list, e.fabric, [&](TLV::TLVWriter& entry, bool own) {
                return own ? EncodeExtensionFields(entry, e) : CHIP_NO_ERROR;
            });
            if(err != CHIP_NO_ERROR) return err;
        }
        return CHIP_NO_ERROR;
    });
}

// The cluster's privilege and auth mode values back to the node's.
template <typename T, size_t N>
std::optional<T> FromCluster(uint8_t value, const std::array<T, N>& all, uint8_t (*toCluster)(T)) {
    for(T v : all) {
        if(toCluster(v) == value) return v;
    }
    return std::nullopt;
}
constexpr std::array<Access::Privilege, 5> kPrivileges = {Access::Privilege::kView, Access::Privilege::kProxyView,
    Access::Privilege::kOperate, Access::Privilege::kManage, Access::Privilege::kAdminister};
constexpr std::array<Access::AuthMode, 3> kAuthModes = {Access::AuthMode::kPase, Access::AuthMode::kCase,
    Access::AuthMode::kGroup};

// Null leaves out empty; any other type is decoded into a fresh value, and a decode error is
// returned.
template <typename T>
CHIP_ERROR GetNullable(TLV::TLVReader& r, std::optional<T>& out) {
    out.reset();
    if(r.GetType() == TLV::kTLVType_Null) return CHIP_NO_ERROR;
    return r.Get(out.emplace());
}

// One AccessControlEntryStruct of a write; the entry's fabric is the writer's.
Status DecodeEntry(TLV::TLVReader& r, Access::Entry& e) {
    // Fields 1 and 2 are required, and missing either yields InvalidDataType, as does any decode
    // error. Too many subjects or targets, or an unknown privilege or auth mode, only record a
    // status, so parsing finishes first. Status values are returned after the structure checks.
    Status status = Status::Success;
    bool privilege = false;
    bool authMode = false;
    const CHIP_ERROR err = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        uint8_t v = 0;
        switch(tag) {
        case 1: {
            CHIP_ERROR got = f.Get(v);
            const auto p = FromCluster(v, kPrivileges, Access::PrivilegeToCluster);
            if(got == CHIP_NO_ERROR && !p) status = Status::ConstraintError;
            if(p) e.privilege = *p;
            privilege = true;
            return got;
        }
        case 2: {
            CHIP_ERROR got = f.Get(v);
            const auto m = FromCluster(v, kAuthModes, Access::AuthModeToCluster);
            if(got == CHIP_NO_ERROR && !m) status = Status::ConstraintError;
            if(m) e.authMode = *m;
            authMode = true;
            return got;
        }
        case 3:
            if(f.GetType() == TLV::kTLVType_Null) return CHIP_NO_ERROR;
            return ForEachElement(f, [&](TLV::TLVReader& s) -> CHIP_ERROR {
                NodeId subject = 0;
                const CHIP_ERROR got = s.Get(subject);
                if(got != CHIP_NO_ERROR) return got;
                // Extra subjects beyond kSubjectsPerEntry are read and dropped, and the entry then
                // fails with ResourceExhausted.
                if(e.subjectCount == Access::kSubjectsPerEntry) {
                    status = Status::ResourceExhausted;
                    return CHIP_NO_ERROR;
                }
                e.subjects[e.subjectCount++] = subject;
                return CHIP_NO_ERROR;
            });
        case 4:
            if(f.GetType() == TLV::kTLVType_Null) return CHIP_NO_ERROR;
            return ForEachElement(f, [&](TLV::TLVReader& t) -> CHIP_ERROR {
                Access::Target target;
                const CHIP_ERROR got = ForEachField(t, TLV::kTLVType_Structure, [&](uint8_t field, TLV::TLVReader& g) -> CHIP_ERROR {
                    if(field == 0) return GetNullable(g, target.cluster);
                    if(field == 1) return GetNullable(g, target.endpoint);
                    if(field == 2) return GetNullable(g, target.deviceType);
                    return CHIP_NO_ERROR;
                });
                if(got != CHIP_NO_ERROR) return got;
                // Extra targets beyond kTargetsPerEntry are handled the same way as extra
                // subjects.
                if(e.targetCount == Access::kTargetsPerEntry) {
                    status = Status::ResourceExhausted;
                    return CHIP_NO_ERROR;
                }
                e.targets[e.targetCount++] = target;
                return CHIP_NO_ERROR;
            });
        default: // the fabric index is the writer's, whatever it says
            return CHIP_NO_ERROR;
        }
    });
    if(err != CHIP_NO_ERROR || !privilege || !authMode) return Status::InvalidDataType;
    if(status != Status::Success) return status;
    // A PASE entry is never written; a group entry names groups and never
    // grants Administer.
    if(e.authMode == Access::AuthMode::kPase) return Status::ConstraintError;
    // Group subjects must be group ids from 1 to 0xFFFF. Other subjects are checked by
    // Access::IsValidCaseSubject.
    const bool group = e.authMode == Access::AuthMode::kGroup;
    if(group && e.privilege == Access::Privilege::kAdminister) return Status::ConstraintError;
    for(NodeId subject : e.Subjects()) {
        const bool valid = group ? subject >= 1 && subject <= 0xFFFF : Access::IsValidCaseSubject(subject);
        if(!valid) return Status::ConstraintError;
    }
    // A target needs at least one field and cannot name both an endpoint and a device type. For
    // example, {endpoint 1, deviceType 0x100} is rejected.
    for(const Access::Target& t : e.Targets()) {
        if((!t.cluster && !t.endpoint && !t.deviceType) || (t.endpoint && t.deviceType)) return Status::ConstraintError;
    }
    return Status::Success;
}

// The writer's fabric's ACL: the whole list, or one entry appended (a
// list written in chunks: the whole, then its further entries).
Status WriteAcl(bool append, TLV::TLVReader& r, const Access::SubjectDescriptor& writer) {
    // Entries are collected into a local array of kEntriesPerFabric and passed to SetEntries in
    // one call, so a rejected write changes nothing. An append copies the fabric's current entries
    // first and adds the decoded one after them.
    if(writer.fabricIndex == kUndefinedFabricIndex) return Status::UnsupportedAccess;
    std::array<Access::Entry, Access::kEntriesPerFabric> entries{};
    size_t count = 0;
    Status status = Status::Success;
    Access::AccessControl& acl = Access::GetAccessControl();
    if(append) {
        count = acl.EntryCount(writer.fabricIndex);
        for(size_t i = 0; i < count; i++) entries[i] = *acl.GetEntry(writer.fabricIndex, i);
        // A full list refuses the append before decoding anything.
        if(count == entries.size()) return Status::ResourceExhausted;
        Access::Entry& e = entries[count++];
        e.fabricIndex = writer.fabricIndex;
        status = DecodeEntry(r, e);
    }
    // Once an element fails, or the array is full, later elements are still walked but ignored.
    // The callback only returns errors from the walk itself, and those map to InvalidDataType.
    const CHIP_ERROR err = append ? CHIP_NO_ERROR : ForEachElement(r, [&](TLV::TLVReader& element) -> CHIP_ERROR {
        if(status != Status::Success) return CHIP_NO_ERROR;
        if(count == entries.size()) {
            status = Status::ResourceExhausted;
            return CHIP_NO_ERROR;
        }
        Access::Entry& e = entries[count++];
        e.fabricIndex = writer.fabricIndex;
        status = DecodeEntry(element, e);
        return CHIP_NO_ERROR;
    });
    if(err != CHIP_NO_ERROR) return Status::InvalidDataType;
    if(status != Status::Success) return status;
    const CHIP_ERROR set =
        acl.SetEntries(writer.fabricIndex, std::span<const Access::Entry>(entries.data(), count), &writer);
    if(set != CHIP_NO_ERROR) {
        // The error is logged in hex.
        ChipLogError(DataManagement, "ACL not stored: %lx", static_cast<unsigned long>(set));
        return Status::Failure;
    }
    MatterReportingAttributeChangeCallback(ConcreteAttributePath(0, kAccessControl, Clusters::AccessControl::Attributes::ACL::Id));
    return Status::Success;
}

// AccessControlEntryChanged, read on the entry's fabric only.
void OnEntryChanged(const Access::SubjectDescriptor* by, const Access::Entry& entry, Access::EntryChange change) {
    // Mirrors LogExtensionChanged, and is invoked as the access control entry listener.
    const EventOptions options{0, kAccessControl, kAccessControlEntryChanged, PriorityLevel::Info, entry.fabricIndex};
    EmitEvent(options, "AccessControlEntryChanged", [&](TLV::TLVWriter& w) {
        CHIP_ERROR e = EncodeChangeHeader(w, by, change); // LatestValue 4 follows
        TLV::TLVType latest;
        if(e == CHIP_NO_ERROR) e = w.StartContainer(TLV::ContextTag(4), TLV::kTLVType_Structure, latest);
        if(e == CHIP_NO_ERROR) e = EncodeEntryFields(w, entry);
        if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(kFabricIndexFieldTag), entry.fabricIndex);
        if(e == CHIP_NO_ERROR) e = w.EndContainer(latest);
        if(e == CHIP_NO_ERROR) e = w.Put(TLV::ContextTag(kFabricIndexFieldTag), entry.fabricIndex);
        return e;
    });
}

} // namespace

// Events flow only between this call and StopAccessControlEvents, which clears the listener.
void StartAccessControlEvents() {
    Access::GetAccessControl().SetEntryListener(&OnEntryChanged);
}

void StopAccessControlEvents() {
    Access::GetAccessControl().SetEntryListener(nullptr);
}

// All slots are reset and the storage is remembered even when no fabrics are given. Each fabric's
// stored extension is then loaded in fabric-table order. Fabrics whose key cannot be read are
// skipped, and once kMaxFabrics are loaded, the rest are skipped too.
void InitAccessControlExtensions(PersistentStorageDelegate* storage, const FabricTable* fabrics) {
    gExtensions = Extensions{};
    gExtensions.storage = storage;
    if(storage == nullptr || fabrics == nullptr) return;
    size_t n = 0;
    for(const FabricInfo& fabric : fabrics->Fabrics()) {
        Extension e;
        e.fabric = fabric.GetFabricIndex();
        char key[16];
        ExtensionKey(e.fabric, key);
        // size is in-out: the buffer capacity going in and the stored length coming back.
        uint16_t size = sizeof(e.data);
        if(n == kMaxFabrics || storage->SyncGetKeyValue(key, e.data, size) != CHIP_NO_ERROR) continue;
        e.length = static_cast<uint8_t>(size);
        gExtensions.slots[n++] = e;
    }
}

// The slot and its stored key are dropped without emitting an extension event. A fabric with no
// extension is a no-op.
void OnAccessControlFabricRemoved(FabricIndex fabric) {
    Extension* e = FindExtension(fabric);
    if(e == nullptr) return;
    char key[16];
    ExtensionKey(fabric, key);
    if(gExtensions.storage != nullptr) (void)gExtensions.storage->SyncDeleteKeyValue(key);
    *e = Extension{};
}

// Returns true only for the Extension and ACL attributes, and sets status to the write's result.
// Other attributes return false and leave status unset.
static bool WriteAccessControl(AttributeId attribute, bool append, TLV::TLVReader& reader, const Access::SubjectDescriptor& writer,
    Status& status) {
    if(attribute == Clusters::AccessControl::Attributes::Extension::Id) {
        status = WriteExtensions(append, reader, writer);
        return true;
    }
    if(attribute != Clusters::AccessControl::Attributes::ACL::Id) return false;
    status = WriteAcl(append, reader, writer);
    return true;
}

// Returns false for attributes it does not serve. The entry limits come from the Access constants,
// and FeatureMap is always 0.
static bool ReadAccessControl(AttributeId attribute, TLV::TLVWriter& w, TLV::Tag tag, const ReadScope& scope, CHIP_ERROR& err) {
    namespace Attributes = Clusters::AccessControl::Attributes;
    switch(attribute) {
    case Attributes::ACL::Id:
        err = EncodeAcl(w, tag, scope);
        return true;
    case Attributes::Extension::Id:
        err = EncodeExtensions(w, tag, scope);
        return true;
    case Attributes::SubjectsPerAccessControlEntry::Id:
        err = w.Put(tag, static_cast<uint16_t>(Access::kSubjectsPerEntry));
        return true;
    case Attributes::TargetsPerAccessControlEntry::Id:
        err = w.Put(tag, static_cast<uint16_t>(Access::kTargetsPerEntry));
        return true;
    case Attributes::AccessControlEntriesPerFabric::Id:
        err = w.Put(tag, static_cast<uint16_t>(Access::kEntriesPerFabric));
        return true;
    case Attributes::FeatureMap::Id:
        err = w.Put(tag, uint32_t{0});
        return true;
    case Attributes::ClusterRevision::Id:
        err = w.Put(tag, kAccessControlRevision);
        return true;
    default:
        return false;
    }
}

} // namespace chip::app::im

void emberAfAccessControlClusterInitCallback(chip::EndpointId) {
    using namespace chip::app::im;
    // Static, so the override registered below outlives this callback and is built only once. The
    // lambdas adapt the generic read and write hooks to the handlers above.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::AccessControl::Id,
        [](auto& path, auto& scope, auto& w, auto tag, auto& err, auto&) { return ReadAccessControl(path.mAttributeId, w, tag, scope, err); },
        [](auto& path, auto& decoder, auto& status) {
            // The list-append flag selects between replacing the attribute's list and adding one
            // element to it.
            return WriteAccessControl(path.mAttributeId, decoder.IsListAppend(), decoder.GetReader(), decoder.GetSubjectDescriptor(), status);
        });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
