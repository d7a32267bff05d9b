// Scenes through the server over CASE, from the in-process initiator on
// virtual time: each fabric's scenes survive a restart in the key-value
// store, and RemoveFabric takes the removed fabric's with it.
#include "im_client.h"
#include "server_env.h"

#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <protocols/interaction_model/MessageTypes.h>

#include <memory>

namespace {

using namespace matter_test;
using chip::TLV::ContextTag;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using MsgType = chip::Protocols::InteractionModel::MsgType;

constexpr chip::NodeId kDeviceNode = 0xDEDEDEDE00010001ull;
constexpr chip::NodeId kAdminOne = 0x000000000001B669ull;
constexpr chip::NodeId kAdminTwo = 0x000000000002B669ull;
constexpr uint32_t kOnOff = 0x0006;
constexpr uint32_t kScenes = 0x0062;
constexpr uint32_t kOperationalCredentials = 0x003E;

// No provider is registered here; only request and response traffic is needed.
struct Env {
    TestWire wire;
    MatterInitiator initiator{wire};
    explicit Env() {
        server_test::start_server(wire, 0);
        EXPECT_EQ(initiator.Init(), CHIP_NO_ERROR);
    }
    ~Env() {
        initiator.Shutdown();
        wire.Shutdown();
    }

    // Wraps the members in a structure under context tag 1 and returns the parsed last response.
    // It returns nullopt if the send fails or brings no response.
    std::optional<im_test::InvokeAnswer> invoke(uint16_t endpoint, uint32_t cluster, uint32_t command,
        std::function<void(TLVWriter&)> members = {}) {
        std::vector<MatterInitiator::Response> responses;
        const auto fields = [&](TLVWriter& w) {
            TLVType outer;
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
            if(members) members(w);
            w.EndContainer(outer);
        };
        if(initiator.SendRequest(MsgType::InvokeCommandRequest, im_test::InvokeRequest(endpoint, cluster, command, false, fields),
               responses) != CHIP_NO_ERROR ||
            responses.empty())
            return std::nullopt;
        return im_test::ParseInvokeResponse(responses.back().payload);
    }
    // A scene command's status: its response's, or the command's.
    std::optional<uint8_t> scene(uint32_t command, uint16_t group, uint8_t id) {
        // Every scene command here goes to endpoint 1, with the group in tag 0 and the scene ID in
        // tag 1.
        auto a = invoke(1, kScenes, command, [&](TLVWriter& w) {
            w.Put(ContextTag(0), group);
            w.Put(ContextTag(1), id);
        });
        if(!a) return std::nullopt;
        // When the node answers with a response command, its first field is the status; otherwise
        // the plain invoke status is used.
        return a->command ? std::optional(static_cast<uint8_t>(a->fields[0].u)) : a->status;
    }
    std::optional<bool> isOn() {
        std::vector<MatterInitiator::Response> responses;
        if(initiator.SendRequest(MsgType::ReadRequest, im_test::ReadRequest({{1, kOnOff, 0x0000}}), responses) != CHIP_NO_ERROR ||
            responses.empty())
            return std::nullopt;
        const auto report = im_test::ParseReportData(responses.front().payload);
        // Exactly one report is expected. Anything else reads as nullopt, so comparisons with true
        // or false fail.
        if(!report || report->reports.size() != 1) return std::nullopt;
        return report->reports[0].value.b;
    }
    // FabricSceneInfo read without the fabric filter.
    std::vector<im_test::Fields> sceneInfo() {
        std::vector<MatterInitiator::Response> responses;
        // The false argument turns off fabric filtering, so entries from every fabric come back.
        // On any failure the list is empty.
        if(initiator.SendRequest(MsgType::ReadRequest, im_test::ReadRequest({{1, kScenes, 0x0002}}, {}, 0, false),
               responses) != CHIP_NO_ERROR ||
            responses.empty())
            return {};
        const auto report = im_test::ParseReportData(responses.front().payload);
        return report && report->reports.size() == 1 ? report->reports[0].value.entries : std::vector<im_test::Fields>{};
    }
};

// True only when the fabric's scene record can be read from the key-value store into 256 bytes.
// The key puts the index in hex, so fabric 2 gives f/2/sc.
bool StoredScenes(chip::FabricIndex fabric) {
    StackLock lock;
    chip::KvsPersistentStorageDelegate storage;
    char key[16];
    snprintf(key, sizeof key, "f/%x/sc", static_cast<unsigned>(fabric));
    uint8_t buffer[256];
    uint16_t size = sizeof buffer;
    return storage.SyncGetKeyValue(key, buffer, size) == CHIP_NO_ERROR;
}

TEST(ScenesCase, ScenesOutliveARestartAndLeaveWithTheirFabric) {
    erase_store();
    // Made on the booted core, kept across the restart.
    std::unique_ptr<TestFabric> fabricOne, fabricTwo;
    std::unique_ptr<OperationalIdentity> identityOne, identityTwo;
    ASSERT_TRUE(run([&] {
        Env env;
        fabricOne = std::make_unique<TestFabric>(0xFAB0000000000001ull, false);
        fabricTwo = std::make_unique<TestFabric>(0xFAB0000000000002ull, true);
        identityOne = std::make_unique<OperationalIdentity>(fabricOne->Issue(kAdminOne));
        identityTwo = std::make_unique<OperationalIdentity>(fabricTwo->Issue(kAdminTwo));
        const TestFabric& one = *fabricOne;
        const TestFabric& two = *fabricTwo;
        const OperationalIdentity& adminOne = *identityOne;
        const OperationalIdentity& adminTwo = *identityTwo;
        server_test::commission(one, kDeviceNode, kAdminOne);
        server_test::commission(two, kDeviceNode, kAdminTwo);
        ASSERT_EQ(env.initiator.EstablishCase(one, adminOne, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        ASSERT_TRUE(env.invoke(1, kOnOff, 0x01));
        // With the light on, scene 1 of group 0 is stored under fabric one.
        EXPECT_EQ(env.scene(0x04, 0, 1), 0x00); // StoreScene: on
        // The initiator now speaks as fabric two's administrator. Its own scene 1 is stored with
        // the light off, separate from fabric one's.
        ASSERT_EQ(env.initiator.EstablishCase(two, adminTwo, kDeviceNode), CHIP_NO_ERROR);
        ASSERT_TRUE(env.invoke(1, kOnOff, 0x00));
        EXPECT_EQ(env.scene(0x04, 0, 1), 0x00); // the other fabric's scene 1: off
        EXPECT_TRUE(StoredScenes(1));
        EXPECT_TRUE(StoredScenes(2));
    }, 600 * sim::kNsPerS));

    // The second run uses no erase_store and no commissioning, so the node must bring back both
    // fabrics and their scenes from storage.
    ASSERT_TRUE(run([&] {
        Env env;
        const TestFabric& one = *fabricOne;
        const TestFabric& two = *fabricTwo;
        const OperationalIdentity& adminOne = *identityOne;
        const OperationalIdentity& adminTwo = *identityTwo;
        ASSERT_EQ(env.initiator.EstablishCase(one, adminOne, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_EQ(env.isOn(), false); // On/Off starts off
        // Command 0x05 brings back fabric one's stored on state, as the following read shows.
        EXPECT_EQ(env.scene(0x05, 0, 1), 0x00);
        EXPECT_EQ(env.isOn(), true);
        const auto info = env.sceneInfo();
        // The unfiltered read holds one entry per fabric.
        ASSERT_EQ(info.size(), 2u);

        ASSERT_EQ(env.initiator.EstablishCase(two, adminTwo, kDeviceNode), CHIP_NO_ERROR);
        EXPECT_EQ(env.scene(0x05, 0, 1), 0x00);
        EXPECT_EQ(env.isOn(), false);
        // The second fabric's administrator removes the first fabric.
        auto removed = env.invoke(0, kOperationalCredentials, 0x0A, [](TLVWriter& w) { w.Put(ContextTag(0), uint8_t{1}); });
        ASSERT_TRUE(removed && removed->command);
        EXPECT_EQ(removed->fields[0].u, 0u);
        // The removed fabric's scene record is gone from storage, while the other fabric's stays.
        EXPECT_FALSE(StoredScenes(1));
        EXPECT_TRUE(StoredScenes(2));
        const auto left = env.sceneInfo();
        ASSERT_EQ(left.size(), 1u);
        im_test::Fields entry = left[0];
        // The remaining entry carries fabric index 2 in tag 0xFE.
        EXPECT_EQ(entry[0xFE].u, 2u);
        EXPECT_EQ(entry[0].u, 1u);
        EXPECT_EQ(env.scene(0x01, 0, 1), 0x00); // ViewScene: still there
    }, 600 * sim::kNsPerS));
}

} // namespace
