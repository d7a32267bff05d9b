// Software update over CASE against a provider of the test's own on the
// in-process initiator, on virtual time: announce, the image query, the
// download of a few kilobytes, its check, the apply request; a provider that
// stops mid-transfer leaves the node Idle after the transfer's time-out; a
// transfer that goes wrong is ended with the StatusReport that says why; an
// offer's DelayedActionTime holds the download back; the image lands in the
// flash's staging area, as large as the area is; a provider with no session
// to the node is looked up over mDNS and reached over the node's own CASE;
// the node asks its default provider on its own.
#include "im_client.h"
#include "ota_provider.h"
#include "server_env.h"

#include <app/clients/OtaRequestor.h>
#include <app/server/Server.h>
#include <lib/dnssd/Advertiser.h>
#include <lib/dnssd/MdnsPacket.h>
#include <platform/ConfigurationManager.h>
#include <protocols/secure_channel/CASESession.h>
#include <staging_flash.h>
#include <protocols/interaction_model/MessageTypes.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using namespace matter_test;
using namespace ota_test;

constexpr chip::NodeId kDeviceNode = 0xDEDEDEDE00010001ull;
constexpr chip::NodeId kAdmin = 0x000000000001B669ull;
// Cluster ID used for every invoke, read and write these tests send to endpoint 0.
constexpr uint32_t kRequestor = 0x002A;
// UpdateState values the tests compare against state().first. The value 4, checked inline in the
// stalled-provider step, is the state while a download is running.
constexpr uint8_t kIdle = 1, kDelayedOnQuery = 3;
// BDX StatusReport codes.
constexpr uint16_t kLengthTooLarge = 0x12, kLengthMismatch = 0x14, kBadMessageContents = 0x16, kBadBlockCounter = 0x17,
                   kUnexpectedMessage = 0x18, kTransferFailed = 0x1F;

