// Arbitrary bytes through the message's packet and payload headers, the
// peer counter window, StatusReport and every PASE message decoder.
#include <protocols/secure_channel/PASEMessages.h>
#include <protocols/secure_channel/StatusReport.h>
#include <transport/Session.h>
#include <transport/raw/MessageHeader.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace chip;
    const ByteSpan in(data, size);

    PacketHeader packet;
    size_t consumed = 0;
    if(packet.Decode(in, consumed) == CHIP_NO_ERROR) {
        if(consumed > size) __builtin_trap();
        const ByteSpan rest(data + consumed, size - consumed);
        PayloadHeader payload;
        size_t used = 0;
        if(payload.Decode(rest, used) == CHIP_NO_ERROR && used > rest.size()) __builtin_trap();
        // What decodes encodes to no more than the decoded bytes' worth.
        uint8_t out[kMaxPacketHeaderLength];
        size_t written = 0;
        if(packet.Encode(MutableByteSpan(out), written) != CHIP_NO_ERROR || written != packet.EncodeSizeBytes())
            __builtin_trap();
    }

    // Counters from the input, four bytes each, through one window.
    Transport::PeerMessageCounter counter;
    for(size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        const uint32_t c = static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                           static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
        const auto mode = (data[i] & 1) ? Transport::PeerMessageCounter::Mode::kEncrypted
                                        : Transport::PeerMessageCounter::Mode::kUnencrypted;
        if(counter.Verify(c, mode) == CHIP_NO_ERROR) {
            counter.Commit(c, mode);
            if(counter.Verify(c, mode) == CHIP_NO_ERROR) __builtin_trap(); // a counter is taken once
        }
    }

    Protocols::SecureChannel::StatusReport report;
    if(report.Parse(in) == CHIP_NO_ERROR && report.GetProtocolData().size() + 8 != size) __builtin_trap();

    PASE::PBKDFParamRequest request;
    (void)PASE::Decode(in, request);
    PASE::PBKDFParamResponse response;
    if(PASE::Decode(in, response) == CHIP_NO_ERROR && response.saltLength > sizeof response.salt) __builtin_trap();
    PASE::Pake1 pake1;
    (void)PASE::Decode(in, pake1);
    PASE::Pake2 pake2;
    (void)PASE::Decode(in, pake2);
    PASE::Pake3 pake3;
    (void)PASE::Decode(in, pake3);
    return 0;
}
