// The diagnostics clusters' and Time Synchronization's commands through the
// interaction model, each as a table: what is taken, what is refused and
// with which status, who may invoke it; the attributes and events they
// change, and Time Synchronization's settings kept over a restart.

#include "im_device.h"
#include "memory_storage.h"

#include <app/EventLogging.h>
#include <app/clusters/DiagnosticLogs.h>
#include <app/clusters/ServerClusters.h>
#include <platform/DiagnosticDataProvider.h>
#include <system/SystemClock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace im_test;
using chip::Access::Privilege;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

constexpr uint16_t kRoot = 0;
constexpr uint32_t kGeneralDiagnostics = 0x0033;
constexpr uint32_t kSoftwareDiagnostics = 0x0034;
constexpr uint32_t kThreadDiagnostics = 0x0035;
constexpr uint32_t kWiFiDiagnostics = 0x0036;
constexpr uint32_t kEthernetDiagnostics = 0x0037;
constexpr uint32_t kTimeSynchronization = 0x0038;

using FieldsFn = std::function<void(TLVWriter&)>;

// Opens a container of the given type under tag, runs body, and closes it. body captures the
// writer itself, and write errors are not checked.
template <typename Body>
void Container(TLVWriter& w, chip::TLV::Tag tag, TLVType type, Body body) {
    TLVType outer;
    w.StartContainer(tag, type, outer);
    body();
    w.EndContainer(outer);
}

// The command's fields structure around `body`.
FieldsFn With(std::function<void(TLVWriter&)> body) {
    return [body](TLVWriter& w) { Container(w, ContextTag(1), chip::TLV::kTLVType_Structure, [&] { body(w); }); };
}

// One invoke and its expected answer. status and response are compared with ==, so a case
// expecting a response command leaves status empty, and the reverse.
struct CommandCase {
    const char* name;
    uint32_t cluster;
    uint32_t command;
    FieldsFn fields; // empty: no fields
    Privilege privilege;
    std::optional<uint8_t> status;   // the answer's status; none: a response command
    std::optional<uint32_t> response;
};

// Each case gets a fresh Client on fabric index 2 with the case's privilege. That fabric index is
// the one later read back as the trusted source's fabric and removed in the restart test. check
// runs after the status and command have been compared.
void RunCommands(const std::vector<CommandCase>& cases, std::function<void(const CommandCase&, const InvokeAnswer&)> check = {}) {
    for(const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.context.privilege = c.privilege;
        client.context.subject.fabricIndex = 2;
        const auto out = client.answer(MsgType::InvokeCommandRequest, InvokeRequest(kRoot, c.cluster, c.command, false, c.fields),
            MsgType::InvokeCommandResponse);
        ASSERT_TRUE(out);
        const auto answer = ParseInvokeResponse(*out);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->command, c.response);
        if(check) check(c, *answer);
    }
}

// SetUTCTime by the commissioner.
void SetUtc(uint64_t utcUs) {
    Client client;
    EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kTimeSynchronization, 0x00, false, With([utcUs](TLVWriter& w) {
        w.Put(ContextTag(0), utcUs);
        w.Put(ContextTag(1), uint8_t{3});
    }))),
        0x00);
}

namespace DL = chip::DeviceLayer;

// A diagnostic provider that only counts ResetWatermarks calls. supported and result are set per
// case to steer the cluster.
class Watermarks : public DL::DiagnosticDataProvider {
public:
    bool supported = true;
    CHIP_ERROR result = CHIP_NO_ERROR;
    int resets = 0;
    bool SupportsWatermarks() override { return supported; }
    CHIP_ERROR ResetWatermarks() override {
        resets++;
        return result;
    }
};

