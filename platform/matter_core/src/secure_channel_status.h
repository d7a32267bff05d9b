// StatusReports the secure channel's responders send on an exchange.
#pragma once

#include <messaging/ExchangeContext.h>
#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/StatusReport.h>

#include <cstdint>

namespace chip::Protocols::SecureChannel {

inline void SendStatusReport(Messaging::ExchangeContext* ec, GeneralStatusCode general, StatusCode code,
                             ByteSpan data = {}) {
    const StatusReport report(general, Id, static_cast<uint16_t>(code), data);
    uint8_t out[StatusReport::kFixedLength + 8];
    size_t length = 0;
    if(report.Encode(MutableByteSpan(out), length) != CHIP_NO_ERROR) return;
    (void)ec->SendMessage(MsgType::StatusReport, ByteSpan(out, length));
}

// Busy, with the time the initiator is asked to wait (ms, little-endian).
inline void SendBusy(Messaging::ExchangeContext* ec, uint16_t waitMs) {
    const uint8_t wait[2] = {static_cast<uint8_t>(waitMs & 0xFF), static_cast<uint8_t>(waitMs >> 8)};
    SendStatusReport(ec, GeneralStatusCode::kBusy, StatusCode::kBusy, ByteSpan(wait));
}

} // namespace chip::Protocols::SecureChannel
