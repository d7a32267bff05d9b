// Protocol identifiers (vendor id, protocol id) and the link from a message
// type enumeration to its protocol.
#pragma once

#include <cstdint>

namespace chip::Protocols {

class Id {
public:
    constexpr Id(uint16_t vendorId, uint16_t protocolId) : mVendorId(vendorId), mProtocolId(protocolId) {}
    constexpr uint16_t GetVendorId() const { return mVendorId; }
    constexpr uint16_t GetProtocolId() const { return mProtocolId; }
    // vendor << 16 | protocol, as a StatusReport carries it.
    constexpr uint32_t ToFullyQualifiedSpecForm() const { return static_cast<uint32_t>(mVendorId) << 16 | mProtocolId; }
    static constexpr Id FromFullyQualifiedSpecForm(uint32_t v) {
        return Id(static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v));
    }
    constexpr bool operator==(const Id&) const = default;

private:
    uint16_t mVendorId;
    uint16_t mProtocolId;
};

inline constexpr uint16_t kStandardVendorId = 0x0000;

namespace SecureChannel {
inline constexpr Id Id{kStandardVendorId, 0x0000};
} // namespace SecureChannel
namespace InteractionModel {
inline constexpr Id Id{kStandardVendorId, 0x0001};
} // namespace InteractionModel
namespace BDX {
inline constexpr Id Id{kStandardVendorId, 0x0002};
} // namespace BDX
namespace UserDirectedCommissioning {
inline constexpr Id Id{kStandardVendorId, 0x0003};
} // namespace UserDirectedCommissioning
inline constexpr Id NotSpecified{0xFFFF, 0xFFFF};

// Specialised next to each message type enumeration.
template<typename MsgType>
struct MessageTypeTraits;

} // namespace chip::Protocols
