// Access Control's attributes: the fabrics' entries as a fabric-scoped
// list, and the limits.
#include "Clusters.h"

#include <access/AccessControl.h>
#include <app/AttributeAccessInterface.h>

namespace chip::app::im {

namespace {

constexpr uint16_t kAccessControlRevision = 2;

CHIP_ERROR EncodeEmptyList(TLV::TLVWriter& w, TLV::Tag tag) {
    return EncodeArray(w, tag, [] { return CHIP_NO_ERROR; });
}

template <typename T>
CHIP_ERROR PutNullable(TLV::TLVWriter& w, TLV::Tag tag, const std::optional<T>& value) {
    return value ? w.Put(tag, *value) : w.PutNull(tag);
}

// AccessControlEntryStruct's fabric-sensitive fields: all but the fabric index.
CHIP_ERROR EncodeEntryFields(TLV::TLVWriter& w, const Access::Entry& e) {
    CHIP_ERROR err = w.Put(TLV::ContextTag(1), Access::PrivilegeToCluster(e.privilege));
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), Access::AuthModeToCluster(e.authMode));
    if(err == CHIP_NO_ERROR) {
        err = e.subjectCount == 0 ? w.PutNull(TLV::ContextTag(3)) : EncodeArray(w, TLV::ContextTag(3), [&] {
            CHIP_ERROR r = CHIP_NO_ERROR;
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
    AttributeValueEncoder encoder(w, tag, scope.subject, scope.fabricFiltered);
    return encoder.EncodeList([&](TLV::TLVWriter& list) {
        return Access::GetAccessControl().ForEachEntry([&](const Access::Entry& e) {
            return encoder.EncodeFabricScopedEntry(list, e.fabricIndex, [&](TLV::TLVWriter& entry, bool own) {
                return own ? EncodeEntryFields(entry, e) : CHIP_NO_ERROR;
            });
        });
    });
}

} // namespace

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
