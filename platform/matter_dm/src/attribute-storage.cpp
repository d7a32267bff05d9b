// The attribute store over the generated tables.
#include <app-common/zap-generated/callbacks.h>
#include <access/Privilege.h>
#include <app/util/attribute-storage.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using chip::Protocols::InteractionModel::Status;

namespace {

// Size of each of the two value buffers; emberAfInit aborts if the tables need more.
constexpr size_t kStorageBytes = 2048;

// ram holds per-endpoint values, singletons holds values shared across endpoints, and storage is
// the optional persistent backing passed to emberAfInit.
struct Store {
    std::array<uint8_t, kStorageBytes> ram{};
    std::array<uint8_t, kStorageBytes> singletons{};
    chip::PersistentStorageDelegate* storage = nullptr;
};
Store g_store;

const EmberAfDataModel& Model() {
    return kGeneratedDataModel;
}

// Returns an enabled endpoint's type and, through ram_base, where its slice of ram starts. The
// endpointSize of every earlier endpoint counts, enabled or not, so disabling an endpoint does not
// move later slices.
const EmberAfEndpointType* EndpointType(chip::EndpointId endpoint, size_t* ram_base) {
    size_t base = 0;
    for(size_t i = 0; i < Model().endpointCount; i++) {
        const EmberAfDefinedEndpoint& ep = Model().endpoints[i];
        const EmberAfEndpointType* type = &Model().endpointTypes[ep.endpointTypeIndex];
        if(ep.endpoint == endpoint) {
            if(ram_base) *ram_base = base;
            return ep.enabled ? type : nullptr;
        }
        base += type->endpointSize;
    }
    return nullptr;
}

// Result of Locate: the server cluster, the attribute's metadata and where its value lives.
struct Location {
    const EmberAfCluster* cluster = nullptr;
    const EmberAfAttributeMetadata* metadata = nullptr;
    uint8_t* value = nullptr; // null for external attributes
};

bool IsSingleton(const EmberAfAttributeMetadata& m) {
    return m.mask & ATTRIBUTE_MASK_SINGLETON;
}
bool IsExternal(const EmberAfAttributeMetadata& m) {
    return m.mask & ATTRIBUTE_MASK_EXTERNAL_STORAGE;
}

// Singletons sit in one buffer in table order, shared by every endpoint.
size_t SingletonOffset(const EmberAfAttributeMetadata* target) {
    // Matches by address, so target must point into Model().attributes; the offset is the summed
    // size of earlier non-external singletons.
    size_t offset = 0;
    for(size_t i = 0; i < Model().attributeCount; i++) {
        const EmberAfAttributeMetadata& m = Model().attributes[i];
        if(&m == target) return offset;
        if(IsSingleton(m) && !IsExternal(m)) offset += m.size;
    }
    return offset;
}

// Looks only at server clusters of enabled endpoints. offset advances past every non-external
// attribute of every cluster before the match, client clusters and singletons included, which
// fixes each value's position in ram.
bool Locate(chip::EndpointId endpoint, chip::ClusterId cluster, chip::AttributeId attribute, Location& out) {
    size_t offset = 0;
    const EmberAfEndpointType* type = EndpointType(endpoint, &offset);
    if(type == nullptr) return false;
    for(uint8_t c = 0; c < type->clusterCount; c++) {
        const EmberAfCluster& cl = type->cluster[c];
        for(uint16_t a = 0; a < cl.attributeCount; a++) {
            const EmberAfAttributeMetadata& m = cl.attributes[a];
            if(cl.clusterId == cluster && (cl.mask & CLUSTER_MASK_SERVER) && m.attributeId == attribute) {
                out.cluster = &cl;
                out.metadata = &m;
                if(IsExternal(m)) {
                    out.value = nullptr;
                } else if(IsSingleton(m)) {
                    out.value = g_store.singletons.data() + SingletonOffset(&m);
                } else {
                    out.value = g_store.ram.data() + offset;
                }
                return true;
            }
            if(!IsExternal(m)) offset += m.size;
        }
    }
    return false;
}

bool IsString(EmberAfAttributeType t) {
    return t == ZCL_OCTET_STRING_ATTRIBUTE_TYPE || t == ZCL_CHAR_STRING_ATTRIBUTE_TYPE ||
           t == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
}

size_t PrefixLength(EmberAfAttributeType t) {
    return t == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE ? 2 : 1;
}

// The bytes an attribute's value takes in its stored form.
size_t StoredLength(const EmberAfAttributeMetadata& m, const uint8_t* value) {
    if(!IsString(m.attributeType)) return m.size;
    // The length prefix is little-endian: a long string with prefix 0x2C 0x01 holds 300 bytes and
    // takes 302.
    const size_t length = PrefixLength(m.attributeType) == 2 ? (value[0] | value[1] << 8) : value[0];
    return PrefixLength(m.attributeType) + length;
}

void LoadDefault(const EmberAfAttributeMetadata& m, uint8_t* value) {
    // Strings default to empty, which is all zero bytes.
    memset(value, 0, m.size);
    if(IsString(m.attributeType)) return;
    // Min/max attributes take their default from minMaxDefaults, values over 4 bytes from
    // longDefaults at byte offset defaultValue, and others use defaultValue itself as a
    // little-endian value.
    if(m.mask & ATTRIBUTE_MASK_MIN_MAX) {
        const uint32_t v = Model().minMaxDefaults[m.defaultValue].defaultValue;
        for(size_t i = 0; i < m.size && i < 4; i++) value[i] = static_cast<uint8_t>(v >> (8 * i));
    } else if(m.size > 4) {
        memcpy(value, Model().longDefaults + m.defaultValue, m.size);
    } else {
        for(size_t i = 0; i < m.size; i++) value[i] = static_cast<uint8_t>(m.defaultValue >> (8 * i));
    }
}

// Persistent key of one attribute with all ids in hex: endpoint 1, cluster 6, attribute 0 gives
// "g/a/1/6/0".
void StorageKey(char (&key)[32], chip::EndpointId endpoint, chip::ClusterId cluster, chip::AttributeId attribute) {
    snprintf(key, sizeof(key), "g/a/%x/%x/%x", static_cast<unsigned>(endpoint), static_cast<unsigned>(cluster),
        static_cast<unsigned>(attribute));
}

// functions holds only the callbacks whose mask bit is set, in the order listed here; with init
// and shutdown set, shutdown is slot 1.
size_t FunctionSlot(const EmberAfCluster& cluster, uint8_t bit) {
    size_t slot = 0;
    for(uint8_t b : {CLUSTER_MASK_INIT_FUNCTION, CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION, CLUSTER_MASK_SHUTDOWN_FUNCTION,
            CLUSTER_MASK_PRE_ATTRIBUTE_CHANGED_FUNCTION}) {
        if(b == bit) return slot;
        if(cluster.mask & b) slot++;
    }
    return slot;
}

template <typename F>
F ClusterFunction(const EmberAfCluster& cluster, uint8_t bit) {
    // Null when the cluster has no such callback.
    if(!(cluster.mask & bit) || cluster.functions == nullptr) return nullptr;
    return reinterpret_cast<F>(cluster.functions[FunctionSlot(cluster, bit)]);
}

template <typename Visit>
void ForEachCluster(Visit visit) {
    for(size_t i = 0; i < Model().endpointCount; i++) {
        const EmberAfDefinedEndpoint& ep = Model().endpoints[i];
        const EmberAfEndpointType& type = Model().endpointTypes[ep.endpointTypeIndex];
        // Visits every cluster of every endpoint in the table, including disabled endpoints and
        // client clusters.
        for(uint8_t c = 0; c < type.clusterCount; c++) visit(ep.endpoint, type.cluster[c]);
    }
}

// Integer of up to 8 bytes, little-endian.
uint64_t ReadInteger(const uint8_t* p, size_t size) {
    uint64_t v = 0;
    for(size_t i = 0; i < size && i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

} // namespace

// Loads all values in a first pass and runs init callbacks only in a second, so each callback sees
// every loaded value.
void emberAfInit(chip::PersistentStorageDelegate* storage) {
    g_store = Store();
    g_store.storage = storage;
    size_t ram = 0;
    for(size_t i = 0; i < Model().endpointTypeCount; i++) ram += Model().endpointTypes[i].endpointSize;
    // Aborts when the summed endpointSize of all endpoint types, or singletonSize, exceeds a
    // buffer.
    if(ram > kStorageBytes || Model().singletonSize > kStorageBytes) abort();

    ForEachCluster([](chip::EndpointId endpoint, const EmberAfCluster& cluster) {
        for(uint16_t a = 0; a < cluster.attributeCount; a++) {
            const EmberAfAttributeMetadata& m = cluster.attributes[a];
            Location loc;
            // External attributes and those of disabled endpoints have no local value. A singleton
            // shared by several endpoints is reloaded for each, so the last of them in table order
            // sets its value.
            if(!Locate(endpoint, cluster.clusterId, m.attributeId, loc) || loc.value == nullptr) continue;
            LoadDefault(m, loc.value);
            if((m.mask & ATTRIBUTE_MASK_NONVOLATILE) && g_store.storage) {
                char key[32];
                StorageKey(key, endpoint, cluster.clusterId, m.attributeId);
                uint8_t stored[kStorageBytes];
                uint16_t size = m.size;
                // A stored value replaces the default only if it fits the attribute and, for
                // strings, its prefix accounts for exactly the bytes read; shorter non-string
                // values are zero-padded.
                if(g_store.storage->SyncGetKeyValue(key, stored, size) == CHIP_NO_ERROR && size <= m.size &&
                    (!IsString(m.attributeType) || (size >= PrefixLength(m.attributeType) && StoredLength(m, stored) == size))) {
                    memset(loc.value, 0, m.size);
                    memcpy(loc.value, stored, size);
                }
            }
        }
    });
    ForEachCluster([](chip::EndpointId endpoint, const EmberAfCluster& cluster) {
        emberAfClusterInitCallback(endpoint, cluster.clusterId);
        // The global callback runs first, then the cluster's own init function.
        if(auto init = ClusterFunction<EmberAfClusterInitFunction>(cluster, CLUSTER_MASK_INIT_FUNCTION)) init(endpoint);
    });
}

void emberAfShutdown() {
    ForEachCluster([](chip::EndpointId endpoint, const EmberAfCluster& cluster) {
        // Only shutdown callbacks run; stored values are left in place.
        if(auto fn = ClusterFunction<EmberAfClusterShutdownFunction>(cluster, CLUSTER_MASK_SHUTDOWN_FUNCTION)) fn(endpoint);
    });
}

const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(chip::EndpointId endpoint, chip::ClusterId cluster,
    chip::AttributeId attribute) {
    Location loc;
    return Locate(endpoint, cluster, attribute, loc) ? loc.metadata : nullptr;
}

const EmberAfCluster* emberAfFindServerCluster(chip::EndpointId endpoint, chip::ClusterId cluster) {
    const EmberAfEndpointType* type = EndpointType(endpoint, nullptr);
    if(type == nullptr) return nullptr;
    for(uint8_t c = 0; c < type->clusterCount; c++) {
        if(type->cluster[c].clusterId == cluster && (type->cluster[c].mask & CLUSTER_MASK_SERVER)) return &type->cluster[c];
    }
    return nullptr;
}

// Checks endpoint, then cluster, then attribute, so the first missing level is reported. Local
// values are copied in stored form, strings with their prefix; external ones go to the external
// read callback.
Status emberAfReadAttribute(chip::EndpointId endpoint, chip::ClusterId cluster, chip::AttributeId attribute,
    uint8_t* dataPtr, uint16_t readLength) {
    if(EndpointType(endpoint, nullptr) == nullptr) return Status::UnsupportedEndpoint;
    if(emberAfFindServerCluster(endpoint, cluster) == nullptr) return Status::UnsupportedCluster;
    Location loc;
    if(!Locate(endpoint, cluster, attribute, loc)) return Status::UnsupportedAttribute;
    if(loc.value == nullptr) return emberAfExternalAttributeReadCallback(endpoint, cluster, loc.metadata, dataPtr, readLength);
    const size_t length = StoredLength(*loc.metadata, loc.value);
    // readLength must cover the stored length, not the full size: a char string holding 5 bytes
    // needs 6.
    if(dataPtr == nullptr || readLength < length) return Status::ResourceExhausted;
    memcpy(dataPtr, loc.value, length);
    return Status::Success;
}

// Validates type, length and range, lets the pre-change callback veto, stores the value and then
// calls the attribute-changed callback. Persistent storage is written before ram, so a failed save
// keeps the old value and sends no change notice.
Status emberAfWriteAttribute(chip::EndpointId endpoint, chip::ClusterId cluster, chip::AttributeId attribute,
    const uint8_t* dataPtr, EmberAfAttributeType dataType) {
    if(EndpointType(endpoint, nullptr) == nullptr) return Status::UnsupportedEndpoint;
    if(emberAfFindServerCluster(endpoint, cluster) == nullptr) return Status::UnsupportedCluster;
    Location loc;
    if(!Locate(endpoint, cluster, attribute, loc)) return Status::UnsupportedAttribute;
    const EmberAfAttributeMetadata& m = *loc.metadata;
    if(dataPtr == nullptr || dataType != m.attributeType) return Status::InvalidDataType;
    // Arrays and structs can only be written through external storage.
    if(m.attributeType == ZCL_ARRAY_ATTRIBUTE_TYPE || m.attributeType == ZCL_STRUCT_ATTRIBUTE_TYPE) {
        return loc.value == nullptr ? emberAfExternalAttributeWriteCallback(endpoint, cluster, &m, const_cast<uint8_t*>(dataPtr))
                                    : Status::UnsupportedWrite;
    }
    // A string's prefix may not claim more bytes than the attribute holds.
    if(IsString(m.attributeType) && StoredLength(m, dataPtr) > m.size) return Status::ConstraintError;
    if(m.mask & ATTRIBUTE_MASK_MIN_MAX) {
        const EmberAfAttributeMinMaxValue& mm = Model().minMaxDefaults[m.defaultValue];
        const uint64_t v = ReadInteger(dataPtr, m.size);
        // The null value is all ones in the attribute's width, 0xFF for one byte and 0xFFFF for
        // two; it bypasses the range check only when the attribute is nullable.
        const uint64_t null_value = m.size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * m.size)) - 1;
        const bool is_null = (m.mask & ATTRIBUTE_MASK_NULLABLE) && v == null_value;
        // Values are compared as unsigned integers read little-endian.
        if(!is_null && (v < mm.minValue || v > mm.maxValue)) return Status::ConstraintError;
    }
    const chip::app::ConcreteAttributePath path(endpoint, cluster, attribute);
    if(auto pre = ClusterFunction<EmberAfClusterPreAttributeChangedCallback>(*loc.cluster, CLUSTER_MASK_PRE_ATTRIBUTE_CHANGED_FUNCTION)) {
        // The callback gets a mutable pointer to the incoming data; any status but Success ends
        // the write before anything is stored.
        const Status status = pre(path, m.attributeType, m.size, const_cast<uint8_t*>(dataPtr));
        if(status != Status::Success) return status;
    }
    if(loc.value == nullptr) {
        const Status status = emberAfExternalAttributeWriteCallback(endpoint, cluster, &m, const_cast<uint8_t*>(dataPtr));
        if(status != Status::Success) return status;
    } else {
        const size_t length = StoredLength(m, dataPtr);
        if((m.mask & ATTRIBUTE_MASK_NONVOLATILE) && g_store.storage) {
            char key[32];
            StorageKey(key, endpoint, cluster, attribute);
            if(g_store.storage->SyncSetKeyValue(key, dataPtr, static_cast<uint16_t>(length)) != CHIP_NO_ERROR)
                return Status::Failure;
        }
        // Bytes past the new string's length are zeroed.
        memset(loc.value, 0, m.size);
        memcpy(loc.value, dataPtr, length);
    }
    if(auto changed = ClusterFunction<EmberAfClusterAttributeChangedCallback>(*loc.cluster, CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION))
        changed(path);
    return Status::Success;
}

// Both external callbacks defined here return Failure, so every external read or write routed to
// them fails.
Status emberAfExternalAttributeReadCallback(chip::EndpointId, chip::ClusterId, const EmberAfAttributeMetadata*, uint8_t*,
    uint16_t) {
    return Status::Failure;
}

Status emberAfExternalAttributeWriteCallback(chip::EndpointId, chip::ClusterId, const EmberAfAttributeMetadata*, uint8_t*) {
    return Status::Failure;
}

// Looks up the privilege for one operation on one cluster item; with no entry, attribute and event
// reads need View and every other operation needs Operate.
uint8_t emberAfRequiredPrivilege(EmberAfAccessOperation operation, chip::ClusterId cluster, uint32_t item) {
    const EmberAfAccessTable& table = Model().access[operation];
    for(size_t i = 0; i < table.count; i++) {
        if(table.entries[i].cluster == cluster && table.entries[i].item == item) return table.entries[i].privilege;
    }
    const bool read = operation == kReadAttribute || operation == kReadEvent;
    return static_cast<uint8_t>(read ? chip::Access::Privilege::kView : chip::Access::Privilege::kOperate);
}
