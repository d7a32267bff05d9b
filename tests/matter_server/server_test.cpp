// The stack's server on the booted core: its start, the fabric table it
// reads from storage, and the commissioning window's life.
#include "matter_test.h"

#include <app/im/DataModel.h>
#include <app/server/Server.h>
#include <app/util/attribute-storage.h>
#include <lib/core/TLV.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/zyn/providers/Providers.h>

#include "services/network/network.h"

#include <vector>

namespace {

using namespace matter_test;
using chip::CommissioningWindowManager;
using chip::Server;
using Seconds = chip::System::Clock::Seconds32;
namespace DL = chip::DeviceLayer;

// Counts OnStartup calls so a test can check the platform is told exactly once per successful
// start.
struct StartupDelegate : DL::PlatformManagerDelegate {
    int startups = 0;
    void OnStartup(uint32_t) override { startups++; }
};

// The IP stack and the Matter stack on the calling thread.
void start_stacks() {
    // The IP stack comes up first, then the Matter stack.
    network_on_system_start();
    start_stack();
}

// Providers installed, the common-case parameters, the server started; with
// the stack lock held.
CHIP_ERROR start_server() {
    // Only the commissionable data provider is installed here. The lock is held across Init and
    // released on return.
    start_stacks();
    StackLock lock;
    DL::SetCommissionableDataProvider(DL::ZYN::GetCommissionableDataProvider());
    chip::CommonCaseDeviceServerInitParams params;
    EXPECT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
    return Server::GetInstance().Init(params);
}

CommissioningWindowManager& windows() { return Server::GetInstance().GetCommissioningWindowManager(); }

// Administrator Commissioning's WindowStatus as a reader gets it.
uint8_t window_status() {
    // Reads attribute 0x0000 of cluster 0x003C on endpoint 0 straight through the data model into
    // an 8-byte TLV buffer, then decodes the first element. The value starts at 0xFF so a failed
    // decode does not pass for 0.
    uint8_t buf[8];
    chip::TLV::TLVWriter w;
    w.Init(buf, sizeof buf);
    chip::Protocols::InteractionModel::Status status{};
    EXPECT_EQ(chip::app::im::ReadAttribute(chip::app::ConcreteAttributePath(0, 0x003C, 0x0000), w,
                  chip::TLV::AnonymousTag(), status),
        CHIP_NO_ERROR);
    EXPECT_EQ(status, chip::Protocols::InteractionModel::Status::Success);
    chip::TLV::TLVReader r;
    r.Init(buf, w.GetLengthWritten());
    uint8_t value = 0xFF;
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Get(value), CHIP_NO_ERROR);
    return value;
}

TEST(MatterServer, ParametersDefaultToThePortsAndNothingElse) {
    const chip::ServerInitParams p;
    // A bare ServerInitParams sets only the two ports. The storage, keystore and access pointers
    // stay null until InitializeStaticResourcesBeforeServerInit fills them.
    EXPECT_EQ(p.operationalServicePort, 5540);
    EXPECT_EQ(p.userDirectedCommissioningPort, 5550);
    EXPECT_EQ(p.persistentStorageDelegate, nullptr);
    EXPECT_EQ(p.operationalKeystore, nullptr);
    EXPECT_EQ(p.accessDelegate, nullptr);
    chip::CommonCaseDeviceServerInitParams c;
    ASSERT_EQ(c.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
    EXPECT_NE(c.persistentStorageDelegate, nullptr);
    EXPECT_NE(c.operationalKeystore, nullptr);
    EXPECT_NE(c.subscriptionResumptionStorage, nullptr);
}

TEST(MatterServer, StartsTheDataModelOnItsStorageAndTellsThePlatformOnce) {
    erase_store();
    ASSERT_TRUE(run([] {
        // Static so the pointer handed to the platform manager stays valid. Its counter is reset
        // because a static survives between tests, and the delegate is removed at the end.
        static StartupDelegate delegate;
        delegate.startups = 0;
        PlatformMgr().SetDelegate(&delegate);
        ASSERT_EQ(start_server(), CHIP_NO_ERROR);
        StackLock lock;
        EXPECT_EQ(delegate.startups, 1);
        EXPECT_TRUE(Server::GetInstance().IsInitialized());
        EXPECT_FALSE(windows().IsCommissioningWindowOpen()); // none of its own
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 0);
        // Defaults loaded: On/Off's cluster revision on endpoint 1.
        uint8_t revision[2] = {};
        // The revision attribute 0xFFFD of cluster 0x0006 is read into two bytes, and only the
        // first byte is checked.
        EXPECT_EQ(emberAfReadAttribute(1, 0x0006, 0xFFFD, revision, sizeof revision),
            chip::Protocols::InteractionModel::Status::Success);
        EXPECT_EQ(revision[0], 6);
        // A second start is refused.
        chip::CommonCaseDeviceServerInitParams again;
        ASSERT_EQ(again.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
        // A second Init on the running server is refused and does not notify the platform again.
        EXPECT_EQ(Server::GetInstance().Init(again), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(delegate.startups, 1);
        PlatformMgr().SetDelegate(nullptr);
    }));
}

TEST(MatterServer, AStartWithoutStorageOrMadeToFailIsRefused) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stacks();
        StackLock lock;
        chip::ServerInitParams bare;
        // Params without a storage delegate are refused as an invalid argument.
        EXPECT_EQ(Server::GetInstance().Init(bare), CHIP_ERROR_INVALID_ARGUMENT);
        chip::CommonCaseDeviceServerInitParams params;
        ASSERT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
        // Makes the next Init fail with the given error. The server must stay uninitialized, and
        // only that one Init is affected.
        chip::Test::FailServerInit(CHIP_ERROR_INTERNAL);
        EXPECT_EQ(Server::GetInstance().Init(params), CHIP_ERROR_INTERNAL);
        EXPECT_FALSE(Server::GetInstance().IsInitialized());
        // Injected once.
        EXPECT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    }));
}

