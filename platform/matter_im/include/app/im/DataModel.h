#pragma once
// The interaction model's view of the data model: which endpoints, clusters
// and attributes exist, their values as TLV, data versions and privileges.
// Values come from the clusters' own code first (Descriptor, Basic
// Information, the global lists), then from the attribute store.
#include <access/Privilege.h>
#include <access/SubjectDescriptor.h>
#include <app/ConcreteAttributePath.h>
#include <app/util/af-types.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/core/TLV.h>

#include <cstdint>
#include <optional>

namespace chip::app::im {

using Protocols::InteractionModel::Status;
using DataVersion = uint32_t;

// The global attributes that are made from the tables, not stored.
inline constexpr AttributeId kGeneratedCommandListId = 0xFFF8;
inline constexpr AttributeId kAcceptedCommandListId = 0xFFF9;
inline constexpr AttributeId kAttributeListId = 0xFFFB;

// Loads the attribute store (non-volatile values from `storage`, which may
// be null) and starts every cluster's data version at a random value.
void InitDataModel(PersistentStorageDelegate* storage);

// The enabled endpoints, in table order.
size_t EndpointCount();
EndpointId EndpointAt(size_t index);
bool EndpointExists(EndpointId endpoint);

// A server cluster of an enabled endpoint, or null.
const EmberAfCluster* FindCluster(EndpointId endpoint, ClusterId cluster);
// The server clusters of an endpoint, in table order.
size_t ServerClusterCount(EndpointId endpoint);
const EmberAfCluster* ServerClusterAt(EndpointId endpoint, size_t index);

// The attributes a cluster reports: its table's and the global lists.
size_t AttributeCount(const EmberAfCluster& cluster);
AttributeId AttributeAt(const EmberAfCluster& cluster, size_t index);
bool HasAttribute(const EmberAfCluster& cluster, AttributeId attribute);
bool IsCommandAccepted(const EmberAfCluster& cluster, CommandId command);

// Every server cluster of every endpoint has an index below kMaxClusters,
// for flags kept per cluster.
inline constexpr size_t kMaxClusters = 40;
std::optional<size_t> ClusterIndex(EndpointId endpoint, ClusterId cluster);

DataVersion GetDataVersion(EndpointId endpoint, ClusterId cluster);
void BumpDataVersion(EndpointId endpoint, ClusterId cluster);

// Whether `granted` (none: no access at all) covers the privilege an
// operation needs.
bool Allows(std::optional<Access::Privilege> granted, EmberAfAccessOperation operation, ClusterId cluster, uint32_t item);

// Who reads: fabric-scoped values depend on the subject's fabric and on
// whether the read is fabric-filtered.
struct ReadScope {
    Access::SubjectDescriptor subject;
    bool fabricFiltered = true;
};

// Writes an existing attribute's value as one element tagged `tag`. A
// failed encoding (no room) is the returned error, with `status` unset; a
// value that cannot be read gives its status.
CHIP_ERROR ReadAttribute(const ConcreteAttributePath& path, TLV::TLVWriter& writer, TLV::Tag tag, Status& status,
    const ReadScope& scope = {});
// Decodes `reader`'s current element into an existing attribute.
Status WriteAttribute(const ConcreteAttributePath& path, TLV::TLVReader& reader);

// Changes a stored attribute from the clusters' own code (store form); a
// new value is reported (app/reporting/reporting.h).
Status SetAttribute(const ConcreteAttributePath& path, const uint8_t* value, EmberAfAttributeType type);

// Told of every reported change after the data version moved (the
// interaction model engine, for its subscriptions); null: nobody.
using AttributeChangeListener = void (*)(const ConcreteAttributePath& path);
void SetAttributeChangeListener(AttributeChangeListener listener);

// The storage the data model was started with (null: none).
PersistentStorageDelegate* DataModelStorage();

// The largest operational node id.
inline constexpr uint64_t kMaxOperationalNodeId = 0xFFFFFFEFFFFFFFFFull;

// An array element tagged `tag` whose members `each()` writes.
template <typename Each>
CHIP_ERROR EncodeArray(TLV::TLVWriter& w, TLV::Tag tag, Each each) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Array, outer);
    if(err == CHIP_NO_ERROR) err = each();
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

} // namespace chip::app::im
