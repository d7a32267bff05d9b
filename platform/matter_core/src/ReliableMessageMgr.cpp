// Retransmission of unacknowledged messages (Matter Core Specification 4.12.2).
#include <messaging/ReliableMessageMgr.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>
#include <messaging/ExchangeContext.h>

#include <cstring>

namespace chip::Messaging {

namespace {

constexpr float kBackoffBase = 1.6f;
constexpr float kBackoffMargin = 1.1f;
constexpr float kBackoffJitter = 0.25f;
constexpr uint8_t kBackoffThreshold = 1;

// A negative value means no override, and NextJitter then draws a fresh random byte.
float sJitterForTest = -1.0f;

// Returns a value in [0, 1]: one random byte divided by 255, so a byte of 0 gives 0 and a byte of
// 255 gives 1.
float NextJitter() {
    if(sJitterForTest >= 0.0f) return sJitterForTest;
    uint8_t b = 0;
    Crypto::DRBG_get_bytes(&b, 1);
    return static_cast<float>(b) / 255.0f;
}

System::Clock::Timestamp Now() { return System::SystemClock().GetMonotonicTimestamp(); }

} // namespace

// Worked example: base 300 ms, sendCount 3, jitter 0.5. 300 × 1.1 = 330; the loop runs for n = 1
// and 2, giving 844.8; times 1.125 gives 950.4, truncated to 950 ms. A sendCount of 0 or 1 skips
// the loop.
System::Clock::Milliseconds32 ReliableMessageMgr::GetBackoff(System::Clock::Milliseconds32 base, uint8_t sendCount,
                                                             float jitter) {
    float t = static_cast<float>(base.count()) * kBackoffMargin;
    for(uint8_t n = kBackoffThreshold; n < sendCount; ++n) t *= kBackoffBase;
    t *= 1.0f + kBackoffJitter * jitter;
    return System::Clock::Milliseconds32(static_cast<uint32_t>(t));
}

// Values above 1 are clamped to 1. A negative value turns the override off again.
void ReliableMessageMgr::SetJitterForTest(float jitter) { sJitterForTest = jitter > 1.0f ? 1.0f : jitter; }

void ReliableMessageMgr::Init(SessionManager* sessionManager) { mSessionManager = sessionManager; }

// Releasing each entry frees its copy and lowers its exchange's pending count. The timer is
// cancelled while the session manager, the source of the system layer, is still known.
void ReliableMessageMgr::Shutdown() {
    for(auto& e : mEntries)
        if(e.ec) Release(e);
    if(mSessionManager) mSessionManager->SystemLayer()->CancelTimer(&HandleTimer, this);
    mSessionManager = nullptr;
}

// Keeps its own heap copy of the packet in the first free slot, so the caller's buffer need not
// outlive the call. Returns CHIP_ERROR_NO_MEMORY when the copy cannot be allocated or when every
// slot holds an entry.
CHIP_ERROR ReliableMessageMgr::AddToRetransTable(ExchangeContext* ec, const EncryptedPacket& packet) {
    Transport::Session* session = ec->GetSessionHandle().Get();
    if(!mSessionManager || !session) return CHIP_ERROR_INCORRECT_STATE;
    for(auto& e : mEntries) {
        if(e.ec) continue;
        e.bytes = static_cast<uint8_t*>(Platform::MemoryAlloc(packet.length));
        if(!e.bytes) return CHIP_ERROR_NO_MEMORY;
        std::memcpy(e.bytes, packet.bytes, packet.length);
        e.length = packet.length;
        e.ec = ec;
        e.session = ec->GetSessionHandle();
        e.messageCounter = packet.messageCounter;
        e.sendCount = 1;
        // The first wait gets no growth factor. Rearm follows so that the single timer fires for
        // whichever entry is now earliest.
        e.nextRetransTime = Now() + GetBackoff(session->GetMRPBaseTimeout(), 0, NextJitter());
        ++ec->mPendingRetransmissions;
        Rearm();
        return CHIP_NO_ERROR;
    }
    ChipLogError(ExchangeManager, "Retransmission table full");
    return CHIP_ERROR_NO_MEMORY;
}

// An ack matches only an entry with the same counter on the same session, since counters of
// different sessions can coincide. Only the first match is removed, and it is released before
// MaybeRelease so the exchange already sees its pending count lowered.
void ReliableMessageMgr::CheckAndRemRetransTable(const SessionHandle& session, uint32_t ackCounter) {
    for(auto& e : mEntries) {
        if(!e.ec || e.messageCounter != ackCounter || !(e.session == session)) continue;
        ExchangeContext* ec = e.ec;
        Release(e);
        Rearm();
        ec->MaybeRelease();
        return;
    }
}

void ReliableMessageMgr::ClearRetransTable(ExchangeContext* ec) {
    for(auto& e : mEntries)
        if(e.ec == ec) Release(e);
    Rearm();
}

size_t ReliableMessageMgr::PendingCount() const {
    size_t n = 0;
    for(const auto& e : mEntries) n += e.ec ? 1 : 0;
    return n;
}

// Resetting to Entry{} clears ec, which is how every other method tells a free slot.
void ReliableMessageMgr::Release(Entry& entry) {
    Platform::MemoryFree(entry.bytes);
    if(entry.ec) --entry.ec->mPendingRetransmissions;
    entry = Entry{};
}

// One system timer serves the whole table. It is set for the earliest due entry, with an overdue
// entry giving a zero wait, and cancelled when no entry is left.
void ReliableMessageMgr::Rearm() {
    if(!mSessionManager) return;
    System::Layer* layer = mSessionManager->SystemLayer();
    const Entry* earliest = nullptr;
    for(const auto& e : mEntries)
        if(e.ec && (!earliest || e.nextRetransTime < earliest->nextRetransTime)) earliest = &e;
    if(!earliest) {
        layer->CancelTimer(&HandleTimer, this);
        return;
    }
    const System::Clock::Timestamp now = Now();
    const auto wait = earliest->nextRetransTime > now ? earliest->nextRetransTime - now : System::Clock::Timestamp(0);
    layer->StartTimer(System::Clock::Timeout(static_cast<uint32_t>(wait.count())), &HandleTimer, this);
}

// Rearm must run after ProcessDue, because processing moves due times and releases entries.
void ReliableMessageMgr::HandleTimer(System::Layer*, void* context) {
    auto* self = static_cast<ReliableMessageMgr*>(context);
    self->ProcessDue();
    self->Rearm();
}

// An entry is resent while its session still resolves and fewer than kMRPMaxTransmissions sends
// were made. Otherwise it is released and its exchange is told of the failure.
void ReliableMessageMgr::ProcessDue() {
    const System::Clock::Timestamp now = Now();
    for(auto& e : mEntries) {
        if(!e.ec || e.nextRetransTime > now) continue;
        Transport::Session* session = e.session.Get();
        if(session && e.sendCount < kMRPMaxTransmissions) {
            // A failed send counts as a lost try.
            (void)mSessionManager->SendPreparedMessage(e.session, ByteSpan(e.bytes, e.length));
            ++e.sendCount;
            // The next wait is measured from this pass, not from the old due time.
            e.nextRetransTime = now + GetBackoff(session->GetMRPBaseTimeout(), e.sendCount - 1, NextJitter());
            continue;
        }
        ExchangeContext* ec = e.ec;
        ChipLogError(ExchangeManager, "Failed to Send CHIP MessageCounter:%lu on exchange %u sendCount: %u max retries: %u",
                     static_cast<unsigned long>(e.messageCounter), static_cast<unsigned>(ec->GetExchangeId()),
                     static_cast<unsigned>(e.sendCount), static_cast<unsigned>(kMRPMaxTransmissions - 1));
        // Released before OnReliableFailure, so the exchange's pending count already excludes this
        // entry when the exchange reacts.
        Release(e);
        ec->OnReliableFailure();
    }
}

} // namespace chip::Messaging
