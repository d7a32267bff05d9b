/*
 * Record types of the generated data model. EmberAfDataModel holds flat arrays of attribute
 * metadata, clusters, endpoint types and endpoints, plus long defaults, min/max records and four
 * access tables. An endpoint names its endpoint type by index. That type points at a run of
 * clusters, and each cluster points at a run of attribute metadata, so several endpoints can share
 * one type's tables. Privileges that differ from the per-operation defaults sit in the access
 * table that EmberAfAccessOperation selects.
 */
#pragma once
// The data model tables' record types.
#include <app/ConcreteAttributePath.h>
#include <lib/core/DataModelTypes.h>
#include <protocols/interaction_model/StatusCode.h>

#include <cstddef>
#include <cstdint>

using EmberAfAttributeType = uint8_t;

// Codes held in a metadata record's attributeType; per the attribute store, char and octet strings
// carry a one-byte length prefix and the long char string a two-byte one.
inline constexpr EmberAfAttributeType ZCL_BOOLEAN_ATTRIBUTE_TYPE = 0x10;
inline constexpr EmberAfAttributeType ZCL_BITMAP8_ATTRIBUTE_TYPE = 0x18;
inline constexpr EmberAfAttributeType ZCL_BITMAP32_ATTRIBUTE_TYPE = 0x1B;
inline constexpr EmberAfAttributeType ZCL_INT8U_ATTRIBUTE_TYPE = 0x20;
inline constexpr EmberAfAttributeType ZCL_INT16U_ATTRIBUTE_TYPE = 0x21;
inline constexpr EmberAfAttributeType ZCL_INT32U_ATTRIBUTE_TYPE = 0x23;
inline constexpr EmberAfAttributeType ZCL_INT64U_ATTRIBUTE_TYPE = 0x27;
inline constexpr EmberAfAttributeType ZCL_INT8S_ATTRIBUTE_TYPE = 0x28;
inline constexpr EmberAfAttributeType ZCL_INT32S_ATTRIBUTE_TYPE = 0x2B;
inline constexpr EmberAfAttributeType ZCL_ENUM8_ATTRIBUTE_TYPE = 0x30;
inline constexpr EmberAfAttributeType ZCL_OCTET_STRING_ATTRIBUTE_TYPE = 0x41;
inline constexpr EmberAfAttributeType ZCL_CHAR_STRING_ATTRIBUTE_TYPE = 0x42;
inline constexpr EmberAfAttributeType ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE = 0x44;
inline constexpr EmberAfAttributeType ZCL_ARRAY_ATTRIBUTE_TYPE = 0x48;
inline constexpr EmberAfAttributeType ZCL_STRUCT_ATTRIBUTE_TYPE = 0x4C;
inline constexpr EmberAfAttributeType ZCL_VENDOR_ID_ATTRIBUTE_TYPE = 0xC2;
inline constexpr EmberAfAttributeType ZCL_FABRIC_IDX_ATTRIBUTE_TYPE = 0xC5;
inline constexpr EmberAfAttributeType ZCL_EPOCH_US_ATTRIBUTE_TYPE = 0xE3;

// Flag bits, ORed together into EmberAfAttributeMetadata::mask; that field is a plain uint8_t, so
// any mix of them fits.
enum EmberAfAttributeMask : uint8_t {
    ATTRIBUTE_MASK_WRITABLE = 0x01,
    ATTRIBUTE_MASK_NONVOLATILE = 0x02,
    // Marks an attribute that has a min/max record; per the metadata layout, its defaultValue is
    // then an index into the model's minMaxDefaults, not the default itself.
    ATTRIBUTE_MASK_MIN_MAX = 0x04,
    ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE = 0x08,
    ATTRIBUTE_MASK_EXTERNAL_STORAGE = 0x10,
    ATTRIBUTE_MASK_SINGLETON = 0x20,
    ATTRIBUTE_MASK_NULLABLE = 0x40,
};

// Cluster flag bits, ORed together into EmberAfCluster::mask; 0x04 and 0x08 have no enumerator
// here.
enum EmberAfClusterMask : uint8_t {
    CLUSTER_MASK_INIT_FUNCTION = 0x01,
    CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION = 0x02,
    CLUSTER_MASK_SHUTDOWN_FUNCTION = 0x10,
    CLUSTER_MASK_PRE_ATTRIBUTE_CHANGED_FUNCTION = 0x20,
    CLUSTER_MASK_SERVER = 0x40,
    CLUSTER_MASK_CLIENT = 0x80,
};

