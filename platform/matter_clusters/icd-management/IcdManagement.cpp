// ICD Management of a node that is always on: it never idles longer than
// the shortest idle duration, is active the whole of it, and after network
// activity stays active as long as its session parameters announce.
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/AttributeAccessInterface.h>
#include <messaging/ReliableMessageProtocolConfig.h>

namespace chip::app::im {

namespace {

constexpr uint32_t kIdleModeDurationS = 1;
constexpr uint32_t kActiveModeDurationMs = kIdleModeDurationS * 1000;

} // namespace

static bool ReadIcdManagement(AttributeId attribute, TLV::TLVWriter& writer, TLV::Tag tag, CHIP_ERROR& err) {
    switch(attribute) {
    case 0x0000: // IdleModeDuration
        err = writer.Put(tag, kIdleModeDurationS);
        return true;
    case 0x0001: // ActiveModeDuration
        err = writer.Put(tag, kActiveModeDurationMs);
        return true;
    case 0x0002: // ActiveModeThreshold
        err = writer.Put(tag, static_cast<uint16_t>(GetLocalMRPConfig().mActiveThresholdTime.count()));
        return true;
    default:
        return false;
    }
}

namespace {

// The one way the engine reaches this cluster's code.
class IcdManagementAttributes final : public AttributeAccessInterface {
public:
    IcdManagementAttributes() : AttributeAccessInterface(std::nullopt, Clusters::IcdManagement::Id) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        return encoder.EncodeServed([&](TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status&) {
            return ReadIcdManagement(path.mAttributeId, w, tag, err);
        });
    }
};

} // namespace

} // namespace chip::app::im

void emberAfIcdManagementClusterInitCallback(chip::EndpointId) {
    static chip::app::im::IcdManagementAttributes sAttributes;
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