TEST(ImDiagnosticsCommands, TakenRefusedAndWhoMay) {
    const Bytes key(16, 0x5A);
    // The key goes under tag 0 and a 64-bit trigger code under tag 1.
    auto trigger = [](Bytes key) {
        return With([key](TLVWriter& w) {
            w.PutBytes(ContextTag(0), key.data(), static_cast<uint32_t>(key.size()));
            w.Put(ContextTag(1), uint64_t{0x0033000000000001});
        });
    };
    // A 16-byte key gets 0x7E, the same status as an operator gets. A 15- or 32-byte key gets
    // 0x87, and a non-byte field gets 0x85.
    const std::vector<CommandCase> cases = {
        {"TestEventTrigger: no key opens the triggers here", kGeneralDiagnostics, 0x00, trigger(key), Privilege::kManage, 0x7E, {}},
        {"TestEventTrigger: a short key", kGeneralDiagnostics, 0x00, trigger(Bytes(15, 1)), Privilege::kManage, 0x87, {}},
        {"TestEventTrigger: a long key", kGeneralDiagnostics, 0x00, trigger(Bytes(32, 1)), Privilege::kManage, 0x87, {}},
        {"TestEventTrigger: not a key", kGeneralDiagnostics, 0x00, With([](TLVWriter& w) { w.Put(ContextTag(0), uint8_t{1}); }),
         Privilege::kManage, 0x85, {}},
        {"TestEventTrigger by an operator", kGeneralDiagnostics, 0x00, trigger(key), Privilege::kOperate, 0x7E, {}},
        {"TimeSnapshot", kGeneralDiagnostics, 0x01, {}, Privilege::kOperate, {}, 0x02},
        {"TimeSnapshot by a viewer", kGeneralDiagnostics, 0x01, {}, Privilege::kView, 0x7E, {}},
        {"Wi-Fi ResetCounts by an operator", kWiFiDiagnostics, 0x00, {}, Privilege::kOperate, 0x00, {}},
        {"Wi-Fi ResetCounts by a viewer", kWiFiDiagnostics, 0x00, {}, Privilege::kView, 0x7E, {}},
        {"Ethernet ResetCounts", kEthernetDiagnostics, 0x00, {}, Privilege::kManage, 0x00, {}},
        {"Ethernet ResetCounts by an operator", kEthernetDiagnostics, 0x00, {}, Privilege::kOperate, 0x7E, {}},
        {"Thread ResetCounts", kThreadDiagnostics, 0x00, {}, Privilege::kManage, 0x00, {}},
        {"Thread ResetCounts by an operator", kThreadDiagnostics, 0x00, {}, Privilege::kOperate, 0x7E, {}},
    };
    on_device([&] {
        RunCommands(cases, [](const CommandCase& c, const InvokeAnswer& a) {
            // TimeSnapshot is the only case with a response command, so only it is checked here.
            if(!c.response) return;
            // TimeSnapshot: the system time, no POSIX time while the node holds none.
            ASSERT_EQ(a.fields.count(0), 1u);
            // Field 0 is within 10 ms of the stack's monotonic milliseconds.
            EXPECT_NEAR(static_cast<double>(a.fields.at(0).u),
                static_cast<double>(chip::System::SystemClock().GetMonotonicMilliseconds64().count()), 10.0);
            ASSERT_EQ(a.fields.count(1), 1u);
            EXPECT_EQ(a.fields.at(1).type, chip::TLV::kTLVType_Null);
        });
        // With a time: TimeSnapshot's POSIX time is the real time.
        SetUtc(800000000ull * 1000000);
        RunCommands({{"TimeSnapshot with a time", kGeneralDiagnostics, 0x01, {}, Privilege::kOperate, {}, 0x02}},
            [](const CommandCase&, const InvokeAnswer& a) {
                ASSERT_EQ(a.fields.count(1), 1u);
                // The expected value adds 946684800 s to the UTC seconds just set and scales the
                // sum to ms, all within 10 ms.
                EXPECT_NEAR(static_cast<double>(a.fields.at(1).u), (800000000.0 + 946684800.0) * 1000, 10.0);
            });
    });
}

