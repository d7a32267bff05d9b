// Software update over CASE against a provider of the test's own on the
// in-process initiator, on virtual time: announce, the image query, the
// download of a few kilobytes, its check, the apply request; a provider that
// stops mid-transfer leaves the node Idle after the transfer's time-out.
#include "im_client.h"
#include "server_env.h"

#include <crypto/chip_crypto.h>
#include <messaging/ExchangeContext.h>
#include <platform/ConfigurationManager.h>
#include <protocols/interaction_model/MessageTypes.h>

#include <memory>

namespace {

using namespace matter_test;
using chip::ByteSpan;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using MsgType = chip::Protocols::InteractionModel::MsgType;

constexpr chip::NodeId kDeviceNode = 0xDEDEDEDE00010001ull;
constexpr chip::NodeId kAdmin = 0x000000000001B669ull;
constexpr uint32_t kRequestor = 0x002A;
constexpr uint32_t kProvider = 0x0029;
constexpr uint8_t kUpdateAvailable = 0, kBusy = 1, kNotAvailable = 2;
constexpr uint8_t kIdle = 1, kDelayedOnQuery = 3;

void PutLe(std::vector<uint8_t>& out, uint64_t v, size_t bytes) {
    for(size_t i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An image file for `vendor`/`product` at `version` around `payload`
// bytes; `corrupt` spoils the payload after the digest was taken.
std::vector<uint8_t> ImageFile(uint16_t vendor, uint16_t product, uint32_t version, size_t payload, bool corrupt) {
    std::vector<uint8_t> body(payload);
    for(size_t i = 0; i < payload; i++) body[i] = static_cast<uint8_t>(i * 7 + 3);
    uint8_t digest[32];
    chip::MutableByteSpan out(digest);
    chip::Crypto::Hash_SHA256_stream sha;
    EXPECT_EQ(sha.Begin(), CHIP_NO_ERROR);
    EXPECT_EQ(sha.AddData(ByteSpan(body.data(), body.size())), CHIP_NO_ERROR);
    EXPECT_EQ(sha.Finish(out), CHIP_NO_ERROR);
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
    std::vector<uint8_t> image;
    uint8_t queryStatus = kUpdateAvailable;
    uint32_t newVersion = 0;
    uint16_t blockSize = 512;
    std::optional<size_t> stopAfterBlocks; // no answer after this many blocks
    size_t queries = 0, blocksSent = 0, applyRequests = 0;
    bool eofAcknowledged = false;
    im_test::Fields lastQuery;

    CHIP_ERROR OnUnsolicitedMessageReceived(const chip::PayloadHeader&, chip::Messaging::ExchangeDelegate*& delegate) override {
        delegate = this;
        return CHIP_NO_ERROR;
    }
    void OnResponseTimeout(chip::Messaging::ExchangeContext*) override {}

    CHIP_ERROR OnMessageReceived(chip::Messaging::ExchangeContext* ec, const chip::PayloadHeader& header,
        ByteSpan payload) override {
        if(header.GetProtocolID() == chip::Protocols::BDX::Id) return OnBdx(ec, header.GetMessageType(), payload);
        const auto command = ParseCommand(payload);
        if(!command) return CHIP_NO_ERROR;
        if(command->first == 0x00) {
            queries++;
            lastQuery = command->second;
            return Respond(ec, 0x01, [&](TLVWriter& w) {
                w.Put(ContextTag(0), queryStatus);
                if(queryStatus == kBusy) w.Put(ContextTag(1), uint32_t{10});
                if(queryStatus != kUpdateAvailable) return;
                char uri[64];
                snprintf(uri, sizeof uri, "bdx://%016llX/image.ota", static_cast<unsigned long long>(kAdmin));
                w.PutString(ContextTag(2), uri);
                w.Put(ContextTag(3), newVersion);
                w.PutString(ContextTag(4), "2.0");
                const uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                w.PutBytes(ContextTag(5), token, sizeof token);
            });
        }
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
    CHIP_ERROR OnBdx(chip::Messaging::ExchangeContext* ec, uint8_t type, ByteSpan payload) {
        const auto send = [&](uint8_t msg, const std::vector<uint8_t>& bytes, bool expect) {
            return ec->SendMessage(chip::Protocols::BDX::Id, msg, ByteSpan(bytes.data(), bytes.size()),
                expect ? chip::Messaging::SendFlags(chip::Messaging::SendMessageFlags::kExpectResponse) : chip::Messaging::SendFlags());
        };
        if(type == 0x04) { // ReceiveInit: receiver drive, the file's length
            EXPECT_EQ(payload.data()[0] & 0x20, 0x20);
            std::vector<uint8_t> accept{0x20, 0x01};
            PutLe(accept, blockSize, 2);
            PutLe(accept, image.size(), 4);
            return send(0x05, accept, true);
        }
        if(type == 0x14) { // BlockAckEOF
            eofAcknowledged = true;
            return CHIP_NO_ERROR;
        }
        if(type != 0x10 || payload.size() != 4) return CHIP_NO_ERROR;
        if(stopAfterBlocks && blocksSent >= *stopAfterBlocks) return CHIP_NO_ERROR;
        const uint32_t counter = payload.data()[0] | payload.data()[1] << 8 | payload.data()[2] << 16 | payload.data()[3] << 24;
        const size_t offset = static_cast<size_t>(counter) * blockSize;
        const size_t n = std::min<size_t>(blockSize, image.size() - std::min(offset, image.size()));
        std::vector<uint8_t> block;
        PutLe(block, counter, 4);
        block.insert(block.end(), image.begin() + static_cast<long>(offset), image.begin() + static_cast<long>(offset + n));
        blocksSent++;
        const bool last = offset + n >= image.size();
        return send(last ? 0x12 : 0x11, block, !last);
    }

    // The command id and fields of an InvokeRequest's one command.
    static std::optional<std::pair<uint32_t, im_test::Fields>> ParseCommand(ByteSpan payload) {
        chip::TLV::TLVReader r;
        r.Init(payload);
        TLVType a, b, c, d;
        if(r.Next() != CHIP_NO_ERROR || r.EnterContainer(a) != CHIP_NO_ERROR) return std::nullopt;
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
        EXPECT_EQ(cluster, kProvider);
        return std::make_pair(command, fields);
    }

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
        w.Put(ContextTag(1), kProvider);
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

struct Env {
    TestWire wire;
    MatterInitiator initiator{wire};
    TestProvider provider;
    Env() {
        server_test::start_server(wire, 0);
        EXPECT_EQ(initiator.Init(), CHIP_NO_ERROR);
        StackLock lock;
        EXPECT_EQ(initiator.Exchanges().RegisterUnsolicitedMessageHandlerForProtocol(
                      chip::Protocols::InteractionModel::Id, &provider),
            CHIP_NO_ERROR);
        EXPECT_EQ(initiator.Exchanges().RegisterUnsolicitedMessageHandlerForProtocol(chip::Protocols::BDX::Id, &provider),
            CHIP_NO_ERROR);
    }
    ~Env() {
        initiator.Shutdown();
        wire.Shutdown();
    }
    std::optional<uint8_t> announce() {
        std::vector<MatterInitiator::Response> responses;
        const auto fields = [](TLVWriter& w) {
            TLVType outer;
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
            w.Put(ContextTag(0), kAdmin);
            w.Put(ContextTag(1), uint16_t{0xFFF1});
            w.Put(ContextTag(2), uint8_t{1}); // UpdateAvailable
            w.Put(ContextTag(4), uint16_t{0});
            w.EndContainer(outer);
        };
        if(initiator.SendRequest(MsgType::InvokeCommandRequest, im_test::InvokeRequest(0, kRequestor, 0x00, false, fields),
               responses) != CHIP_NO_ERROR ||
            responses.empty())
            return std::nullopt;
        return im_test::ParseInvokeStatus(responses.back().payload);
    }
    // UpdateState and UpdateStateProgress (null: nullopt).
    std::pair<uint64_t, std::optional<uint64_t>> state() {
        std::vector<MatterInitiator::Response> responses;
        EXPECT_EQ(initiator.SendRequest(MsgType::ReadRequest,
                      im_test::ReadRequest({{0, kRequestor, 0x0002}, {0, kRequestor, 0x0003}}), responses),
            CHIP_NO_ERROR);
        if(responses.empty()) return {0, std::nullopt};
        const auto report = im_test::ParseReportData(responses.front().payload);
        if(!report || report->reports.size() != 2) return {0, std::nullopt};
        const auto& progress = report->reports[1].value;
        return {report->reports[0].value.u,
            progress.type == chip::TLV::kTLVType_Null ? std::nullopt : std::optional<uint64_t>(progress.u)};
    }
};

TEST(OtaUpdate, AnnounceQueryDownloadApplyAndAStalledProvider) {
    erase_store();
    ASSERT_TRUE(run([&] {
        Env env;
        TestFabric fabric(0xFAB0000000000001ull, false);
        const OperationalIdentity admin = fabric.Issue(kAdmin);
        server_test::commission(fabric, kDeviceNode, kAdmin);
        ASSERT_EQ(env.initiator.EstablishCase(fabric, admin, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        uint16_t vendor = 0, product = 0;
        uint32_t current = 0;
        {
            StackLock lock;
            ASSERT_EQ(chip::DeviceLayer::GetDeviceInstanceInfoProvider()->GetVendorId(vendor), CHIP_NO_ERROR);
            ASSERT_EQ(chip::DeviceLayer::GetDeviceInstanceInfoProvider()->GetProductId(product), CHIP_NO_ERROR);
            ASSERT_EQ(chip::DeviceLayer::ConfigurationMgr().GetSoftwareVersion(current), CHIP_NO_ERROR);
        }
        TestProvider& p = env.provider;
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));

        // Nothing on offer: one query, back to Idle.
        p.queryStatus = kNotAvailable;
        EXPECT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.queries == 1; }, 60000));
        EXPECT_EQ(p.lastQuery[0].u, vendor);
        EXPECT_EQ(p.lastQuery[1].u, product);
        EXPECT_EQ(p.lastQuery[2].u, current);
        EXPECT_EQ(p.lastQuery[3].count, 1u); // BDX synchronous
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state().first, kIdle);

        // Busy: the node waits before it asks again.
        p.queryStatus = kBusy;
        EXPECT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.queries == 2; }, 60000));
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state().first, kDelayedOnQuery);

