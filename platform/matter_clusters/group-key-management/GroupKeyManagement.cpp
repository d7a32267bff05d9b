// Group Key Management's attributes: the group key map (written by the
// fabric's administrators) and the group table of every fabric, and the
// limits.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>
#include "GroupClusters.h"

#include <app-common/zap-generated/callbacks.h>
#include <app/ServedAttributes.h>
#include <app/reporting/reporting.h>
#include <credentials/GroupDataProvider.h>

namespace chip::app::im {

namespace {

using Credentials::FabricGroupData;
using Credentials::GroupEntry;
using Credentials::GroupKeyMapEntry;

// Both change reports name this endpoint.
constexpr EndpointId kRootEndpoint = 0;
constexpr ClusterId kGroupKeyManagement = Clusters::GroupKeyManagement::Id;
constexpr AttributeId kGroupKeyMap = Clusters::GroupKeyManagement::Attributes::GroupKeyMap::Id;
constexpr AttributeId kGroupTable = Clusters::GroupKeyManagement::Attributes::GroupTable::Id;
// The value written for ClusterRevision.
constexpr uint16_t kGroupKeyManagementRevision = 2;

Credentials::GroupDataProvider& Provider() { return Credentials::GetGroupDataProvider(); }

// GroupKeyMapStruct entries of a write: a whole list, or one appended.
Status DecodeKeyMapEntry(TLV::TLVReader& r, GroupKeyMapEntry& out) {
    // The reader must already sit on the entry itself, as both the append and the list branches of
    // WriteGroupKeyMap arrange.
    if(r.GetType() != TLV::kTLVType_Structure) return Status::InvalidDataType;
    bool group = false, set = false;
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        // Non-context tags are skipped, and so are context tags other than 1 and 2, so extra
        // fields in an entry do not fail the decode.
        if(!TLV::IsContextTag(r.GetTag())) continue;
        const uint32_t tag = TLV::TagNumFromTag(r.GetTag());
        if(tag == 1) {
            err = r.Get(out.group);
            group = true;
        } else if(tag == 2) {
            err = r.Get(out.keySetId);
            set = true;
        }
    }
    // Reaching the end of the container is the normal exit. Any other reader error, including a
    // wrong type for group or key set, maps to InvalidDataType.
    if(err == CHIP_END_OF_TLV) err = r.ExitContainer(outer);
    if(err != CHIP_NO_ERROR) return Status::InvalidDataType;
    // Both fields must be present. For example, an entry with only a group reads ConstraintError.
    return group && set ? Status::Success : Status::ConstraintError;
}

Status WriteGroupKeyMap(TLV::TLVReader& data, bool append, FabricIndex fabric) {
    // The write needs the subject's fabric. Without one, it is refused before any data is read.
    if(fabric == kUndefinedFabricIndex) return Status::UnsupportedAccess;
    GroupKeyMapEntry entries[Credentials::kMaxGroupsPerFabric];
    size_t count = 0;
    // An append rebuilds the fabric's whole map: the stored entries are loaded, the new one is
    // decoded after them, and all of them go to SetGroupKeyMap together.
    if(append) {
        FabricGroupData current;
        if(Provider().Load(fabric, current) != CHIP_NO_ERROR) return Status::Failure;
        // With kMaxGroupsPerFabric entries already stored, the append reads ResourceExhausted
        // before the new entry is decoded.
        if(current.keyMapCount == Credentials::kMaxGroupsPerFabric) return Status::ResourceExhausted;
        std::copy(current.keyMap, current.keyMap + current.keyMapCount, entries);
        count = current.keyMapCount;
        const Status s = DecodeKeyMapEntry(data, entries[count++]);
        if(s != Status::Success) return s;
    } else {
        if(data.GetType() != TLV::kTLVType_Array) return Status::InvalidDataType;
        TLV::TLVType outer;
        CHIP_ERROR err = data.EnterContainer(outer);
        while(err == CHIP_NO_ERROR && (err = data.Next()) == CHIP_NO_ERROR) {
            // The check runs before each decode, so a list of exactly kMaxGroupsPerFabric entries
            // fits and one more reads ResourceExhausted.
            if(count == Credentials::kMaxGroupsPerFabric) return Status::ResourceExhausted;
            const Status s = DecodeKeyMapEntry(data, entries[count++]);
            if(s != Status::Success) return s;
        }
        if(err == CHIP_END_OF_TLV) err = data.ExitContainer(outer);
        if(err != CHIP_NO_ERROR) return Status::InvalidDataType;
    }
    // Nothing is stored until every entry has decoded, so a rejected write leaves the stored map
    // as it was. Subscribers are told only after a successful store.
    const Status status = StatusForGroupError(Provider().SetGroupKeyMap(fabric, std::span<const GroupKeyMapEntry>(entries, count)));
    if(status == Status::Success) ReportGroupKeyMapChanged();
    return status;
}

// Every fabric's entries go into one list. Each entry carries its fabric index to an encoder built
// with the read's subject and fabric-filtered flag.
CHIP_ERROR EncodeGroupKeyMap(AttributeValueEncoder& encoder) {
    return encoder.EncodeList([&](TLV::TLVWriter& list) {
        return Provider().ForEachFabric([&](const FabricInfo& fabric, const FabricGroupData& data) {
            for(const GroupKeyMapEntry& m : data.KeyMap()) {
                const CHIP_ERROR err = encoder.EncodeFabricScopedEntry(list, fabric.GetFabricIndex(), [&](TLV::TLVWriter& w, bool) {
                    const CHIP_ERROR e = w.Put(TLV::ContextTag(1), m.group);
                    return e == CHIP_NO_ERROR ? w.Put(TLV::ContextTag(2), m.keySetId) : e;
                });
                if(err != CHIP_NO_ERROR) return err;
            }
            return CHIP_NO_ERROR;
        });
    });
}

CHIP_ERROR EncodeGroupTable(AttributeValueEncoder& encoder) {
    return encoder.EncodeList([&](TLV::TLVWriter& list) {
        return Provider().ForEachFabric([&](const FabricInfo& fabric, const FabricGroupData& data) {
            for(const GroupEntry& g : data.Groups()) {
                const CHIP_ERROR err = encoder.EncodeFabricScopedEntry(list, fabric.GetFabricIndex(), [&](TLV::TLVWriter& w, bool) {
                    CHIP_ERROR e = w.Put(TLV::ContextTag(1), g.group);
                    if(e == CHIP_NO_ERROR) e = EncodeArray(w, TLV::ContextTag(2), [&] {
                        CHIP_ERROR r = CHIP_NO_ERROR;
                        // The first failed Put stops the loop, and its error ends the endpoint
                        // array.
                        for(uint8_t i = 0; r == CHIP_NO_ERROR && i < g.endpointCount; i++) r = w.Put(TLV::AnonymousTag(), g.endpoints[i]);
                        return r;
                    });
                    // The name only where the endpoints keep names.
                    if(e == CHIP_NO_ERROR && g.nameLength != 0) e = w.PutString(TLV::ContextTag(3), g.name, g.nameLength);
                    return e;
                });
                if(err != CHIP_NO_ERROR) return err;
            }
            return CHIP_NO_ERROR;
        });
    });
}

} // namespace