TEST(ImDiagnosticsCommands, ResetWatermarksAsTheProviderCan) {
    struct Case {
        const char* name;
        bool supported;
        CHIP_ERROR result;
        Privilege privilege;
        uint8_t status;
        int resets;
    };
    // A provider error gives status 0x01 after one reset call. An unsupported provider gives 0x81
    // and an operator gives 0x7E, neither of which calls the provider.
    const std::vector<Case> cases = {
        {"reset", true, CHIP_NO_ERROR, Privilege::kManage, 0x00, 1},
        {"the provider fails", true, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE, Privilege::kManage, 0x01, 1},
        {"no watermarks kept", false, CHIP_NO_ERROR, Privilege::kManage, 0x81, 0},
        {"by an operator", true, CHIP_NO_ERROR, Privilege::kOperate, 0x7E, 0},
    };
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Watermarks provider;
            provider.supported = c.supported;
            provider.result = c.result;
            // The provider is a stack object, so it is uninstalled at the end of each iteration
            // before it goes out of scope.
            DL::SetDiagnosticDataProvider(&provider);
            Client client;
            client.context.privilege = c.privilege;
            EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kSoftwareDiagnostics, 0x00)), c.status);
            EXPECT_EQ(provider.resets, c.resets);
            DL::SetDiagnosticDataProvider(nullptr);
        }
        // The device's own provider keeps no watermark to reset.
        Client client;
        // With the test provider cleared, the device's own provider answers with status 0x01.
        EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kSoftwareDiagnostics, 0x00)), 0x01);
    });
}

TEST(ImDiagnosticsCommands, UpTimeIsTheStacksClockInSeconds) {
    on_device([] {
        Client client;
        const Report r = client.read_one(kRoot, kGeneralDiagnostics, 0x0002);
        ASSERT_FALSE(r.status);
        // Integer division by 1000 truncates: 12999 ms reads as 12 s.
        EXPECT_EQ(r.value.u, chip::System::SystemClock().GetMonotonicMilliseconds64().count() / 1000);
    });
}

// Time Synchronization.
FieldsFn TrustedSource(std::optional<uint64_t> node) {
    return With([node](TLVWriter& w) {
        if(!node) {
            w.PutNull(ContextTag(0));
            return;
        }
        Container(w, ContextTag(0), chip::TLV::kTLVType_Structure, [&] {
            w.Put(ContextTag(0), *node);
            w.Put(ContextTag(1), uint16_t{0});
        });
    });
}

struct Zone {
    int32_t offset;
    uint64_t validAt;
    std::optional<std::string> name;
};

// An array of zone structures; a zone without a name leaves out tag 2.
FieldsFn TimeZones(std::vector<Zone> zones) {
    return With([zones](TLVWriter& w) {
        Container(w, ContextTag(0), chip::TLV::kTLVType_Array, [&] {
            for(const Zone& z : zones) {
                Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] {
                    w.Put(ContextTag(0), z.offset);
                    w.Put(ContextTag(1), z.validAt);
                    if(z.name) w.PutString(ContextTag(2), z.name->c_str());
                });
            }
        });
    });
}

struct Dst {
    int32_t offset;
    uint64_t from;
    std::optional<uint64_t> until;
};

// An offset without an end writes a null under tag 2 rather than leaving the field out.
FieldsFn DstOffsets(std::vector<Dst> offsets) {
    return With([offsets](TLVWriter& w) {
        Container(w, ContextTag(0), chip::TLV::kTLVType_Array, [&] {
            for(const Dst& d : offsets) {
                Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] {
                    w.Put(ContextTag(0), d.offset);
                    w.Put(ContextTag(1), d.from);
                    if(d.until) {
                        w.Put(ContextTag(2), *d.until);
                    } else {
                        w.PutNull(ContextTag(2));
                    }
                });
            }
        });
    });
}

// A null server clears the default NTP setting.
FieldsFn Ntp(std::optional<std::string> server) {
    return With([server](TLVWriter& w) {
        if(server) {
            w.PutString(ContextTag(0), server->c_str());
        } else {
            w.PutNull(ContextTag(0));
        }
    });
}

// Reads one Time Synchronization attribute and expects a value rather than a status.
Value ReadTs(uint32_t attribute) {
    Client client;
    const Report r = client.read_one(kRoot, kTimeSynchronization, attribute);
    EXPECT_FALSE(r.status);
    return r.value;
}

