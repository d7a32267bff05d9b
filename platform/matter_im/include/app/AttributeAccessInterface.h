#pragma once
// A cluster's attribute values served by code of its own, ahead of the
// attribute store: registered for one cluster on one endpoint or on all.
// This is the one way a cluster's code reaches reads and writes.
#include <access/SubjectDescriptor.h>
#include <app/ConcreteAttributePath.h>
#include <lib/core/TLV.h>
#include <protocols/interaction_model/StatusCode.h>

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
    // For code that writes the value itself: `serve(writer, tag, err, status)`
    // says whether it serves the attribute; a status other than Success is
    // the answer instead of a value.
    template <typename Serve>
    CHIP_ERROR EncodeServed(Serve serve) {
        CHIP_ERROR err = CHIP_NO_ERROR;
        Protocols::InteractionModel::Status status = Protocols::InteractionModel::Status::Success;
        if(serve(mWriter, mTag, err, status)) {
            mEncoded = true;
            mStatus = status;
        }
        return err;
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
    Protocols::InteractionModel::Status GetStatus() const { return mStatus; }

private:
    TLV::TLVWriter& mWriter;
    TLV::Tag mTag;
    const Access::SubjectDescriptor& mSubject;
    bool mFabricFiltered;
    bool mEncoded = false;
    Protocols::InteractionModel::Status mStatus = Protocols::InteractionModel::Status::Success;
};

// One written value, knowing who writes it; `IsListAppend()`: the reader
// holds one element to append to the list.
class AttributeValueDecoder {
public:
    AttributeValueDecoder(TLV::TLVReader& reader, const Access::SubjectDescriptor& subject, bool listAppend)
        : mReader(reader), mSubject(subject), mListAppend(listAppend) {}

    TLV::TLVReader& GetReader() { return mReader; }
    const Access::SubjectDescriptor& GetSubjectDescriptor() const { return mSubject; }
    FabricIndex AccessingFabricIndex() const { return mSubject.fabricIndex; }
    bool IsListAppend() const { return mListAppend; }

    // The write's answer: the cluster's code took it (Success) or refused it.
    void SetStatus(Protocols::InteractionModel::Status status) { mStatus = status; }
    std::optional<Protocols::InteractionModel::Status> GetStatus() const { return mStatus; }

private:
    TLV::TLVReader& mReader;
    const Access::SubjectDescriptor& mSubject;
    bool mListAppend;
    std::optional<Protocols::InteractionModel::Status> mStatus;
};

class AttributeAccessInterface {
public:
    AttributeAccessInterface(std::optional<EndpointId> endpoint, ClusterId cluster) : mEndpoint(endpoint), mCluster(cluster) {}
    virtual ~AttributeAccessInterface() = default;

    // Encodes the value; encoding nothing leaves the attribute to the store.
    // An error other than running out of room reads as Failure.
    virtual CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) = 0;
    // Takes or refuses the value (the decoder's status); answering nothing
    // leaves the attribute to the store. An error reads as Failure.
    virtual CHIP_ERROR Write(const ConcreteAttributePath&, AttributeValueDecoder&) { return CHIP_NO_ERROR; }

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

// A cluster's code registers its overrides and handlers from its cluster
// initialisation callback (emberAf<Cluster>ClusterInitCallback), run for each
// endpoint the cluster is on as the data model starts; the server registers
// its own clusters' at its start.

} // namespace chip::app
