// The Scenes Management commands' fields.
#include <app-common/zap-generated/ids.h>
#include "SceneRequest.h"

#include <app/data-model/Decode.h>

namespace chip::app::im::scene_request {

namespace {

constexpr ClusterId kOnOffCluster = Clusters::OnOff::Id;
constexpr AttributeId kOnOffAttribute = Clusters::OnOff::Attributes::OnOff::Id;

// For each element of a list: `each(reader)` on it.
template <typename Each>
CHIP_ERROR ForEachIn(TLV::TLVReader list, Each each) {
    // The reader is taken by value, so the caller's reader stays where it was. Anything other than
    // an array or list is CHIP_ERROR_WRONG_TLV_TYPE. An empty container never calls `each` and
    // succeeds. The first error from `each` or from the reader stops the walk and is returned.
    // Reaching the end exits the container.
    if(list.GetType() != TLV::kTLVType_Array && list.GetType() != TLV::kTLVType_List) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLV::TLVType outer;
    CHIP_ERROR err = list.EnterContainer(outer);
    while(err == CHIP_NO_ERROR && (err = list.Next()) == CHIP_NO_ERROR) err = each(list);
    return err == CHIP_END_OF_TLV ? list.ExitContainer(outer) : err;
}

} // namespace

CHIP_ERROR DecodeRequest(TLV::TLVReader& fields, uint64_t mandatory, Request& out) {
    return DataModel::DecodeStruct(fields, mandatory, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        switch(tag) {
        case 0:
            // Each recognised tag is written into `out` as it is met, and emplace replaces any
            // earlier value of the same field.
            return r.Get(out.group.emplace());
        case 1:
            return r.Get(out.scene.emplace());
        case 2:
            // A field given twice: the last one counts.
            out.transitionNull = r.GetType() == TLV::kTLVType_Null;
            if(out.transitionNull) {
                out.transitionTimeMs.reset();
                return CHIP_NO_ERROR;
            }
            return r.Get(out.transitionTimeMs.emplace());
        case 3:
            return r.Get(out.name.emplace());
        case 4:
            if(r.GetType() != TLV::kTLVType_Array && r.GetType() != TLV::kTLVType_List) return CHIP_ERROR_WRONG_TLV_TYPE;
            // The reader is kept positioned on the container without entering it, and
            // ParseFieldSets walks it later. Its elements are not checked here.
            out.fieldSets = r;
            return CHIP_NO_ERROR;
        default:
            return CHIP_NO_ERROR;
        }
    });
}

CHIP_ERROR ParseFieldSets(TLV::TLVReader list, bool hasOnOff, std::optional<bool>& onOff, bool& missingValue) {
    return ForEachIn(list, [&](TLV::TLVReader& set) -> CHIP_ERROR {
        std::optional<ClusterId> cluster;
        std::optional<TLV::TLVReader> pairs;
        CHIP_ERROR err = DataModel::DecodeStruct(set, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
            if(tag == 0) return r.Get(cluster.emplace());
            // Copied unread. ForEachIn below rejects it unless it is an array or list.
            if(tag == 1) pairs = r;
            return CHIP_NO_ERROR;
        });
        // A set needs tag 0, its cluster, and tag 1, its attribute-value list. If either is
        // missing, the whole list fails with CHIP_ERROR_INVALID_ARGUMENT.
        if(err != CHIP_NO_ERROR || !cluster || !pairs) return err != CHIP_NO_ERROR ? err : CHIP_ERROR_INVALID_ARGUMENT;
        return ForEachIn(*pairs, [&](TLV::TLVReader& pair) -> CHIP_ERROR {
            std::optional<AttributeId> attribute;
            std::optional<uint8_t> value;
            const CHIP_ERROR e = DataModel::DecodeStruct(pair, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
                if(tag == 0) return r.Get(attribute.emplace());
                if(tag == 1) return r.Get(value.emplace());
                return CHIP_NO_ERROR;
            });
            // Each pair is decoded before its cluster is looked at, so a malformed pair in any
            // cluster's set fails the whole list.
            if(e != CHIP_NO_ERROR || !attribute) return e != CHIP_NO_ERROR ? e : CHIP_ERROR_INVALID_ARGUMENT;
            if(*cluster != kOnOffCluster || *attribute != kOnOffAttribute || !hasOnOff) return CHIP_NO_ERROR;
            // Any nonzero value means on, so 2 gives true. With several OnOff pairs, the last one
            // wins. A pair without its value only raises missingValue and leaves onOff as it was.
            if(!value) missingValue = true;
            else onOff = *value != 0;
            return CHIP_NO_ERROR;
        });
    });
}

} // namespace chip::app::im::scene_request
