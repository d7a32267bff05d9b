// Time Synchronization's own synchronisation on virtual time, against
// sources of the test's own: a trusted time source on the in-process
// initiator's CASE session that answers a read of UTCTime and Granularity
// (or holds no time, stays silent, or never ends its report), and an SNTP
// server on the test wire.
// The source that answers sets the clock, TimeSource and Granularity; when
// none does, TimeFailure; the node asks again later, and at its start once a
// source is stored.
#include "text.h"
#include <app/im/EventLog.h>
#include <app/clients/TimeSyncClient.h>
#include "im_client.h"
#include "server_env.h"

#include <app/server/Server.h>
#include <messaging/ExchangeContext.h>
#include <messaging/ExchangeDelegate.h>
#include <protocols/interaction_model/MessageTypes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
constexpr uint32_t kTimeSync = 0x0038;
constexpr uint16_t kSourceEndpoint = 3;
constexpr uint16_t kNtpPort = 123;
constexpr uint64_t kUsPerS = 1000000;
constexpr uint64_t kMatterEpochUnixS = 946684800;
constexpr uint64_t kNtpEpochToUnixS = 2208988800; // 1900 to 1970
// TimeSourceEnum, GranularityEnum.
constexpr uint64_t kAdmin_ = 2, kNodeTimeCluster = 3, kNonMatterSntp = 4;
constexpr uint64_t kNoTime = 0, kSeconds = 2, kMilliseconds = 3, kMicroseconds = 4;

uint64_t now_us() {
    return chip::System::SystemClock().GetMonotonicMicroseconds64().count();
}

// The trusted time source: a node of the fabric on the initiator that
// answers a read of Time Synchronization's UTCTime and Granularity on its
// endpoint, from a clock of its own (µs since 2000 = base + the virtual
// clock).
class TestTimeSource final : public chip::Messaging::UnsolicitedMessageHandler, public chip::Messaging::ExchangeDelegate {
public:
    enum class Mode { Answer, NoTime, Silent, Endless };
    Mode mode = Mode::Answer;
    uint8_t granularity = kMicroseconds;
    uint64_t baseUs = 0;
    size_t reads = 0;
    std::vector<uint64_t> readAtMs;
    // The paths of the last read, as {endpoint, cluster, attribute}, and its fabric filter.
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> lastPaths;
    bool lastFabricFiltered = false;

    uint64_t UtcUs() const { return baseUs + now_us(); }