// 12 bytes also on a 64-bit host: a default longer than 4 bytes, and a
// min/max record, is an index into the model's tables, not a pointer.
struct EmberAfAttributeMetadata {
    // Holds the default itself when it fits in 4 bytes: an INT16U default of 300 is stored as 300,
    // while an INT64U default is an index into longDefaults.
    uint32_t defaultValue;
    chip::AttributeId attributeId;
    uint16_t size;
    EmberAfAttributeType attributeType;
    uint8_t mask;
};
// 4 + 4 + 2 + 1 + 1 bytes with the 32-bit fields first leaves no padding; reordering or widening a
// field breaks this assert.
static_assert(sizeof(EmberAfAttributeMetadata) == 12);

// One attribute's bounds together with its default, as used by the attribute store's min/max
// checks.
struct EmberAfAttributeMinMaxValue {
    uint32_t defaultValue;
    uint32_t minValue;
    uint32_t maxValue;
};

using EmberAfGenericClusterFunction = void (*)();
using EmberAfClusterInitFunction = void (*)(chip::EndpointId);
using EmberAfClusterShutdownFunction = void (*)(chip::EndpointId);
using EmberAfClusterAttributeChangedCallback = void (*)(const chip::app::ConcreteAttributePath&);
using EmberAfClusterPreAttributeChangedCallback = chip::Protocols::InteractionModel::Status (*)(
    const chip::app::ConcreteAttributePath&, EmberAfAttributeType, uint16_t, uint8_t*);

struct EmberAfCluster {
    chip::ClusterId clusterId;
    // First of attributeCount consecutive metadata records for this cluster.
    const EmberAfAttributeMetadata* attributes;
    uint16_t attributeCount;
    uint16_t clusterSize;
    uint8_t mask;
    // Hooks are stored type-erased; each must be cast back to its own typedef (init, shutdown,
    // attribute changed, pre-attribute-changed) before it is called, since calling through the
    // wrong function type is undefined.
    const EmberAfGenericClusterFunction* functions;
    const chip::CommandId* acceptedCommandList;
    const chip::CommandId* generatedCommandList;
    // Points at eventCount event ids.
    const chip::EventId* eventList;
    uint16_t eventCount;
};

struct EmberAfEndpointType {
    // First of clusterCount consecutive cluster records; the uint8_t count caps a type at 255
    // clusters.
    const EmberAfCluster* cluster;
    uint8_t clusterCount;
    uint16_t endpointSize;
};

struct EmberAfDeviceType {
    chip::DeviceTypeId deviceId;
    uint8_t deviceVersion;
};

struct EmberAfDefinedEndpoint {
    chip::EndpointId endpoint;
    // An index into EmberAfDataModel::endpointTypes, not a pointer, so endpoints with the same
    // index share cluster and attribute tables; a uint8_t allows at most 256 types.
    uint8_t endpointTypeIndex;
    // Points at deviceTypeCount records.
    const EmberAfDeviceType* deviceTypes;
    uint8_t deviceTypeCount;
    chip::EndpointId parentEndpointId;
    bool enabled;
};

// One privilege that differs from the default: cluster, attribute/command/event, privilege.
struct EmberAfAccessEntry {
    // item is an attribute, command or event id, depending on which of the four access tables
    // holds the entry; privilege holds a Privilege value as its raw byte.
    chip::ClusterId cluster;
    uint32_t item;
    uint8_t privilege;
};

struct EmberAfAccessTable {
    const EmberAfAccessEntry* entries;
    size_t count;
};

// Values 0 to 3 index EmberAfDataModel::access, so a fifth operation would need that array
// enlarged.
enum EmberAfAccessOperation : uint8_t { kReadAttribute, kWriteAttribute, kInvokeCommand, kReadEvent };

struct EmberAfDataModel {
    const EmberAfAttributeMetadata* attributes;
    size_t attributeCount;
    const EmberAfCluster* clusters;
    size_t clusterCount;
    const EmberAfEndpointType* endpointTypes;
    size_t endpointTypeCount;
    const EmberAfDefinedEndpoint* endpoints;
    size_t endpointCount;
    // Bytes of defaults too long for defaultValue; such an attribute's defaultValue indexes into
    // these.
    const uint8_t* longDefaults;
    const EmberAfAttributeMinMaxValue* minMaxDefaults;
    // An operation with no entry for its cluster and item needs View for reads (attributes and
    // events) and Operate for writes and commands.
    EmberAfAccessTable access[4]; // by EmberAfAccessOperation
    uint16_t singletonSize;
};

// The device's model (generated).
extern const EmberAfDataModel kGeneratedDataModel;