// The Time Synchronization events logged since `from`: their ids.
std::vector<uint32_t> TsEvents(chip::app::EventNumber from) {
    Client client;
    const auto out = client.answer(MsgType::ReadRequest, [&] {
        // Hand-builds the ReadRequest: an event path at tag 1 that names only the cluster, and an
        // event filter at tag 2 that starts at event number `from`.
        Bytes message(600);
        TLVWriter w;
        w.Init(message.data(), message.size());
        Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] {
            Container(w, ContextTag(1), chip::TLV::kTLVType_Array, [&] {
                Container(w, AnonymousTag(), chip::TLV::kTLVType_List, [&] { w.Put(ContextTag(2), kTimeSynchronization); });
            });
            Container(w, ContextTag(2), chip::TLV::kTLVType_Array, [&] {
                Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] { w.Put(ContextTag(1), from); });
            });
        });
        // The 600-byte buffer is cut down to what the writer produced.
        message.resize(w.GetLengthWritten());
        return message;
    }(), MsgType::ReportData);
    std::vector<uint32_t> ids;
    // No ReportData answer gives an empty list, which fails the callers' equality checks.
    if(!out) return ids;
    // EventReports (2) > EventReportIB > EventDataIB (1) > path (0) > event (3).
    chip::TLV::TLVReader r;
    r.Init(out->data(), out->size());
    TLVType t0, t1, t2, t3, t4;
    // The first Next moves onto the outer structure so it can be entered.
    r.Next();
    r.EnterContainer(t0);
    while(r.Next() == CHIP_NO_ERROR) {
        // Every top-level element except tag 2 is skipped. A malformed report just yields fewer
        // ids, because errors on Enter/Exit are ignored.
        if(chip::TLV::TagNumFromTag(r.GetTag()) != 2) continue;
        r.EnterContainer(t1);
        while(r.Next() == CHIP_NO_ERROR) {
            r.EnterContainer(t2);
            while(r.Next() == CHIP_NO_ERROR) {
                if(chip::TLV::TagNumFromTag(r.GetTag()) != 1) continue;
                r.EnterContainer(t3);
                while(r.Next() == CHIP_NO_ERROR) {
                    if(chip::TLV::TagNumFromTag(r.GetTag()) != 0) continue;
                    r.EnterContainer(t4);
                    while(r.Next() == CHIP_NO_ERROR) {
                        uint32_t id = 0;
                        // Tag 3 inside the event path is the event id; any that fails to read as
                        // uint32_t is skipped.
                        if(chip::TLV::TagNumFromTag(r.GetTag()) == 3 && r.Get(id) == CHIP_NO_ERROR) ids.push_back(id);
                    }
                    r.ExitContainer(t4);
                }
                r.ExitContainer(t3);
            }
            r.ExitContainer(t2);
        }
        r.ExitContainer(t1);
    }
    return ids;
}

