// StatusReport encoding.
#include <protocols/secure_channel/StatusReport.h>

#include "wire.h"

namespace chip::Protocols::SecureChannel {

// Reads the fixed header in wire order (general code, fully qualified protocol id, protocol code),
// each little-endian; mGeneralCode and mProtocolId are set only once all three reads succeed.
CHIP_ERROR StatusReport::Parse(ByteSpan data) {
    Encoding::Reader r(data);
    uint16_t general = 0;
    uint32_t protocol = 0;
    if(!r.Read(general) || !r.Read(protocol) || !r.Read(mProtocolCode)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    mGeneralCode = static_cast<GeneralStatusCode>(general);
    mProtocolId = Protocols::Id::FromFullyQualifiedSpecForm(protocol);
    // Whatever follows the header becomes the protocol data, borrowed from `data` and not copied,
    // so it is valid only while the caller's buffer lives; it is empty when the header fills the
    // input.
    mProtocolData = ByteSpan(data.data() + r.Position(), r.Remaining());
    return CHIP_NO_ERROR;
}

CHIP_ERROR StatusReport::Encode(MutableByteSpan out, size_t& written) const {
    Encoding::Writer w(out);
    if(!w.Write(static_cast<uint16_t>(mGeneralCode)) || !w.Write(mProtocolId.ToFullyQualifiedSpecForm()) ||
       !w.Write(mProtocolCode) || !w.WriteBytes(mProtocolData))
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    written = w.Position();
    return CHIP_NO_ERROR;
}

bool StatusReport::GetBusyWaitTime(uint16_t& waitMs) const {
    // A busy report's wait time is the first two bytes of its protocol data, little-endian; any
    // further bytes are ignored.
    if(mProtocolCode != static_cast<uint16_t>(StatusCode::kBusy) || mProtocolData.size() < 2) return false;
    Encoding::Reader r(mProtocolData);
    return r.Read(waitMs);
}

} // namespace chip::Protocols::SecureChannel