    CHIP_ERROR OnUnsolicitedMessageReceived(const chip::PayloadHeader&, chip::Messaging::ExchangeDelegate*& delegate) override {
        delegate = this;
        return CHIP_NO_ERROR;
    }
    void OnResponseTimeout(chip::Messaging::ExchangeContext*) override {}
    CHIP_ERROR OnMessageReceived(chip::Messaging::ExchangeContext* ec, const chip::PayloadHeader& header, ByteSpan payload) override {
        // Endless: each chunk acknowledged brings another.
        if(header.HasMessageType(MsgType::StatusResponse) && mode == Mode::Endless) return SendReport(ec);
        if(!header.HasMessageType(MsgType::ReadRequest)) return CHIP_NO_ERROR;
        reads++;
        readAtMs.push_back(now_us() / 1000);
        ParseRead(payload);
        if(mode == Mode::Silent) return CHIP_NO_ERROR;
        return SendReport(ec);
    }

private:
    CHIP_ERROR SendReport(chip::Messaging::ExchangeContext* ec) {
        uint8_t buffer[200];
        TLVWriter w;
        w.Init(buffer, sizeof buffer);
        TLVType message, reports;
        w.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, message);
        w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Array, reports);
        for(uint32_t attribute : {0u, 1u}) {
            TLVType report, data, path;
            w.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, report);
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, data);
            w.Put(ContextTag(0), uint32_t{1});
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_List, path);
            w.Put(ContextTag(2), kSourceEndpoint);
            w.Put(ContextTag(3), kTimeSync);
            w.Put(ContextTag(4), attribute);
            w.EndContainer(path);
            if(attribute == 1) {
                w.Put(ContextTag(2), mode == Mode::NoTime ? uint8_t{kNoTime} : granularity);
            } else if(mode == Mode::NoTime) {
                w.PutNull(ContextTag(2));
            } else {
                w.Put(ContextTag(2), UtcUs());
            }
            w.EndContainer(data);
            w.EndContainer(report);
        }
        w.EndContainer(reports);
        const bool more = mode == Mode::Endless;
        if(more) w.PutBoolean(ContextTag(3), true);
        w.PutBoolean(ContextTag(4), !more);
        w.Put(ContextTag(0xFF), uint8_t{11});
        w.EndContainer(message);
        return ec->SendMessage(MsgType::ReportData, ByteSpan(buffer, w.GetLengthWritten()),
            more ? chip::Messaging::SendFlags(chip::Messaging::SendMessageFlags::kExpectResponse) : chip::Messaging::SendFlags());
    }

    void ParseRead(ByteSpan payload) {
        lastPaths.clear();
        lastFabricFiltered = false;
        chip::TLV::TLVReader r;
        r.Init(payload);
        TLVType message, paths, path;
        if(r.Next() != CHIP_NO_ERROR || r.EnterContainer(message) != CHIP_NO_ERROR) return;
        while(r.Next() == CHIP_NO_ERROR) {
            if(r.GetTag() == ContextTag(3)) r.Get(lastFabricFiltered);
            if(r.GetTag() != ContextTag(0)) continue;
            r.EnterContainer(paths);
            while(r.Next() == CHIP_NO_ERROR) {
                r.EnterContainer(path);
                uint64_t parts[3] = {~0ull, ~0ull, ~0ull};
                while(r.Next() == CHIP_NO_ERROR) {
                    const uint32_t tag = chip::TLV::TagNumFromTag(r.GetTag());
                    if(tag >= 2 && tag <= 4) r.Get(parts[tag - 2]);
                }
                r.ExitContainer(path);
                lastPaths.emplace_back(parts[0], parts[1], parts[2]);
            }
            r.ExitContainer(paths);
        }
    }
};

// An SNTP server at the initiator's address on the wire: it answers each
// request with its time (unix µs = base + the virtual clock), echoing the
// request's transmit timestamp.
struct TestNtpServer {
    bool answer = true;
    bool echo = true; // false: a stale originate timestamp, as a forger's guess
    // Applied to each answer before it goes.
    std::function<void(std::vector<uint8_t>&)> spoil;
    uint64_t baseUs = 0;
    size_t requests = 0;
    std::vector<uint64_t> requestAtMs;