TEST(ImTimeSynchronization, CommandsTakenRefusedAndWhoMay) {
    // 65 characters, used for the name-too-long case.
    const std::string longName(65, 'x');
    // All cases share one device state, so the attribute reads afterwards show what the accepted
    // cases left: the first SetTimeZone (2 zones), SetDSTOffset (2 offsets), the fd00:37::1 NTP
    // server and node 0x55. Every later refusal leaves these unchanged.
    const std::vector<CommandCase> cases = {
        {"SetTrustedTimeSource", kTimeSynchronization, 0x01, TrustedSource(0x55), Privilege::kAdminister, 0x00, {}},
        {"SetTrustedTimeSource by a manager", kTimeSynchronization, 0x01, TrustedSource(0x55), Privilege::kManage, 0x7E, {}},
        {"SetTrustedTimeSource: not a structure", kTimeSynchronization, 0x01,
         With([](TLVWriter& w) { w.Put(ContextTag(0), uint8_t{1}); }), Privilege::kAdminister, 0x85, {}},
        {"SetTimeZone", kTimeSynchronization, 0x02, TimeZones({{3600, 0, "Europe/Berlin"}, {7200, 5000, {}}}), Privilege::kManage,
         {}, 0x03},
        {"SetTimeZone by an operator", kTimeSynchronization, 0x02, TimeZones({{3600, 0, {}}}), Privilege::kOperate, 0x7E, {}},
        {"SetTimeZone: the first zone not from the start", kTimeSynchronization, 0x02, TimeZones({{3600, 10, {}}}),
         Privilege::kManage, 0x87, {}},
        {"SetTimeZone: an offset beyond UTC+14", kTimeSynchronization, 0x02, TimeZones({{50401, 0, {}}}), Privilege::kManage,
         0x87, {}},
        {"SetTimeZone: an offset before UTC-12", kTimeSynchronization, 0x02, TimeZones({{-43201, 0, {}}}), Privilege::kManage,
         0x87, {}},
        {"SetTimeZone: a name too long", kTimeSynchronization, 0x02, TimeZones({{0, 0, longName}}), Privilege::kManage, 0x87, {}},
        {"SetTimeZone: no zone", kTimeSynchronization, 0x02, TimeZones({}), Privilege::kManage, 0x87, {}},
        {"SetTimeZone: more zones than kept", kTimeSynchronization, 0x02, TimeZones({{0, 0, {}}, {0, 1, {}}, {0, 2, {}}}),
         Privilege::kManage, 0x89, {}},
        {"SetDSTOffset", kTimeSynchronization, 0x04, DstOffsets({{3600, 0, 1000}, {0, 1000, {}}}), Privilege::kManage, 0x00, {}},
        {"SetDSTOffset by an operator", kTimeSynchronization, 0x04, DstOffsets({}), Privilege::kOperate, 0x7E, {}},
        {"SetDSTOffset: overlapping", kTimeSynchronization, 0x04, DstOffsets({{3600, 0, 1000}, {0, 999, {}}}), Privilege::kManage,
         0x87, {}},
        {"SetDSTOffset: one without end before another", kTimeSynchronization, 0x04, DstOffsets({{3600, 0, {}}, {0, 5, {}}}),
         Privilege::kManage, 0x87, {}},
        {"SetDSTOffset: ending before it starts", kTimeSynchronization, 0x04, DstOffsets({{3600, 10, 10}}), Privilege::kManage,
         0x87, {}},
        {"SetDSTOffset: more than kept", kTimeSynchronization, 0x04, DstOffsets({{0, 0, 1}, {0, 1, 2}, {0, 2, 3}}),
         Privilege::kManage, 0x89, {}},
        {"SetDefaultNTP: an IPv6 address", kTimeSynchronization, 0x05, Ntp("fd00:37::1"), Privilege::kAdminister, 0x00, {}},
        {"SetDefaultNTP by a manager", kTimeSynchronization, 0x05, Ntp("fd00::1"), Privilege::kManage, 0x7E, {}},
        {"SetDefaultNTP: a name the node cannot resolve", kTimeSynchronization, 0x05, Ntp("pool.ntp.org"),
         Privilege::kAdminister, 0x85, {}},
        {"SetDefaultNTP: neither name nor address", kTimeSynchronization, 0x05, Ntp("fd00::1::2"), Privilege::kAdminister,
         0x85, {}},
        {"SetDefaultNTP: too long", kTimeSynchronization, 0x05, Ntp(std::string(129, 'a')), Privilege::kAdminister, 0x87, {}},
    };
    on_device([&] {
        // Time Synchronization starts with no storage, so nothing from these cases is persisted.
        chip::app::InitEventLogging(nullptr);
        chip::app::im::InitTimeSynchronization(nullptr);
        RunCommands(cases, [](const CommandCase& c, const InvokeAnswer& a) {
            if(!c.response) return;
            ASSERT_EQ(a.fields.count(0), 1u);
            // The response's field 0 must be true.
            EXPECT_TRUE(a.fields.at(0).b); // DSTOffsetRequired: no database here
        });
        // What the accepted ones left.
        const Value trusted = ReadTs(0x0003);
        ASSERT_EQ(trusted.type, chip::TLV::kTLVType_Structure);
        // The stored fabric comes from the invoker's context (fabric 2), not from the request,
        // whose tag 1 carried 0.
        EXPECT_EQ(trusted.fields.at(0).u, 2u); // the invoker's fabric
        EXPECT_EQ(trusted.fields.at(1).u, 0x55u);
        EXPECT_EQ(ReadTs(0x0004).text, "fd00:37::1");
        const Value zones = ReadTs(0x0005);
        ASSERT_EQ(zones.entries.size(), 2u);
        EXPECT_EQ(zones.entries[0].at(2).text, "Europe/Berlin");
        EXPECT_EQ(ReadTs(0x0006).entries.size(), 2u);
        // Attributes 0x000A and 0x000B both read 2, which agrees with three-entry lists being
        // refused with 0x89 while two-entry lists were taken.
        EXPECT_EQ(ReadTs(0x000A).u, 2u);
        EXPECT_EQ(ReadTs(0x000B).u, 2u);
        // SetTimeZone: TimeZoneStatus and, the offsets gone, DSTTableEmpty; SetDSTOffset none (no time yet).
        EXPECT_EQ(TsEvents(0), (std::vector<uint32_t>{0x02, 0x00}));
        // Nulls clear them.
        RunCommands({{"SetTrustedTimeSource null", kTimeSynchronization, 0x01, TrustedSource({}), Privilege::kAdminister, 0x00, {}},
            {"SetDefaultNTP null", kTimeSynchronization, 0x05, Ntp({}), Privilege::kAdminister, 0x00, {}}});
        EXPECT_EQ(ReadTs(0x0003).type, chip::TLV::kTLVType_Null);
        EXPECT_EQ(ReadTs(0x0004).type, chip::TLV::kTLVType_Null);
    });
}

