// The Matter service on the booted core: the records it opens stood up by the
// test, its thread started as the launcher starts it, and what it does
// observed where it calls into the stack (those calls are wrapped at link
// time in this binary).
#include "matter_test.h"
#include "test_fabric.h"

#include "services/matter/matter.h"
#include "services/network/network.h"
#include "services/wifi/wifi_messages.h"
#include "services/wifi/wifi_station.h"

#include <app/im/EventLog.h>

#include <app/server/Server.h>
#include <credentials/DeviceAttestationCredsProvider.h>
#include <credentials/examples/DeviceAttestationCredsExample.h>
#include <lib/core/TLV.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInfoProvider.h>
#include <platform/zyn/providers/Providers.h>

#include "setup_settings.h"

#include "mivo/core/log.h"
#include "mivo/core/pubsub.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"

#include <tuple>
#include <vector>

namespace {

using namespace matter_test;
using chip::Server;
namespace DL = chip::DeviceLayer;

// What the wrapped calls saw; reset by every scenario.
struct Observed {
    // Counted from zero in each scenario. memory_inits and server_inits stay 0 until the stack
    // starts, which is how the scenarios tell "not started yet" from "started".
    int memory_inits = 0;
    TickType_t memory_init_tick = 0;
    int server_inits = 0;
    // True only if, at the moment Server::Init is entered, each of the four getters returns the
    // ZYN providers or the example attestation provider. One provider not yet installed makes it
    // false.
    bool providers_before_server = false;
    bool storage_before_server = false;
    bool locked_in_server_init = false;
    int windows = 0;
    uint32_t window_seconds = 0;
    // Starts at -1 and window_result at CHIP_ERROR_INTERNAL, so a check for mode 0 or
    // CHIP_NO_ERROR can only pass if the wrapped window call really ran.
    int window_mode = -1;
    std::string window_thread;
    bool locked_at_window = false;
    bool after_start_at_window = false;
    CHIP_ERROR window_result = CHIP_ERROR_INTERNAL;
} observed;

// The device-information provider's storage, read through a member pointer.
struct StoragePeek : DL::DeviceInfoProvider {
    // Naming mStorage through the derived StoragePeek makes the protected member reachable as a
    // member pointer, and that pointer is then applied to any DeviceInfoProvider. A null result
    // means no storage delegate is set.
    static chip::PersistentStorageDelegate* of(DL::DeviceInfoProvider* p) { return p->*(&StoragePeek::mStorage); }
};

// Whether the calling thread holds the CHIP stack lock; both wrappers sample it on the service's
// thread.
bool locked() { return DL::PlatformMgr().IsChipStackLockedByCurrentThread(); }

} // namespace

