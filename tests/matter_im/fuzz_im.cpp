// libFuzzer target: interaction-model messages of one exchange, one after
// another, into the engine over the device's data model. Every answer must
// be one well-formed TLV structure within the exchange's payload limit.
// Input: [limit byte] then messages as [type][length][payload].
#include <app/im/DataModel.h>
#include <app/im/Engine.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>

#include "../../platform/matter_im/src/Clusters.h"

#include <cstdlib>
#include <cstring>

// The stack's pieces the engine calls, as small as the fuzzer needs them.
namespace chip {
namespace Platform {
void* MemoryAlloc(size_t size) { return malloc(size ? size : 1); }
void MemoryFree(void* p) { free(p); }
} // namespace Platform
namespace Logging {
void Log(uint8_t, uint8_t, const char*, ...) {}
} // namespace Logging
namespace Crypto {
uint64_t GetRandU64() { return 0x12345678; }
} // namespace Crypto
namespace app::im {
// No providers here: the store's answer (Failure) stands.
bool ReadBasicInformation(AttributeId, TLV::TLVWriter&, TLV::Tag, CHIP_ERROR&, Protocols::InteractionModel::Status&) {
    return false;
}
bool ReadTimeSynchronization(AttributeId, TLV::TLVWriter&, TLV::Tag, CHIP_ERROR&, Protocols::InteractionModel::Status&) {
    return false;
}
bool ReadGeneralDiagnostics(AttributeId, TLV::TLVWriter&, TLV::Tag, CHIP_ERROR&, Protocols::InteractionModel::Status&) {
    return false;
}
} // namespace app::im
} // namespace chip

namespace {

using chip::Protocols::InteractionModel::MsgType;

class CheckingSink : public chip::app::im::MessageSink {
public:
    size_t limit = 0;
    CHIP_ERROR Send(MsgType, chip::ByteSpan payload, bool) override {
        if(payload.size() > limit) abort();
        chip::TLV::TLVReader r;
        r.Init(payload);
        chip::TLV::TLVType outer;
        if(r.Next() != CHIP_NO_ERROR || r.GetType() != chip::TLV::kTLVType_Structure) abort();
        if(r.EnterContainer(outer) != CHIP_NO_ERROR || r.ExitContainer(outer) != CHIP_NO_ERROR) abort();
        if(r.Next() != CHIP_END_OF_TLV) abort();
        return CHIP_NO_ERROR;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool loaded = [] {
        chip::app::im::InitDataModel(nullptr);
        return true;
    }();
    (void)loaded;
    if(size < 1) return 0;
    CheckingSink sink;
    chip::app::im::RequestContext context{chip::Access::Privilege::kAdminister, 32 + size_t{data[0]} * 8};
    sink.limit = context.maxPayload;
    chip::app::im::Interaction interaction;
    size_t pos = 1;
    while(pos + 2 <= size) {
        const auto type = static_cast<MsgType>(data[pos] % 12);
        const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
        interaction.OnMessage(type, chip::ByteSpan(data + pos + 2, length), context, sink);
        context.now += chip::System::Clock::Milliseconds64(data[pos]);
        pos += 2 + length;
    }
    return 0;
}
