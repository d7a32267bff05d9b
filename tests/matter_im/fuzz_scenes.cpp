// libFuzzer target: a Scenes Management command's fields as they come in
// an invoke, then AddScene's extension field sets, on an endpoint with On/Off
// or without (the first byte says which).
#include "../../platform/matter_im/src/SceneRequest.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace chip;
    if(size < 1) return 0;
    const bool hasOnOff = data[0] & 1;
    // An exact-size copy, so a read past the input is caught.
    const std::vector<uint8_t> fields(data + 1, data + size);
    TLV::TLVReader r;
    r.Init(ByteSpan(fields.data(), fields.size()));
    if(r.Next() != CHIP_NO_ERROR) return 0;
    app::im::scene_request::Request req;
    if(app::im::scene_request::DecodeRequest(r, req) != CHIP_NO_ERROR) return 0;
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