// Members are built in declaration order, so the wire exists before the initiator that holds a
// reference to it. The constructor starts the server with no commissioning window (0) before the
// initiator comes up on the same wire.
struct Env {
    TestWire wire;
    MatterInitiator initiator{wire};
    TestProvider provider{kAdmin};
    Env() {
        server_test::start_server(wire, 0);
        EXPECT_EQ(initiator.Init(), CHIP_NO_ERROR);
        StackLock lock;
        // Registering the provider for both Interaction Model and BDX unsolicited messages routes
        // the node's queries, apply requests and block transfer to TestProvider. The exchange
        // manager is touched only with the stack lock held.
        EXPECT_EQ(initiator.Exchanges().RegisterUnsolicitedMessageHandlerForProtocol(
                      chip::Protocols::InteractionModel::Id, &provider),
            CHIP_NO_ERROR);
        EXPECT_EQ(initiator.Exchanges().RegisterUnsolicitedMessageHandlerForProtocol(chip::Protocols::BDX::Id, &provider),
            CHIP_NO_ERROR);
    }
    // The initiator is shut down first, then the wire it sends over.
    ~Env() {
        initiator.Shutdown();
        wire.Shutdown();
    }
    // Sends command 0x00 on endpoint 0 and returns the status of the last response. It returns
    // nullopt when the send fails or nothing comes back, so a caller comparing against 0x00 fails
    // instead of dereferencing nothing.
    std::optional<uint8_t> announce(chip::NodeId providerNode = kAdmin) {
        std::vector<MatterInitiator::Response> responses;
        const auto fields = [providerNode](TLVWriter& w) {
            TLVType outer;
            // The command's fields go in a structure under context tag 1. Inside it, tag 0 carries
            // the provider node the device is to contact, which is how the lookup test points it
            // at kProvider.
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
            w.Put(ContextTag(0), providerNode);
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
        // Both attributes go in one read request, and the reports are expected in request order:
        // state first, then progress.
        EXPECT_EQ(initiator.SendRequest(MsgType::ReadRequest,
                      im_test::ReadRequest({{0, kRequestor, 0x0002}, {0, kRequestor, 0x0003}}), responses),
            CHIP_NO_ERROR);
        // On any failure the state reads as 0, which matches no state the tests compare with, so
        // the caller's EXPECT fails.
        if(responses.empty()) return {0, std::nullopt};
        const auto report = im_test::ParseReportData(responses.front().payload);
        if(!report || report->reports.size() != 2) return {0, std::nullopt};
        const auto& progress = report->reports[1].value;
        // A Null progress is turned into nullopt, which is what the tests expect while Idle. Any
        // other type is taken as an unsigned number.
        return {report->reports[0].value.u,
            progress.type == chip::TLV::kTLVType_Null ? std::nullopt : std::optional<uint64_t>(progress.u)};
    }
};

// The node as this product at this version.
struct Identity {
    // Filled in with_provider from the device instance info provider and the configuration
    // manager, so each test can build images that match the node.
    uint16_t vendor = 0, product = 0;
    uint32_t current = 0;
};

// A commissioned node with the administrator's CASE session to it (the
// provider is the administrator unless a test says otherwise); `body` runs
// on virtual time.
void with_provider(const std::function<void(Env&, const Identity&, const TestFabric&)>& body) {
    // Every test starts from an empty store so no fabric or OTA state carries over. The whole body
    // must finish within 900 s of virtual time.
    erase_store();
    ASSERT_TRUE(run([&] {
        Env env;
        TestFabric fabric(0xFAB0000000000001ull, false);
        const OperationalIdentity admin = fabric.Issue(kAdmin);
        // The node joins the fabric directly through its fabric table, then the initiator opens
        // CASE to it as kAdmin. Every later request in the body goes over that session.
        server_test::commission(fabric, kDeviceNode, kAdmin);
        ASSERT_EQ(env.initiator.EstablishCase(fabric, admin, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        Identity id;
        {
            // The stack's providers are read with the stack lock held, as the other stack calls in
            // these tests are.
            StackLock lock;
            ASSERT_EQ(chip::DeviceLayer::GetDeviceInstanceInfoProvider()->GetVendorId(id.vendor), CHIP_NO_ERROR);
            ASSERT_EQ(chip::DeviceLayer::GetDeviceInstanceInfoProvider()->GetProductId(id.product), CHIP_NO_ERROR);
            ASSERT_EQ(chip::DeviceLayer::ConfigurationMgr().GetSoftwareVersion(id.current), CHIP_NO_ERROR);
        }
        body(env, id, fabric);
    }, 900 * sim::kNsPerS));
}

TEST(OtaUpdate, AnnounceQueryDownloadApplyAndAStalledProvider) {
    with_provider([](Env& env, const Identity& id, const TestFabric&) {
        const auto [vendor, product, current] = id;
        TestProvider& p = env.provider;
        // Before anything is announced, the node is Idle with a null progress.
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));

        // Nothing on offer: one query, back to Idle.
        p.queryStatus = kNotAvailable;
        // The announce is acknowledged with 0x00, but the query itself follows later, so the test
        // waits on the provider's counter.
        EXPECT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.queries == 1; }, 60000));
        // The query carries the node's own vendor, product and current version in its first three
        // fields.
        EXPECT_EQ(p.lastQuery[0].u, vendor);
        EXPECT_EQ(p.lastQuery[1].u, product);
        EXPECT_EQ(p.lastQuery[2].u, current);
        EXPECT_EQ(p.lastQuery[3].count, 1u); // BDX synchronous
        // This advances one second of virtual time. The predicate never holds, so the loop runs to
        // its limit and lets the node settle.
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state().first, kIdle);

        // Busy: the node waits before it asks again.
        p.queryStatus = kBusy;
        EXPECT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.queries == 2; }, 60000));
        run_loop_until([] { return false; }, 1000);
        // A Busy answer leaves the node delayed on query instead of Idle.
        EXPECT_EQ(env.state().first, kDelayedOnQuery);

        // An image of a few kilobytes whose payload does not match its digest.
        p.queryStatus = kUpdateAvailable;
        p.newVersion = current + 1;
        // The final true builds a file whose payload does not match its digest. The node downloads
        // it, ends with TransferFailed and never acknowledges the end of file.
        p.image = ImageFile(vendor, product, p.newVersion, 5000, true);
        ASSERT_TRUE(run_loop_until([&] { return !p.statusReports.empty(); }, 200000)); // the Busy retry
        EXPECT_EQ(p.statusReports, std::vector<uint16_t>{kTransferFailed});
        EXPECT_FALSE(p.eofAcknowledged) << "a bad image is refused, not taken";
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(p.applyRequests, 0u);
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));

        // A sound image: downloaded, verified, the apply request sent.
        p.image = ImageFile(vendor, product, p.newVersion, 5000, false);
        // No Reset is called here, so the flags and counters the next checks read are cleared by
        // hand.
        p.eofAcknowledged = false;
        p.blocksSent = 0;
        EXPECT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.applyRequests == 1; }, 60000)) << fw_test::log_text();
        EXPECT_TRUE(p.eofAcknowledged);
        // Blocks sent must equal the file size divided by the block size, rounded up. With
        // 1024-byte blocks, a 5000-byte file gives (5000 + 1023) / 1024 = 5.
        EXPECT_EQ(p.blocksSent, (p.image.size() + p.blockSize - 1) / p.blockSize);
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));
        // The node only logs the apply, then returns to Idle.
        EXPECT_NE(fw_test::log_text().find("Would apply software version"), std::string::npos);

        // The provider stops after two blocks: Downloading with its progress,
        // then Idle once the transfer times out.
        p.blocksSent = 0;
        // Cleared so that the report checked at the end can only come from this transfer.
        p.statusReports.clear();
        p.stopAfterBlocks = 2;
        EXPECT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.blocksSent == 2; }, 60000));
        run_loop_until([] { return false; }, 1000);
        const auto downloading = env.state();
        EXPECT_EQ(downloading.first, 4u);
        // Progress is a whole percentage, rounded down, with the two blocks taken as 1024 bytes.
        // For a 5120-byte file that gives 1024 * 100 / 5120 = 20.
        EXPECT_EQ(downloading.second, std::optional<uint64_t>(1024 * 100 / p.image.size()));
        // A further 65 s passes the transfer's time-out. After it the node reads Idle with a null
        // progress again.
        run_loop_until([] { return false; }, 65000);
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));
        EXPECT_NE(fw_test::log_text().find("DownloadError version"), std::string::npos);
        // This is still the single apply request from the sound transfer; the aborted transfer
        // added none.
        EXPECT_EQ(p.applyRequests, 1u);
        // The provider's session still stands: it hears why.
        EXPECT_EQ(p.statusReports, std::vector<uint16_t>{kTransferFailed});
    });
}