    void Install(TestWire& wire) {
        std::function<void(const WirePacket&)> next = wire.deliverToInitiator;
        wire.deliverToInitiator = [this, next, &wire](const WirePacket& p) {
            if(p.dstPort != kNtpPort) {
                if(next) next(p);
                return;
            }
            requests++;
            requestAtMs.push_back(now_us() / 1000);
            if(!answer || p.payload.size() != 48) return;
            std::vector<uint8_t> reply(48, 0);
            reply[0] = 0x24; // no leap warning, version 4, server
            reply[1] = 2;    // stratum
            if(echo) std::copy(p.payload.begin() + 40, p.payload.end(), reply.begin() + 24);
            const uint64_t unix = baseUs + now_us();
            const uint64_t seconds = unix / kUsPerS + kNtpEpochToUnixS;
            const uint64_t fraction = ((unix % kUsPerS) << 32) / kUsPerS;
            for(size_t at : {32u, 40u}) {
                for(int i = 0; i < 4; i++) reply[at + i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
                for(int i = 0; i < 4; i++) reply[at + 4 + i] = static_cast<uint8_t>(fraction >> (24 - 8 * i));
            }
            if(spoil) spoil(reply);
            WirePacket out;
            out.toDevice = true;
            out.srcPort = kNtpPort;
            out.dstPort = p.srcPort;
            out.payload = std::move(reply);
            wire.Send(std::move(out), true);
        };
    }
};

struct Env {
    TestWire wire;
    MatterInitiator initiator{wire};
    TestTimeSource source;
    TestNtpServer ntp;
    Env() {
        server_test::start_server(wire, 0);
        EXPECT_EQ(initiator.Init(), CHIP_NO_ERROR);
        ntp.Install(wire);
        StackLock lock;
        EXPECT_EQ(initiator.Exchanges().RegisterUnsolicitedMessageHandlerForProtocol(chip::Protocols::InteractionModel::Id, &source),
            CHIP_NO_ERROR);
    }
    ~Env() {
        initiator.Shutdown();
        wire.Shutdown();
    }
    std::optional<uint8_t> invoke(uint32_t command, std::function<void(TLVWriter&)> field) {
        std::vector<MatterInitiator::Response> responses;
        const auto fields = [field](TLVWriter& w) {
            TLVType outer;
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
            field(w);
            w.EndContainer(outer);
        };
        if(initiator.SendRequest(MsgType::InvokeCommandRequest, im_test::InvokeRequest(0, kTimeSync, command, false, fields),
               responses) != CHIP_NO_ERROR ||
            responses.empty())
            return std::nullopt;
        return im_test::ParseInvokeStatus(responses.back().payload);
    }
    // SetTrustedTimeSource: the administrator itself, on the source's endpoint.
    void trust_admin() {
        EXPECT_EQ(invoke(0x01, [](TLVWriter& w) {
            TLVType outer;
            w.StartContainer(ContextTag(0), chip::TLV::kTLVType_Structure, outer);
            w.Put(ContextTag(0), kAdmin);
            w.Put(ContextTag(1), kSourceEndpoint);
            w.EndContainer(outer);
        }),
            0x00);
    }
    void set_ntp(std::optional<std::string> server) {
        EXPECT_EQ(invoke(0x05, [server](TLVWriter& w) {
            if(server) {
                w.PutString(ContextTag(0), server->c_str());
            } else {
                w.PutNull(ContextTag(0));
            }
        }),
            0x00);
    }
    // UTCTime (nullopt: null), Granularity, TimeSource.
    std::tuple<std::optional<uint64_t>, uint64_t, uint64_t> clock() {
        std::vector<MatterInitiator::Response> responses;
        EXPECT_EQ(initiator.SendRequest(MsgType::ReadRequest,
                      im_test::ReadRequest({{0, kTimeSync, 0x0000}, {0, kTimeSync, 0x0001}, {0, kTimeSync, 0x0002}}), responses),
            CHIP_NO_ERROR);
        if(responses.empty()) return {};
        const auto report = im_test::ParseReportData(responses.front().payload);
        if(!report || report->reports.size() != 3) return {};
        const auto& utc = report->reports[0].value;
        return {utc.type == chip::TLV::kTLVType_Null ? std::nullopt : std::optional<uint64_t>(utc.u), report->reports[1].value.u,
            report->reports[2].value.u};
    }
};

// On the loop's own thread (a wait's check runs there).
size_t time_failures() {
    size_t n = 0;
    for(const chip::app::im::EventRecord* e = chip::app::im::NextEvent(0); e != nullptr; e = chip::app::im::NextEvent(e->number + 1)) {
        if(e->cluster == kTimeSync && e->event == 0x03) n++;
    }
    return n;
}

using fw_test::count_of;

// A commissioned node with the administrator's CASE session to it; `body`
// runs on virtual time.
void with_node(const std::function<void(Env&)>& body, bool erase = true) {
    if(erase) erase_store();
    ASSERT_TRUE(run([&] {
        Env env;
        if(erase) {
            TestFabric fabric(0xFAB0000000000001ull, false);
            const OperationalIdentity admin = fabric.Issue(kAdmin);
            server_test::commission(fabric, kDeviceNode, kAdmin);
            ASSERT_EQ(env.initiator.EstablishCase(fabric, admin, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        }
        body(env);
    }, 4 * 3600 * sim::kNsPerS));
}

TEST(TimeSync, TheSourceThatAnswersSetsTheClockAndNoneAnsweringIsATimeFailure) {
    struct Case {
        const char* name;
        TestTimeSource::Mode source;
        uint8_t sourceGranularity;
        std::optional<std::string> ntp; // DefaultNTP
        bool ntpAnswers;
        // What sets the clock (0: nothing, TimeFailure) and its Granularity.
        uint64_t timeSource;
        uint64_t granularity;
        bool sourceBehind = false; // the source's clock in January 2000, before any time the node knew
    };
    const Case cases[] = {
        {"the source answers: no better than the clock's milliseconds", TestTimeSource::Mode::Answer, kMicroseconds, {}, false,
            kNodeTimeCluster, kMilliseconds},
        {"a source at seconds gives seconds", TestTimeSource::Mode::Answer, kSeconds, "fd00::2", true, kNodeTimeCluster, kSeconds},
        {"a source without time: the NTP server", TestTimeSource::Mode::NoTime, kMicroseconds, "fd00::2", true, kNonMatterSntp,
            kMilliseconds},
        {"a silent source: the NTP server", TestTimeSource::Mode::Silent, kMicroseconds, "fd00::2", true, kNonMatterSntp,
            kMilliseconds},
        {"a source whose report never ends: the NTP server", TestTimeSource::Mode::Endless, kMicroseconds, "fd00::2", true,
            kNonMatterSntp, kMilliseconds},
        {"a source behind the last known good time: the NTP server", TestTimeSource::Mode::Answer, kMicroseconds, "fd00::2",
            true, kNonMatterSntp, kMilliseconds, true},
        {"a silent source and a silent server", TestTimeSource::Mode::Silent, kMicroseconds, "fd00::2", false, 0, 0},
        {"a silent source and no server", TestTimeSource::Mode::Silent, kMicroseconds, {}, false, 0, 0},
    };
    with_node([&](Env& env) {
        // Nothing to synchronise from: no round, no failure.
        run_loop_until([] { return false; }, 30000);
        EXPECT_EQ(env.source.reads, 0u);
        EXPECT_EQ(env.ntp.requests, 0u);
        EXPECT_EQ(std::get<0>(env.clock()), std::nullopt);
        EXPECT_EQ(std::get<2>(env.clock()), 0u); // None
        EXPECT_EQ(time_failures(), 0u);

        uint64_t base = 900000000ull * kUsPerS; // each case's sources a day further on
        uint64_t previous = 0;
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            base += 86400 * kUsPerS;
            env.source.mode = c.source;
            env.source.granularity = c.sourceGranularity;
            env.source.baseUs = c.sourceBehind ? 1000000 * kUsPerS : base;
            env.ntp.answer = c.ntpAnswers;
            env.ntp.baseUs = base + kMatterEpochUnixS * kUsPerS + 1000 * kUsPerS; // the server's clock is its own
            const size_t failures = time_failures();
            const size_t synced = count_of(fw_test::log_text(), "Time synchronised from");
            const size_t reads = env.source.reads;
            env.set_ntp(c.ntp);
            env.trust_admin();
            // The trusted source is asked first, for its two attributes.
            ASSERT_TRUE(run_loop_until([&] { return env.source.reads > reads; }, 10000));
            EXPECT_EQ(env.source.lastPaths, (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
                                                {kSourceEndpoint, kTimeSync, 0}, {kSourceEndpoint, kTimeSync, 1}}));
            EXPECT_TRUE(env.source.lastFabricFiltered);
            ASSERT_TRUE(run_loop_until([&] {
                return time_failures() > failures || count_of(fw_test::log_text(), "Time synchronised from") > synced;
            }, 120000)) << fw_test::log_text();
            const auto [utc, granularity, source] = env.clock();
            if(c.timeSource == 0) {
                EXPECT_EQ(time_failures(), failures + 1);
                EXPECT_EQ(source, previous) << "what set the clock before";
                continue;
            }
            EXPECT_EQ(time_failures(), failures);
            EXPECT_EQ(source, c.timeSource);
            EXPECT_EQ(granularity, c.granularity);
            ASSERT_TRUE(utc.has_value());
            const uint64_t expected = c.timeSource == kNodeTimeCluster ? env.source.UtcUs()
                                                                       : env.ntp.baseUs + now_us() - kMatterEpochUnixS * kUsPerS;
            EXPECT_LT(std::fabs(static_cast<double>(*utc) - static_cast<double>(expected)), 0.5e6) << *utc;
            previous = source;
        }
        // Why the source gave no time, each once at least.
        for(const char* why : {"it holds no time", "it did not answer", "its report does not end",
                 "its time is before the node's last known good time"})
            EXPECT_NE(fw_test::log_text().find(std::string("from the trusted source 0x1b669 on fabric 1: ") + why), std::string::npos) << why;
        // SetUTCTime by an administrator: TimeSource Admin.
        EXPECT_EQ(env.invoke(0x00, [](TLVWriter& w) {
            w.Put(ContextTag(0), uint64_t{800000000} * kUsPerS);
            w.Put(ContextTag(1), uint8_t{kSeconds});
        }),
            0x00);
        EXPECT_EQ(std::get<2>(env.clock()), kAdmin_);
        EXPECT_EQ(std::get<1>(env.clock()), kSeconds);
    });
}

TEST(TimeSync, AnSntpAnswerThatDoesNotEchoTheRequestIsNotTaken) {
    with_node([](Env& env) {
        env.source.mode = TestTimeSource::Mode::Silent;
        env.ntp.echo = false;
        env.ntp.baseUs = 1800000000ull * kUsPerS;
        env.set_ntp("fd00::2");
        env.trust_admin();
        ASSERT_TRUE(run_loop_until([] { return time_failures() == 1; }, 120000)) << fw_test::log_text();
        EXPECT_GE(env.ntp.requests, 2u) << "the client asks again";
        EXPECT_EQ(std::get<0>(env.clock()), std::nullopt);
    });
}

// Answers no time may be taken from: each is no answer, and the round ends
// as when none comes (TimeFailure, the next round later). A Kiss-of-Death
// server is not asked again in its round.
TEST(TimeSync, AKissOfDeathOrAnInvalidSntpAnswerIsNoAnswer) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        bool kissOfDeath;
    };
    const auto kod = [](std::vector<uint8_t>& r) {
        r[0] = 0xE4; // alarm (unsynchronised), version 4, server
        r[1] = 0;
        std::copy_n("RATE", 4, r.begin() + 12);
    };
    const Case cases[] = {
        {"a Kiss-of-Death (RATE)", kod, true},
        {"stratum 0", [](std::vector<uint8_t>& r) { r[1] = 0; }, false},
        {"unsynchronised (LI 3)", [](std::vector<uint8_t>& r) { r[0] = 0xE4; }, false},
        {"a zero transmit time", [](std::vector<uint8_t>& r) { std::fill(r.begin() + 40, r.end(), uint8_t{0}); }, false},
        {"not a server's answer (mode 3)", [](std::vector<uint8_t>& r) { r[0] = 0x23; }, false},
        {"a Kiss-of-Death for another request", [kod](std::vector<uint8_t>& r) {
             kod(r);
             r[24] ^= 1;
         }, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_node([&](Env& env) {
            {
                StackLock lock;
                chip::app::im::SetTimeSyncPeriods(0, 60, 60);
            }
            env.ntp.baseUs = 1800000000ull * kUsPerS;
            env.ntp.spoil = c.spoil;
            const size_t failures = time_failures();
            const auto synced = [] { return count_of(fw_test::log_text(), "Time synchronised from the NTP server fd00::2"); };
            const size_t syncs = synced();
            env.set_ntp("fd00::2"); // no trusted source: a round asks the server at once
            ASSERT_TRUE(run_loop_until([&] { return time_failures() == failures + 1; }, 120000)) << fw_test::log_text();
            EXPECT_EQ(std::get<0>(env.clock()), std::nullopt);
            EXPECT_EQ(std::get<2>(env.clock()), 0u);
            if(c.kissOfDeath) {
                EXPECT_EQ(env.ntp.requests, 1u) << "not asked again in its round";
                EXPECT_NE(fw_test::log_text().find("the NTP server refused to answer: RATE"), std::string::npos)
                    << fw_test::log_text();
            } else {
                EXPECT_GE(env.ntp.requests, 2u) << "asked again as for a lost answer";
            }
            // The next round asks again, later; the node answers all along.
            const size_t requests = env.ntp.requests;
            ASSERT_TRUE(run_loop_until([&] { return time_failures() == failures + 2; }, 200000)) << fw_test::log_text();
            EXPECT_GT(env.ntp.requests, requests);
            EXPECT_EQ(std::get<0>(env.clock()), std::nullopt);
            // A good answer again: it is taken.
            env.ntp.spoil = nullptr;
            ASSERT_TRUE(run_loop_until([&] { return synced() > syncs; }, 200000)) << fw_test::log_text();
            EXPECT_EQ(std::get<2>(env.clock()), kNonMatterSntp);
        });
    }
}

