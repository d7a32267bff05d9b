#pragma once
// The interaction model's information blocks in TLV: paths and statuses.
#include <lib/core/DataModelTypes.h>
#include <lib/core/TLV.h>
#include <protocols/interaction_model/StatusCode.h>

#include <optional>

namespace chip::app::im {

// An attribute or command path as sent; absent parts are wildcards.
struct RequestPath {
    std::optional<EndpointId> endpoint;
    std::optional<ClusterId> cluster;
    std::optional<uint32_t> item; // attribute or command
    bool listIndex = false;       // a non-null list index was given
    bool listAppend = false;      // a null list index: an element to append
    bool IsConcrete() const { return endpoint && cluster && item; }
};

// Where a request for reports keeps its paths and version filters: a
// ReadRequest's and a SubscribeRequest's fields differ.
struct ReportRequestLayout {
    uint8_t attributes;
    uint8_t events;
    uint8_t fabricFiltered;
    uint8_t versionFilters;
    uint8_t eventFilters;
};
inline constexpr ReportRequestLayout kReadLayout{0, 1, 3, 4, 2};
inline constexpr ReportRequestLayout kSubscribeLayout{3, 4, 7, 8, 5};

// An EventPathIB as requested; absent parts are wildcards.
struct EventRequestPath {
    std::optional<EndpointId> endpoint;
    std::optional<ClusterId> cluster;
    std::optional<EventId> event;
    bool urgent = false;
    bool IsConcrete() const { return endpoint && cluster && event; }
};

// `r` on an EventPathIB (list).
CHIP_ERROR DecodeEventPath(TLV::TLVReader& r, EventRequestPath& out);
// `r` on an AttributePathIB (list).
CHIP_ERROR DecodeAttributePath(TLV::TLVReader& r, RequestPath& out);
// `r` on a CommandPathIB (list).
CHIP_ERROR DecodeCommandPath(TLV::TLVReader& r, RequestPath& out);
// `r` on a ClusterPathIB (list).
CHIP_ERROR DecodeClusterPath(TLV::TLVReader& r, RequestPath& out);

CHIP_ERROR EncodeAttributePath(TLV::TLVWriter& w, TLV::Tag tag, EndpointId endpoint, ClusterId cluster, AttributeId attribute);
CHIP_ERROR EncodeCommandPath(TLV::TLVWriter& w, TLV::Tag tag, EndpointId endpoint, ClusterId cluster, CommandId command);
CHIP_ERROR EncodeStatus(TLV::TLVWriter& w, TLV::Tag tag, Protocols::InteractionModel::Status status,
    std::optional<uint8_t> clusterStatus = std::nullopt);
// An AttributeStatusIB.
CHIP_ERROR EncodeAttributeStatus(TLV::TLVWriter& w, TLV::Tag tag, EndpointId endpoint, ClusterId cluster,
    AttributeId attribute, Protocols::InteractionModel::Status status);

// Checks that `message` is one well-formed anonymous structure and finds
// its context field `tag` (`found` false when absent).
CHIP_ERROR FindField(ByteSpan message, uint8_t tag, TLV::TLVReader& field, bool& found);
// A boolean field; absent is false.
CHIP_ERROR GetFlag(ByteSpan message, uint8_t tag, bool& value);

// Calls `field(tag, reader)` on every member of the container of type
// `expected` under `r`; members must carry context tags.
template <typename Field>
CHIP_ERROR ForEachField(TLV::TLVReader& r, TLV::TLVType expected, Field field) {
    if(r.GetType() != expected) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag())) return CHIP_ERROR_INVALID_TLV_TAG;
        err = field(static_cast<uint8_t>(TLV::TagNumFromTag(r.GetTag())), r);
    }
    if(err != CHIP_END_OF_TLV) return err;
    return r.ExitContainer(outer);
}

// Calls `each(reader)` on every element of the array or list under `r`.
template <typename Each>
CHIP_ERROR ForEachElement(TLV::TLVReader r, Each each) {
    if(r.GetType() != TLV::kTLVType_Array && r.GetType() != TLV::kTLVType_List) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) err = each(r);
    if(err != CHIP_END_OF_TLV) return err;
    return r.ExitContainer(outer);
}

} // namespace chip::app::im