TEST(OtaUpdate, ATransferThatGoesWrongEndsWithTheStatusReportThatSaysWhy) {
    // Each case pairs a fault the provider is set to inject with the one StatusReport code the
    // node must end the transfer with.
    struct Case {
        const char* name;
        std::function<void(TestProvider&)> fault;
        uint16_t status;
    };
    // For example, accepting 10 bytes more than the file holds leaves the transfer 10 bytes short
    // at its end, which is a length mismatch. Accepting 10 bytes fewer gives the same code from
    // the other side.
    const Case cases[] = {
        {"a block out of order", [](TestProvider& p) { p.skipCounterAt = 2; }, kBadBlockCounter},
        {"a block larger than accepted", [](TestProvider& p) { p.oversizeBlocks = true; }, kBadMessageContents},
        {"an image larger than the node holds", [](TestProvider& p) { p.acceptedLength = uint64_t{1} << 30; },
            kLengthTooLarge},
        {"an image shorter than accepted", [](TestProvider& p) { p.acceptedLength = p.image.size() + 10; }, kLengthMismatch},
        {"an image longer than accepted", [](TestProvider& p) { p.acceptedLength = p.image.size() - 10; }, kLengthMismatch},
        {"a second accept", [](TestProvider& p) { p.acceptAgain = true; }, kUnexpectedMessage},
    };
    with_provider([&](Env& env, const Identity& id, const TestFabric&) {
        TestProvider& p = env.provider;
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Reset runs before each case so the single-report comparison below sees only this
            // case's report.
            p.Reset(ImageFile(id.vendor, id.product, id.current + 1, 3000, false));
            p.newVersion = id.current + 1;
            // The fault is applied after Reset, so faults that read p.image.size() see this case's
            // 3000-byte file.
            c.fault(p);
            ASSERT_EQ(env.announce(), 0x00);
            ASSERT_TRUE(run_loop_until([&] { return !p.statusReports.empty(); }, 60000));
            EXPECT_EQ(p.statusReports, std::vector<uint16_t>{c.status});
            EXPECT_FALSE(p.eofAcknowledged);
            run_loop_until([] { return false; }, 1000);
            EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));
            EXPECT_EQ(p.applyRequests, 0u);
        }
        // After all that, a sound transfer still goes through.
        p.Reset(ImageFile(id.vendor, id.product, id.current + 1, 3000, false));
        p.newVersion = id.current + 1;
        ASSERT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.applyRequests == 1; }, 60000)) << fw_test::log_text();
        EXPECT_TRUE(p.statusReports.empty());
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state().first, kIdle);
    });
}