TEST(ImTimeSynchronization, LocalTimeAppliesTheZoneAndTheOffsetInForce) {
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        chip::app::im::InitTimeSynchronization(nullptr);
        // 800000000 s, expressed in µs.
        constexpr uint64_t kNowUs = 800000000ull * 1000000;
        // A +3600 s zone. The local time stays null until a UTC time is set.
        RunCommands({{"zone", kTimeSynchronization, 0x02, TimeZones({{3600, 0, {}}}), Privilege::kManage, {}, 0x03}});
        EXPECT_EQ(ReadTs(0x0007).type, chip::TLV::kTLVType_Null); // no UTC time yet
        SetUtc(kNowUs);
        // Events logged from here on are the only ones TsEvents returns.
        const chip::app::EventNumber before = chip::app::NextEventNumber();
        // The DST offset of +3600 s starts 1 µs before now and runs 100 s, so it is in force when
        // local time is read.
        RunCommands({{"summer time now", kTimeSynchronization, 0x04, DstOffsets({{3600, kNowUs - 1, kNowUs + 100000000}}),
            Privilege::kManage, 0x00, {}}});
        const Value local = ReadTs(0x0007);
        const Value utc = ReadTs(0x0000);
        // Local minus UTC is 3600 + 3600 s = 7200e6 µs, within 20 ms because the two reads are
        // separate.
        EXPECT_NEAR(static_cast<double>(local.u - utc.u), 7200e6, 20e3);
        EXPECT_EQ(TsEvents(before), (std::vector<uint32_t>{0x01})); // DSTStatus: in force
        // An empty list removes DST, leaving just the zone's 3600e6 µs.
        RunCommands({{"no summer time", kTimeSynchronization, 0x04, DstOffsets({}), Privilege::kManage, 0x00, {}}});
        EXPECT_NEAR(static_cast<double>(ReadTs(0x0007).u - ReadTs(0x0000).u), 3600e6, 20e3);
        EXPECT_EQ(TsEvents(before), (std::vector<uint32_t>{0x01, 0x00, 0x01})); // DSTStatus, DSTTableEmpty, DSTStatus
    });
}

