// libFuzzer target: a Scenes Management command's fields as they come in
// an invoke, then AddScene's extension field sets, on an endpoint with On/Off
// or without (the first byte's low bit says which; its other bits, the fields
// the command cannot go without).
#include "../../platform/matter_clusters/scenes/SceneRequest.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace chip;
    if(size < 1) return 0;
    const bool hasOnOff = data[0] & 1;
    const uint64_t mandatory = data[0] >> 1; // tags 0 to 6
    // An exact-size copy, so a read past the input is caught.
    const std::vector<uint8_t> fields(data + 1, data + size);
    TLV::TLVReader r;
    r.Init(ByteSpan(fields.data(), fields.size()));
    if(r.Next() != CHIP_NO_ERROR) return 0;
    app::im::scene_request::Request req;
    if(app::im::scene_request::DecodeRequest(r, mandatory, req) != CHIP_NO_ERROR) return 0;
    const bool present[] = {req.group.has_value(), req.scene.has_value(), req.transitionTimeMs || req.transitionNull,
        req.name.has_value(), req.fieldSets.has_value()};
    for(size_t tag = 0; tag < std::size(present); tag++) {
        if((mandatory >> tag & 1) && !present[tag]) std::abort(); // a field it cannot go without is missing
    }
    if(req.name && (req.name->size() > fields.size() ||
                       (req.name->size() != 0 && (reinterpret_cast<const uint8_t*>(req.name->data()) < fields.data() ||
                                                     reinterpret_cast<const uint8_t*>(req.name->data()) + req.name->size() >
                                                         fields.data() + fields.size()))))
        std::abort();
    if(req.transitionNull && req.transitionTimeMs) std::abort();
    if(!req.fieldSets) return 0;
    std::optional<bool> onOff;
    bool missingValue = false;
    if(app::im::scene_request::ParseFieldSets(*req.fieldSets, hasOnOff, onOff, missingValue) == CHIP_NO_ERROR &&
        !hasOnOff && (onOff || missingValue))
        std::abort(); // only an endpoint with On/Off keeps its state
    return 0;
}