TEST(OtaUpdate, AnOffersDelayedActionTimeHoldsTheDownloadBack) {
    with_provider([](Env& env, const Identity& id, const TestFabric&) {
        TestProvider& p = env.provider;
        p.Reset(ImageFile(id.vendor, id.product, id.current + 1, 3000, false));
        p.newVersion = id.current + 1;
        // The offer tells the node to hold the download back for 300 s.
        p.delayedActionTime = 300;
        ASSERT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return p.queries == 1; }, 60000));
        // At 290 s the delay is not yet over, so no ReceiveInit has been seen and the node is
        // still delayed.
        run_loop_until([] { return false; }, 290000);
        EXPECT_EQ(p.receiveInits, 0u) << "the download waits";
        EXPECT_EQ(env.state().first, kDelayedOnQuery);
        // Within 30 s more, past the 300 s mark, the download begins.
        ASSERT_TRUE(run_loop_until([&] { return p.receiveInits == 1; }, 30000));
        EXPECT_EQ(p.queries, 1u) << "the offer is taken as it was made";
        ASSERT_TRUE(run_loop_until([&] { return p.applyRequests == 1; }, 60000));
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state().first, kIdle);
    });
}

TEST(OtaUpdate, TheImageIsStagedInTheFlashAreaAsLargeAsTheAreaIs) {
    with_provider([](Env& env, const Identity& id, const TestFabric&) {
        TestProvider& p = env.provider;
        // A file of `total` bytes in all.
        const auto image = [&](size_t total, uint8_t seed) {
            const size_t overhead = ImageFile(id.vendor, id.product, id.current + 1, total, false).size() - total;
            return ImageFile(id.vendor, id.product, id.current + 1, total - overhead, false, seed);
        };
        // True when the area begins with the file's bytes. Bytes past the file's end are not
        // compared, so leftovers from a larger earlier image do not matter.
        const auto staged = [](const std::vector<uint8_t>& file) {
            const auto area = staging_flash_sim::contents();
            return file.size() <= area.size() && std::equal(file.begin(), file.end(), area.begin());
        };
        struct Case {
            const char* name;
            size_t total;
            uint8_t seed;
        };
        // Each over what the one before left in the area.
        const Case sound[] = {
            {"far more than RAM would hold", 100 * 1024, 3},
            {"another pattern over it", 60 * 1024 + 1, 0x5A},
            {"the whole area", staging_flash::kSize, 0xC3},
        };
        // The area is erased once. The cases then write over each other, the second file being
        // smaller than the first.
        staging_flash_sim::erase_all();
        for(const Case& c : sound) {
            SCOPED_TRACE(c.name);
            p.Reset(image(c.total, c.seed));
            p.newVersion = id.current + 1;
            // Every case uses 1024-byte blocks, so the 100 KiB file takes 100 blocks.
            p.blockSize = 1024;
            ASSERT_EQ(p.image.size(), c.total);
            ASSERT_EQ(env.announce(), 0x00);
            ASSERT_TRUE(run_loop_until([&] { return p.applyRequests == 1; }, 120000)) << fw_test::log_text();
            EXPECT_TRUE(p.statusReports.empty());
            EXPECT_TRUE(staged(p.image));
            run_loop_until([] { return false; }, 1000);
            EXPECT_EQ(env.state().first, kIdle);
        }

        // One byte more than the area holds, and a flash that fails.
        p.Reset(image(100 * 1024, 3));
        p.newVersion = id.current + 1;
        // The accepted length is one byte past the area, so the node refuses it with
        // LengthTooLarge.
        p.acceptedLength = staging_flash::kSize + 1;
        ASSERT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return !p.statusReports.empty(); }, 60000));
        EXPECT_EQ(p.statusReports, std::vector<uint16_t>{kLengthTooLarge});
        run_loop_until([] { return false; }, 1000);

        p.Reset(image(100 * 1024, 3));
        p.newVersion = id.current + 1;
        // The next flash operation fails. The node must end with TransferFailed, send no apply
        // request, and log that the page at 0 was not erased.
        staging_flash_sim::fail_next(1);
        ASSERT_EQ(env.announce(), 0x00);
        ASSERT_TRUE(run_loop_until([&] { return !p.statusReports.empty(); }, 60000));
        EXPECT_EQ(p.statusReports, std::vector<uint16_t>{kTransferFailed});
        EXPECT_EQ(p.applyRequests, 0u);
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state(), std::make_pair(uint64_t{kIdle}, std::optional<uint64_t>{}));
        EXPECT_NE(fw_test::log_text().find("Staging area: page at 0 not erased"), std::string::npos);
    });
}