TEST(ImTimeSynchronization, SettingsAreKeptOverARestartAndTheSourceGoesWithItsFabric) {
    on_device([] {
        // In-memory storage. Each of the four accepted commands below should leave exactly one
        // stored value.
        fw_test::MemoryStorage storage;
        chip::app::InitEventLogging(nullptr);
        chip::app::im::InitTimeSynchronization(&storage);
        RunCommands({{"source", kTimeSynchronization, 0x01, TrustedSource(0x77), Privilege::kAdminister, 0x00, {}},
            {"zone", kTimeSynchronization, 0x02, TimeZones({{-18000, 0, "America/New_York"}}), Privilege::kManage, {}, 0x03},
            {"offset", kTimeSynchronization, 0x04, DstOffsets({{3600, 10, {}}}), Privilege::kManage, 0x00, {}},
            {"ntp", kTimeSynchronization, 0x05, Ntp("::1"), Privilege::kAdminister, 0x00, {}}});
        EXPECT_EQ(storage.values.size(), 4u);
        // Re-initializing without storage drops the trusted source; re-initializing with storage
        // restores every setting.
        chip::app::im::InitTimeSynchronization(nullptr);
        EXPECT_EQ(ReadTs(0x0003).type, chip::TLV::kTLVType_Null);
        chip::app::im::InitTimeSynchronization(&storage);
        EXPECT_EQ(ReadTs(0x0003).fields.at(1).u, 0x77u);
        EXPECT_EQ(ReadTs(0x0004).text, "::1");
        ASSERT_EQ(ReadTs(0x0005).entries.size(), 1u);
        EXPECT_EQ(ReadTs(0x0005).entries[0].at(2).text, "America/New_York");
        ASSERT_EQ(ReadTs(0x0006).entries.size(), 1u);
        // Another fabric's removal leaves the source; its own takes it, with MissingTrustedTimeSource.
        const chip::app::EventNumber before = chip::app::NextEventNumber();
        // The source was set from fabric 2, so removing fabric 1 leaves it and removing fabric 2
        // clears it, logging event 0x04.
        chip::app::im::OnTimeSynchronizationFabricRemoved(1);
        EXPECT_EQ(ReadTs(0x0003).type, chip::TLV::kTLVType_Structure);
        chip::app::im::OnTimeSynchronizationFabricRemoved(2);
        EXPECT_EQ(ReadTs(0x0003).type, chip::TLV::kTLVType_Null);
        EXPECT_EQ(TsEvents(before), (std::vector<uint32_t>{0x04}));
        // The removal also cleared the stored copy, so a re-init from storage still reads null.
        chip::app::im::InitTimeSynchronization(&storage);
        EXPECT_EQ(ReadTs(0x0003).type, chip::TLV::kTLVType_Null);
        // Leaves Time Synchronization without a pointer to the local storage, which goes away when
        // the lambda returns.
        chip::app::im::InitTimeSynchronization(nullptr);
    });
}

} // namespace

