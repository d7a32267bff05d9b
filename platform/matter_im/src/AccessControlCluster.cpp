// Access Control's attributes: the fabrics' entries as a fabric-scoped
// list (each fabric's written by its administrators), and the limits.
#include "Clusters.h"

#include <access/AccessControl.h>
#include <app/AttributeAccessInterface.h>
#include <app/reporting/reporting.h>

namespace chip::app::im {

namespace {

// Reported as ClusterRevision (0xFFFD) by ReadAccessControl.
constexpr uint16_t kAccessControlRevision = 2;

// The Extension attribute's value: an array with no elements, since the lambda writes nothing
// between the array's start and end.
CHIP_ERROR EncodeEmptyList(TLV::TLVWriter& w, TLV::Tag tag) {
    return EncodeArray(w, tag, [] { return CHIP_NO_ERROR; });
}

template <typename T>
CHIP_ERROR PutNullable(TLV::TLVWriter& w, TLV::Tag tag, const std::optional<T>& value) {
    return value ? w.Put(tag, *value) : w.PutNull(tag);
}

// AccessControlEntryStruct's fabric-sensitive fields: all but the fabric index.
CHIP_ERROR EncodeEntryFields(TLV::TLVWriter& w, const Access::Entry& e) {
    // Privilege and auth mode go out in the cluster's numbering, not the access layer's enum
    // values; DecodeEntry maps them back by trying each known value.
    CHIP_ERROR err = w.Put(TLV::ContextTag(1), Access::PrivilegeToCluster(e.privilege));
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), Access::AuthModeToCluster(e.authMode));
    if(err == CHIP_NO_ERROR) {
        // An entry with no subjects is written as null, not as an empty array; DecodeNullableList
        // reads null back as a count of 0, so both sides agree.
        err = e.subjectCount == 0 ? w.PutNull(TLV::ContextTag(3)) : EncodeArray(w, TLV::ContextTag(3), [&] {
            CHIP_ERROR r = CHIP_NO_ERROR;
            for(NodeId s : e.Subjects()) {
                // After the first failed Put the loop runs on but writes nothing more, and that
                // first error is what the array encoder gets back.
                if(r == CHIP_NO_ERROR) r = w.Put(TLV::AnonymousTag(), s);
            }
            return r;
        });
    }
    if(err == CHIP_NO_ERROR) {
        // Targets follow the subjects' rule: zero targets give null; otherwise each is a structure
        // with tags 0 cluster, 1 endpoint, 2 device type.
        err = e.targetCount == 0 ? w.PutNull(TLV::ContextTag(4)) : EncodeArray(w, TLV::ContextTag(4), [&] {
            CHIP_ERROR r = CHIP_NO_ERROR;
            for(const Access::Target& t : e.Targets()) {
                TLV::TLVType target;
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
    // The encoder holds the reading subject and the fabric-filtered flag, and from these it
    // decides for each entry whether it is the reader's own fabric.
    AttributeValueEncoder encoder(w, tag, scope.subject, scope.fabricFiltered);
    return encoder.EncodeList([&](TLV::TLVWriter& list) {
        return Access::GetAccessControl().ForEachEntry([&](const Access::Entry& e) {
            return encoder.EncodeFabricScopedEntry(list, e.fabricIndex, [&](TLV::TLVWriter& entry, bool own) {
                // Only the reader's own fabric's entries get privilege, auth mode, subjects and
                // targets; any other fabric's entry is left with whatever EncodeFabricScopedEntry
                // writes by itself.
                return own ? EncodeEntryFields(entry, e) : CHIP_NO_ERROR;
            });
        });
    });
}

// A nullable list field: null or an array, each element through `each`.
template <typename Each>
CHIP_ERROR DecodeNullableList(TLV::TLVReader& r, size_t max, uint8_t& count, Each each) {
    // count is reset first, so a null list leaves the entry with no subjects or targets even if it
    // held some before.
    count = 0;
    if(r.GetType() == TLV::kTLVType_Null) return CHIP_NO_ERROR;
    if(r.GetType() != TLV::kTLVType_Array) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        // The check runs before each element is stored. With max 4, a fifth element returns
        // CHIP_ERROR_INVALID_ARGUMENT before anything is written past the array, and WriteAcl
        // turns that into ConstraintError.
        if(count == max) return CHIP_ERROR_INVALID_ARGUMENT;
        err = each(r, count++);
    }
    return err == CHIP_END_OF_TLV ? r.ExitContainer(outer) : err;
}

template <typename T>
CHIP_ERROR GetNullable(TLV::TLVReader& r, std::optional<T>& out) {
    // On null, `out` is left as it was; only a non-null value sets it.
    if(r.GetType() == TLV::kTLVType_Null) return CHIP_NO_ERROR;
    return r.Get(out.emplace());
}

CHIP_ERROR DecodeTarget(TLV::TLVReader& r, Access::Target& t) {
    if(r.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        // Non-context and unknown members are passed over, so fields this code does not know do
        // not fail the decode.
        if(!TLV::IsContextTag(r.GetTag())) continue;
        switch(TLV::TagNumFromTag(r.GetTag())) {
        case 0: err = GetNullable(r, t.cluster); break;
        case 1: err = GetNullable(r, t.endpoint); break;
        case 2: err = GetNullable(r, t.deviceType); break;
        default: break;
        }
    }
    return err == CHIP_END_OF_TLV ? r.ExitContainer(outer) : err;
}

// AccessControlEntryStruct as a writer gives it; CHIP_ERROR_INVALID_ARGUMENT
// for values outside the enumerations.
CHIP_ERROR DecodeEntry(TLV::TLVReader& r, Access::Entry& e) {
    if(r.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
    // Privilege and auth mode have to appear with a value that matches a known one; subjects and
    // targets may be missing and then keep their earlier counts.
    bool privilege = false, authMode = false;
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag())) continue;
        uint8_t v = 0;
        switch(TLV::TagNumFromTag(r.GetTag())) {
        case 1:
            // v stays 0 when Get fails; err then holds the failure and ends the loop, so the match
            // below does no harm.
            err = r.Get(v);
            for(Access::Privilege p : {Access::Privilege::kView, Access::Privilege::kProxyView, Access::Privilege::kOperate,
                    Access::Privilege::kManage, Access::Privilege::kAdminister}) {
                if(Access::PrivilegeToCluster(p) == v) e.privilege = p, privilege = true;
            }
            break;
        case 2:
            err = r.Get(v);
            for(Access::AuthMode m : {Access::AuthMode::kCase, Access::AuthMode::kGroup}) {
                if(Access::AuthModeToCluster(m) == v) e.authMode = m, authMode = true;
            }
            break;
        case 3:
            err = DecodeNullableList(r, Access::kSubjectsPerEntry, e.subjectCount,
                [&](TLV::TLVReader& s, uint8_t i) { return s.Get(e.subjects[i]); });
            break;
        case 4:
            err = DecodeNullableList(r, Access::kTargetsPerEntry, e.targetCount,
                [&](TLV::TLVReader& t, uint8_t i) { return DecodeTarget(t, e.targets[i]); });
            break;
        default:
            break;
        }
    }
    if(err == CHIP_END_OF_TLV) err = r.ExitContainer(outer);
    // A missing field and a value outside the enumeration both end here, so the writer gets
    // ConstraintError for either one.
    if(err == CHIP_NO_ERROR && !(privilege && authMode)) err = CHIP_ERROR_INVALID_ARGUMENT;
    return err;
}

// The ACL written for the writer's fabric: the whole list, or one entry more.
Status WriteAcl(TLV::TLVReader& data, bool append, FabricIndex fabric) {
    // Writes with no fabric (for instance from a PASE session before commissioning ends) are
    // refused, since each entry belongs to the writer's fabric.
    if(fabric == kUndefinedFabricIndex) return Status::UnsupportedAccess;
    Access::AccessControl& acl = Access::GetAccessControl();
    // Entries are gathered in a local array and the stored list is replaced only after every
    // element has decoded, so a bad element leaves the fabric's ACL untouched.
    Access::Entry entries[Access::kEntriesPerFabric];
    size_t count = 0;
    CHIP_ERROR err = CHIP_NO_ERROR;
    if(append) {
        // An append copies the fabric's current entries and adds the new one after them: with 2
        // stored, the new entry goes into entries[2] and 3 entries are set. A fabric already at
        // kEntriesPerFabric gets ResourceExhausted.
        for(; count < acl.EntryCount(fabric); count++) entries[count] = *acl.GetEntry(fabric, count);
        if(count == Access::kEntriesPerFabric) return Status::ResourceExhausted;
        err = DecodeEntry(data, entries[count++]);
    } else if(data.GetType() != TLV::kTLVType_Array) {
        return Status::InvalidDataType;
    } else {
        TLV::TLVType outer;
        err = data.EnterContainer(outer);
        while(err == CHIP_NO_ERROR && (err = data.Next()) == CHIP_NO_ERROR) {
            // More elements than kEntriesPerFabric ends the write with ResourceExhausted, and
            // nothing is stored.
            if(count == Access::kEntriesPerFabric) return Status::ResourceExhausted;
            err = DecodeEntry(data, entries[count++]);
        }
        if(err == CHIP_END_OF_TLV) err = data.ExitContainer(outer);
    }
    // A decode error that is not a constraint error (wrong TLV type, bad encoding) becomes
    // InvalidDataType.
    if(err == CHIP_ERROR_INVALID_ARGUMENT) return Status::ConstraintError;
    if(err != CHIP_NO_ERROR) return Status::InvalidDataType;
    err = acl.SetEntries(fabric, std::span<const Access::Entry>(entries, count));
    // SetEntries can still turn the list down as invalid (ConstraintError); any other failure
    // there is reported as Failure.
    if(err == CHIP_ERROR_INVALID_ARGUMENT) return Status::ConstraintError;
    return err == CHIP_NO_ERROR ? Status::Success : Status::Failure;
}

} // namespace

