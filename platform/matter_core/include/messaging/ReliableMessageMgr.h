// Reliable messaging over UDP (Matter Core Specification 4.12): copies of
// sent messages awaiting acknowledgement, retransmitted with exponential
// backoff and jitter, given up after the last of kMRPMaxTransmissions tries.
#pragma once

#include <lib/core/CHIPError.h>
#include <system/SystemLayer.h>
#include <transport/SessionManager.h>

#include <cstddef>
#include <cstdint>

namespace chip::Messaging {

class ExchangeContext;

class ReliableMessageMgr {
public:
    static constexpr size_t kMaxRetransmissions = 16;

    // The wait after transmission number `sendCount` (0: the first try):
    // base * 1.1 * 1.6^max(0, sendCount - 1) * (1 + 0.25 * jitter), jitter
    // in [0, 1].
    static System::Clock::Milliseconds32 GetBackoff(System::Clock::Milliseconds32 base, uint8_t sendCount,
                                                    float jitter);
    // Test builds: a fixed jitter in [0, 1] instead of a random one (< 0: random).
    static void SetJitterForTest(float jitter);

    void Init(SessionManager* sessionManager);
    void Shutdown();
    // Keeps a copy of `packet` (on the core heap) and arms its retransmission.
    CHIP_ERROR AddToRetransTable(ExchangeContext* ec, const EncryptedPacket& packet);
    // An acknowledgement for `ackCounter` on `session`.
    void CheckAndRemRetransTable(const SessionHandle& session, uint32_t ackCounter);
    // Drops every copy held for the exchange.
    void ClearRetransTable(ExchangeContext* ec);
    size_t PendingCount() const;

private:
    struct Entry {
        ExchangeContext* ec = nullptr;
        SessionHandle session;
        uint8_t* bytes = nullptr;
        size_t length = 0;
        uint32_t messageCounter = 0;
        uint8_t sendCount = 0;
        System::Clock::Timestamp nextRetransTime{0};
    };
    static void HandleTimer(System::Layer* layer, void* context);
    void Release(Entry& entry);
    void Rearm();
    void ProcessDue();

    SessionManager* mSessionManager = nullptr;
    Entry mEntries[kMaxRetransmissions];
};

} // namespace chip::Messaging