namespace logs {

using chip::app::Clusters::DiagnosticLogs::IntentEnum;

// A log of `size` bytes for end-user support; no other.
struct FakeLog : chip::app::Clusters::DiagnosticLogs::LogProvider {
    size_t size = 0;
    // Copies the last min(size, out.size()) bytes of a log whose byte k is 'a' + k % 26; whole is
    // true only when all of it fits. For size 5000 and a 1024-byte buffer, bytes 3976..4999 are
    // copied and whole is false.
    bool CopyLog(IntentEnum intent, chip::MutableByteSpan& out, bool& whole) override {
        if(intent != IntentEnum::kEndUserSupport) return false;
        const size_t n = std::min(size, out.size());
        for(size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>('a' + (size - n + i) % 26);
        out.reduce_size(n);
        whole = n == size;
        return true;
    }
};

// Intent under tag 0 and transfer protocol under tag 1; the file designator under tag 2 appears
// only when given.
FieldsFn Request(uint8_t intent, uint8_t protocol, std::optional<std::string> designator = {}) {
    return With([=](TLVWriter& w) {
        w.Put(ContextTag(0), intent);
        w.Put(ContextTag(1), protocol);
        if(designator) w.PutString(ContextTag(2), designator->c_str());
    });
}

TEST(ImDiagnosticLogs, TheRecentLogInlineAndWhatCannotBeGiven) {
    struct Case {
        const char* name;
        size_t logSize;
        FieldsFn request;
        Privilege privilege;
        std::optional<uint8_t> imStatus; // refused before any response
        uint8_t status;                  // RetrieveLogsResponse's
        size_t content;
    };
    // The inline content is capped at 1024 bytes. A 5000-byte log sent inline gives its last 1024
    // bytes, while asking for BDX with that log gives status 4 and no content. An empty log gives
    // the same status 2 as an intent with no log.
    const std::vector<Case> cases = {
        {"end-user log inline", 300, Request(0, 0), Privilege::kOperate, {}, 0, 300},
        {"a log longer than a response: its end", 5000, Request(0, 0), Privilege::kOperate, {}, 0, 1024},
        {"BDX asked, the log fits inline", 300, Request(0, 1, "log.txt"), Privilege::kOperate, {}, 0, 300},
        {"BDX asked for a log that needs it", 5000, Request(0, 1, "log.txt"), Privilege::kOperate, {}, 4, 0},
        {"network diagnostics: none kept", 300, Request(1, 0), Privilege::kOperate, {}, 2, 0},
        {"crash logs: none kept", 300, Request(2, 0), Privilege::kOperate, {}, 2, 0},
        {"an empty log", 0, Request(0, 0), Privilege::kOperate, {}, 2, 0},
        {"BDX without a file designator", 300, Request(0, 1), Privilege::kOperate, 0x85, 0, 0},
        {"a designator too long", 300, Request(0, 1, std::string(33, 'f')), Privilege::kOperate, 0x87, 0, 0},
        {"an unknown intent", 300, Request(3, 0), Privilege::kOperate, 0x87, 0, 0},
        {"an unknown protocol", 300, Request(0, 2), Privilege::kOperate, 0x87, 0, 0},
        {"by a viewer", 300, Request(0, 0), Privilege::kView, 0x7E, 0, 0},
    };
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FakeLog log;
            log.size = c.logSize;
            chip::app::Clusters::DiagnosticLogs::SetLogProvider(&log);
            Client client;
            client.context.privilege = c.privilege;
            const auto out = client.answer(MsgType::InvokeCommandRequest, InvokeRequest(kRoot, 0x0032, 0x00, false, c.request),
                MsgType::InvokeCommandResponse);
            ASSERT_TRUE(out);
            const auto answer = ParseInvokeResponse(*out);
            ASSERT_TRUE(answer);
            // The stack-allocated log is uninstalled before the checks, because a refused case
            // leaves through continue.
            chip::app::Clusters::DiagnosticLogs::SetLogProvider(nullptr);
            if(c.imStatus) {
                EXPECT_EQ(answer->status, c.imStatus);
                continue;
            }
            ASSERT_EQ(answer->command, 0x01u);
            EXPECT_EQ(answer->fields.at(0).u, c.status);
            EXPECT_EQ(answer->fields.at(1).bytes.size(), c.content);
            if(c.content > 0) {
                // The last content byte is the log's newest one: for a 300-byte log, 299 % 26 =
                // 13, giving 'n'.
                EXPECT_EQ(answer->fields.at(1).bytes.back(), 'a' + (c.logSize - 1) % 26); // the newest byte last
            }
            EXPECT_EQ(answer->fields.count(3), 1u);                                                     // TimeSinceBoot
        }
        // No provider: no logs.
        Client client;
        const auto out = client.answer(MsgType::InvokeCommandRequest, InvokeRequest(kRoot, 0x0032, 0x00, false, Request(0, 0)),
            MsgType::InvokeCommandResponse);
        ASSERT_TRUE(out);
        // With no provider installed, the answer is status 2, the same as an empty log.
        EXPECT_EQ(ParseInvokeResponse(*out)->fields.at(0).u, 2u);
    });
}

} // namespace logs
