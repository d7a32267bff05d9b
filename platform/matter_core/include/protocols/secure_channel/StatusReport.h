// StatusReport (Matter Core Specification Appendix D): general code, protocol
// id, protocol code and optional protocol data, little-endian.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <protocols/Protocols.h>
#include <protocols/secure_channel/Constants.h>

#include <cstddef>
#include <cstdint>

namespace chip::Protocols::SecureChannel {

class StatusReport {
public:
    static constexpr size_t kFixedLength = 2 + 4 + 2;

    StatusReport() = default;
    StatusReport(GeneralStatusCode generalCode, Protocols::Id protocolId, uint16_t protocolCode, ByteSpan protocolData = {})
        : mGeneralCode(generalCode), mProtocolId(protocolId), mProtocolCode(protocolCode),
          mProtocolData(protocolData) {}

    // `protocolData` points into `data`.
    CHIP_ERROR Parse(ByteSpan data);
    CHIP_ERROR Encode(MutableByteSpan out, size_t& written) const;
    size_t Size() const { return kFixedLength + mProtocolData.size(); }

    GeneralStatusCode GetGeneralCode() const { return mGeneralCode; }
    Protocols::Id GetProtocolId() const { return mProtocolId; }
    uint16_t GetProtocolCode() const { return mProtocolCode; }
    ByteSpan GetProtocolData() const { return mProtocolData; }
    bool IsSuccess() const {
        return mGeneralCode == GeneralStatusCode::kSuccess && mProtocolId == SecureChannel::Id &&
               mProtocolCode == static_cast<uint16_t>(StatusCode::kSessionEstablishmentSuccess);
    }
    // A peer's end of the session it was sent on.
    bool IsCloseSession() const {
        return mGeneralCode == GeneralStatusCode::kSuccess && mProtocolId == SecureChannel::Id &&
               mProtocolCode == static_cast<uint16_t>(StatusCode::kCloseSession);
    }
    // Busy: the minimum time to wait (ms), when carried.
    bool GetBusyWaitTime(uint16_t& waitMs) const;

private:
    GeneralStatusCode mGeneralCode = GeneralStatusCode::kSuccess;
    Protocols::Id mProtocolId = SecureChannel::Id;
    uint16_t mProtocolCode = 0;
    ByteSpan mProtocolData;
};

} // namespace chip::Protocols::SecureChannel