        // An image of a few kilobytes whose payload does not match its digest.
        p.queryStatus = kUpdateAvailable;
        p.newVersion = current + 1;
        p.image = ImageFile(vendor, product, p.newVersion, 5000, true);
        ASSERT_TRUE(run_loop_until([&] { return p.eofAcknowledged; }, 200000)); // the Busy retry
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(p.applyRequests, 0u);
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));

        // A sound image: downloaded, verified, the apply request sent.
        p.image = ImageFile(vendor, product, p.newVersion, 5000, false);
        p.eofAcknowledged = false;
        p.blocksSent = 0;
        EXPECT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.applyRequests == 1; }, 60000)) << fw_test::log_text();
        EXPECT_TRUE(p.eofAcknowledged);
        EXPECT_EQ(p.blocksSent, (p.image.size() + p.blockSize - 1) / p.blockSize);
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));
        EXPECT_NE(fw_test::log_text().find("Would apply software version"), std::string::npos);

        // The provider stops after two blocks: Downloading with its progress,
        // then Idle once the transfer times out.
        p.blocksSent = 0;
        p.stopAfterBlocks = 2;
        EXPECT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.blocksSent == 2; }, 60000));
        run_loop_until([] { return false; }, 1000);
        const auto downloading = env.state();
        EXPECT_EQ(downloading.first, 4u);
        EXPECT_EQ(downloading.second, std::optional<uint64_t>(1024 * 100 / p.image.size()));
        run_loop_until([] { return false; }, 65000);
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));
        EXPECT_NE(fw_test::log_text().find("DownloadError version"), std::string::npos);
        EXPECT_EQ(p.applyRequests, 1u);
    }, 900 * sim::kNsPerS));
}

} // namespace