// No memory maps to ResourceExhausted, a missing stored value to NotFound, and an invalid argument
// to ConstraintError. Any other error maps to Failure.
Status StatusForGroupError(CHIP_ERROR err) {
    if(err == CHIP_NO_ERROR) return Status::Success;
    if(err == CHIP_ERROR_NO_MEMORY) return Status::ResourceExhausted;
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return Status::NotFound;
    if(err == CHIP_ERROR_INVALID_ARGUMENT) return Status::ConstraintError;
    return Status::Failure;
}

// Both report functions name the root endpoint, which holds this cluster's change reports.
void ReportGroupKeyMapChanged() { MatterReportingAttributeChangeCallback(kRootEndpoint, kGroupKeyManagement, kGroupKeyMap); }

void ReportGroupTableChanged() { MatterReportingAttributeChangeCallback(kRootEndpoint, kGroupKeyManagement, kGroupTable); }

static bool ReadGroupKeyManagement(AttributeId attribute, TLV::TLVWriter& w, TLV::Tag tag, const ReadScope& scope, CHIP_ERROR& err) {
    namespace Attributes = Clusters::GroupKeyManagement::Attributes;
    // The encoder is built for every attribute, but only the two lists use it. The scalar
    // attributes are written straight to w.
    AttributeValueEncoder encoder(w, tag, scope.subject, scope.fabricFiltered);
    switch(attribute) {
    case kGroupKeyMap:
        err = EncodeGroupKeyMap(encoder);
        return true;
    case kGroupTable:
        err = EncodeGroupTable(encoder);
        return true;
    case Attributes::MaxGroupsPerFabric::Id:
        err = w.Put(tag, Credentials::kMaxGroupsPerFabric);
        return true;
    case Attributes::MaxGroupKeysPerFabric::Id:
        err = w.Put(tag, Credentials::kMaxGroupKeysPerFabric);
        return true;
    case Attributes::FeatureMap::Id:
        err = w.Put(tag, uint32_t{0});
        return true;
    case Attributes::ClusterRevision::Id:
        err = w.Put(tag, kGroupKeyManagementRevision);
        return true;
    default:
        return false;
    }
}

static bool WriteGroupKeyManagement(AttributeId attribute, TLV::TLVReader& data, bool append,
    const Access::SubjectDescriptor& subject, Status& status) {
    // Only GroupKeyMap is writable here. Every other attribute returns false.
    if(attribute != kGroupKeyMap) return false;
    // The fabric index comes from the writer's subject descriptor, so the write replaces or
    // extends that fabric's map and no other.
    status = WriteGroupKeyMap(data, append, subject.fabricIndex);
    return true;
}

} // namespace chip::app::im

void emberAfGroupKeyManagementClusterInitCallback(chip::EndpointId) {
    using namespace chip::app::im;
    // The read lambda passes the scope on for fabric filtering. The write lambda takes the reader,
    // the append flag and the subject from the decoder.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::GroupKeyManagement::Id,
        [](auto& path, auto& scope, auto& w, auto tag, auto& err, auto&) { return ReadGroupKeyManagement(path.mAttributeId, w, tag, scope, err); },
        [](auto& path, auto& decoder, auto& status) {
            return WriteGroupKeyManagement(path.mAttributeId, decoder.GetReader(), decoder.IsListAppend(), decoder.GetSubjectDescriptor(), status);
        });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
