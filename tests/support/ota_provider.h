// A software update provider of the tests' own, on the in-process
// initiator's exchange manager: it answers QueryImage and
// ApplyUpdateRequest, and serves an image file over BDX as the receiver
// drives it, or stops answering after some blocks; it can also serve a
// faulty transfer, and keeps the StatusReports the receiver sends.
#pragma once

#include "im_client.h"

#include <crypto/chip_crypto.h>
#include <lib/core/TLV.h>
#include <messaging/ExchangeContext.h>
#include <messaging/ExchangeDelegate.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <protocols/secure_channel/StatusReport.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ota_test {

using chip::ByteSpan;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using MsgType = chip::Protocols::InteractionModel::MsgType;

// Cluster id that ParseCommand expects in every request's path and that Respond writes into every
// response's path.
inline constexpr uint32_t kOtaProviderCluster = 0x0029;
// Status codes put in tag 0 of the QueryImage answer; only kUpdateAvailable is followed by the
// URI, version and token.
inline constexpr uint8_t kUpdateAvailable = 0, kBusy = 1, kNotAvailable = 2;

// Appends the low `bytes` bytes of `v`, least significant first, and drops the rest: v = 0x1234
// with bytes = 2 gives 0x34, 0x12.
inline void PutLe(std::vector<uint8_t>& out, uint64_t v, size_t bytes) {
    for(size_t i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An image file for `vendor`/`product` at `version` around `payload`
// bytes (a pattern that `seed` varies); `corrupt` spoils the payload after
// the digest was taken.
inline std::vector<uint8_t> ImageFile(uint16_t vendor, uint16_t product, uint32_t version, size_t payload, bool corrupt,
    uint8_t seed = 3) {
    // Body byte i is (i * 7 + seed) mod 256, so with seed 3 the body starts 3, 10, 17.
    std::vector<uint8_t> body(payload);
    for(size_t i = 0; i < payload; i++) body[i] = static_cast<uint8_t>(i * 7 + seed);
    // The SHA-256 digest covers the body as built, before any corruption, so a corrupt file
    // carries a digest its body no longer matches.
    uint8_t digest[32];
    chip::MutableByteSpan out(digest);
    chip::Crypto::Hash_SHA256_stream sha;
    EXPECT_EQ(sha.Begin(), CHIP_NO_ERROR);
    EXPECT_EQ(sha.AddData(ByteSpan(body.data(), body.size())), CHIP_NO_ERROR);
    EXPECT_EQ(sha.Finish(out), CHIP_NO_ERROR);
    // Flipping the lowest bit of the middle byte is enough to break the digest while keeping the
    // file's length.
    if(corrupt) body[payload / 2] ^= 0x01;
    uint8_t header[200];
    TLVWriter w;
    w.Init(header, sizeof header);
    TLVType outer;
    w.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    w.Put(ContextTag(0), vendor);
    w.Put(ContextTag(1), product);
    w.Put(ContextTag(2), version);
    w.PutString(ContextTag(3), "2.0");
    w.Put(ContextTag(4), static_cast<uint64_t>(payload));
    w.Put(ContextTag(8), uint8_t{1});
    w.PutBytes(ContextTag(9), digest, sizeof digest);
    w.EndContainer(outer);
    std::vector<uint8_t> file;
    // The 16-byte prefix is a fixed four-byte identifier, the total file length in eight bytes and
    // the header length in four: a 60-byte header with payload 1000 gives 16 + 60 + 1000 = 1076.
    PutLe(file, 0x1BEEF11E, 4);
    PutLe(file, 16 + w.GetLengthWritten() + payload, 8);
    PutLe(file, w.GetLengthWritten(), 4);
    file.insert(file.end(), header, header + w.GetLengthWritten());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The provider: answers QueryImage and ApplyUpdateRequest, and serves the
// image over BDX as the receiver drives it.
class TestProvider final : public chip::Messaging::UnsolicitedMessageHandler, public chip::Messaging::ExchangeDelegate {
public:
    explicit TestProvider(chip::NodeId self) : mSelf(self) {}
    std::vector<uint8_t> image;
    uint8_t queryStatus = kUpdateAvailable;
    uint32_t newVersion = 0;
    uint16_t blockSize = 512;
    std::optional<size_t> stopAfterBlocks; // no answer after this many blocks
    uint32_t delayedActionTime = 0;        // of an UpdateAvailable answer, s
    // Faults of the transfer.
    std::optional<uint64_t> acceptedLength; // the length ReceiveAccept gives
    std::optional<uint32_t> skipCounterAt;  // this block goes out numbered one more
    bool oversizeBlocks = false;            // a byte more than accepted in each block
    bool acceptAgain = false;               // a second ReceiveAccept instead of the first block
    // These are counters the tests read back; Reset zeroes them along with every fault setting.
    size_t queries = 0, receiveInits = 0, blocksSent = 0, applyRequests = 0;
    bool eofAcknowledged = false;
    im_test::Fields lastQuery;
    // The protocol codes of the BDX StatusReports received.
    std::vector<uint16_t> statusReports;

    // The node id the image's URI names.
    void SetNode(chip::NodeId self) { mSelf = self; }
    // Back to a sound provider of `image`, counts cleared.
    void Reset(std::vector<uint8_t> file) {
        // The node id is copied first because the assignment replaces every member, the image
        // included, with a fresh provider's defaults.
        const chip::NodeId self = mSelf;
        *this = TestProvider(self);
        image = std::move(file);
    }

    CHIP_ERROR OnUnsolicitedMessageReceived(const chip::PayloadHeader&, chip::Messaging::ExchangeDelegate*& delegate) override {
        delegate = this;
        return CHIP_NO_ERROR;
    }
    void OnResponseTimeout(chip::Messaging::ExchangeContext*) override {}

    CHIP_ERROR OnMessageReceived(chip::Messaging::ExchangeContext* ec, const chip::PayloadHeader& header,
        ByteSpan payload) override {
        // A StatusReport from the receiver is expected to be a BDX failure. Its protocol code is
        // recorded and the exchange is closed, which ends the transfer.
        if(header.HasMessageType(chip::Protocols::SecureChannel::MsgType::StatusReport)) {
            chip::Protocols::SecureChannel::StatusReport report;
            EXPECT_EQ(report.Parse(payload), CHIP_NO_ERROR);
            EXPECT_EQ(report.GetGeneralCode(), chip::Protocols::SecureChannel::GeneralStatusCode::kFailure);
            EXPECT_EQ(report.GetProtocolId(), chip::Protocols::BDX::Id);
            statusReports.push_back(report.GetProtocolCode());
            ec->Close();
            return CHIP_NO_ERROR;
        }
        // BDX messages go to OnBdx; anything else is read as an InvokeRequest, and one that does
        // not parse is ignored without an answer.
        if(header.GetProtocolID() == chip::Protocols::BDX::Id) return OnBdx(ec, header.GetMessageType(), payload);
        const auto command = ParseCommand(payload);
        if(!command) return CHIP_NO_ERROR;
        // Command 0x00 is QueryImage and is answered with command 0x01; the request's fields are
        // kept in lastQuery for the test to check.
        if(command->first == 0x00) {
            queries++;
            lastQuery = command->second;
            return Respond(ec, 0x01, [&](TLVWriter& w) {
                w.Put(ContextTag(0), queryStatus);
                // Busy carries a fixed 10 in tag 1; UpdateAvailable carries tag 1 only when
                // delayedActionTime is nonzero.
                if(queryStatus == kBusy) w.Put(ContextTag(1), uint32_t{10});
                if(queryStatus == kUpdateAvailable && delayedActionTime) w.Put(ContextTag(1), delayedActionTime);
                if(queryStatus != kUpdateAvailable) return;
                char uri[64];
                snprintf(uri, sizeof uri, "bdx://%016llX/image.ota", static_cast<unsigned long long>(mSelf));
                w.PutString(ContextTag(2), uri);
                w.Put(ContextTag(3), newVersion);
                w.PutString(ContextTag(4), "2.0");
                // An ApplyUpdateRequest must carry back an eight-byte value in its tag 0; only the
                // size is checked below.
                const uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                w.PutBytes(ContextTag(5), token, sizeof token);
            });
        }
        // Command 0x02 is ApplyUpdateRequest. It must name newVersion in tag 1, and it is answered
        // with command 0x03 and action 0.
        if(command->first == 0x02) {
            applyRequests++;
            EXPECT_EQ(command->second.at(1).u, newVersion);
            EXPECT_EQ(command->second.at(0).bytes.size(), 8u);
            return Respond(ec, 0x03, [](TLVWriter& w) {
                w.Put(ContextTag(0), uint8_t{0}); // Proceed
                w.Put(ContextTag(1), uint32_t{0});
            });
        }
        return CHIP_NO_ERROR;
    }

private:
    chip::NodeId mSelf;
    CHIP_ERROR OnBdx(chip::Messaging::ExchangeContext* ec, uint8_t type, ByteSpan payload) {
        // Sends on the same exchange; `expect` keeps the exchange waiting for the receiver's next
        // message.
        const auto send = [&](uint8_t msg, const std::vector<uint8_t>& bytes, bool expect) {
            return ec->SendMessage(chip::Protocols::BDX::Id, msg, ByteSpan(bytes.data(), bytes.size()),
                expect ? chip::Messaging::SendFlags(chip::Messaging::SendMessageFlags::kExpectResponse) : chip::Messaging::SendFlags());
        };
        // A ReceiveAccept is the two leading bytes, then the block size in two bytes and the
        // length in four, little-endian. acceptedLength overrides the true image size to announce
        // a wrong length.
        const auto accept = [&] {
            std::vector<uint8_t> accept{0x20, 0x01};
            PutLe(accept, blockSize, 2);
            PutLe(accept, acceptedLength.value_or(image.size()), 4);
            return send(0x05, accept, true);
        };
        if(type == 0x04) { // ReceiveInit: receiver drive, the file's length
            EXPECT_EQ(payload.data()[0] & 0x20, 0x20);
            receiveInits++;
            return accept();
        }
        if(type == 0x14) { // BlockAckEOF
            eofAcknowledged = true;
            return CHIP_NO_ERROR;
        }
        // Only four-byte block queries get past here; other types or sizes are silently ignored.
        if(type != 0x10 || payload.size() != 4) return CHIP_NO_ERROR;
        // After stopAfterBlocks blocks, the query is left unanswered, so the receiver must time
        // out.
        if(stopAfterBlocks && blocksSent >= *stopAfterBlocks) {
            ec->WillSendMessage(); // open for what the receiver says at its time-out
            return CHIP_NO_ERROR;
        }
        // With acceptAgain set, every query is answered with another ReceiveAccept, and no block
        // is ever sent.
        if(acceptAgain) return accept();
        // The query's counter is read little-endian from its four bytes, and block k starts at
        // byte k * blockSize.
        const uint32_t counter = payload.data()[0] | payload.data()[1] << 8 | payload.data()[2] << 16 | payload.data()[3] << 24;
        const size_t offset = static_cast<size_t>(counter) * blockSize;
        // The offset is clamped to the image size, so a counter past the end yields an empty last
        // block. With a 1300-byte image and blockSize 512, counter 2 gives offset 1024 and n =
        // min(512, 276) = 276.
        const size_t n = std::min<size_t>(blockSize + (oversizeBlocks ? 1 : 0), image.size() - std::min(offset, image.size()));
        std::vector<uint8_t> block;
        // skipCounterAt sends the block for that counter labelled with the next counter, while its
        // data still comes from the requested offset.
        PutLe(block, skipCounterAt == counter ? counter + 1 : counter, 4);
        block.insert(block.end(), image.begin() + static_cast<long>(offset), image.begin() + static_cast<long>(offset + n));
        blocksSent++;
        // The block that reaches the image's end goes as BlockEOF (0x12) and the others as 0x11;
        // in the example above, counter 2 is the last.
        const bool last = offset + n >= image.size();
        return send(last ? 0x12 : 0x11, block, true); // BlockEOF waits for its BlockAckEOF
    }

    // The command id and fields of an InvokeRequest's one command.
    static std::optional<std::pair<uint32_t, im_test::Fields>> ParseCommand(ByteSpan payload) {
        // Walks the InvokeRequest: the outer structure, then the element tagged 2 that holds the
        // command list, then the list's first command.
        chip::TLV::TLVReader r;
        r.Init(payload);
        TLVType a, b, c, d;
        if(r.Next() != CHIP_NO_ERROR || r.EnterContainer(a) != CHIP_NO_ERROR) return std::nullopt;
        // Skips every element before tag 2; if none is found, EnterContainer fails and nullopt is
        // returned.
        while(r.Next() == CHIP_NO_ERROR && r.GetTag() != ContextTag(2)) {}
        if(r.EnterContainer(b) != CHIP_NO_ERROR || r.Next() != CHIP_NO_ERROR || r.EnterContainer(c) != CHIP_NO_ERROR)
            return std::nullopt;
        uint32_t cluster = 0, command = 0;
        im_test::Fields fields;
        while(r.Next() == CHIP_NO_ERROR) {
            if(r.GetTag() == ContextTag(0)) {
                r.EnterContainer(d);
                while(r.Next() == CHIP_NO_ERROR) {
                    if(r.GetTag() == ContextTag(1)) r.Get(cluster);
                    if(r.GetTag() == ContextTag(2)) r.Get(command);
                }
                r.ExitContainer(d);
            } else if(r.GetTag() == ContextTag(1)) {
                r.EnterContainer(d);
                while(r.Next() == CHIP_NO_ERROR) {
                    im_test::Scalar& s = fields[chip::TLV::TagNumFromTag(r.GetTag())];
                    s.type = r.GetType();
                    // Unsigned integers, booleans and byte strings keep their values, arrays keep
                    // only their element count, and other types keep only their type.
                    if(s.type == chip::TLV::kTLVType_UnsignedInteger) r.Get(s.u);
                    if(s.type == chip::TLV::kTLVType_Boolean) r.Get(s.b);
                    if(s.type == chip::TLV::kTLVType_ByteString) {
                        ByteSpan bytes;
                        r.Get(bytes);
                        s.bytes.assign(bytes.data(), bytes.data() + bytes.size());
                    }
                    if(s.type == chip::TLV::kTLVType_Array) {
                        TLVType e;
                        r.EnterContainer(e);
                        while(r.Next() == CHIP_NO_ERROR) s.count++;
                        r.ExitContainer(e);
                    }
                }
                r.ExitContainer(d);
            }
        }
        EXPECT_EQ(cluster, kOtaProviderCluster);
        return std::make_pair(command, fields);
    }

    // Builds an InvokeResponse with one command-data entry whose path is endpoint 0, the provider
    // cluster and `command`, and lets `fields` fill its field structure.
    CHIP_ERROR Respond(chip::Messaging::ExchangeContext* ec, uint32_t command, const std::function<void(TLVWriter&)>& fields) {
        uint8_t buffer[600];
        TLVWriter w;
        w.Init(buffer, sizeof buffer);
        TLVType msg, list, ib, data, path, f;
        w.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, msg);
        w.PutBoolean(ContextTag(0), false);
        w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Array, list);
        w.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, ib);
        w.StartContainer(ContextTag(0), chip::TLV::kTLVType_Structure, data);
        w.StartContainer(ContextTag(0), chip::TLV::kTLVType_List, path);
        w.Put(ContextTag(0), uint16_t{0});
        w.Put(ContextTag(1), kOtaProviderCluster);
        w.Put(ContextTag(2), command);
        w.EndContainer(path);
        w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, f);
        fields(w);
        w.EndContainer(f);
        w.EndContainer(data);
        w.EndContainer(ib);
        w.EndContainer(list);
        w.Put(ContextTag(0xFF), uint8_t{12});
        w.EndContainer(msg);
        return ec->SendMessage(MsgType::InvokeCommandResponse, ByteSpan(buffer, w.GetLengthWritten()));
    }
};

} // namespace ota_test
