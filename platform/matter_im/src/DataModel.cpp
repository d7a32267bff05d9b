// Existence, values, data versions and privileges over the generated tables.
#include <app/im/DataModel.h>


#include <app/AttributeAccessInterface.h>
#include <app/reporting/reporting.h>
#include <app/util/attribute-storage.h>
#include <crypto/CHIPCryptoPAL.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace chip::app::im {

namespace {

// Every lookup in this file walks this one generated table. Only the table's enabled flags decide
// which endpoints exist.
const EmberAfDataModel& Model() {
    return kGeneratedDataModel;
}

// Holds one data version per slot of VersionSlot's numbering. InitDataModel seeds each version at
// random, and BumpDataVersion adds one.
std::array<DataVersion, kMaxClusters> g_versions{};
AttributeChangeListener g_changeListener = nullptr;
PersistentStorageDelegate* g_storage = nullptr;

// Only an enabled endpoint is found, so a disabled one looks absent to every caller here.
const EmberAfDefinedEndpoint* DefinedEndpoint(EndpointId endpoint) {
    for(size_t i = 0; i < Model().endpointCount; i++) {
        if(Model().endpoints[i].endpoint == endpoint && Model().endpoints[i].enabled) return &Model().endpoints[i];
    }
    return nullptr;
}

const EmberAfEndpointType* TypeOf(const EmberAfDefinedEndpoint& ep) {
    return &Model().endpointTypes[ep.endpointTypeIndex];
}

// Every cluster of every endpoint in table order has one slot.
std::optional<size_t> VersionSlot(EndpointId endpoint, ClusterId cluster) {
    // Slots count every cluster of every endpoint in table order, including client clusters and
    // disabled endpoints. A cluster's slot therefore does not shift when another endpoint is
    // disabled. For example, with endpoint 0 holding 5 clusters and endpoint 1 holding 3, endpoint
    // 1's second cluster is slot 6.
    size_t slot = 0;
    for(size_t i = 0; i < Model().endpointCount; i++) {
        const EmberAfDefinedEndpoint& ep = Model().endpoints[i];
        const EmberAfEndpointType* type = TypeOf(ep);
        for(uint8_t c = 0; c < type->clusterCount; c++, slot++) {
            // Only a server cluster is returned. A client cluster with the same id still uses up
            // its slot.
            if(ep.endpoint == endpoint && type->cluster[c].clusterId == cluster &&
                (type->cluster[c].mask & CLUSTER_MASK_SERVER))
                return slot;
        }
    }
    return std::nullopt;
}

// Counts the same slots VersionSlot numbers, so the result is the highest slot plus one.
size_t TotalClusters() {
    size_t n = 0;
    for(size_t i = 0; i < Model().endpointCount; i++) n += TypeOf(Model().endpoints[i])->clusterCount;
    return n;
}

bool IsGlobalList(AttributeId id) {
    return id == kGeneratedCommandListId || id == kAcceptedCommandListId || id == kAttributeListId;
}

// A null list counts as empty. Otherwise the list ends at the 0xFFFFFFFF entry, which is not
// counted.
size_t ListLength(const uint32_t* list) {
    size_t n = 0;
    while(list != nullptr && list[n] != 0xFFFFFFFF) n++;
    return n;
}

bool IsString(EmberAfAttributeType t) {
    return t == ZCL_OCTET_STRING_ATTRIBUTE_TYPE || t == ZCL_CHAR_STRING_ATTRIBUTE_TYPE ||
           t == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
}

// Only these two types are read with a sign. Every other numeric type goes through the unsigned
// path in EncodeStored and DecodeToStored.
bool IsSigned(EmberAfAttributeType t) {
    return t == ZCL_INT8S_ATTRIBUTE_TYPE || t == ZCL_INT32S_ATTRIBUTE_TYPE;
}

// Reads little-endian, at most 8 bytes: bytes 0x34, 0x12 with size 2 give 0x1234.
uint64_t LoadLE(const uint8_t* p, size_t size) {
    uint64_t v = 0;
    for(size_t i = 0; i < size && i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void StoreLE(uint8_t* p, uint64_t v, size_t size) {
    for(size_t i = 0; i < size && i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Returns the largest value of `size` bytes, which is the null marker of a nullable unsigned: size
// 2 gives 0xFFFF. Sizes of 8 or more take all 64 bits, because the shift would overflow.
uint64_t AllOnes(size_t size) {
    return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
}

// Sign-extends the low `size` bytes by flipping and then subtracting the sign bit. With size 1, v
// 0xFF gives (0xFF ^ 0x80) - 0x80 = -1, while v 0x7F stays 127.
int64_t SignExtend(uint64_t v, size_t size) {
    if(size >= 8) return static_cast<int64_t>(v);
    const uint64_t sign = uint64_t{1} << (8 * size - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
}

// Returns the smallest signed value of `size` bytes, which is the null marker of a nullable
// signed: size 1 gives -128.
int64_t SignedMin(size_t size) {
    return size >= 8 ? INT64_MIN : -(int64_t{1} << (8 * size - 1));
}

CHIP_ERROR EncodeCommandList(TLV::TLVWriter& w, TLV::Tag tag, const uint32_t* list) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Array, outer);
    for(size_t i = 0; err == CHIP_NO_ERROR && i < ListLength(list); i++) err = w.Put(TLV::AnonymousTag(), list[i]);
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

CHIP_ERROR EncodeAttributeList(TLV::TLVWriter& w, TLV::Tag tag, const EmberAfCluster& cluster) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Array, outer);
    for(size_t i = 0; err == CHIP_NO_ERROR && i < AttributeCount(cluster); i++)
        err = w.Put(TLV::AnonymousTag(), AttributeAt(cluster, i));
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

// A stored value (store form) as TLV.
CHIP_ERROR EncodeStored(TLV::TLVWriter& w, TLV::Tag tag, const EmberAfAttributeMetadata& m, const uint8_t* v,
    Status& status) {
    // In store form, null is a reserved value of the type: 0xFF for a boolean, an all-ones length
    // prefix for a string, all ones for an unsigned and the minimum for a signed. It means null
    // only when the attribute is nullable.
    const bool nullable = m.mask & ATTRIBUTE_MASK_NULLABLE;
    status = Status::Success;
    switch(m.attributeType) {
    case ZCL_BOOLEAN_ATTRIBUTE_TYPE:
        if(nullable && v[0] == 0xFF) return w.PutNull(tag);
        return w.PutBoolean(tag, v[0] != 0);
    case ZCL_CHAR_STRING_ATTRIBUTE_TYPE:
    case ZCL_OCTET_STRING_ATTRIBUTE_TYPE:
    case ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE: {
        const bool wide = m.attributeType == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
        // The length prefix is one byte, or two little-endian bytes for a long string. For
        // example, 0x05, 0x00 followed by five bytes is a five-byte long string.
        const uint32_t length = wide ? static_cast<uint32_t>(v[0] | v[1] << 8) : v[0];
        if(length == (wide ? 0xFFFFu : 0xFFu)) return w.PutNull(tag);
        const uint8_t* text = v + (wide ? 2 : 1);
        if(m.attributeType == ZCL_OCTET_STRING_ATTRIBUTE_TYPE) return w.PutBytes(tag, text, length);
        return w.PutString(tag, reinterpret_cast<const char*>(text), length);
    }
    // Stored lists and structures are not encoded from the store. The caller gets Failure with no
    // error and nothing written.
    case ZCL_ARRAY_ATTRIBUTE_TYPE:
    case ZCL_STRUCT_ATTRIBUTE_TYPE:
        status = Status::Failure;
        return CHIP_NO_ERROR;
    default:
        break;
    }
    const uint64_t raw = LoadLE(v, m.size);
    if(IsSigned(m.attributeType)) {
        const int64_t s = SignExtend(raw, m.size);
        // A nullable INT8S holding 0x80 sign-extends to -128, the null marker, and is reported as
        // null. Without the nullable flag it is reported as -128.
        if(nullable && s == SignedMin(m.size)) return w.PutNull(tag);
        return w.Put(tag, s);
    }
    if(nullable && raw == AllOnes(m.size)) return w.PutNull(tag);
    return w.Put(tag, raw);
}

// A TLV value in store form; `out` holds at least the attribute's size.
Status DecodeToStored(TLV::TLVReader& r, const EmberAfAttributeMetadata& m, uint8_t* out) {
    const bool nullable = m.mask & ATTRIBUTE_MASK_NULLABLE;
    const bool is_null = r.GetType() == TLV::kTLVType_Null;
    if(is_null && !nullable) return Status::ConstraintError;
    memset(out, 0, m.size);
    switch(m.attributeType) {
    case ZCL_BOOLEAN_ATTRIBUTE_TYPE: {
        if(is_null) {
            out[0] = 0xFF;
            return Status::Success;
        }
        bool b = false;
        if(r.Get(b) != CHIP_NO_ERROR) return Status::ConstraintError;
        out[0] = b ? 1 : 0;
        return Status::Success;
    }
    case ZCL_CHAR_STRING_ATTRIBUTE_TYPE:
    case ZCL_OCTET_STRING_ATTRIBUTE_TYPE:
    case ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE: {
        const bool wide = m.attributeType == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
        const size_t prefix = wide ? 2 : 1;
        // Starts at the null marker, so a null string stores only the all-ones length prefix.
        size_t length = wide ? 0xFFFF : 0xFF;
        const uint8_t* data = nullptr;
        if(!is_null) {
            const TLV::TLVType want =
                m.attributeType == ZCL_OCTET_STRING_ATTRIBUTE_TYPE ? TLV::kTLVType_ByteString : TLV::kTLVType_UTF8String;
            if(r.GetType() != want || r.GetDataPtr(data) != CHIP_NO_ERROR) return Status::ConstraintError;
            length = r.GetLength();
            // The prefix counts against the attribute's size, so a character string of size 33
            // takes at most 32 bytes of text.
            if(length + prefix > m.size) return Status::ConstraintError;
            if(length) memcpy(out + prefix, data, length);
        }
        StoreLE(out, length, prefix);
        return Status::Success;
    }
    case ZCL_ARRAY_ATTRIBUTE_TYPE:
    case ZCL_STRUCT_ATTRIBUTE_TYPE:
        return Status::UnsupportedWrite;
    default:
        break;
    }
    if(IsSigned(m.attributeType)) {
        int64_t s = SignedMin(m.size);
        if(!is_null) {
            if(r.Get(s) != CHIP_NO_ERROR) return Status::ConstraintError;
            // For size 1 the range is -128 to 127. A nullable attribute also refuses the minimum,
            // since it would read back as null.
            const int64_t max = m.size >= 8 ? INT64_MAX : (int64_t{1} << (8 * m.size - 1)) - 1;
            if(s < SignedMin(m.size) || s > max || (nullable && s == SignedMin(m.size))) return Status::ConstraintError;
        }
        StoreLE(out, static_cast<uint64_t>(s), m.size);
        return Status::Success;
    }
    uint64_t u = AllOnes(m.size);
    if(!is_null) {
        if(r.GetType() != TLV::kTLVType_UnsignedInteger || r.Get(u) != CHIP_NO_ERROR) return Status::ConstraintError;
        // For size 1, 255 is accepted unless the attribute is nullable (it would read back as
        // null), and 256 is refused.
        if(u > AllOnes(m.size) || (nullable && u == AllOnes(m.size))) return Status::ConstraintError;
    }
    StoreLE(out, u, m.size);
    return Status::Success;
}

// Returns the bytes a value really occupies: the full size for a number, or prefix plus text for a
// string. A character string with prefix 3 occupies 4 bytes.
size_t StoredLength(const EmberAfAttributeMetadata& m, const uint8_t* v) {
    if(!IsString(m.attributeType)) return m.size;
    return m.attributeType == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE ? 2u + (v[0] | v[1] << 8) : 1u + v[0];
}

// Writes through the store; the data version moves only when the value does.
Status Store(const ConcreteAttributePath& path, const uint8_t* value, EmberAfAttributeType type) {
    // The old value is taken only when the store holds it itself and the caller writes the
    // declared type. Otherwise `had` is false, and any successful write counts as a change.
    const EmberAfAttributeMetadata* m = emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    uint8_t old[300];
    const bool had = m != nullptr && !(m->mask & ATTRIBUTE_MASK_EXTERNAL_STORAGE) && type == m->attributeType &&
                     emberAfReadAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId, old, sizeof(old)) ==
                         Status::Success;
    const Status status = emberAfWriteAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId, value, type);
    if(status != Status::Success) return status;
    // Equal lengths and equal bytes mean no change, so rewriting the same value reports nothing
    // and keeps the data version.
    const bool same = had && StoredLength(*m, old) == StoredLength(*m, value) && memcmp(old, value, StoredLength(*m, old)) == 0;
    if(!same) MatterReportingAttributeChangeCallback(path);
    return status;
}

} // namespace

// Aborts before any setup when the table has more clusters than g_versions has slots.
void InitDataModel(PersistentStorageDelegate* storage) {
    if(TotalClusters() > kMaxClusters) abort();
    g_storage = storage;
    emberAfInit(storage);
    // Each version starts random, so a version a client cached before a restart is unlikely to
    // match, and its data-version filter does not wrongly skip the cluster.
    for(DataVersion& v : g_versions) v = static_cast<DataVersion>(Crypto::GetRandU64());
}

PersistentStorageDelegate* DataModelStorage() {
    return g_storage;
}

size_t EndpointCount() {
    size_t n = 0;
    for(size_t i = 0; i < Model().endpointCount; i++) n += Model().endpoints[i].enabled ? 1 : 0;
    return n;
}

// Indexes count only enabled endpoints, as EndpointCount does. An index past the end gives
// kInvalidEndpointId.
EndpointId EndpointAt(size_t index) {
    for(size_t i = 0; i < Model().endpointCount; i++) {
        if(!Model().endpoints[i].enabled) continue;
        if(index-- == 0) return Model().endpoints[i].endpoint;
    }
    return kInvalidEndpointId;
}

bool EndpointExists(EndpointId endpoint) {
    return DefinedEndpoint(endpoint) != nullptr;
}

const EmberAfCluster* FindCluster(EndpointId endpoint, ClusterId cluster) {
    return DefinedEndpoint(endpoint) ? emberAfFindServerCluster(endpoint, cluster) : nullptr;
}

// Counts only server clusters, in the same order ServerClusterAt walks them, so indexes 0 to
// count-1 each map to one cluster.
size_t ServerClusterCount(EndpointId endpoint) {
    const EmberAfDefinedEndpoint* ep = DefinedEndpoint(endpoint);
    if(ep == nullptr) return 0;
    size_t n = 0;
    for(uint8_t c = 0; c < TypeOf(*ep)->clusterCount; c++) n += (TypeOf(*ep)->cluster[c].mask & CLUSTER_MASK_SERVER) ? 1 : 0;
    return n;
}

const EmberAfCluster* ServerClusterAt(EndpointId endpoint, size_t index) {
    const EmberAfDefinedEndpoint* ep = DefinedEndpoint(endpoint);
    if(ep == nullptr) return nullptr;
    for(uint8_t c = 0; c < TypeOf(*ep)->clusterCount; c++) {
        const EmberAfCluster& cl = TypeOf(*ep)->cluster[c];
        if(!(cl.mask & CLUSTER_MASK_SERVER)) continue;
        if(index-- == 0) return &cl;
    }
    return nullptr;
}

// Adds the three global lists, which the table does not hold.
size_t AttributeCount(const EmberAfCluster& cluster) {
    return cluster.attributeCount + 3u;
}

// The table's attributes with the global lists in id order before the
// first id above them (FeatureMap and ClusterRevision come last).
AttributeId AttributeAt(const EmberAfCluster& cluster, size_t index) {
    static constexpr AttributeId kLists[] = {kGeneratedCommandListId, kAcceptedCommandListId, kAttributeListId};
    size_t before = 0;
    while(before < cluster.attributeCount && cluster.attributes[before].attributeId < kGeneratedCommandListId) before++;
    // Example with a table of 0x0000, 0x0001, 0xFFFC and 0xFFFD: before is 2. Indexes 0-1 are the
    // first two table entries, 2-4 are the three lists, index 5 maps back to table entry 2
    // (0xFFFC) and index 6 to entry 3.
    if(index < before) return cluster.attributes[index].attributeId;
    if(index < before + 3) return kLists[index - before];
    return cluster.attributes[index - 3].attributeId;
}

bool HasAttribute(const EmberAfCluster& cluster, AttributeId attribute) {
    if(IsGlobalList(attribute)) return true;
    for(uint16_t a = 0; a < cluster.attributeCount; a++) {
        if(cluster.attributes[a].attributeId == attribute) return true;
    }
    return false;
}

bool IsCommandAccepted(const EmberAfCluster& cluster, CommandId command) {
    for(size_t i = 0; i < ListLength(cluster.acceptedCommandList); i++) {
        if(cluster.acceptedCommandList[i] == command) return true;
    }
    return false;
}

// Gives a slot only for an enabled endpoint. GetDataVersion and BumpDataVersion look up slots
// without that check, and a cluster without a slot reads version 0.
std::optional<size_t> ClusterIndex(EndpointId endpoint, ClusterId cluster) {
    return DefinedEndpoint(endpoint) ? VersionSlot(endpoint, cluster) : std::nullopt;
}

DataVersion GetDataVersion(EndpointId endpoint, ClusterId cluster) {
    const auto slot = VersionSlot(endpoint, cluster);
    return slot ? g_versions[*slot] : 0;
}

void BumpDataVersion(EndpointId endpoint, ClusterId cluster) {
    if(const auto slot = VersionSlot(endpoint, cluster)) g_versions[*slot]++;
}

bool Allows(std::optional<Access::Privilege> granted, EmberAfAccessOperation operation, ClusterId cluster, uint32_t item) {
    if(!granted) return false;
    const auto required = static_cast<Access::Privilege>(emberAfRequiredPrivilege(operation, cluster, item));
    if(*granted == Access::Privilege::kAdminister) return true;
    // Proxy View is held only by administrators.
    if(required == Access::Privilege::kProxyView) return false;
    // Privileges are compared by their enum values, and a ProxyView grant passes nothing. For
    // example, an Operate grant passes a View requirement but not a Manage one.
    return static_cast<uint8_t>(*granted) >= static_cast<uint8_t>(required) && *granted != Access::Privilege::kProxyView;
}

CHIP_ERROR ReadAttribute(const ConcreteAttributePath& path, TLV::TLVWriter& writer, TLV::Tag tag, Status& status,
    const ReadScope& scope) {
    const EmberAfCluster* cluster = FindCluster(path.mEndpointId, path.mClusterId);
    status = Status::Success;
    if(cluster == nullptr) {
        status = Status::UnsupportedCluster;
        return CHIP_NO_ERROR;
    }
    // The global lists are always built from the table, never from an override or the store.
    switch(path.mAttributeId) {
    case kGeneratedCommandListId:
        return EncodeCommandList(writer, tag, cluster->generatedCommandList);
    case kAcceptedCommandListId:
        return EncodeCommandList(writer, tag, cluster->acceptedCommandList);
    case kAttributeListId:
        return EncodeAttributeList(writer, tag, *cluster);
    default:
        break;
    }
    // A cluster's registered code gets the first chance. The store answers only when that code
    // encoded nothing and returned no error.
    if(AttributeAccessInterface* access = FindAttributeAccessOverride(path.mEndpointId, path.mClusterId)) {
        const TLV::TLVWriter before = writer;
        AttributeValueEncoder encoder(writer, tag, scope.subject, scope.fabricFiltered);
        const CHIP_ERROR err = access->Read(path, encoder);
        // Running out of room is passed up with the writer restored, so the caller can carry the
        // attribute in a later chunk.
        if(err == CHIP_ERROR_BUFFER_TOO_SMALL || err == CHIP_ERROR_NO_MEMORY) {
            writer = before;
            return err;
        }
        // Any other error from the override becomes a Failure status for this attribute alone,
        // with its partial bytes dropped.
        if(err != CHIP_NO_ERROR) {
            writer = before;
            status = Status::Failure;
            return CHIP_NO_ERROR;
        }
        if(encoder.Encoded()) {
            status = encoder.GetStatus();
            return CHIP_NO_ERROR;
        }
    }
    const EmberAfAttributeMetadata* m = emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    if(m == nullptr) {
        status = Status::UnsupportedAttribute;
        return CHIP_NO_ERROR;
    }
    uint8_t value[300];
    // A failed read becomes the attribute's status, and nothing is written.
    status = emberAfReadAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId, value, sizeof(value));
    if(status != Status::Success) return CHIP_NO_ERROR;
    return EncodeStored(writer, tag, *m, value, status);
}

