// Message headers, StatusReport, the PASE messages and the duplicate
// detection window, as tables.
#include <lib/core/TLV.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <protocols/secure_channel/PASEMessages.h>
#include <protocols/secure_channel/StatusReport.h>
#include <transport/Session.h>
#include <transport/raw/MessageHeader.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace chip;
using Bytes = std::vector<uint8_t>;

// Encodes a packet header into a buffer of kMaxPacketHeaderLength bytes and cuts the result to the
// n bytes Encode reports. The check is non-fatal, so a failed encode is recorded and the test goes
// on to compare the returned bytes.
Bytes Encode(const PacketHeader& h) {
    Bytes out(kMaxPacketHeaderLength);
    size_t n = 0;
    EXPECT_EQ(h.Encode(MutableByteSpan(out.data(), out.size()), n), CHIP_NO_ERROR);
    out.resize(n);
    return out;
}

// Does the same for a payload header, sized by kMaxPayloadHeaderLength.
Bytes Encode(const PayloadHeader& h) {
    Bytes out(kMaxPayloadHeaderLength);
    size_t n = 0;
    EXPECT_EQ(h.Encode(MutableByteSpan(out.data(), out.size()), n), CHIP_NO_ERROR);
    out.resize(n);
    return out;
}

// Each row pairs a header built field by field with its exact bytes on the wire. The row is
// checked both ways: encode must give those bytes, EncodeSizeBytes must predict their length, and
// decode must read them all back into the same fields.
TEST(MessageCodec, PacketHeadersOnTheWire) {
    struct Row {
        const char* name;
        PacketHeader header;
        Bytes wire;
    };
    PacketHeader unsecuredFromInitiator;
    // The counter 0x01020304 shows up in the row as 04 03 02 01, so multi-byte fields go out least
    // significant byte first.
    unsecuredFromInitiator.messageCounter = 0x01020304;
    unsecuredFromInitiator.sourceNodeId = 0x1122334455667788;
    PacketHeader unsecuredToInitiator;
    unsecuredToInitiator.messageCounter = 5;
    unsecuredToInitiator.destinationNodeId = 0x0A0B;
    PacketHeader secure;
    // No node id is set here, which makes this the shortest row at eight bytes. The counter
    // 0xFFFFFFFF checks that the top value passes through unchanged.
    secure.sessionId = 0xBEEF;
    secure.messageCounter = 0xFFFFFFFF;
    const std::vector<Row> rows = {
        {"unsecured, source node id", unsecuredFromInitiator,
         {0x04, 0, 0, 0x00, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"unsecured, destination node id", unsecuredToInitiator,
         {0x01, 0, 0, 0x00, 5, 0, 0, 0, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0}},
        {"secure session", secure, {0x00, 0xEF, 0xBE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Encode(row.header), row.wire);
        // Callers that size buffers from EncodeSizeBytes get exactly what Encode writes only while
        // these two agree.
        EXPECT_EQ(row.header.EncodeSizeBytes(), row.wire.size());
        PacketHeader back;
        size_t consumed = 0;
        ASSERT_EQ(back.Decode(ByteSpan(row.wire.data(), row.wire.size()), consumed), CHIP_NO_ERROR);
        // The decoder must stop at the end of the header: not short of it, and not into the bytes
        // that follow.
        EXPECT_EQ(consumed, row.wire.size());
        EXPECT_EQ(back.sessionId, row.header.sessionId);
        EXPECT_EQ(back.messageCounter, row.header.messageCounter);
        // Node ids are compared even when the row never set them, so decode must leave an absent
        // id the same as a default-built header does.
        EXPECT_EQ(back.sourceNodeId, row.header.sourceNodeId);
        EXPECT_EQ(back.destinationNodeId, row.header.destinationNodeId);
    }
}

// Each row holds bytes the decoder must refuse, together with the exact error expected. After the
// table, one header with extensions shows what is accepted instead.
TEST(MessageCodec, PacketHeadersRefused) {
    struct Row {
        const char* name;
        Bytes wire;
        CHIP_ERROR err; // cut short, or a field that cannot be
    };
    // The "short" row is seven bytes, one less than the eight-byte secure header in the test
    // above.
    const std::vector<Row> rows = {
        {"short", {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00}, CHIP_ERROR_INVALID_MESSAGE_LENGTH},
        {"version 1", {0x10, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, CHIP_ERROR_INVALID_MESSAGE_TYPE},
        {"privacy", {0x00, 0x01, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00}, CHIP_ERROR_NOT_IMPLEMENTED},
        {"reserved session type", {0x00, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00}, CHIP_ERROR_INVALID_MESSAGE_TYPE},
        {"reserved destination size", {0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, CHIP_ERROR_INVALID_MESSAGE_TYPE},
        {"group id without a group session", {0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
            CHIP_ERROR_INVALID_MESSAGE_TYPE},
        {"source node id cut", {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02},
            CHIP_ERROR_INVALID_MESSAGE_LENGTH},
        {"extensions longer than the message", {0x00, 0x01, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01},
            CHIP_ERROR_INVALID_MESSAGE_LENGTH},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PacketHeader h;
        size_t consumed = 0;
        // Only the error is checked; what a refused decode leaves in h is not relied on.
        EXPECT_EQ(h.Decode(ByteSpan(row.wire.data(), row.wire.size()), consumed), row.err);
    }
    // Message extensions are skipped.
    const Bytes extended = {0x00, 0x01, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0x42};
    PacketHeader h;
    size_t consumed = 0;
    ASSERT_EQ(h.Decode(ByteSpan(extended.data(), extended.size()), consumed), CHIP_NO_ERROR);
    // The extension block is stepped over, and the final byte lies past it, so it counts as
    // payload and stays unconsumed.
    EXPECT_EQ(consumed, extended.size() - 1);
}

// Rows cover a reliable request, a standalone ack and a vendor protocol. Each must encode to its
// exact bytes and decode back to equal accessors.
TEST(MessageCodec, PayloadHeadersOnTheWire) {
    struct Row {
        const char* name;
        PayloadHeader header;
        Bytes wire;
    };
    PayloadHeader request;
    request.exchangeId = 0x1234;
    request.initiator = true;
    request.needsAck = true;
    // The typed message enum carries its protocol, so SetMessageType derives the protocol id from
    // it. The vendor header below passes the protocol id and a raw type of 3 instead.
    request.SetMessageType(Protocols::InteractionModel::MsgType::ReadRequest);
    PayloadHeader ack;
    ack.exchangeId = 7;
    // The ack counter 0xA1B2C3D4 shows up as the last four bytes of its row, lowest byte first.
    ack.ackMessageCounter = 0xA1B2C3D4;
    ack.SetMessageType(Protocols::SecureChannel::MsgType::StandaloneAck);
    PayloadHeader vendor;
    vendor.exchangeId = 1;
    vendor.SetMessageType(Protocols::Id(0xFFF1, 0x0042), 3);
    const std::vector<Row> rows = {
        {"reliable request", request, {0x05, 0x02, 0x34, 0x12, 0x01, 0x00}},
        {"standalone ack", ack, {0x02, 0x10, 0x07, 0x00, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1}},
        {"vendor protocol", vendor, {0x10, 0x03, 0x01, 0x00, 0xF1, 0xFF, 0x42, 0x00}},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Encode(row.header), row.wire);
        PayloadHeader back;
        size_t consumed = 0;
        ASSERT_EQ(back.Decode(ByteSpan(row.wire.data(), row.wire.size()), consumed), CHIP_NO_ERROR);
        EXPECT_EQ(consumed, row.wire.size());
        EXPECT_EQ(back.GetExchangeID(), row.header.GetExchangeID());
        // HasMessageType checks protocol and type together, so the same type number under another
        // protocol would fail this check.
        EXPECT_TRUE(back.HasMessageType(row.header.GetProtocolID(), row.header.GetMessageType()));
        EXPECT_EQ(back.IsInitiator(), row.header.IsInitiator());
        EXPECT_EQ(back.NeedsAck(), row.header.NeedsAck());
        // Compared for every row, including those that never set an ack counter, so decode must
        // not invent one.
        EXPECT_EQ(back.GetAckMessageCounter(), row.header.GetAckMessageCounter());
    }
    // An acknowledgement flag without its counter, a secured extension cut.
    for(const Bytes& wire : {Bytes{0x02, 0x10, 0x07, 0x00, 0x00, 0x00, 0xD4}, Bytes{0x08, 0x01, 0, 0, 1, 0, 4, 0, 1}}) {
        PayloadHeader h;
        size_t consumed = 0;
        EXPECT_EQ(h.Decode(ByteSpan(wire.data(), wire.size()), consumed), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    }
}

TEST(MessageCodec, StatusReportLayout) {
    // These two bytes read little-endian give 0x03E8 = 1000, which GetBusyWaitTime must return
    // after parsing.
    const uint8_t busy[2] = {0xE8, 0x03};
    const Protocols::SecureChannel::StatusReport report(Protocols::SecureChannel::GeneralStatusCode::kBusy,
                                                        Protocols::SecureChannel::Id,
                                                        static_cast<uint16_t>(Protocols::SecureChannel::StatusCode::kBusy),
                                                        ByteSpan(busy));
    uint8_t out[16];
    size_t n = 0;
    ASSERT_EQ(report.Encode(MutableByteSpan(out), n), CHIP_NO_ERROR);
    // Ten bytes in all: eight fixed bytes, then the two bytes of protocol data appended as given.
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0xE8, 0x03}));
    Protocols::SecureChannel::StatusReport back;
    ASSERT_EQ(back.Parse(ByteSpan(out, n)), CHIP_NO_ERROR);
    uint16_t wait = 0;
    EXPECT_TRUE(back.GetBusyWaitTime(wait));
    EXPECT_EQ(wait, 1000);
    EXPECT_FALSE(back.IsSuccess());
    // Seven bytes cut into the eight-byte fixed part, so the parse must fail on length.
    EXPECT_EQ(back.Parse(ByteSpan(out, 7)), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
}

// Round-trips PBKDFParamRequest, PBKDFParamResponse and Pake2, then feeds hand-made and mismatched
// TLV to check that each malformed input is refused with its own error.
TEST(MessageCodec, PaseMessagesRoundTripAndRefuseWhatIsMalformed) {
    PASE::PBKDFParamRequest request;
    // Filling the random with 0, 1, 2 and so on makes a byte dropped or moved in encoding show up
    // in the comparison after decode.
    for(size_t i = 0; i < sizeof request.initiatorRandom; ++i) request.initiatorRandom[i] = static_cast<uint8_t>(i);
    request.initiatorSessionId = 0x4321;
    request.passcodeId = 0;
    request.hasPBKDFParameters = false;
    // The session parameters are optional; emplacing them makes Encode write the block, and decode
    // must then report it present with the 5000 ms timeout.
    request.sessionParams.emplace();
    request.sessionParams->mrp.mIdleRetransTimeout = System::Clock::Milliseconds32(5000);
    uint8_t out[256];
    size_t n = 0;
    ASSERT_EQ(PASE::Encode(request, MutableByteSpan(out), n), CHIP_NO_ERROR);
    PASE::PBKDFParamRequest back;
    ASSERT_EQ(PASE::Decode(ByteSpan(out, n), back), CHIP_NO_ERROR);
    EXPECT_EQ(back.initiatorSessionId, 0x4321);
    EXPECT_EQ(Bytes(back.initiatorRandom, back.initiatorRandom + 32), Bytes(request.initiatorRandom, request.initiatorRandom + 32));
    ASSERT_TRUE(back.sessionParams.has_value());
    EXPECT_EQ(back.sessionParams->mrp.mIdleRetransTimeout.count(), 5000u);

    PASE::PBKDFParamResponse response;
    response.responderSessionId = 9;
    response.iterations = 1000;
    // Sixteen is the smallest salt length accepted; the same response is sent again later with 15
    // to be refused.
    response.saltLength = 16;
    ASSERT_EQ(PASE::Encode(response, MutableByteSpan(out), n), CHIP_NO_ERROR);
    PASE::PBKDFParamResponse responseBack;
    ASSERT_EQ(PASE::Decode(ByteSpan(out, n), responseBack), CHIP_NO_ERROR);
    EXPECT_EQ(responseBack.iterations, 1000u);
    EXPECT_EQ(responseBack.saltLength, 16u);

    // Hand-made TLV: {1: 31 bytes, 2: 1, 3: 0, 4: false}; a random one byte
    // short; the required flag missing; a duplicated tag.
    auto request_tlv = [](uint8_t randomLength, bool withFlag, bool twice) {
        // The randomLength argument becomes the length byte of tag 1 and is followed by that many
        // 0xAB bytes. The TLV therefore stays well formed even when the random is one byte short,
        // and only the decoder's own size check can catch it.
        Bytes b = {0x15, 0x30, 0x01, randomLength};
        b.insert(b.end(), randomLength, 0xAB);
        b.insert(b.end(), {0x24, 0x02, 0x01, 0x24, 0x03, 0x00});
        // Leaving withFlag false drops tag 4 entirely, rather than writing it with another value.
        if(withFlag) b.insert(b.end(), {0x28, 0x04});
        // The repeated tag 2 goes after tag 4, so the duplicate is not adjacent to the first copy.
        if(twice) b.insert(b.end(), {0x24, 0x02, 0x01});
        // The closing byte comes last in every variant, so each one is a complete container.
        b.push_back(0x18);
        return b;
    };
    struct Row {
        const char* name;
        Bytes tlv;
        CHIP_ERROR err;
    };
    const std::vector<Row> rows = {
        {"well formed", request_tlv(32, true, false), CHIP_NO_ERROR},
        {"random too short", request_tlv(31, true, false), CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"flag missing", request_tlv(32, false, false), CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"tag twice", request_tlv(32, true, true), CHIP_ERROR_INVALID_TLV_TAG},
        {"not a structure", {0x24, 0x01, 0x00}, CHIP_ERROR_UNEXPECTED_TLV_ELEMENT_TAG},
        {"trailing bytes", [&] { Bytes b = request_tlv(32, true, false); b.push_back(0x00); return b; }(),
            CHIP_ERROR_INVALID_TLV_ELEMENT},
    };
    // A fresh message per row keeps one row's decoded fields from affecting the next.
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PASE::PBKDFParamRequest m;
        EXPECT_EQ(PASE::Decode(ByteSpan(row.tlv.data(), row.tlv.size()), m), row.err);
    }
    // A salt below 16 bytes in the response.
    response.saltLength = 15;
    // Encode accepts a 15-byte salt, so the lower bound is enforced only on decode.
    ASSERT_EQ(PASE::Encode(response, MutableByteSpan(out), n), CHIP_NO_ERROR);
    EXPECT_EQ(PASE::Decode(ByteSpan(out, n), responseBack), CHIP_ERROR_INVALID_TLV_ELEMENT);

    PASE::Pake2 pake2;
    pake2.pB[0] = 0x04;
    pake2.cB[31] = 0x7F;
    ASSERT_EQ(PASE::Encode(pake2, MutableByteSpan(out), n), CHIP_NO_ERROR);
    PASE::Pake2 pake2Back;
    ASSERT_EQ(PASE::Decode(ByteSpan(out, n), pake2Back), CHIP_NO_ERROR);
    EXPECT_EQ(pake2Back.cB[31], 0x7F);
    // Pake2 bytes fed to the Pake3 decoder must fail, which shows that each field's length is
    // checked against its own message type.
    PASE::Pake3 pake3;
    EXPECT_EQ(PASE::Decode(ByteSpan(out, n), pake3), CHIP_ERROR_INVALID_TLV_ELEMENT); // 65 bytes where 32 belong
}

// Each case drives a fresh counter through steps. Verify decides whether a counter is accepted,
// and Commit records it. For example, after 100 and 105, the counter 73 (105 − 32) is accepted and
// 72 is refused. After 50, the counter 18 is accepted and 17 is refused.
TEST(PeerMessageCounter, WindowOfThirtyTwoBehindTheLargest) {
    using Mode = Transport::PeerMessageCounter::Mode;
    struct Step {
        uint32_t counter;
        Mode mode;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"first message trusted, then the same refused",
         {{100, Mode::kEncrypted, true}, {100, Mode::kEncrypted, false}, {101, Mode::kEncrypted, true}}},
        {"late but inside the window",
         {{100, Mode::kEncrypted, true}, {105, Mode::kEncrypted, true}, {102, Mode::kEncrypted, true},
          {102, Mode::kEncrypted, false}, {73, Mode::kEncrypted, true}, {72, Mode::kEncrypted, false}}},
        {"encrypted: behind the window is a replay",
         {{10, Mode::kEncrypted, true}, {50, Mode::kEncrypted, true}, {17, Mode::kEncrypted, false},
          {18, Mode::kEncrypted, true}}},
        {"a jump beyond the window forgets the past",
         {{10, Mode::kEncrypted, true}, {11, Mode::kEncrypted, true}, {100, Mode::kEncrypted, true},
          {99, Mode::kEncrypted, true}, {68, Mode::kEncrypted, true}, {67, Mode::kEncrypted, false}}},
        {"encrypted counters do not wrap",
         {{0, Mode::kEncrypted, true}, {0xFFFFFFFF, Mode::kEncrypted, true}, {0xFFFFFFFF, Mode::kEncrypted, false},
          {1, Mode::kEncrypted, false}}},
        {"unencrypted: behind the window is a new start",
         {{1000, Mode::kUnencrypted, true}, {5, Mode::kUnencrypted, true}, {5, Mode::kUnencrypted, false},
          {6, Mode::kUnencrypted, true}}},
        {"unencrypted counters wrap",
         {{0xFFFFFFFE, Mode::kUnencrypted, true}, {1, Mode::kUnencrypted, true}, {0xFFFFFFFF, Mode::kUnencrypted, true},
          {0xFFFFFFFE, Mode::kUnencrypted, false}}},
    };
    // A new counter per case, so no case inherits the largest value or the window from another.
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transport::PeerMessageCounter counter;
        for(const Step& s : c.steps) {
            SCOPED_TRACE(s.counter);
            // Any error counts as a refusal; which error Verify gives is not checked.
            const bool ok = counter.Verify(s.counter, s.mode) == CHIP_NO_ERROR;
            EXPECT_EQ(ok, s.accepted);
            // Commit follows only an accepted Verify. Without it, the repeated 100 in the first
            // case would pass a second time.
            if(ok) counter.Commit(s.counter, s.mode);
        }
    }
}

} // namespace
