// The node's mDNS answers: the DNS codec as tables, then queries through the
// device's UDP endpoint on virtual time while the server's commissioning
// window is open, after it closed, and with an operational identity.
#include "matter_initiator.h"

#include <app/server/Server.h>
#include <lib/dnssd/Advertiser.h>
#include <lib/dnssd/MdnsPacket.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/zyn/providers/Providers.h>
#include <setup_settings.h>

#include "services/network/network.h"

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace matter_test;
using chip::Server;
using chip::Dnssd::ServiceAdvertiser;
namespace DL = chip::DeviceLayer;
namespace Mdns = chip::Dnssd::Mdns;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kLegacyPort = 5541;
constexpr uint8_t kDeviceAddress[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// ---- test-side DNS messages ----

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }

void put_name(Bytes& b, const std::string& dotted) {
    size_t start = 0;
    while(start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if(dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

struct Ask {
    std::string name;
    uint16_t type;
    bool unicast = false;
};

Bytes query(const std::vector<Ask>& questions, uint16_t id = 0, uint16_t flags = 0) {
    Bytes b;
    put16(b, id);
    put16(b, flags);
    put16(b, static_cast<uint16_t>(questions.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    for(const auto& q : questions) {
        put_name(b, q.name);
        put16(b, q.type);
        put16(b, static_cast<uint16_t>(Mdns::kClassIn | (q.unicast ? Mdns::kClassTopBit : 0)));
    }
    return b;
}

struct Rr {
    std::string name;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    std::string target; // PTR, SRV
    uint16_t port = 0;  // SRV
    std::map<std::string, std::string> txt;
    Bytes address; // AAAA
};

struct Answer {
    Mdns::Header header{};
    std::vector<std::string> questions;
    std::vector<Rr> answers;
    std::vector<Rr> additionals;
    uint16_t dstPort = 0;

    bool Has(const std::string& name, uint16_t type) const {
        for(const auto& r : answers)
            if(Mdns::NamesEqual(r.name, name) && r.type == type) return true;
        return false;
    }
    const Rr* Find(uint16_t type, bool additional = false) const {
        for(const auto& r : additional ? additionals : answers)
            if(r.type == type) return &r;
        return nullptr;
    }
};

std::string read_name(const Bytes& m, size_t& at) {
    char name[Mdns::kMaxNameLength + 1];
    EXPECT_EQ(Mdns::ReadName(chip::ByteSpan(m.data(), m.size()), at, name, sizeof name), CHIP_NO_ERROR);
    return name;
}

Answer parse(const Bytes& m, uint16_t dstPort) {
    Answer a;
    a.dstPort = dstPort;
    EXPECT_EQ(Mdns::ReadHeader(chip::ByteSpan(m.data(), m.size()), a.header), CHIP_NO_ERROR);
    size_t at = Mdns::kHeaderLength;
    for(uint16_t i = 0; i < a.header.questions; ++i) {
        a.questions.push_back(read_name(m, at));
        at += 4;
    }
    for(uint16_t i = 0; i < a.header.answers + a.header.additionals; ++i) {
        Rr r;
        r.name = read_name(m, at);
        r.type = get16(m, at);
        r.rclass = get16(m, at + 2);
        r.ttl = static_cast<uint32_t>(get16(m, at + 4)) << 16 | get16(m, at + 6);
        const size_t length = get16(m, at + 8);
        at += 10;
        size_t rd = at;
        if(r.type == Mdns::kTypePtr) r.target = read_name(m, rd);
        if(r.type == Mdns::kTypeSrv) {
            r.port = get16(m, at + 4);
            rd = at + 6;
            r.target = read_name(m, rd);
        }
        if(r.type == Mdns::kTypeTxt)
            for(size_t p = at; p < at + length; p += 1 + m.at(p)) {
                const std::string entry(m.begin() + static_cast<long>(p) + 1, m.begin() + static_cast<long>(p) + 1 + m.at(p));
                const size_t eq = entry.find('=');
                r.txt[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
            }
        if(r.type == Mdns::kTypeAaaa) r.address.assign(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + length));
        at += length;
        (i < a.header.answers ? a.answers : a.additionals).push_back(r);
    }
    return a;
}

// ---- the device ----

void start_server_with_window() {
    setup_settings::set_memory_text(nullptr); // the defaults: discriminator 3840
    network_on_system_start();
    start_stack();
}

struct Device {
    TestWire wire;

    Device() {
        start_server_with_window();
        wire.Init();
        StackLock lock;
        DL::SetCommissionableDataProvider(DL::ZYN::GetCommissionableDataProvider());
        DL::ZYN::GetCommissionableDataProvider()->ReloadSettings();
        DL::SetDeviceInstanceInfoProvider(DL::ZYN::GetDeviceInstanceInfoProvider());
        chip::CommonCaseDeviceServerInitParams params;
        EXPECT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
        EXPECT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
        EXPECT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
    }
    ~Device() { wire.Shutdown(); }

    // The device's answer to `message` from `srcPort`, if one comes.
    std::optional<Answer> Ask(const Bytes& message, uint16_t srcPort = chip::Dnssd::kMdnsPort) {
        const size_t from = wire.log.size();
        wire.InjectToDevice(message, srcPort, chip::Dnssd::kMdnsPort);
        auto answered = [&]() -> const WirePacket* {
            for(size_t i = from; i < wire.log.size(); ++i)
                if(!wire.log[i].toDevice && wire.log[i].srcPort == chip::Dnssd::kMdnsPort) return &wire.log[i];
            return nullptr;
        };
        run_loop_until([&] { return answered() != nullptr; }, 1000);
        if(const WirePacket* p = answered()) return parse(p->payload, p->dstPort);
        return std::nullopt;
    }
    std::optional<Answer> Ask(const std::vector<struct Ask>& questions) { return Ask(query(questions)); }

    std::string CommissionableInstance() {
        auto a = Ask({{"_matterc._udp.local", Mdns::kTypePtr}});
        return a && a->Find(Mdns::kTypePtr) ? a->Find(Mdns::kTypePtr)->target : std::string{};
    }
};

// ---- the codec ----

TEST(MdnsCodec, NamesAsTheyAreWrittenOrRefused) {
    struct Case {
        const char* what;
        Bytes message; // after a 12-byte header; the name read at offset 12
        CHIP_ERROR expected;
        std::string name;
    };
    const Bytes header(12, 0);
    auto with = [&](Bytes tail) {
        Bytes b = header;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Case cases[] = {
        {"plain", with({2, 'a', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0}), CHIP_NO_ERROR, "ab.local"},
        {"root", with({0}), CHIP_NO_ERROR, ""},
        {"a pointer back", with({5, 'l', 'o', 'c', 'a', 'l', 0, 1, 'x', 0xC0, 12}), CHIP_NO_ERROR, "x.local"},
        {"a pointer to itself", with({0xC0, 12}), CHIP_ERROR_INVALID_ARGUMENT, ""},
        {"a pointer ahead", with({0xC0, 14, 0}), CHIP_ERROR_INVALID_ARGUMENT, ""},
        {"a reserved label type", with({0x40, 'a', 0}), CHIP_ERROR_INVALID_ARGUMENT, ""},
        {"cut inside a label", with({5, 'l', 'o'}), CHIP_ERROR_INVALID_MESSAGE_LENGTH, ""},
        {"no end", with({1, 'a'}), CHIP_ERROR_INVALID_MESSAGE_LENGTH, ""},
        {"a dot inside a label", with({3, 'a', '.', 'b', 0}), CHIP_ERROR_INVALID_ARGUMENT, ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t at = 12;
        // "a pointer back" reads the name after the first one.
        if(std::string(c.what) == "a pointer back") at = 19;
        char name[Mdns::kMaxNameLength + 1] = {};
        EXPECT_EQ(Mdns::ReadName(chip::ByteSpan(c.message.data(), c.message.size()), at, name, sizeof name),
                  c.expected);
        if(c.expected == CHIP_NO_ERROR) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(at, c.message.size());
        }
    }
    // Past 255 characters.
    Bytes longName = header;
    for(int i = 0; i < 5; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'x');
    }
    longName.push_back(0);
    size_t at = 12;
    char name[Mdns::kMaxNameLength + 1];
    EXPECT_EQ(Mdns::ReadName(chip::ByteSpan(longName.data(), longName.size()), at, name, sizeof name),
              CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST(MdnsCodec, WrittenRecordsReadBackAndAFullBufferKeepsWhatFits) {
    uint8_t buffer[120];
    Mdns::MessageWriter w(chip::MutableByteSpan(buffer, sizeof buffer));
    w.SetHeader(7, Mdns::kFlagResponse);
    EXPECT_TRUE(w.AddPtr("_x._udp.local", 4500, "i._x._udp.local"));
    w.EndAnswers();
    EXPECT_TRUE(w.AddSrv("i._x._udp.local", Mdns::kClassIn, 120, 5540, "h.local"));
    EXPECT_FALSE(w.AddSrv("a-name-long-enough-to-overflow-what-is-left._x._udp.local", Mdns::kClassIn, 120, 1,
                          "another-long-host-name.local"));
    const size_t length = w.Finish();
    const Answer a = parse(Bytes(buffer, buffer + length), 0);
    EXPECT_EQ(a.header.id, 7);
    ASSERT_EQ(a.answers.size(), 1u);
    EXPECT_EQ(a.answers[0].target, "i._x._udp.local");
    ASSERT_EQ(a.additionals.size(), 1u);
    EXPECT_EQ(a.additionals[0].port, 5540);
    EXPECT_EQ(a.additionals[0].target, "h.local");
}

// ---- the device's answers ----

TEST(MdnsResponder, AnswersEachNameOfTheOpenWindow) {
    erase_store();
    ASSERT_TRUE(run([] {
        Device d;
        const std::string instance = d.CommissionableInstance();
        ASSERT_TRUE(std::regex_match(instance, std::regex("[0-9A-F]{16}\\._matterc\\._udp\\.local"))) << instance;
        std::string host;
        {
            StackLock lock;
            host = std::string(ServiceAdvertiser::Instance().HostName());
        }
        EXPECT_TRUE(std::regex_match(host, std::regex("[0-9A-F]{12}\\.local"))) << host;
        const std::string& log = fw_test::log_text();
        const size_t mac = log.find("Failed to get primary mac address of device. Generating a random one.");
        EXPECT_NE(mac, std::string::npos);
        EXPECT_LT(mac, log.find("host " + host));

        struct Case {
            std::string name;
            uint16_t type;
            std::vector<uint16_t> answered; // record types in the answer for `name`
        };
        const Case cases[] = {
            {"_matterc._udp.local", Mdns::kTypePtr, {Mdns::kTypePtr}},
            {"_L3840._sub._matterc._udp.local", Mdns::kTypePtr, {Mdns::kTypePtr}},
            {"_S15._sub._matterc._udp.local", Mdns::kTypePtr, {Mdns::kTypePtr}},
            {"_CM._sub._matterc._udp.local", Mdns::kTypePtr, {Mdns::kTypePtr}},
            {"_MATTERC._UDP.LOCAL", Mdns::kTypePtr, {Mdns::kTypePtr}},
            {"_services._dns-sd._udp.local", Mdns::kTypePtr, {Mdns::kTypePtr}},
            {instance, Mdns::kTypeSrv, {Mdns::kTypeSrv}},
            {instance, Mdns::kTypeTxt, {Mdns::kTypeTxt}},
            {instance, Mdns::kTypeAny, {Mdns::kTypeSrv, Mdns::kTypeTxt}},
            {host, Mdns::kTypeAaaa, {Mdns::kTypeAaaa}},
            {host, Mdns::kTypeAny, {Mdns::kTypeAaaa}},
            {"_L3841._sub._matterc._udp.local", Mdns::kTypePtr, {}},
            {"_S14._sub._matterc._udp.local", Mdns::kTypePtr, {}},
            {"_matter._tcp.local", Mdns::kTypePtr, {}},
            {host, Mdns::kTypeA, {}},
            {instance, Mdns::kTypePtr, {}},
        };
        for(const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + std::to_string(c.type));
            const auto a = d.Ask({{c.name, c.type}});
            if(c.answered.empty()) {
                EXPECT_FALSE(a.has_value());
                continue;
            }
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a->header.flags, Mdns::kFlagResponse | Mdns::kFlagAuthoritative);
            EXPECT_EQ(a->dstPort, chip::Dnssd::kMdnsPort);
            std::vector<uint16_t> types;
            for(const auto& r : a->answers) {
                EXPECT_TRUE(Mdns::NamesEqual(r.name, c.name)) << r.name;
                types.push_back(r.type);
            }
            EXPECT_EQ(types, c.answered);
        }

        // The records' contents, and the service's records beside its PTR.
        const auto browse = d.Ask({{"_matterc._udp.local", Mdns::kTypePtr}});
        ASSERT_TRUE(browse.has_value());
        const Rr* srv = browse->Find(Mdns::kTypeSrv, true);
        const Rr* txt = browse->Find(Mdns::kTypeTxt, true);
        const Rr* aaaa = browse->Find(Mdns::kTypeAaaa, true);
        ASSERT_TRUE(srv && txt && aaaa);
        EXPECT_EQ(srv->port, 5540);
        EXPECT_EQ(srv->target, host);
        EXPECT_EQ(srv->ttl, 120u);
        EXPECT_EQ(srv->rclass, Mdns::kClassIn | Mdns::kClassTopBit);
        const std::map<std::string, std::string> keys = {{"D", "3840"}, {"CM", "1"},   {"VP", "65521+32769"},
                                                         {"PH", "33"},  {"SII", "500"}, {"SAI", "300"}};
        EXPECT_EQ(txt->txt, keys);
        EXPECT_EQ(aaaa->name, host);
        EXPECT_EQ(aaaa->address, Bytes(kDeviceAddress, kDeviceAddress + 16));
        EXPECT_EQ(browse->Find(Mdns::kTypePtr)->ttl, 4500u);

        // Several questions in one query: one answer with all of them.
        const auto both = d.Ask({{instance, Mdns::kTypeSrv}, {host, Mdns::kTypeAaaa}});
        ASSERT_TRUE(both.has_value());
        EXPECT_TRUE(both->Has(instance, Mdns::kTypeSrv));
        EXPECT_TRUE(both->Has(host, Mdns::kTypeAaaa));
    }, 600 * sim::kNsPerS));
}

TEST(MdnsResponder, AnswersLegacyAndUnicastQueriesAndIgnoresTheRest) {
    erase_store();
    ASSERT_TRUE(run([] {
        Device d;
        // From another port: to that port, with the query's id and question,
        // short-lived, no cache flush.
        const auto legacy = d.Ask(query({{"_matterc._udp.local", Mdns::kTypePtr}}, 0x1234), kLegacyPort);
        ASSERT_TRUE(legacy.has_value());
        EXPECT_EQ(legacy->dstPort, kLegacyPort);
        EXPECT_EQ(legacy->header.id, 0x1234);
        EXPECT_EQ(legacy->questions, std::vector<std::string>{"_matterc._udp.local"});
        for(const auto& r : legacy->answers) EXPECT_LE(r.ttl, 10u);
        for(const auto& r : legacy->additionals) {
            EXPECT_LE(r.ttl, 10u);
            EXPECT_EQ(r.rclass, Mdns::kClassIn);
        }
        // The unicast-response bit: answered all the same.
        const auto unicast = d.Ask({{"_matterc._udp.local", Mdns::kTypePtr, true}});
        ASSERT_TRUE(unicast.has_value());
        EXPECT_TRUE(unicast->Has("_matterc._udp.local", Mdns::kTypePtr));
        // Responses, other opcodes and broken messages get no answer.
        EXPECT_FALSE(d.Ask(query({{"_matterc._udp.local", Mdns::kTypePtr}}, 0, Mdns::kFlagResponse)).has_value());
        EXPECT_FALSE(d.Ask(query({{"_matterc._udp.local", Mdns::kTypePtr}}, 0, 0x2800)).has_value());
        Bytes cut = query({{"_matterc._udp.local", Mdns::kTypePtr}});
        cut.resize(cut.size() - 3);
        EXPECT_FALSE(d.Ask(cut).has_value());
        EXPECT_FALSE(d.Ask(Bytes{0, 0, 0}).has_value());
        // Still answering after all that.
        EXPECT_TRUE(d.Ask({{"_matterc._udp.local", Mdns::kTypePtr}}).has_value());
    }, 600 * sim::kNsPerS));
}

TEST(MdnsResponder, WithdrawsTheWindowAndAdvertisesOperationalIdentities) {
    erase_store();
    ASSERT_TRUE(run([] {
        Device d;
        const std::string first = d.CommissionableInstance();
        ASSERT_FALSE(first.empty());
        {
            StackLock lock;
            Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
        }
        EXPECT_FALSE(d.Ask({{"_matterc._udp.local", Mdns::kTypePtr}}).has_value());
        EXPECT_FALSE(d.Ask({{first, Mdns::kTypeAny}}).has_value());
        EXPECT_FALSE(d.Ask({{"_CM._sub._matterc._udp.local", Mdns::kTypePtr}}).has_value());
        EXPECT_FALSE(d.Ask({{"_services._dns-sd._udp.local", Mdns::kTypePtr}}).has_value());

        constexpr uint64_t kCfid = 0x87E1B004E235A130;
        constexpr chip::NodeId kNode = 0x000000000000001B;
        const std::string name = "87E1B004E235A130-000000000000001B._matter._tcp.local";
        const std::string subtype = "_I87E1B004E235A130._sub._matter._tcp.local";
        chip::Dnssd::OperationalAdvertisingParameters op;
        op.compressedFabricId = kCfid;
        op.nodeId = kNode;
        {
            StackLock lock;
            ASSERT_EQ(ServiceAdvertiser::Instance().AddOperational(op), CHIP_NO_ERROR);
            // Again: replaced, not doubled.
            ASSERT_EQ(ServiceAdvertiser::Instance().AddOperational(op), CHIP_NO_ERROR);
        }
        for(const std::string& browse : {std::string("_matter._tcp.local"), subtype}) {
            SCOPED_TRACE(browse);
            const auto a = d.Ask({{browse, Mdns::kTypePtr}});
            ASSERT_TRUE(a.has_value());
            ASSERT_EQ(a->answers.size(), 1u);
            EXPECT_EQ(a->answers[0].target, name);
        }
        const auto records = d.Ask({{name, Mdns::kTypeAny}});
        ASSERT_TRUE(records.has_value());
        ASSERT_TRUE(records->Find(Mdns::kTypeSrv) && records->Find(Mdns::kTypeTxt));
        EXPECT_EQ(records->Find(Mdns::kTypeSrv)->port, 5540);
        const std::map<std::string, std::string> keys = {{"SII", "500"}, {"SAI", "300"}};
        EXPECT_EQ(records->Find(Mdns::kTypeTxt)->txt, keys);
        ASSERT_TRUE(records->Find(Mdns::kTypeAaaa, true));
        const auto services = d.Ask({{"_services._dns-sd._udp.local", Mdns::kTypePtr}});
        ASSERT_TRUE(services.has_value());
        EXPECT_EQ(services->answers.size(), 1u);

        // A window opened again: a new instance beside the operational one.
        {
            StackLock lock;
            ASSERT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(),
                      CHIP_NO_ERROR);
        }
        const std::string second = d.CommissionableInstance();
        EXPECT_FALSE(second.empty());
        EXPECT_NE(second, first);
        EXPECT_TRUE(d.Ask({{name, Mdns::kTypeSrv}}).has_value());

        {
            StackLock lock;
            ServiceAdvertiser::Instance().RemoveOperational(kCfid, kNode);
        }
        EXPECT_FALSE(d.Ask({{"_matter._tcp.local", Mdns::kTypePtr}}).has_value());
        EXPECT_FALSE(d.Ask({{name, Mdns::kTypeAny}}).has_value());
    }, 600 * sim::kNsPerS));
}

} // namespace
