// libFuzzer target: group messages into the session manager. The input is
// fed as it is, and also sealed here first (with the group's operational
// key, its header obfuscated when it asks for privacy) so that the input's
// header and payload get past the MIC: the header reveal and decode, the
// counters per source and the payload header behind them.
// Input: [mode][message]; mode bit 0 seals, bit 1 takes the second group.
#include <crypto/CHIPCryptoPAL.h>
#include <inet/UDPEndPoint.h>
#include <psa/crypto.h>
#include <system/SystemClock.h>
#include <lib/support/logging/CHIPLogging.h>
#include <transport/SessionManager.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../support/fuzz_stack_stubs.h"

// The stack's other pieces the session manager calls, as small as the
// fuzzer needs them.
namespace chip {
namespace Crypto {
CHIP_ERROR DRBG_get_bytes(uint8_t* out, size_t length) {
    memset(out, 0x5A, length);
    return CHIP_NO_ERROR;
}
RandomSource GetRandomSource() {
    return [](uint8_t* out, unsigned size) {
        memset(out, 0x5A, size);
        return static_cast<int>(size);
    };
}
} // namespace Crypto
namespace Inet {
bool operator==(const IPAddress& a, const IPAddress& b) { return memcmp(a.Addr, b.Addr, 16) == 0; }
} // namespace Inet
// Group messages never read the clock (unicast ones are not fed).
namespace System::Clock::Internal {
ClockBase* gClockBase = nullptr;
} // namespace System::Clock::Internal
} // namespace chip

extern "C" psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t*, uint8_t* output,
    size_t size, size_t* length) {
    memset(output, 0x5A, size);
    *length = size;
    return PSA_SUCCESS;
}

namespace chip::Logging::Platform {
bool LogRateLimitTake(RateLimit&, uint32_t& count) {
    count = 1;
    return false;
}
} // namespace chip::Logging::Platform

