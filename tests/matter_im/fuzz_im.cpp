// libFuzzer target: interaction-model messages of one exchange, one after
// another, into the engine over the device's data model, and the reports of
// a subscription one of them made. Every answer must be one well-formed TLV
// structure within the exchange's payload limit.
// Input: [limit byte] then messages as [type][length][payload]; type 0
// instead starts a change report of the attribute its payload's first
// bytes name, on an exchange of its own.
#include <app/im/DataModel.h>
#include <access/AccessControl.h>
#include <app/im/Engine.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>
#include <system/SystemClock.h>

#include "../../platform/matter_im/src/Clusters.h"

#include <cstdlib>
#include <cstring>

#include "../support/fuzz_stack_stubs.h"

// The stack's other pieces the engine calls, as small as the fuzzer needs them.
namespace chip {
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
// No UTC time: events keep System timestamps.
std::optional<uint64_t> PosixTimeMs() {
    return std::nullopt;
}
bool ReadGeneralDiagnostics(AttributeId, TLV::TLVWriter&, TLV::Tag, CHIP_ERROR&, Protocols::InteractionModel::Status&) {
    return false;
}
bool ReadAccessControl(AttributeId, TLV::TLVWriter&, TLV::Tag, const ReadScope&, CHIP_ERROR&) {
    return false;
}
bool ReadGroupKeyManagement(AttributeId, TLV::TLVWriter&, TLV::Tag, const ReadScope&, CHIP_ERROR&) {
    return false;
}
bool WriteAccessControl(AttributeId, TLV::TLVReader&, bool, const Access::SubjectDescriptor&,
    Protocols::InteractionModel::Status&) {
    return false;
}
bool WriteGroupKeyManagement(AttributeId, TLV::TLVReader&, bool, const Access::SubjectDescriptor&,
    Protocols::InteractionModel::Status&) {
    return false;
}
bool ReadOtaRequestor(AttributeId, TLV::TLVWriter&, TLV::Tag, const ReadScope&, CHIP_ERROR&) {
    return false;
}
bool WriteOtaRequestor(AttributeId, bool, TLV::TLVReader&, const Access::SubjectDescriptor&, Protocols::InteractionModel::Status&) {
    return false;
}
bool WriteAccessControl(AttributeId, bool, TLV::TLVReader&, const Access::SubjectDescriptor&, Protocols::InteractionModel::Status&) {
    return false;
}
bool WriteBasicInformation(AttributeId, TLV::TLVReader&, Protocols::InteractionModel::Status&) {
    return false;
}
bool ReadDiagnostics(const ConcreteAttributePath&, TLV::TLVWriter&, TLV::Tag, CHIP_ERROR&) {
    return false;
}
bool ReadIcdManagement(AttributeId, TLV::TLVWriter&, TLV::Tag, CHIP_ERROR&) {
    return false;
}
bool ReadLabels(const ConcreteAttributePath&, TLV::TLVWriter&, TLV::Tag, CHIP_ERROR&) {
    return false;
}
bool WriteLabels(const ConcreteAttributePath&, bool, TLV::TLVReader&, Protocols::InteractionModel::Status&) {
    return false;
}
bool ReadBinding(AttributeId, TLV::TLVWriter&, TLV::Tag, const ReadScope&, CHIP_ERROR&) {
    return false;
}
bool WriteBinding(AttributeId, bool, TLV::TLVReader&, const Access::SubjectDescriptor&, Protocols::InteractionModel::Status&) {
    return false;
}
} // namespace app::im
// No event is logged here: the clock is never read.
namespace System::Clock::Internal {
ClockBase* gClockBase = nullptr;
} // namespace System::Clock::Internal
// No sessions and no CASE subjects here: neither is ever reached.
Transport::SecureSession* SessionHandle::AsSecureSession() const {
    return nullptr;
}
namespace Access {
AccessControl& GetAccessControl() {
    abort();
}
std::optional<Privilege> AccessControl::GrantedPrivilege(const SubjectDescriptor&, uint16_t, uint32_t) const {
    abort();
}
} // namespace Access
} // namespace chip

namespace {

using chip::Protocols::InteractionModel::MsgType;

class CheckingSink : public chip::app::im::MessageSink {
public:
    size_t limit = 0;
    chip::app::im::Subscription subscription;
    chip::app::im::Subscription* NewSubscription(bool) override {
        subscription.Reset();
        subscription.id = 1;
        return &subscription;
    }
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
    chip::app::im::Interaction report;
    size_t pos = 1;
    while(pos + 2 <= size) {
        const auto type = static_cast<MsgType>(data[pos] % 12);
        const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
        const uint8_t* payload = data + pos + 2;
        if(static_cast<uint8_t>(type) == 0) {
            // Endpoint, cluster and attribute from the payload, as far as it goes.
            uint8_t p[4] = {};
            memcpy(p, payload, std::min<size_t>(length, sizeof(p)));
            const chip::app::ConcreteAttributePath path(p[0] & 1, p[1], static_cast<chip::AttributeId>(p[2] | p[3] << 8));
            if(sink.subscription.request != nullptr && sink.subscription.Covers(path)) sink.subscription.reporting.Add(path);
            report.StartReport(sink.subscription, context, sink);
        } else {
            interaction.OnMessage(type, chip::ByteSpan(payload, length), context, sink);
        }
        context.now += chip::System::Clock::Milliseconds64(data[pos]);
        pos += 2 + length;
    }
    return 0;
}
