// The node's mDNS answers: the DNS codec as tables, then queries through the
// device's UDP endpoint on virtual time while the server's commissioning
// window is open, after it closed, and with an operational identity.
#include "matter_initiator.h"
#include "mdns_peer.h"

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
using namespace mdns_test;
using chip::Server;
using chip::Dnssd::ServiceAdvertiser;
namespace DL = chip::DeviceLayer;
namespace Mdns = chip::Dnssd::Mdns;
using Bytes = std::vector<uint8_t>;

// A source port other than the mDNS port. A query sent from it is a legacy one, and the legacy
// test expects the reply to come back to this port.
constexpr uint16_t kLegacyPort = 5541;
// The address the device's host name must resolve to. AnswersEachNameOfTheOpenWindow compares the
// AAAA record with these 16 bytes.
constexpr uint8_t kDeviceAddress[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// ---- the codec ----

TEST(MdnsCodec, NamesAsTheyAreWrittenOrRefused) {
    // One encoded name per case, with the error ReadName must return and, on success, the dotted
    // text it must produce.
    struct Case {
        const char* what;
        Bytes message; // after a 12-byte header; the name read at offset 12
        CHIP_ERROR expected;
        std::string name;
    };
    // Twelve zero bytes take the place of a DNS header. Compression pointers count from the start
    // of the message, so pointer value 12 means the first name after the header, as in a real
    // message.
    const Bytes header(12, 0);
    auto with = [&](Bytes tail) {
        Bytes b = header;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // For "a pointer back", the tail starts with "local" at offset 12 and ends its zero at 18. The
    // label "x" is at 19, and then C0 12 jumps back to 12, which gives "x.local". "A pointer to
    // itself" would loop forever and "a pointer ahead" goes forward, so both are refused.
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
        // Reading starts at offset 12, the first byte after the fake header, except in the one
        // case that reads a second name.
        size_t at = 12;
        // "a pointer back" reads the name after the first one.
        if(std::string(c.what) == "a pointer back") at = 19;
        // Room for the longest name plus its terminating zero. It is zero-filled so a failed read
        // still leaves a terminated string.
        char name[Mdns::kMaxNameLength + 1] = {};
        EXPECT_EQ(Mdns::ReadName(chip::ByteSpan(c.message.data(), c.message.size()), at, name, sizeof name),
                  c.expected);
        if(c.expected == CHIP_NO_ERROR) {
            EXPECT_EQ(name, c.name);
            // On success `at` must sit just past the whole encoding, including a two-byte pointer.
            // For "a pointer back" the message is 23 bytes, so reading from 19 must stop at 23.
            EXPECT_EQ(at, c.message.size());
        }
    }
    // Past 255 characters.
    Bytes longName = header;
    // Five 63-character labels give 5×63 characters plus 4 dots, 319 characters of text. That is
    // past the 255 the comment names, so ReadName must refuse with CHIP_ERROR_BUFFER_TOO_SMALL
    // rather than cut the name short.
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
    // 120 bytes hold the header, the PTR and the first SRV. They do not hold the second SRV with
    // its long names, so that Add fails while the records written before it stay in the message.
    uint8_t buffer[120];
    Mdns::MessageWriter w(chip::MutableByteSpan(buffer, sizeof buffer));
    // Id 7 is set here so the parsed header can show the id survived the round trip.
    w.SetHeader(7, Mdns::kFlagResponse);
    EXPECT_TRUE(w.AddPtr("_x._udp.local", 4500, "i._x._udp.local"));
    // EndAnswers sends every later record to the additional section. This is why the SRV is looked
    // for in `additionals` and the answer count stays 1.
    w.EndAnswers();
    EXPECT_TRUE(w.AddSrv("i._x._udp.local", Mdns::kClassIn, 120, 5540, "h.local"));
    EXPECT_FALSE(w.AddSrv("a-name-long-enough-to-overflow-what-is-left._x._udp.local", Mdns::kClassIn, 120, 1,
                          "another-long-host-name.local"));
    // The refused SRV leaves nothing behind: the message read back has exactly one additional
    // record.
    const size_t length = w.Finish();
    const Answer a = parse(Bytes(buffer, buffer + length), 0);
    EXPECT_EQ(a.header.id, 7);
    ASSERT_EQ(a.answers.size(), 1u);
    EXPECT_EQ(a.answers[0].target, "i._x._udp.local");
    ASSERT_EQ(a.additionals.size(), 1u);
    EXPECT_EQ(a.additionals[0].port, 5540);
    EXPECT_EQ(a.additionals[0].target, "h.local");
}

TEST(MdnsCodec, ResponseRecordsAndSrvTargetsAreReadOrRefused) {
    // A response: one answer record of `type` with `rdata` (its length as
    // given, or the real one).
    auto response = [](uint16_t type, const Bytes& rdata, std::optional<uint16_t> length = std::nullopt) {
        Bytes b;
        // Header fields in order: id 0, the response flag, no questions, one answer, no authority
        // records, no additional records.
        put16(b, 0);
        put16(b, Mdns::kFlagResponse);
        put16(b, 0);
        put16(b, 1);
        put16(b, 0);
        put16(b, 0);
        // The record's name begins at offset 12, right after the header. The "points back" case's
        // {0xC0, 12} depends on this.
        put_name(b, "i._matter._tcp.local");
        put16(b, type);
        put16(b, Mdns::kClassIn | Mdns::kClassTopBit);
        // The TTL goes out as two 16-bit halves, 0 and 120, so it reads back as 120 seconds.
        put16(b, 0);
        put16(b, 120);
        // The rdata length field can be given wrong on purpose, to test records that claim more or
        // less data than they hold.
        put16(b, length.value_or(static_cast<uint16_t>(rdata.size())));
        b.insert(b.end(), rdata.begin(), rdata.end());
        return b;
    };
    // SRV rdata: priority 0, weight 0, the port, then the target's bytes exactly as given,
    // compressed or not.
    auto srv = [](uint16_t port, const Bytes& target) {
        Bytes r;
        put16(r, 0);
        put16(r, 0);
        put16(r, port);
        r.insert(r.end(), target.begin(), target.end());
        return r;
    };
    Bytes host;
    put_name(host, "h.local");
    struct Case {
        const char* what;
        Bytes message;
        CHIP_ERROR records;                 // what ReadRecords gives
        // No value means the case only checks ReadRecords and never calls ReadSrv.
        std::optional<CHIP_ERROR> srv = std::nullopt; // what ReadSrv gives on the record
        uint16_t port = 0;
        std::string target = {};
    };
    // "Too short" has 5 rdata bytes, fewer than the 6 fixed ones before the target. "Target past
    // its record" claims 8 bytes of a 15-byte SRV: ReadRecords accepts the record, but ReadSrv
    // must not read the target beyond those 8. "Longer than the message" claims 17 bytes where
    // only 16 follow.
    const Case cases[] = {
        {"an SRV", response(Mdns::kTypeSrv, srv(5540, host)), CHIP_NO_ERROR, CHIP_NO_ERROR, 5540, "h.local"},
        // The target's pointer goes back to the record's own name.
        {"an SRV whose target points back", response(Mdns::kTypeSrv, srv(5541, {0xC0, 12})), CHIP_NO_ERROR, CHIP_NO_ERROR,
            5541, "i._matter._tcp.local"},
        {"an SRV too short", response(Mdns::kTypeSrv, {0, 0, 0, 0, 0x15}), CHIP_NO_ERROR, CHIP_ERROR_INVALID_ARGUMENT},
        {"an SRV target past its record", response(Mdns::kTypeSrv, srv(5540, host), 8), CHIP_NO_ERROR,
            CHIP_ERROR_INVALID_MESSAGE_LENGTH},
        {"data longer than the message", response(Mdns::kTypeAaaa, Bytes(16, 1), 17), CHIP_ERROR_INVALID_MESSAGE_LENGTH},
        {"an AAAA record is not an SRV", response(Mdns::kTypeAaaa, Bytes(16, 1)), CHIP_NO_ERROR, CHIP_ERROR_INVALID_ARGUMENT},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct Seen {
            chip::ByteSpan message;
            std::vector<Mdns::ResourceRecord> records;
        } seen{chip::ByteSpan(c.message.data(), c.message.size()), {}};
        // ReadRecords calls back once per record with `seen` as its context. The lambda has no
        // captures, so it can pass as a plain function pointer.
        const CHIP_ERROR err = Mdns::ReadRecords(seen.message, [](void* context, const Mdns::ResourceRecord& r) {
            static_cast<Seen*>(context)->records.push_back(r);
        }, &seen);
        EXPECT_EQ(err, c.records);
        if(!c.srv) continue;
        ASSERT_EQ(seen.records.size(), 1u);
        EXPECT_STREQ(seen.records[0].name, "i._matter._tcp.local");
        EXPECT_EQ(seen.records[0].ttl, 120u);
        // The record was written with the top bit set. ReadRecords must report the class without
        // the cache-flush bit.
        EXPECT_EQ(seen.records[0].rclass, Mdns::kClassIn) << "the cache-flush bit is not the class";
        char target[Mdns::kMaxNameLength + 1] = {};
        uint16_t port = 0;
        // ReadSrv takes the whole message as well as the record, so a compressed target can be
        // followed back into it. In the "points back" case this makes the target the record's own
        // name.
        EXPECT_EQ(Mdns::ReadSrv(seen.message, seen.records[0], port, target, sizeof target), *c.srv);
        if(*c.srv != CHIP_NO_ERROR) continue;
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(std::string(target), c.target);
    }
}

// ---- the device's answers ----

TEST(MdnsResponder, AnswersEachNameOfTheOpenWindow) {
    // The store is cleared first so the device starts with nothing remembered. Device then opens a
    // fresh basic window.
    erase_store();
    // The lambda runs on virtual time, limited to 600 virtual seconds.
    ASSERT_TRUE(run([] {
        Device d;
        const std::string instance = d.CommissionableInstance();
        ASSERT_TRUE(std::regex_match(instance, std::regex("[0-9A-F]{16}\\._matterc\\._udp\\.local"))) << instance;
        std::string host;
        {
            StackLock lock;
            // The advertiser belongs to the stack, so its host name is read while holding
            // StackLock.
            host = std::string(ServiceAdvertiser::Instance().HostName());
        }
        EXPECT_TRUE(std::regex_match(host, std::regex("[0-9A-F]{12}\\.local"))) << host;
        // The message about a generated MAC must appear in the log before the line naming the
        // host. This shows the host name was set only after the random MAC existed.
        const std::string& log = fw_test::log_text();
        const size_t mac = log.find("Failed to get primary mac address of device. Generating a random one.");
        EXPECT_NE(mac, std::string::npos);
        EXPECT_LT(mac, log.find("host " + host));

        struct Case {
            std::string name;
            uint16_t type;
            std::vector<uint16_t> answered; // record types in the answer for `name`
        };
        // _L3840 and _S15 must answer and their neighbours _L3841 and _S14 must not. Names match
        // without regard to case. ANY on the instance gives SRV then TXT. Nothing is returned for
        // the operational type with no identity, for an A query on the host, or for a PTR query on
        // the instance.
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
            // Ask waits up to 1000 virtual milliseconds. Silence gives nullopt, which is what the
            // cases with an empty `answered` expect.
            const auto a = d.Ask({{c.name, c.type}});
            if(c.answered.empty()) {
                EXPECT_FALSE(a.has_value());
                continue;
            }
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a->header.flags, Mdns::kFlagResponse | Mdns::kFlagAuthoritative);
            // A question sent from the mDNS port is answered to the mDNS port, not to the asker
            // alone.
            EXPECT_EQ(a->dstPort, chip::Dnssd::kMdnsPort);
            std::vector<uint16_t> types;
            for(const auto& r : a->answers) {
                // NamesEqual ignores case, so the uppercase question passes whatever case the
                // answer uses.
                EXPECT_TRUE(Mdns::NamesEqual(r.name, c.name)) << r.name;
                types.push_back(r.type);
            }
            EXPECT_EQ(types, c.answered);
        }

        // The records' contents, and the service's records beside its PTR.
        const auto browse = d.Ask({{"_matterc._udp.local", Mdns::kTypePtr}});
        ASSERT_TRUE(browse.has_value());
        // With `true`, Find searches the additional records. A browse answer carries the
        // instance's SRV and TXT and the host's AAAA as additionals, so one query resolves the
        // whole service.
        const Rr* srv = browse->Find(Mdns::kTypeSrv, true);
        const Rr* txt = browse->Find(Mdns::kTypeTxt, true);
        const Rr* aaaa = browse->Find(Mdns::kTypeAaaa, true);
        ASSERT_TRUE(srv && txt && aaaa);
        EXPECT_EQ(srv->port, 5540);
        EXPECT_EQ(srv->target, host);
        EXPECT_EQ(srv->ttl, 120u);
        // The SRV is a unique record, so it carries the cache-flush bit.
        EXPECT_EQ(srv->rclass, Mdns::kClassIn | Mdns::kClassTopBit);
        const std::map<std::string, std::string> keys = {{"D", "3840"}, {"CM", "1"},   {"VP", "65521+32769"},
                                                         {"PH", "33"},  {"SII", "500"}, {"SAI", "300"}};
        // The map must match exactly, so any extra or missing TXT key fails the test.
        EXPECT_EQ(txt->txt, keys);
        EXPECT_EQ(aaaa->name, host);
        EXPECT_EQ(aaaa->address, Bytes(kDeviceAddress, kDeviceAddress + 16));
        // The shared PTR lives 4500 seconds, while the unique SRV lives 120.
        EXPECT_EQ(browse->Find(Mdns::kTypePtr)->ttl, 4500u);

        // Several questions in one query: one answer with all of them.
        const auto both = d.Ask({{instance, Mdns::kTypeSrv}, {host, Mdns::kTypeAaaa}});
        // Both questions are in one message, and their answers must arrive in one response.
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
        // A legacy query is answered to the port it came from.
        EXPECT_EQ(legacy->dstPort, kLegacyPort);
        // The query's id comes back, and so does the question (next line), as a legacy asker
        // expects.
        EXPECT_EQ(legacy->header.id, 0x1234);
        EXPECT_EQ(legacy->questions, std::vector<std::string>{"_matterc._udp.local"});
        // Legacy answers must live at most 10 seconds.
        for(const auto& r : legacy->answers) EXPECT_LE(r.ttl, 10u);
        for(const auto& r : legacy->additionals) {
            EXPECT_LE(r.ttl, 10u);
            // Legacy additionals carry plain kClassIn with no cache-flush bit.
            EXPECT_EQ(r.rclass, Mdns::kClassIn);
        }
        // The unicast-response bit: answered all the same.
        const auto unicast = d.Ask({{"_matterc._udp.local", Mdns::kTypePtr, true}});
        // A question with the unicast-response bit set still gets an answer.
        ASSERT_TRUE(unicast.has_value());
        EXPECT_TRUE(unicast->Has("_matterc._udp.local", Mdns::kTypePtr));
        // Responses, other opcodes and broken messages get no answer.
        EXPECT_FALSE(d.Ask(query({{"_matterc._udp.local", Mdns::kTypePtr}}, 0, Mdns::kFlagResponse)).has_value());
        EXPECT_FALSE(d.Ask(query({{"_matterc._udp.local", Mdns::kTypePtr}}, 0, 0x2800)).has_value());
        Bytes cut = query({{"_matterc._udp.local", Mdns::kTypePtr}});
        // Cutting the last three bytes leaves the last question's type and class incomplete.
        cut.resize(cut.size() - 3);
        EXPECT_FALSE(d.Ask(cut).has_value());
        // Three bytes are shorter than a 12-byte header.
        EXPECT_FALSE(d.Ask(Bytes{0, 0, 0}).has_value());
        // Still answering after all that.
        EXPECT_TRUE(d.Ask({{"_matterc._udp.local", Mdns::kTypePtr}}).has_value());
    }, 600 * sim::kNsPerS));
}