namespace {

using namespace chip;

constexpr FabricIndex kFabric = 1;
constexpr GroupId kGroups[2] = {0x0101, 0x0102};
constexpr uint8_t kKeys[2][16] = {{0x11, 0x22, 0x33, 0x44}, {0xA5, 0x5A, 0x0F}};

uint16_t SessionIdOf(const uint8_t (&key)[16]) {
    uint8_t hash[2];
    Crypto::HKDF_sha hkdf;
    if(hkdf.HKDF_SHA256(key, 16, nullptr, 0, reinterpret_cast<const uint8_t*>("GroupKeyHash"), 12, hash, 2) !=
        CHIP_NO_ERROR)
        abort();
    return static_cast<uint16_t>(hash[0] << 8 | hash[1]);
}

Crypto::Aes128KeyHandle Handle(const uint8_t (&key)[16]) {
    Crypto::Aes128KeyHandle h;
    memcpy(h.AsMutable().bytes, key, 16);
    return h;
}

struct NoLayer final : System::Layer {
    CHIP_ERROR Init() override { return CHIP_NO_ERROR; }
    void Shutdown() override {}
    bool IsInitialized() const override { return true; }
    CHIP_ERROR StartTimer(System::Clock::Timeout, System::TimerCompleteCallback, void*) override {
        return CHIP_ERROR_NO_MEMORY;
    }
    CHIP_ERROR ExtendTimerTo(System::Clock::Timeout, System::TimerCompleteCallback, void*) override {
        return CHIP_ERROR_NO_MEMORY;
    }
    bool IsTimerActive(System::TimerCompleteCallback, void*) override { return false; }
    System::Clock::Timeout GetRemainingTime(System::TimerCompleteCallback, void*) override { return {}; }
    void CancelTimer(System::TimerCompleteCallback, void*) override {}
    CHIP_ERROR ScheduleWork(System::TimerCompleteCallback, void*) override { return CHIP_ERROR_NO_MEMORY; }
};

struct Wire final : Transport::Base {
    CHIP_ERROR SendMessage(const Transport::PeerAddress&, ByteSpan) override { abort(); } // groups are never answered
    void Receive(ByteSpan message) { HandleMessageReceived(Transport::PeerAddress{}, message); }
};

struct Groups final : GroupMessageDelegate {
    void ForEachGroupKey(std::optional<GroupId> group, uint16_t sessionId, KeyVisitor& visitor) override {
        for(size_t i = 0; i < 2; i++) {
            if((group && *group != kGroups[i]) || sessionId != SessionIdOf(kKeys[i])) continue;
            if(visitor.TryKey(kFabric, kGroups[i], Handle(kKeys[i]))) return;
        }
    }
    void OnGroupMessageReceived(const PacketHeader& header, const PayloadHeader&, FabricIndex fabric,
        ByteSpan payload) override {
        if(fabric != kFabric || !header.destinationGroupId || !header.sourceNodeId) abort();
        if(*header.destinationGroupId != kGroups[0] && *header.destinationGroupId != kGroups[1]) abort();
        volatile uint8_t sum = 0;
        for(uint8_t b : payload) sum = static_cast<uint8_t>(sum + b); // every byte must be readable
        (void)sum;
    }
};

// `message` with the group's session id, its payload sealed under the
// header and the header obfuscated when its flags ask for privacy; empty
// when no header decodes.
std::vector<uint8_t> Seal(std::vector<uint8_t> message, size_t group) {
    if(message.size() < kMinPacketHeaderLength) return {};
    const uint16_t sessionId = SessionIdOf(kKeys[group]);
    message[1] = static_cast<uint8_t>(sessionId);
    message[2] = static_cast<uint8_t>(sessionId >> 8);
    PacketHeader header;
    size_t length = 0;
    if(header.Decode(ByteSpan(message.data(), message.size()), length, true) != CHIP_NO_ERROR) return {};
    const size_t plainLength = message.size() - length;
    uint8_t nonce[13];
    nonce[0] = header.securityFlags;
    for(int i = 0; i < 4; i++) nonce[1 + i] = static_cast<uint8_t>(header.messageCounter >> (8 * i));
    const NodeId source = header.sourceNodeId.value_or(0);
    for(int i = 0; i < 8; i++) nonce[5 + i] = static_cast<uint8_t>(source >> (8 * i));
    message.resize(message.size() + 16);
    uint8_t* body = message.data() + length;
    if(Crypto::AES_CCM_encrypt(body, plainLength, message.data(), length, Handle(kKeys[group]), nonce, sizeof nonce, body,
           body + plainLength, 16) != CHIP_NO_ERROR)
        return {};
    if(header.securityFlags & kSecFlag_Privacy) {
        uint8_t privacyKey[16];
        Crypto::HKDF_sha hkdf;
        if(hkdf.HKDF_SHA256(kKeys[group], 16, nullptr, 0, reinterpret_cast<const uint8_t*>("PrivacyKey"), 10, privacyKey,
               16) != CHIP_NO_ERROR)
            abort();
        uint8_t privacyNonce[13] = {static_cast<uint8_t>(sessionId >> 8), static_cast<uint8_t>(sessionId)};
        memcpy(privacyNonce + 2, body + plainLength + 5, 11);
        uint8_t tag[16];
        if(Crypto::AES_CCM_encrypt(message.data() + 4, length - 4, nullptr, 0, Handle(privacyKey), privacyNonce, 13,
               message.data() + 4, tag, 16) != CHIP_NO_ERROR)
            abort();
    }
    return message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    static NoLayer layer;
    static Wire wire;
    static Groups groups;
    static SessionManager* sessions = [] {
        auto* s = new SessionManager;
        if(s->Init(&layer, &wire) != CHIP_NO_ERROR) abort();
        s->SetGroupMessageDelegate(&groups);
        return s;
    }();
    (void)sessions;
    // Exact-size copies, so a read past the message is caught.
    std::vector<uint8_t> message(data + 1, data + size);
    if(data[0] & 1) message = Seal(std::move(message), (data[0] >> 1) & 1);
    // Group messages only: unicast sessions read the clock, not kept here.
    if(message.size() > 3 && (message[3] & kSecFlag_SessionTypeMask) == 1)
        wire.Receive(ByteSpan(message.data(), message.size()));
    return 0;
}
