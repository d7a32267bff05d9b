#pragma once
// A cluster's attribute values served by code of its own, ahead of the
// attribute store: registered for one cluster on one endpoint or on all.
#include <access/SubjectDescriptor.h>
#include <app/ConcreteAttributePath.h>
#include <lib/core/TLV.h>

#include <optional>

namespace chip::app {

// The FabricIndex field that ends every fabric-scoped structure.
inline constexpr uint8_t kFabricIndexFieldTag = 0xFE;

// Encodes one attribute's value, knowing who reads it: a fabric-scoped
// list read fabric-filtered gives only the reader's fabric's entries.
class AttributeValueEncoder {
public:
    AttributeValueEncoder(TLV::TLVWriter& writer, TLV::Tag tag, const Access::SubjectDescriptor& subject, bool fabricFiltered)
        : mWriter(writer), mTag(tag), mSubject(subject), mFabricFiltered(fabricFiltered) {}

    template <typename T>
    CHIP_ERROR Encode(const T& value) {
        mEncoded = true;
        return mWriter.Put(mTag, value);
    }
    CHIP_ERROR Encode(bool value) {
        mEncoded = true;
        return mWriter.PutBoolean(mTag, value);
    }
    CHIP_ERROR Encode(ByteSpan value) {
        mEncoded = true;
        return mWriter.PutBytes(mTag, value.data(), static_cast<uint32_t>(value.size()));
    }
    CHIP_ERROR Encode(CharSpan value) {
        mEncoded = true;
        return mWriter.PutString(mTag, value.data(), static_cast<uint32_t>(value.size()));
    }
    CHIP_ERROR EncodeNull() {
        mEncoded = true;
        return mWriter.PutNull(mTag);
    }
    // A structure or list: `each(writer)` writes its members.
    template <typename Each>
    CHIP_ERROR EncodeContainer(TLV::TLVType type, Each each) {
        mEncoded = true;
        TLV::TLVType outer;
        CHIP_ERROR err = mWriter.StartContainer(mTag, type, outer);
        if(err == CHIP_NO_ERROR) err = each(mWriter);
        return err == CHIP_NO_ERROR ? mWriter.EndContainer(outer) : err;
    }
    template <typename Each>
    CHIP_ERROR EncodeList(Each each) {
        return EncodeContainer(TLV::kTLVType_Array, each);
    }

    // One entry of a fabric-scoped list, into `list` (EncodeList's writer),
    // when the read includes its fabric: an anonymous structure with what
    // `fields(writer, ownFabric)` writes, then the FabricIndex field.
    // Fabric-sensitive fields belong only in the reader's own entries.
    template <typename Fields>
    CHIP_ERROR EncodeFabricScopedEntry(TLV::TLVWriter& list, FabricIndex fabric, Fields fields) const {
        if(!IncludesFabric(fabric)) return CHIP_NO_ERROR;
        TLV::TLVType outer;
        CHIP_ERROR err = list.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
        if(err == CHIP_NO_ERROR) err = fields(list, fabric == mSubject.fabricIndex);
        if(err == CHIP_NO_ERROR) err = list.Put(TLV::ContextTag(kFabricIndexFieldTag), fabric);
        return err == CHIP_NO_ERROR ? list.EndContainer(outer) : err;
    }

    const Access::SubjectDescriptor& GetSubjectDescriptor() const { return mSubject; }
    FabricIndex AccessingFabricIndex() const { return mSubject.fabricIndex; }
    bool IsFabricFiltered() const { return mFabricFiltered; }
    // Whether an entry of a fabric-scoped list belongs in this read.
    bool IncludesFabric(FabricIndex fabric) const { return !mFabricFiltered || fabric == mSubject.fabricIndex; }
    bool Encoded() const { return mEncoded; }

private:
    TLV::TLVWriter& mWriter;
    TLV::Tag mTag;
    const Access::SubjectDescriptor& mSubject;
    bool mFabricFiltered;
    bool mEncoded = false;
};

class AttributeAccessInterface {
public:
    AttributeAccessInterface(std::optional<EndpointId> endpoint, ClusterId cluster) : mEndpoint(endpoint), mCluster(cluster) {}
    virtual ~AttributeAccessInterface() = default;

    // Encodes the value; encoding nothing leaves the attribute to the store.
    // An error other than running out of room reads as Failure.
    virtual CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) = 0;

    bool Matches(EndpointId endpoint, ClusterId cluster) const {
        return cluster == mCluster && (!mEndpoint || *mEndpoint == endpoint);
    }

private:
    friend class AttributeAccessRegistry;
    std::optional<EndpointId> mEndpoint;
    ClusterId mCluster;
    AttributeAccessInterface* mNext = nullptr;
};

// Needs the stack lock. An override registered twice is refused.
CHIP_ERROR RegisterAttributeAccessOverride(AttributeAccessInterface* access);
void UnregisterAttributeAccessOverride(AttributeAccessInterface* access);
AttributeAccessInterface* FindAttributeAccessOverride(EndpointId endpoint, ClusterId cluster);

} // namespace chip::app
