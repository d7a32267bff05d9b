#pragma once
// The fields of the Scenes Management commands, read from a command's
// payload before any of the table is looked at.
#include <lib/core/CHIPError.h>
#include <lib/core/DataModelTypes.h>
#include <lib/core/TLV.h>
#include <lib/support/Span.h>

#include <cstdint>
#include <optional>

namespace chip::app::im::scene_request {

struct Request {
    std::optional<uint16_t> group; // a group id
    std::optional<uint8_t> scene;
    std::optional<uint32_t> transitionTimeMs; // RecallScene's may be null
    bool transitionNull = false;
    std::optional<CharSpan> name;
    std::optional<TLV::TLVReader> fieldSets; // an array or list, unread
};

// The command's fields; other tags are passed over, and those of
// `mandatory` (a mask of tags, DataModel::MandatoryTags) must come, a null
// TransitionTime counting.
CHIP_ERROR DecodeRequest(TLV::TLVReader& fields, uint64_t mandatory, Request& out);

// AddScene's extension field sets: the On/Off set's OnOff, given as an
// unsigned 8-bit value (only where `hasOnOff`: the endpoint has the
// cluster); sets of other clusters and attributes no scene keeps are passed
// over. A malformed list is an error, an OnOff pair without its value
// `missingValue`.
CHIP_ERROR ParseFieldSets(TLV::TLVReader list, bool hasOnOff, std::optional<bool>& onOff, bool& missingValue);

} // namespace chip::app::im::scene_request