extern "C" {
CHIP_ERROR __real__ZN4chip8Platform10MemoryInitEPvm(void* buf, size_t size);
// Counts the call and takes the tick before the real initialisation runs, so the first scenario
// can measure the start's delay from the Up publish; the real call's result passes through
// unchanged.
CHIP_ERROR __wrap__ZN4chip8Platform10MemoryInitEPvm(void* buf, size_t size) {
    observed.memory_inits++;
    observed.memory_init_tick = xTaskGetTickCount();
    return __real__ZN4chip8Platform10MemoryInitEPvm(buf, size);
}

CHIP_ERROR __real__ZN4chip6Server4InitERKNS_16ServerInitParamsE(Server* self, const chip::ServerInitParams& params);
// Samples the lock and the provider state before forwarding to the real Server::Init.
// storage_before_server therefore shows the state before the server exists, which the second
// scenario expects to be false.
CHIP_ERROR __wrap__ZN4chip6Server4InitERKNS_16ServerInitParamsE(Server* self, const chip::ServerInitParams& params) {
    observed.server_inits++;
    observed.locked_in_server_init = locked();
    observed.providers_before_server =
        DL::GetDeviceInfoProvider() == DL::ZYN::GetDeviceInfoProvider() &&
        DL::GetDeviceInstanceInfoProvider() == DL::ZYN::GetDeviceInstanceInfoProvider() &&
        DL::GetCommissionableDataProvider() == DL::ZYN::GetCommissionableDataProvider() &&
        chip::Credentials::GetDeviceAttestationCredentialsProvider() ==
            chip::Credentials::Examples::GetExampleDACProvider();
    observed.storage_before_server = StoragePeek::of(DL::ZYN::GetDeviceInfoProvider()) != nullptr;
    return __real__ZN4chip6Server4InitERKNS_16ServerInitParamsE(self, params);
}

CHIP_ERROR __real__ZN4chip26CommissioningWindowManager28OpenBasicCommissioningWindowENSt6chrono8durationIjSt5ratioILl1ELl1EEEENS_32CommissioningWindowAdvertisementE(
    chip::CommissioningWindowManager* self, chip::System::Clock::Seconds32 timeout,
    chip::CommissioningWindowAdvertisement mode);
// Records the duration, mode, calling thread's name and lock state, then the real call's result.
// The scenarios use these to check that the window opens once, from the service thread, under the
// lock.
CHIP_ERROR __wrap__ZN4chip26CommissioningWindowManager28OpenBasicCommissioningWindowENSt6chrono8durationIjSt5ratioILl1ELl1EEEENS_32CommissioningWindowAdvertisementE(
    chip::CommissioningWindowManager* self, chip::System::Clock::Seconds32 timeout,
    chip::CommissioningWindowAdvertisement mode) {
    observed.windows++;
    observed.window_seconds = timeout.count();
    observed.window_mode = static_cast<int>(mode);
    observed.window_thread = mivo_thread_get_current()->name;
    observed.locked_at_window = locked();
    // The start is over once the provider has its storage: the call comes
    // from the loop's work, not from the start.
    observed.after_start_at_window = StoragePeek::of(DL::ZYN::GetDeviceInfoProvider()) != nullptr;
    observed.window_result =
        __real__ZN4chip26CommissioningWindowManager28OpenBasicCommissioningWindowENSt6chrono8durationIjSt5ratioILl1ELl1EEEENS_32CommissioningWindowAdvertisementE(
            self, timeout, mode);
    return observed.window_result;
}
}

namespace {

// The records the service opens, then its thread as the launcher starts it.
struct Service {
    MivoPubSub* wifi = nullptr;
    MivoPubSub* station = nullptr;
    MivoThread* thread = nullptr;