bool WriteAccessControl(AttributeId attribute, TLV::TLVReader& data, bool append, const Access::SubjectDescriptor& subject,
    Status& status) {
    // Only the ACL attribute (0x0000) takes writes here; false tells the caller this function does
    // not handle the attribute.
    if(attribute != 0x0000) return false;
    status = WriteAcl(data, append, subject.fabricIndex);
    // The change report is made only after a write succeeds, so subscribers to endpoint 0's ACL
    // attribute hear of the new list.
    if(status == Status::Success) MatterReportingAttributeChangeCallback(0, 0x001F, 0x0000);
    return true;
}

// Returns false for attribute IDs it does not serve; true means `err` holds the result of
// encoding.
bool ReadAccessControl(AttributeId attribute, TLV::TLVWriter& w, TLV::Tag tag, const ReadScope& scope, CHIP_ERROR& err) {
    switch(attribute) {
    case 0x0000:
        err = EncodeAcl(w, tag, scope);
        return true;
    case 0x0001: // Extension: none kept
        err = EncodeEmptyList(w, tag);
        return true;
    case 0x0002:
        err = w.Put(tag, static_cast<uint16_t>(Access::kSubjectsPerEntry));
        return true;
    case 0x0003:
        err = w.Put(tag, static_cast<uint16_t>(Access::kTargetsPerEntry));
        return true;
    case 0x0004:
        err = w.Put(tag, static_cast<uint16_t>(Access::kEntriesPerFabric));
        return true;
    // FeatureMap: no features.
    case 0xFFFC:
        err = w.Put(tag, uint32_t{0});
        return true;
    case 0xFFFD:
        err = w.Put(tag, kAccessControlRevision);
        return true;
    default:
        return false;
    }
}

} // namespace chip::app::im