// The node's mDNS queries on the wire since `from`: each one's first question.
std::vector<std::string> mdns_queries(const TestWire& wire, size_t& from) {
    // Moves `from` past every packet it examines, so repeated calls return only the queries sent
    // since the previous call.
    std::vector<std::string> names;
    for(; from < wire.log.size(); ++from) {
        const WirePacket& p = wire.log[from];
        // Only packets from the node to the mDNS port are kept. Responses, packets with no
        // question and packets whose header or name cannot be parsed are skipped.
        if(p.toDevice || p.dstPort != chip::Dnssd::kMdnsPort) continue;
        const chip::ByteSpan m(p.payload.data(), p.payload.size());
        chip::Dnssd::Mdns::Header h{};
        // The first question's name starts right after the fixed-size header.
        size_t at = chip::Dnssd::Mdns::kHeaderLength;
        char name[chip::Dnssd::Mdns::kMaxNameLength + 1];
        if(chip::Dnssd::Mdns::ReadHeader(m, h) != CHIP_NO_ERROR || (h.flags & chip::Dnssd::Mdns::kFlagResponse) ||
            h.questions == 0 || chip::Dnssd::Mdns::ReadName(m, at, name, sizeof name) != CHIP_NO_ERROR)
            continue;
        names.push_back(name);
    }
    return names;
}