    Service() {
        // Resets every observation so counts left by an earlier scenario in the same binary cannot
        // satisfy this one's checks.
        observed = Observed{};
        // The example provider lives outside the image a reset restores.
        DL::ZYN::GetDeviceInfoProvider()->SetStorageDelegate(nullptr);
        mivo_hal_random_init(); // as the board's start-up does
        network_on_system_start(); // the IP stack's thread and "network"
        wifi = mivo_pubsub_alloc();
        station = mivo_pubsub_alloc();
        // Both records must exist before start(), since the service opens them when its thread
        // begins.
        mivo_record_create("wifi_station", station);
        mivo_record_create("wifi", wifi);
    }
    void start() {
        // The name MatterSrv is the tag service_lines searches for and the value window_thread is
        // compared with.
        thread = mivo_thread_alloc_ex("MatterSrv", 8192, matter_srv, nullptr);
        mivo_thread_start(thread);
    }
    void publish(WifiState state) {
        // The wifi record carries a single byte per message, so the enum is narrowed first. The
        // station record carries the whole WifiStationEvent.
        uint8_t byte = state;
        mivo_pubsub_publish(wifi, &byte);
    }
    void publish(WifiStationEvent event) { mivo_pubsub_publish(station, &event); }
    // Started, the station up, the stack running.
    void start_up() {
        // The 100 ms wait lets the thread subscribe before Up is published; the first scenario
        // shows an Up sent earlier is never seen. The 4000 ms that follow cover the 3 s delay and
        // the stack's start.
        start();
        mivo_delay_ms(100);
        publish(WifiStateUp);
        mivo_delay_ms(4000);
    }
    // Reads the FreeRTOS state through the thread pointer cast to a task handle. After a failed
    // server start the scenario expects eSuspended.
    bool suspended() const { return eTaskGetState(reinterpret_cast<TaskHandle_t>(thread)) == eSuspended; }
};

// The service's lines, each from its tag on.
std::vector<std::string> service_lines() {
    std::vector<std::string> lines;
    const std::string& log = fw_test::log_text();
    // Each match of the tag yields one line. Taking one character before the match keeps the level
    // letter, and the line ends before its CRLF. For example, "I][MatterSrv] \033[0mWaiting for
    // network..." is kept with its colour escape. The search resumes one character past the match.
    for(size_t at = log.find("][MatterSrv] "); at != std::string::npos; at = log.find("][MatterSrv] ", at + 1)) {
        const size_t end = log.find("\r\n", at);
        lines.push_back(log.substr(at - 1, end - at + 1));
    }
    return lines;
}

TEST(MatterService, WaitsForTheFirstUpPublishedAfterItSubscribedThenStartsThreeSecondsLater) {
    erase_store();
    ASSERT_TRUE(run([] {
        Service srv;
        // The service has not subscribed yet, so this Up is lost and the stack must not start from
        // it.
        srv.publish(WifiStateUp); // before the service subscribed: not seen
        srv.start();
        mivo_delay_ms(100);
        ASSERT_EQ(service_lines(), std::vector<std::string>{"I][MatterSrv] \033[0mWaiting for network..."});
        // Down, Deinit, and Down again, 15 s in all, must not start the stack; only Up does.
        for(WifiState s : {WifiStateDown, WifiStateDeinit, WifiStateDown}) {
            srv.publish(s);
            mivo_delay_ms(5000);
        }
        EXPECT_EQ(observed.memory_inits, 0);

        const TickType_t up = xTaskGetTickCount();
        srv.publish(WifiStateUp);
        mivo_delay_ms(4000);
        ASSERT_EQ(observed.memory_inits, 1);
        // Unsigned tick difference: the stack starts 3000 ticks after Up, with one tick of slack
        // for the delay's rounding.
        EXPECT_GE(observed.memory_init_tick - up, 3000u);
        EXPECT_LE(observed.memory_init_tick - up, 3001u);
        EXPECT_EQ(observed.server_inits, 1);
        EXPECT_EQ(observed.windows, 1);

        // Later changes of the station change nothing.
        for(WifiState s : {WifiStateUp, WifiStateDown, WifiStateUp}) {
            srv.publish(s);
            mivo_delay_ms(4000);
        }
        EXPECT_EQ(observed.memory_inits, 1);
        EXPECT_EQ(observed.server_inits, 1);
        EXPECT_EQ(observed.windows, 1);
        // Still running after a successful start, in contrast to the failing-start scenario.
        EXPECT_FALSE(srv.suspended());
    }));
}

TEST(MatterService, StartsTheServerWithProvidersInstalledAndOpensOneWindowFromTheLoop) {
    erase_store();
    ASSERT_TRUE(run([] {
        Service srv;
        srv.start();
        mivo_delay_ms(100);
        srv.publish(WifiStateUp);
        mivo_delay_ms(4000);
        EXPECT_TRUE(observed.locked_in_server_init);
        EXPECT_TRUE(observed.providers_before_server);
        EXPECT_FALSE(observed.storage_before_server);
        // Not set before Server::Init but equal to the server's persistent storage afterwards, so
        // the provider gets its storage between the server's start and the window.
        EXPECT_EQ(StoragePeek::of(DL::ZYN::GetDeviceInfoProvider()), &Server::GetInstance().GetPersistentStorage());

        EXPECT_EQ(observed.windows, 1);
        // The window lasts 900 s. The wrapped call's own result must also be CHIP_NO_ERROR, or the
        // log is printed.
        EXPECT_EQ(observed.window_seconds, 900u);
        EXPECT_EQ(observed.window_mode, 0);
        EXPECT_EQ(observed.window_result, CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_EQ(observed.window_thread, "MatterSrv");
        EXPECT_TRUE(observed.locked_at_window);
        EXPECT_TRUE(observed.after_start_at_window);
        // The test thread takes the stack lock before reading server state that the service thread
        // also uses.
        StackLock lock;
        EXPECT_TRUE(Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen());
        EXPECT_EQ(Server::GetInstance().GetSecuredPort(), 5540);
        EXPECT_EQ(Server::GetInstance().GetUserDirectedCommissioningPort(), 5550);
    }));
    // The passcode never reaches the log.
    EXPECT_EQ(fw_test::log_text().find("24681357"), std::string::npos);
}

// The settings text as the providers read it.
std::string settings_text() {
    // One byte more than the maximum leaves room for the terminator. A failed read gives an empty
    // string, which then fails the checks below.
    char text[kSetupSettingsTextMax + 1];
    return setup_settings_read("", text, sizeof text) ? text : "";
}

// As a person reads them: the QR code payload and the manual pairing code,
// from the passcode of the settings, discriminator 3840, vendor 0xFFF1,
// product 0x8001, the standard flow, found on the network; in the log and
// beside the secrets in the settings.
TEST(MatterService, LogsItsPairingCodesAndPutsThemInItsSettings) {
    const std::string salt = "salt=T3J2ZWxhbiBTUEFLRTIrIA==\n";
    const struct {
        std::string settings;
        const char* qr; // null: no codes
        const char* manual;
        std::string after; // the settings then; "": the defaults with the codes
    } cases[] = {
        {"", "MT:-24J0AFN00K4VR1VJ00", "35620515060", ""},
        {"passcode=20202021\n" + salt, "MT:-24J0AFN00KA0648G00", "34970112332",
            "passcode=20202021\n" + salt + "qrcode=MT:-24J0AFN00KA0648G00\nmanualcode=34970112332\n"},
        // Codes of other settings give way where they stand; the rest stays.
        {"# mine\r\npasscode=20202021\r\n" + salt + "manualcode=35620515060\r\nqrcode=MT:old", "MT:-24J0AFN00KA0648G00",
            "34970112332",
            "# mine\r\npasscode=20202021\r\n" + salt + "manualcode=34970112332\r\nqrcode=MT:-24J0AFN00KA0648G00"},
        {"passcode=12345678\n" + salt, nullptr, nullptr, "passcode=12345678\n" + salt},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        erase_store();
        // An empty case means no settings text at all (null), not an empty text. The reload makes
        // the provider read the new text before the service starts.
        setup_settings::set_memory_text(c.settings.empty() ? nullptr : c.settings.c_str());
        DL::ZYN::GetCommissionableDataProvider()->ReloadSettings();
        std::string text;
        ASSERT_TRUE(run([&] {
            Service srv;
            srv.start_up();
            EXPECT_EQ(observed.server_inits, 1);
            text = settings_text();
        }));
        const std::string& log = fw_test::log_text();
        // With no codes, the log must carry the failure line and no "MT:" anywhere, so neither
        // code leaks in part.
        if(c.qr == nullptr) {
            EXPECT_NE(log.find("No pairing codes: 0x2f"), std::string::npos) << log;
            EXPECT_EQ(log.find("MT:"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(std::string("[SVR] QR code payload: ") + c.qr + "\r\n"), std::string::npos) << log;
            EXPECT_NE(log.find(std::string("[SVR] Manual pairing code: ") + c.manual + "\r\n"), std::string::npos) << log;
        }
        // With the defaults, the whole text is not fixed, so the test only checks the passcode
        // line and the two code lines in order.
        if(c.after.empty()) {
            EXPECT_NE(text.find("\npasscode=24681357\n"), std::string::npos) << text;
            EXPECT_NE(text.find(std::string("\nqrcode=") + c.qr + "\nmanualcode=" + c.manual + "\n"), std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text, c.after);
        }
    }
    // Restores the default settings so later scenarios do not read this loop's last case.
    setup_settings::set_memory_text(nullptr);
    DL::ZYN::GetCommissionableDataProvider()->ReloadSettings();
}

TEST(MatterService, AFailingServerStartIsLoggedReleasesTheLockAndSuspendsTheThread) {
    erase_store();
    ASSERT_TRUE(run([] {
        Service srv;
        // The next Server::Init returns CHIP_ERROR_NO_MEMORY; the wrapper still counts the
        // attempt.
        chip::Test::FailServerInit(CHIP_ERROR_NO_MEMORY);
        srv.start();
        mivo_delay_ms(100);
        srv.publish(WifiStateUp);
        mivo_delay_ms(4000);
        EXPECT_EQ(observed.server_inits, 1);
        const std::vector<std::string> lines = service_lines();
        // Only the waiting line and the error line: nothing after the failure is logged by the
        // service.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "E][MatterSrv] \033[0mFailed to start: 0xb");
        EXPECT_TRUE(srv.suspended());
        EXPECT_EQ(Access::QueuedEvents(), 0u);
        // Held by nobody: the test takes it.
        StackLock lock;
        mivo_delay_ms(2000);
        EXPECT_EQ(observed.windows, 0);
    }));
}

// Wi-Fi Network Diagnostics' events in the log: {event, first field, second field}.
std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> wifi_events() {
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> out;
    // Walks the event log in number order; each step asks for the first event numbered above the
    // last one.
    for(const chip::app::im::EventRecord* e = chip::app::im::NextEvent(0); e != nullptr; e = chip::app::im::NextEvent(e->number + 1)) {
        if(e->cluster != 0x0036) continue;
        uint64_t fields[2] = {};
        chip::TLV::TLVReader r;
        r.Init(e->data, e->length);
        chip::TLV::TLVType outer;
        // Fields with context tags 0 and 1 fill fields; other tags are skipped. A missing field
        // stays 0, so an event without fields reads as {event, 0, 0}.
        if(r.Next() == CHIP_NO_ERROR && r.EnterContainer(outer) == CHIP_NO_ERROR) {
            while(r.Next() == CHIP_NO_ERROR) {
                const uint32_t tag = chip::TLV::TagNumFromTag(r.GetTag());
                if(tag < 2) r.Get(fields[tag]);
            }
        }
        out.emplace_back(e->event, fields[0], fields[1]);
    }
    return out;
}

TEST(MatterService, TheStationsChangesReachWiFiDiagnosticsOnTheMatterThread) {
    erase_store();
    ASSERT_TRUE(run([] {
        Service srv;
        srv.start_up();
        // Lost, then the main processor's Disconnect (no second status), a
        // failed join, a join, a Disconnect.
        srv.publish(WifiStationEvent{WifiStationEventDisconnected, WifiJoinFailureUnknown, kWifiReasonInactivity, 0x10011});
        srv.publish(WifiStateDown);
        srv.publish(WifiStationEvent{WifiStationEventJoinFailed, WifiJoinFailureAuthentication, kWifiStatusUnspecified, 0x10009});
        srv.publish(WifiStationEvent{WifiStationEventJoinFailed, WifiJoinFailureSsidNotFound, kWifiStatusUnspecified, 0x10003});
        srv.publish(WifiStateUp);
        srv.publish(WifiStationEvent{WifiStationEventDisconnected, WifiJoinFailureUnknown, kWifiReasonLeaving, 0});
        srv.publish(WifiStateDown);
        // Gives the Matter thread time to handle all six publishes before the log is read under
        // the lock.
        mivo_delay_ms(100);
        StackLock lock;
        using E = std::tuple<uint32_t, uint64_t, uint64_t>;
        // Eight records for six publishes, so some publishes yield more than one event. The order
        // must match the publish order.
        EXPECT_EQ(wifi_events(), (std::vector<E>{{2, 0, 0}, {0, 4, 0}, {2, 1, 0}, {1, 2, 1}, {1, 3, 1}, {2, 0, 0}, {0, 8, 0}, {2, 1, 0}}));
    }));
}

// A fabric stored as commissioning leaves it.
void store_fabric() {
    // Writes through KVS storage under the stack lock, so the second run's server loads this
    // fabric from the same store.
    chip::KvsPersistentStorageDelegate storage;
    StackLock lock;
    chip::FabricTable table;
    ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
    const fabric_test::TestCa ca;
    EXPECT_EQ(fabric_test::CommissionFabric(table, ca, 0x1234), 1);
}

TEST(MatterService, ANodeWithAStoredFabricOpensNoWindow) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        store_fabric();
        run_loop_for(3000); // the key map's save
    }));
    // The store is not erased between the two runs, so the service starts with the fabric already
    // present.
    ASSERT_TRUE(run([] {
        Service srv;
        srv.start();
        mivo_delay_ms(100);
        srv.publish(WifiStateUp);
        mivo_delay_ms(5000);
        EXPECT_EQ(observed.server_inits, 1);
        StackLock lock;
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 1);
        // With a stored fabric the server starts but no window is requested and none is open.
        EXPECT_EQ(observed.windows, 0);
        EXPECT_FALSE(Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen());
    }));
}

} // namespace
