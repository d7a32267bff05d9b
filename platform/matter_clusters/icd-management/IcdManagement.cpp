// ICD Management of a node that is always on: it never idles longer than
// the shortest idle duration, is active the whole of it, and after network
// activity stays active as long as its session parameters announce.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/ServedAttributes.h>
#include <messaging/ReliableMessageProtocolConfig.h>

namespace chip::app::im {

namespace {

constexpr uint32_t kIdleModeDurationS = 1;
constexpr uint32_t kActiveModeDurationMs = kIdleModeDurationS * 1000;

} // namespace

static bool ReadIcdManagement(AttributeId attribute, TLV::TLVWriter& writer, TLV::Tag tag, CHIP_ERROR& err) {
    namespace Attributes = Clusters::IcdManagement::Attributes;
    switch(attribute) {
    case Attributes::IdleModeDuration::Id:
        err = writer.Put(tag, kIdleModeDurationS);
        return true;
    case Attributes::ActiveModeDuration::Id:
        err = writer.Put(tag, kActiveModeDurationMs);
        return true;
    case Attributes::ActiveModeThreshold::Id:
        err = writer.Put(tag, static_cast<uint16_t>(GetLocalMRPConfig().mActiveThresholdTime.count()));
        return true;
    default:
        return false;
    }
}

} // namespace chip::app::im

void emberAfIcdManagementClusterInitCallback(chip::EndpointId) {
    using namespace chip::app::im;
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::IcdManagement::Id,
        [](auto& path, auto&, auto& w, auto tag, auto& err, auto&) { return ReadIcdManagement(path.mAttributeId, w, tag, err); });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