TEST(OtaUpdate, AProviderWithNoSessionIsLookedUpAndReachedOverTheNodesOwnCase) {
    // A provider node distinct from kAdmin, so the node has no session to it from with_provider.
    constexpr chip::NodeId kProvider = 0x000000000001B66Bull;
    with_provider([](Env& env, const Identity& id, const TestFabric& fabric) {
        // The provider: another node of the fabric on the initiator's stack,
        // answering CASE for itself.
        TestFabrics providerFabrics;
        // The provider's own operational identity on the same fabric, kept in a fabric set only
        // the responder uses.
        ASSERT_EQ(providerFabrics.Add(fabric, fabric.Issue(kProvider)), 1);
        chip::CASESession responder;
        uint64_t compressed = 0;
        {
            StackLock lock;
            // The responder listens on the initiator's exchange manager. CASE the node opens to
            // kProvider is therefore answered by the initiator's stack acting as that node.
            ASSERT_EQ(responder.ListenForSessionEstablishment(env.initiator.Exchanges(), &providerFabrics), CHIP_NO_ERROR);
            // Fabric index 1 is the only fabric the node has, and its compressed ID is part of the
            // operational instance name.
            compressed = chip::Server::GetInstance().GetFabricTable().FindFabricWithIndex(1)->GetCompressedFabricId();
        }
        char instance[80];
        // The instance name is the compressed fabric ID and the node ID, each as 16 upper-case hex
        // digits, joined by a dash.
        snprintf(instance, sizeof instance, "%016llX-%016llX._matter._tcp.local", static_cast<unsigned long long>(compressed),
            static_cast<unsigned long long>(kProvider));
        TestProvider& p = env.provider;
        p.Reset(ImageFile(id.vendor, id.product, id.current + 1, 4000, false));
        p.SetNode(kProvider);
        p.newVersion = id.current + 1;

        // Nobody answers the lookup: back to Idle, nothing asked of the provider.
        size_t from = env.wire.log.size();
        ASSERT_EQ(env.announce(kProvider), 0x00);
        std::vector<std::string> asked;
        // Waits for at least three queries within 10 s. They are collected across calls because
        // mdns_queries consumes the log as it goes.
        ASSERT_TRUE(run_loop_until([&] {
            for(const std::string& q : mdns_queries(env.wire, from)) asked.push_back(q);
            return asked.size() >= 3;
        }, 10000));
        for(const std::string& q : asked) EXPECT_TRUE(chip::Dnssd::Mdns::NamesEqual(q, instance)) << q;
        // Six more seconds let the lookup give up. The node then logs that it could not open a
        // session and never queries the provider.
        run_loop_until([] { return false; }, 6000);
        EXPECT_EQ(env.state().first, kIdle);
        EXPECT_EQ(p.queries, 0u);
        EXPECT_NE(fw_test::log_text().find("no secure session to the provider could be opened"), std::string::npos);

        // Answered: the node opens CASE to the provider at that address and
        // the update runs over it.
        from = env.wire.log.size();
        ASSERT_EQ(env.announce(kProvider), 0x00);
        // The answer is sent only after the node's first query is seen, so it arrives while the
        // lookup is live.
        ASSERT_TRUE(run_loop_until([&] { return !mdns_queries(env.wire, from).empty(); }, 10000));
        uint8_t answer[512];
        chip::Dnssd::Mdns::MessageWriter w(chip::MutableByteSpan(answer, sizeof answer));
        w.SetHeader(0, chip::Dnssd::Mdns::kFlagResponse | chip::Dnssd::Mdns::kFlagAuthoritative);
        const uint16_t unique = chip::Dnssd::Mdns::kClassIn | chip::Dnssd::Mdns::kClassTopBit;
        // A decoy SRV for another instance, on a different port, comes first. The node must take
        // only the record whose name matches its query.
        ASSERT_TRUE(w.AddSrv("Other-Instance._matter._tcp.local", unique, 120, 9999, "elsewhere.local"));
        // The matching SRV points at provider.local on the initiator's port.
        ASSERT_TRUE(w.AddSrv(instance, unique, 120, MatterInitiator::kPort, "provider.local"));
        w.EndAnswers();
        // The AAAA record gives provider.local the initiator's address, so the node's CASE attempt
        // reaches the responder above.
        const uint8_t initiatorAddress[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        ASSERT_TRUE(w.AddRecord("provider.local", chip::Dnssd::Mdns::kTypeAaaa, unique, 120,
            chip::ByteSpan(initiatorAddress, sizeof initiatorAddress)));
        const size_t length = w.Finish();
        // Injected toward the node with mDNS as both source and destination port.
        env.wire.InjectToDevice(std::vector<uint8_t>(answer, answer + length), chip::Dnssd::kMdnsPort, chip::Dnssd::kMdnsPort);
        ASSERT_TRUE(run_loop_until([&] { return p.applyRequests == 1; }, 60000)) << fw_test::log_text();
        EXPECT_EQ(p.queries, 1u);
        EXPECT_TRUE(p.eofAcknowledged);
        EXPECT_NE(fw_test::log_text().find("CASE session to node 0x1b66b established"), std::string::npos);
        {
            StackLock lock;
            // The node now holds its own CASE session to kProvider on fabric index 1.
            EXPECT_TRUE(chip::Server::GetInstance().GetSecureSessionManager().FindCaseSessionForPeer(1, kProvider).has_value());
        }
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state().first, kIdle);
        // The responder is shut down under the lock before it goes out of scope.
        StackLock lock;
        responder.Shutdown();
    });
}