// A Kiss-of-Death tells how long its server is not to be asked (its poll
// field, log2 seconds); one that denies access is not asked again until the
// node starts again. Rounds in between fail without asking it.
TEST(TimeSync, AKissOfDeathsServerIsAskedAgainOnlyAfterTheTimeItTells) {
    const auto kiss = [](const char* code, uint8_t poll) {
        return [code, poll](std::vector<uint8_t>& r) {
            r[0] = 0xE4;
            r[1] = 0;
            r[2] = poll;
            std::copy_n(code, 4, r.begin() + 12);
        };
    };
    with_node([&](Env& env) {
        {
            StackLock lock;
            chip::app::im::SetTimeSyncPeriods(0, 60, 60);
        }
        env.ntp.baseUs = 1800000000ull * kUsPerS;
        env.ntp.spoil = kiss("RATE", 10);
        env.set_ntp("fd00::2");
        ASSERT_TRUE(run_loop_until([&] { return env.ntp.requests == 1 && time_failures() >= 1; }, 120000)) << fw_test::log_text();
        // Its next answer denies access: never asked again in this start, however many rounds.
        env.ntp.spoil = kiss("DENY", 0);
        ASSERT_TRUE(run_loop_until([&] { return env.ntp.requests == 2; }, 1200 * 1000)) << fw_test::log_text();
        const auto gapMs = env.ntp.requestAtMs[1] - env.ntp.requestAtMs[0];
        EXPECT_GE(gapMs, 1024u * 1000) << "asked again before the 2^10 s it told";
        EXPECT_LT(gapMs, (1024u + 61) * 1000);

        const size_t failures = time_failures();
        run_loop_until([&] { return env.ntp.requests > 2; }, 3600 * 1000);
        EXPECT_EQ(env.ntp.requests, 2u) << fw_test::log_text();
        EXPECT_GT(time_failures(), failures + 10) << "each round still ends, without a time";
        EXPECT_NE(fw_test::log_text().find("the NTP server denied the node access"), std::string::npos);
        EXPECT_EQ(std::get<0>(env.clock()), std::nullopt);
    });
    // A restart forgets it: the stored server is asked, and its good answer taken.
    with_node([](Env& env) {
        env.ntp.baseUs = 1800000000ull * kUsPerS;
        ASSERT_TRUE(run_loop_until(
            [] { return fw_test::log_text().find("Time synchronised from the NTP server fd00::2") != std::string::npos; }, 60000))
            << fw_test::log_text();
    }, false);
}