// A stored fabric index list as bytes.
std::vector<uint8_t> index_list(uint8_t next, std::vector<uint8_t> indices) {
    // Writes {0: next, 1: [indices]} as a TLV structure into 64 bytes and trims the buffer to what
    // was written. For example, index_list(4, {1, 3}) lists indices 1 and 3 with 4 as the next.
    std::vector<uint8_t> buf(64);
    chip::TLV::TLVWriter w;
    w.Init(buf.data(), buf.size());
    chip::TLV::TLVType outer, array;
    EXPECT_EQ(w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(chip::TLV::ContextTag(0), next), CHIP_NO_ERROR);
    EXPECT_EQ(w.StartContainer(chip::TLV::ContextTag(1), chip::TLV::kTLVType_Array, array), CHIP_NO_ERROR);
    for(uint8_t i : indices) EXPECT_EQ(w.Put(chip::TLV::AnonymousTag(), i), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(array), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    buf.resize(w.GetLengthWritten());
    return buf;
}

TEST(MatterServer, TheFabricTableCountsTheStoredIndices) {
    struct Row {
        const char* name;
        std::vector<uint8_t> stored; // empty: nothing stored
        CHIP_ERROR result;
        uint8_t count;
    };
    // Each row stores its bytes under the fabric index key, or stores nothing, then checks Init's
    // result. Every row, failing or not, leaves the count at 0.
    const std::vector<Row> rows = {
        {"nothing stored", {}, CHIP_NO_ERROR, 0},
        {"no fabric", index_list(1, {}), CHIP_NO_ERROR, 0},
        // The records of a listed fabric must be there.
        {"one without its records", index_list(2, {1}), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, 0},
        {"two without their records", index_list(4, {1, 3}), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, 0},
        {"index 0", index_list(2, {0}), CHIP_ERROR_INVALID_TLV_ELEMENT, 0},
        {"twice the same", index_list(3, {2, 2}), CHIP_ERROR_INVALID_TLV_ELEMENT, 0},
        {"six", index_list(7, {1, 2, 3, 4, 5, 6}), CHIP_ERROR_INVALID_TLV_ELEMENT, 0},
        {"not a structure", {0x04, 0x01}, CHIP_ERROR_WRONG_TLV_TYPE, 0},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row runs on an empty store and a freshly started stack.
        erase_store();
        ASSERT_TRUE(run([&] {
            start_stack();
            StackLock lock;
            chip::KvsPersistentStorageDelegate storage;
            if(!row.stored.empty()) {
                ASSERT_EQ(storage.SyncSetKeyValue(chip::FabricTable::kFabricIndexInfoKey, row.stored.data(),
                              static_cast<uint16_t>(row.stored.size())),
                    CHIP_NO_ERROR);
            }
            // A standalone table, not the server's, so the rows never involve a running server.
            chip::FabricTable table;
            EXPECT_EQ(table.Init(&storage), row.result);
            EXPECT_EQ(table.FabricCount(), row.count);
        }));
    }
}

TEST(MatterServer, TheWindowOpensWithTheSetupValuesAndClosesAfterItsTime) {
    erase_store();
    ASSERT_TRUE(run([] {
        ASSERT_EQ(start_server(), CHIP_NO_ERROR);
        {
            StackLock lock;
            EXPECT_EQ(window_status(), 0); // not open
            // Opens a basic window of 900 s. A second open while it stands is refused.
            ASSERT_EQ(windows().OpenBasicCommissioningWindow(Seconds(900)), CHIP_NO_ERROR);
            EXPECT_TRUE(windows().IsCommissioningWindowOpen());
            EXPECT_EQ(window_status(), 2); // a basic window
            // The discriminator and advertisement mode are checked against the setup values the
            // window was opened with.
            EXPECT_EQ(windows().GetDiscriminator(), 3840);
            EXPECT_EQ(windows().GetAdvertisementMode(), chip::CommissioningWindowAdvertisement::kAllSupported);
            EXPECT_EQ(windows().OpenBasicCommissioningWindow(Seconds(900)), CHIP_ERROR_INCORRECT_STATE);
        }
        // At 899 s the window is still open. Two seconds later, past the 900 s mark, it has timed
        // out, reads status 0 again and has logged the time-out.
        run_loop_for(899'000);
        {
            StackLock lock;
            EXPECT_TRUE(windows().IsCommissioningWindowOpen());
        }
        run_loop_for(2'000);
        StackLock lock;
        EXPECT_FALSE(windows().IsCommissioningWindowOpen());
        EXPECT_EQ(window_status(), 0);
        EXPECT_NE(fw_test::log_text().find("Commissioning window timed out"), std::string::npos);
        // It opens again afterwards.
        EXPECT_EQ(windows().OpenBasicCommissioningWindow(Seconds(180)), CHIP_NO_ERROR);
    }, 1200 * sim::kNsPerS));
}

TEST(MatterServer, TheWindowRefusesTimeoutsOutsideItsRangeAndAMissingProvider) {
    struct Row {
        uint32_t seconds;
        CHIP_ERROR result;
    };
    erase_store();
    ASSERT_TRUE(run([] {
        ASSERT_EQ(start_server(), CHIP_NO_ERROR);
        StackLock lock;
        // A manager that the server never set up refuses to open.
        CommissioningWindowManager unstarted;
        EXPECT_EQ(unstarted.OpenBasicCommissioningWindow(), CHIP_ERROR_INCORRECT_STATE);
        // The accepted range is 180 to 900 s inclusive: 179, 901 and 0 are all refused. The window
        // is closed after each row so a success does not make the next open fail as already open.
        for(const Row& row : std::vector<Row>{{179, CHIP_ERROR_INVALID_ARGUMENT}, {901, CHIP_ERROR_INVALID_ARGUMENT},
                {0, CHIP_ERROR_INVALID_ARGUMENT}, {180, CHIP_NO_ERROR}, {900, CHIP_NO_ERROR}}) {
            SCOPED_TRACE(row.seconds);
            EXPECT_EQ(windows().OpenBasicCommissioningWindow(Seconds(row.seconds)), row.result);
            windows().CloseCommissioningWindow();
        }
        // With no commissionable data provider, the open is refused and no window opens.
        DL::SetCommissionableDataProvider(nullptr);
        EXPECT_EQ(windows().OpenBasicCommissioningWindow(), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_FALSE(windows().IsCommissioningWindowOpen());
    }));
}

TEST(MatterServer, TwentyFailedAttemptsCloseTheWindowAndASuccessKeepsItOpen) {
    erase_store();
    ASSERT_TRUE(run([] {
        ASSERT_EQ(start_server(), CHIP_NO_ERROR);
        StackLock lock;
        ASSERT_EQ(windows().OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
        // Nineteen failures, then a success: the window stays open and the success does not clear
        // the count.
        for(int i = 0; i < 19; i++) windows().OnSessionEstablishmentError(CHIP_ERROR_INVALID_SIGNATURE);
        windows().OnSessionEstablished(chip::SessionHandle());
        EXPECT_TRUE(windows().IsCommissioningWindowOpen());
        EXPECT_EQ(windows().GetFailedAttempts(), 19);
        // The twentieth failure closes the window and logs the reason.
        windows().OnSessionEstablishmentError(CHIP_ERROR_INVALID_SIGNATURE);
        EXPECT_FALSE(windows().IsCommissioningWindowOpen());
        EXPECT_NE(fw_test::log_text().find("Too many failed PASE attempts"), std::string::npos);
        // A fresh window counts afresh.
        ASSERT_EQ(windows().OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
        EXPECT_EQ(windows().GetFailedAttempts(), 0);
    }));
}

} // namespace