TEST(OtaUpdate, TheNodeAsksItsDefaultProviderOnItsOwn) {
    // Default query interval in seconds. It is set on the node before the provider list is
    // written.
    constexpr uint32_t kIntervalS = 300;
    with_provider([](Env& env, const Identity& id, const TestFabric&) {
        {
            StackLock lock;
            chip::app::im::OtaSetDefaultQueryInterval(kIntervalS);
        }
        TestProvider& p = env.provider;
        p.Reset(ImageFile(id.vendor, id.product, id.current + 1, 3000, false));
        p.newVersion = id.current + 1;
        std::vector<MatterInitiator::Response> responses;
        // Writes attribute 0x0000 with a one-entry list naming kAdmin at endpoint 0. The write
        // must answer with a single 0x00 status.
        ASSERT_EQ(env.initiator.SendRequest(MsgType::WriteRequest, im_test::WriteRequest(0, kRequestor, 0x0000, [](TLVWriter& w) {
            TLVType list, entry;
            w.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, list);
            w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, entry);
            w.Put(ContextTag(1), kAdmin);
            w.Put(ContextTag(2), uint16_t{0});
            w.EndContainer(entry);
            w.EndContainer(list);
        }), responses), CHIP_NO_ERROR);
        ASSERT_FALSE(responses.empty());
        EXPECT_EQ(im_test::ParseWriteStatuses(responses.back().payload), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0x00}));

        // Runs 270 s, 30 s short of the interval. The predicate ends the loop early only if a
        // query comes too soon.
        run_loop_until([&] { return p.queries != 0; }, (kIntervalS - 30) * 1000);
        EXPECT_EQ(p.queries, 0u) << "not before the interval";
        // Within 90 s more, so by 360 s, the node queries on its own and the whole update runs.
        ASSERT_TRUE(run_loop_until([&] { return p.applyRequests == 1; }, 90000)) << fw_test::log_text();
        EXPECT_EQ(p.queries, 1u);
        // And again after the next interval.
        p.queryStatus = kNotAvailable;
        ASSERT_TRUE(run_loop_until([&] { return p.queries == 2; }, (kIntervalS + 30) * 1000));
        run_loop_until([] { return false; }, 1000);
        EXPECT_EQ(env.state().first, kIdle);
    });
}

} // namespace