Status WriteAttribute(const ConcreteAttributePath& path, TLV::TLVReader& reader) {
    const EmberAfAttributeMetadata* m = emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    // A global list has no metadata but exists, so writing one gives UnsupportedWrite rather than
    // UnsupportedAttribute.
    if(m == nullptr) return IsGlobalList(path.mAttributeId) ? Status::UnsupportedWrite : Status::UnsupportedAttribute;
    if(!(m->mask & ATTRIBUTE_MASK_WRITABLE)) return Status::UnsupportedWrite;
    uint8_t value[300];
    if(m->size > sizeof(value)) return Status::Failure;
    if(m->attributeType == ZCL_ARRAY_ATTRIBUTE_TYPE || m->attributeType == ZCL_STRUCT_ATTRIBUTE_TYPE) {
        // Lists and structures live behind the external callbacks; nothing here takes them apart.
        return Store(path, value, m->attributeType);
    }
    // Only a value that decodes and passes its range checks reaches the store.
    const Status status = DecodeToStored(reader, *m, value);
    return status == Status::Success ? Store(path, value, m->attributeType) : status;
}

// Used by the device's own code: no writability or range checks, only the store and change
// reporting.
Status SetAttribute(const ConcreteAttributePath& path, const uint8_t* value, EmberAfAttributeType type) {
    return Store(path, value, type);
}

void SetAttributeChangeListener(AttributeChangeListener listener) {
    g_changeListener = listener;
}

} // namespace chip::app::im

// Every reported change, from Store or from cluster code, bumps the cluster's version before the
// listener runs, so the listener already sees the new version.
void MatterReportingAttributeChangeCallback(const chip::app::ConcreteAttributePath& path) {
    chip::app::im::BumpDataVersion(path.mEndpointId, path.mClusterId);
    if(chip::app::im::g_changeListener) chip::app::im::g_changeListener(path);
}

void MatterReportingAttributeChangeCallback(chip::EndpointId endpoint, chip::ClusterId clusterId,
    chip::AttributeId attributeId) {
    MatterReportingAttributeChangeCallback(chip::app::ConcreteAttributePath(endpoint, clusterId, attributeId));
}