TEST(MdnsResponder, WithdrawsTheWindowAndAdvertisesOperationalIdentities) {
    erase_store();
    ASSERT_TRUE(run([] {
        Device d;
        // The first instance name is kept so the test can later show that a reopened window uses a
        // different one.
        const std::string first = d.CommissionableInstance();
        ASSERT_FALSE(first.empty());
        {
            StackLock lock;
            // Once the window closes, every commissionable name goes silent. So does the service
            // list, since nothing else is advertised.
            Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
        }
        EXPECT_FALSE(d.Ask({{"_matterc._udp.local", Mdns::kTypePtr}}).has_value());
        EXPECT_FALSE(d.Ask({{first, Mdns::kTypeAny}}).has_value());
        EXPECT_FALSE(d.Ask({{"_CM._sub._matterc._udp.local", Mdns::kTypePtr}}).has_value());
        EXPECT_FALSE(d.Ask({{"_services._dns-sd._udp.local", Mdns::kTypePtr}}).has_value());

        // The instance name is the fabric id and the node id, each written as 16 uppercase hex
        // digits and joined by a dash. For example, node 0x1B becomes 000000000000001B. The
        // subtype is _I followed by the fabric id.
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
        // Settle lets the announcements of the new identity finish before any question is asked.
        d.Settle();
        for(const std::string& browse : {std::string("_matter._tcp.local"), subtype}) {
            SCOPED_TRACE(browse);
            const auto a = d.Ask({{browse, Mdns::kTypePtr}});
            ASSERT_TRUE(a.has_value());
            // Exactly one PTR answer shows that adding the same identity twice did not create a
            // second record.
            ASSERT_EQ(a->answers.size(), 1u);
            EXPECT_EQ(a->answers[0].target, name);
        }
        const auto records = d.Ask({{name, Mdns::kTypeAny}});
        ASSERT_TRUE(records.has_value());
        ASSERT_TRUE(records->Find(Mdns::kTypeSrv) && records->Find(Mdns::kTypeTxt));
        EXPECT_EQ(records->Find(Mdns::kTypeSrv)->port, 5540);
        // The operational TXT holds only these two keys.
        const std::map<std::string, std::string> keys = {{"SII", "500"}, {"SAI", "300"}};
        EXPECT_EQ(records->Find(Mdns::kTypeTxt)->txt, keys);
        ASSERT_TRUE(records->Find(Mdns::kTypeAaaa, true));
        const auto services = d.Ask({{"_services._dns-sd._udp.local", Mdns::kTypePtr}});
        ASSERT_TRUE(services.has_value());
        // The service list has one entry: only _matter._tcp, because the window is closed.
        EXPECT_EQ(services->answers.size(), 1u);

        // A window opened again: a new instance beside the operational one.
        {
            StackLock lock;
            ASSERT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(),
                      CHIP_NO_ERROR);
        }
        d.Settle();
        const std::string second = d.CommissionableInstance();
        EXPECT_FALSE(second.empty());
        // A reopened window advertises a new instance name, not the first one.
        EXPECT_NE(second, first);
        // Opening the window leaves the operational identity in place.
        EXPECT_TRUE(d.Ask({{name, Mdns::kTypeSrv}}).has_value());

        {
            StackLock lock;
            ServiceAdvertiser::Instance().RemoveOperational(kCfid, kNode);
        }
        // Once the identity is removed, its type and its records stop answering.
        EXPECT_FALSE(d.Ask({{"_matter._tcp.local", Mdns::kTypePtr}}).has_value());
        EXPECT_FALSE(d.Ask({{name, Mdns::kTypeAny}}).has_value());
    }, 600 * sim::kNsPerS));
}

} // namespace
