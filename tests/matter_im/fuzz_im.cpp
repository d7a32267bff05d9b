// libFuzzer target: interaction-model messages of one exchange, one after
// another, into the engine over the device's data model and its real
// clusters (their command and write decoders, what they keep), and the
// reports of a subscription one of them made. Each input runs on a booted
// core with the stack started and a store of its own (the object store's
// simulated flash, erased first). Every answer must be one well-formed TLV
// structure within the exchange's payload limit; a crash report or a halted
// core is a finding.
// Input: [limit byte: low 7 bits the payload limit, the top bit the writer's
// fabric (1 or 2)] then messages as [type][length][payload]; type 0 instead
// starts a change report of the attribute its payload's first bytes name,
// on an exchange of its own.
#include "fw_test.h"
#include "mivo_hal_random.h"

#include <access/AccessControl.h>
#include <app/clients/OtaRequestor.h>
#include <app/clusters/ServerClusters.h>
#include <app/im/DataModel.h>
#include <app/im/Engine.h>
#include <credentials/GroupDataProvider.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <nvm3_sim.h>
#include <platform/DeviceInfoProvider.h>
#include <platform/PlatformManager.h>
#include <platform/zyn/providers/Providers.h>
#include <system/SystemClock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using chip::Protocols::InteractionModel::MsgType;

// Virtual time one input may take: its timers (Identify, On/Off, the
// requestor's query) run or are dropped with the next boot.
constexpr uint64_t kInputLimitNs = 20 * sim::kNsPerS;
constexpr chip::FabricIndex kFabrics[] = {1, 2};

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

// The node as the engine's start leaves it for its clusters (under the
// stack lock): providers, the data model on the store, the clusters' kept
// state, groups and access control for both fabrics.
void StartNode(chip::PersistentStorageDelegate& storage) {
    chip::DeviceLayer::SetDeviceInstanceInfoProvider(chip::DeviceLayer::ZYN::GetDeviceInstanceInfoProvider());
    chip::DeviceLayer::DeviceInfoProvider& info = chip::DeviceLayer::DeviceInfoProviderImpl::GetDefaultInstance();
    chip::DeviceLayer::SetDeviceInfoProvider(&info);
    info.SetStorageDelegate(&storage);
    chip::app::im::InitDataModel(&storage);
    if(chip::Access::GetAccessControl().Init(&storage, kFabrics) != CHIP_NO_ERROR) abort();
    chip::Credentials::GetGroupDataProvider().Init(&storage, nullptr);
    chip::app::im::InitTimeSynchronization(&storage);
    chip::app::im::InitAccessControlExtensions(&storage, nullptr);
    chip::app::im::InitOtaRequestor(&storage, nullptr);
    chip::app::im::InitBindings(&storage, nullptr);
}

void RunInput(const uint8_t* data, size_t size) {
    static chip::KvsPersistentStorageDelegate storage;
    mivo_hal_random_init(); // as the board's start-up does
    if(chip::DeviceLayer::PlatformMgr().InitChipStack() != CHIP_NO_ERROR) abort();
    chip::DeviceLayer::PlatformMgr().LockChipStack();
    StartNode(storage);
    CheckingSink sink;
    chip::app::im::RequestContext context{chip::Access::Privilege::kAdminister, 32 + size_t{data[0] & 0x7Fu} * 8};
    context.subject.fabricIndex = kFabrics[data[0] >> 7];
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
    chip::app::im::OtaRequestorShutdown();
    chip::DeviceLayer::SetDeviceInfoProvider(nullptr);
    chip::DeviceLayer::PlatformMgr().UnlockChipStack();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    nvm3_sim::erase_flash();
    fw_test::boot([data, size] { RunInput(data, size); });
    const sim::RunResult r = fw_test::run_scenario(kInputLimitNs);
    if(r.halted() || !fw_test::scenario_done()) {
        std::fprintf(stderr, "fuzz_im: the node stopped:\n%s\n", fw_test::log_text().c_str());
        abort();
    }
    return 0;
}