// The last known good time never goes back, and the certificates are
// checked against a time from a source: only a time the node can trust
// moves either.
TEST(TimeSync, OnlyTheTrustedSourcesTimeMovesTheLastKnownGoodTime) {
    auto last_known_good_s = [] {
        StackLock lock;
        chip::System::Clock::Seconds32 known(0);
        EXPECT_EQ(chip::Server::GetInstance().GetFabricTable().GetLastKnownGoodChipEpochTime(known), CHIP_NO_ERROR);
        return static_cast<uint64_t>(known.count());
    };
    with_node([&](Env& env) {
        const uint64_t before = last_known_good_s();
        // An NTP answer (not authenticated) far on: the clock takes it, the
        // last known good time stays.
        env.source.mode = TestTimeSource::Mode::Silent;
        env.ntp.baseUs = 2'000'000'000ull * kUsPerS; // 2033
        env.set_ntp("fd00::2");
        env.trust_admin();
        const auto synced = [](const char* from) { return count_of(fw_test::log_text(), std::string("Time synchronised from ") + from); };
        const size_t byNtp = synced("the NTP server");
        ASSERT_TRUE(run_loop_until([&] { return synced("the NTP server") > byNtp; }, 120000)) << fw_test::log_text();
        EXPECT_EQ(std::get<2>(env.clock()), kNonMatterSntp);
        EXPECT_EQ(last_known_good_s(), before);
        // The trusted source, read over CASE: it moves the time forward.
        env.set_ntp(std::nullopt);
        env.source.mode = TestTimeSource::Mode::Answer;
        env.source.baseUs = (2'100'000'000ull - kMatterEpochUnixS) * kUsPerS; // 2036
        const size_t byNode = synced("node 0x");
        env.trust_admin();
        ASSERT_TRUE(run_loop_until([&] { return synced("node 0x") > byNode; }, 120000)) << fw_test::log_text();
        EXPECT_EQ(std::get<2>(env.clock()), kNodeTimeCluster);
        EXPECT_NEAR(static_cast<double>(last_known_good_s()), static_cast<double>(env.source.UtcUs() / kUsPerS), 60.0);
    });
}

// An administrator's time forty years on: the certificates are checked
// against it while it holds, and after a restart (no source answering)
// every fabric answers CASE again. A time past the seconds the node keeps
// is refused, not wrapped.
TEST(TimeSync, ATimeFortyYearsOnLocksNoFabricOutAfterARestart) {
    constexpr chip::NodeId kSecondAdmin = kAdmin + 1;
    constexpr uint8_t kConstraintError = 0x87;
    const auto set_utc_time = [](Env& env, uint64_t utcUs) {
        return env.invoke(0x00, [utcUs](TLVWriter& w) {
            w.Put(ContextTag(0), utcUs);
            w.Put(ContextTag(1), uint8_t{kSeconds});
        });
    };
    erase_store();
    std::unique_ptr<TestFabric> one, two;
    std::unique_ptr<OperationalIdentity> adminOne, adminTwo;
    ASSERT_TRUE(run([&] {
        Env env;
        one = std::make_unique<TestFabric>(0xFAB0000000000001ull, false);
        two = std::make_unique<TestFabric>(0xFAB0000000000002ull, true);
        adminOne = std::make_unique<OperationalIdentity>(one->Issue(kAdmin));
        adminTwo = std::make_unique<OperationalIdentity>(two->Issue(kSecondAdmin));
        server_test::commission(*one, kDeviceNode, kAdmin);
        server_test::commission(*two, kDeviceNode, kSecondAdmin);
        ASSERT_EQ(env.initiator.EstablishCase(*one, *adminOne, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_EQ(set_utc_time(env, (uint64_t{UINT32_MAX} + 1) * kUsPerS), kConstraintError);
        EXPECT_EQ(std::get<0>(env.clock()), std::nullopt);
        // The certificates are valid for ten years from 2023.
        EXPECT_EQ(set_utc_time(env, (kTestLastKnownGood + 40ull * kTestYear) * kUsPerS), 0x00);
        EXPECT_NE(env.initiator.EstablishCase(*two, *adminTwo, kDeviceNode), CHIP_NO_ERROR);
        EXPECT_NE(fw_test::log_text().find("the initiator's certificates or signature are refused: 51"), std::string::npos)
            << fw_test::log_text();
    }, 600 * sim::kNsPerS));
    ASSERT_TRUE(run([&] {
        Env env;
        ASSERT_EQ(env.initiator.EstablishCase(*one, *adminOne, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_EQ(std::get<0>(env.clock()), std::nullopt) << "no time since the restart";
        ASSERT_EQ(env.initiator.EstablishCase(*two, *adminTwo, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_EQ(std::get<0>(env.clock()), std::nullopt);
        // The administrator sets the right time; it holds.
        EXPECT_EQ(set_utc_time(env, (kTestLastKnownGood + kTestYear) * kUsPerS), 0x00);
        ASSERT_EQ(env.initiator.EstablishCase(*one, *adminOne, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_NEAR(static_cast<double>(std::get<0>(env.clock()).value_or(0)),
            static_cast<double>((kTestLastKnownGood + kTestYear) * kUsPerS), 60e6);
    }, 600 * sim::kNsPerS));
    // After another restart the trusted source's right time is taken: the
    // administrator's correction also brought the lower bound back.
    ASSERT_TRUE(run([&] {
        Env env;
        ASSERT_EQ(env.initiator.EstablishCase(*one, *adminOne, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        env.source.baseUs = (kTestLastKnownGood + kTestYear + 3600) * kUsPerS;
        env.trust_admin();
        ASSERT_TRUE(run_loop_until([&] { return env.source.reads >= 1; }, 10000));
        run_loop_until([] { return false; }, 2000);
        EXPECT_NEAR(static_cast<double>(std::get<0>(env.clock()).value_or(0)),
            static_cast<double>((kTestLastKnownGood + kTestYear + 3600) * kUsPerS), 60e6)
            << fw_test::log_text();
    }, 600 * sim::kNsPerS));
}

TEST(TimeSync, TheNodeAsksAgainAfterItsPeriodAndAfterAFailureSoonerAndAtItsStart) {
    constexpr uint32_t kResyncS = 300; // an hour on the device
    with_node([](Env& env) {
        {
            StackLock lock;
            chip::app::im::SetTimeSyncPeriods(kResyncS, 60, 120);
        }
        env.source.baseUs = 800000000ull * kUsPerS;
        env.trust_admin();
        ASSERT_TRUE(run_loop_until([&] { return env.source.reads == 1; }, 10000));
        const uint64_t first = env.source.readAtMs[0];
        run_loop_until([&] { return env.source.reads == 2; }, (kResyncS + 10) * 1000);
        ASSERT_EQ(env.source.reads, 2u);
        EXPECT_NEAR(static_cast<double>(env.source.readAtMs[1] - first), kResyncS * 1e3, 1000.0);

        // The source falls silent: a failure, then tries after 60 s, 120 s, 120 s.
        env.source.mode = TestTimeSource::Mode::Silent;
        run_loop_until([&] { return env.source.reads == 6; }, (kResyncS + 400) * 1000);
        ASSERT_EQ(env.source.reads, 6u) << fw_test::log_text();
        const auto gap = [&](size_t i) { return static_cast<double>(env.source.readAtMs[i] - env.source.readAtMs[i - 1]); };
        EXPECT_NEAR(gap(3), 15e3 + 60e3, 1000.0);  // the read's time-out, then the wait
        EXPECT_NEAR(gap(4), 15e3 + 120e3, 1000.0);
        EXPECT_NEAR(gap(5), 15e3 + 120e3, 1000.0);
        EXPECT_GE(time_failures(), 3u);
        EXPECT_NE(fw_test::log_text().find("trying again in 60 s"), std::string::npos);

        // The NTP server kept over the restart.
        env.ntp.baseUs = 1800000000ull * kUsPerS;
        env.set_ntp("fd00::2");
        ASSERT_TRUE(run_loop_until([&] { return env.ntp.requests > 0; }, 30000));
    });
    // After a restart the stored settings start a round at once: no session to
    // the source now (its lookup goes unanswered), then the NTP server.
    with_node([](Env& env) {
        env.ntp.baseUs = 1900000000ull * kUsPerS; // later than what the node took last
        ASSERT_TRUE(run_loop_until([&] { return env.ntp.requests > 0; }, 60000)) << fw_test::log_text();
        ASSERT_TRUE(run_loop_until(
            [] { return fw_test::log_text().find("Time synchronised from the NTP server fd00::2") != std::string::npos; }, 10000));
        EXPECT_LT(env.ntp.requestAtMs[0], 40000u);
    }, false);
}

} // namespace
