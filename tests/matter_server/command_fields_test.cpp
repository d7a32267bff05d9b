// Every command the node accepts, over CASE from the in-process initiator on
// virtual time: fields that are missing, or of the wrong type, are refused
// with InvalidCommand and change nothing the node reads or stores; the same
// command with its fields whole is still taken.
#include "commissioner.h"
#include "test_fabric.h"

#include <crypto/chip_crypto.h>
#include <nvm3_sim.h>

#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace {

using namespace commissioner;
using chip::TLV::Tag;
using chip::TLV::TLVType;
using im_test::Report;

// Builds a table of every command the node lists as accepted, each row carrying well-formed fields
// made by small Field builders. Over CASE it checks that every malformed variant is refused with
// InvalidCommand and leaves the node unchanged. A field is a lambda that writes TLV under a given
// tag, so refused_variants can copy a row, drop members or swap their types, and as_structure then
// wraps them as the command's fields. State is a snapshot: a paged wildcard read plus the
// simulated flash's operation count. changes reports any difference that kDrifts does not excuse.
// The test runs administer, checks the table against AcceptedCommandList, then walks the rows in
// order.
constexpr uint16_t kPlug = 1;
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kUnsupportedAccess = 0x7E;
constexpr uint8_t kInvalidCommand = 0x85;
// Expected from the Network Commissioning commands, which are listed but have no row.
constexpr uint8_t kUnsupportedCluster = 0xC3;
// Expected for the whole fields of commands that need an armed fail-safe. It differs from
// kInvalidCommand, so it still shows the fields were decoded.
constexpr uint8_t kFailsafeRequired = 0xCA;
constexpr uint32_t kNetworkCommissioning = 0x0031;
// The global attribute whose list accounted_commands turns into one key per command.
constexpr uint32_t kAcceptedCommandList = 0xFFF9;

// One field of a command: its tag, how its value is written, whether it is
// text (the wrong type for it is then a number) and whether the command may
// go without it.
struct Field {
    uint8_t tag;
    // put writes the value under whatever tag it is handed, so the same Field can sit at a context
    // tag inside any structure.
    std::function<void(TLVWriter&, Tag)> put;
    // Decides WrongType's replacement: a text field gets a number, any other field gets a string.
    bool text = false;
    // refused_variants never drops an optional field, because leaving it out is valid.
    bool optional = false;
};
using Members = std::vector<Field>;

// Writes each field under its context tag in vector order, so erasing an element removes exactly
// that tag from the encoding.
void put_members(TLVWriter& w, const Members& members) {
    for(const Field& f : members) f.put(w, ContextTag(f.tag));
}

Field U(uint8_t tag, uint64_t v) {
    return {tag, [v](TLVWriter& w, Tag t) { w.Put(t, v); }};
}
Field I(uint8_t tag, int64_t v) {
    return {tag, [v](TLVWriter& w, Tag t) { w.Put(t, v); }};
}
Field Bool(uint8_t tag, bool v) {
    return {tag, [v](TLVWriter& w, Tag t) { w.PutBoolean(t, v); }};
}
Field Text(uint8_t tag, std::string v) {
    // The string is captured by value so the lambda outlives the argument. text = true marks the
    // field for WrongType.
    return {tag, [v](TLVWriter& w, Tag t) { w.PutString(t, v.c_str()); }, true};
}
Field Octets(uint8_t tag, Bytes v) {
    return {tag, [v](TLVWriter& w, Tag t) { w.PutBytes(t, v.data(), static_cast<uint32_t>(v.size())); }};
}
Field Null(uint8_t tag) {
    return {tag, [](TLVWriter& w, Tag t) { w.PutNull(t); }};
}
// Nests members in a structure, which lets alsoRefused drop a member inside it.
Field Struct(uint8_t tag, Members members) {
    return {tag, [members](TLVWriter& w, Tag t) {
                TLVType outer;
                w.StartContainer(t, chip::TLV::kTLVType_Structure, outer);
                put_members(w, members);
                w.EndContainer(outer);
            }};
}
// A list of structures.
Field List(uint8_t tag, std::vector<Members> elements) {
    // Each element is an anonymous-tag structure inside an array. List(tag, {}) writes an empty
    // array, which several rows use.
    return {tag, [elements](TLVWriter& w, Tag t) {
                TLVType list, item;
                w.StartContainer(t, chip::TLV::kTLVType_Array, list);
                for(const Members& e : elements) {
                    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, item);
                    put_members(w, e);
                    w.EndContainer(item);
                }
                w.EndContainer(list);
            }};
}
Field Numbers(uint8_t tag, std::vector<uint64_t> elements) {
    // An array of anonymous unsigned numbers. Numbers(0, {}) is an empty list.
    return {tag, [elements](TLVWriter& w, Tag t) {
                TLVType list;
                w.StartContainer(t, chip::TLV::kTLVType_Array, list);
                for(uint64_t e : elements) w.Put(chip::TLV::AnonymousTag(), e);
                w.EndContainer(list);
            }};
}
// Takes the Field by value and flags the copy, so the caller's Field is left unchanged.
Field Optional(Field f) {
    f.optional = true;
    return f;
}
// Keeps the tag and replaces the value. Text becomes the unsigned 1, and anything else, including
// null, structure and list fields, becomes the string "wrong".
Field WrongType(const Field& f) {
    if(f.text) return U(f.tag, 1);
    return Text(f.tag, "wrong");
}

// What the well-formed command gets: a response command, a status, or (both
// unset) any answer that is not a refusal of its fields.
struct Expect {
    std::optional<uint32_t> response;
    std::optional<uint8_t> status;
};
Expect Responds(uint32_t response) {
    return {response, std::nullopt};
}
Expect Status(uint8_t status) {
    return {std::nullopt, status};
}

struct Row {
    const char* name;
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t command;
    Members fields; // whole and well formed
    Expect taken;
    // Passed to invoke_raw for every variant and for the whole fields alike.
    bool timed = false;
    // Refused beside the variants made from `fields`: members missing
    // inside a structure or a list element.
    std::vector<std::pair<std::string, Members>> alsoRefused = {};
};

struct Variant {
    std::string name;
    // Writes the command-fields element; name only appears in failure messages.
    FieldWriter commandFields;
};

FieldWriter as_structure(const Members& members) {
    // Wraps members in a structure at context tag 1, the CommandFields tag of an invoke's command
    // data. The not-a-structure variant writes a bare number at that same tag instead.
    return [members](TLVWriter& w) {
        TLVType outer;
        w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
        put_members(w, members);
        w.EndContainer(outer);
    };
}

// The refused forms of a row's fields: not a structure, each mandatory field
// left out, each field of the wrong type, and the row's own.
std::vector<Variant> refused_variants(const Row& row) {
    // For ViewGroup, whose fields are {U(0, 0x0101)}, this gives three variants: not a structure,
    // without field 0, and field 0 as a string. RecallScene's optional field 2 adds only a
    // wrong-type variant, no omission.
    std::vector<Variant> out;
    out.push_back({"fields not a structure", [](TLVWriter& w) { w.Put(ContextTag(1), uint8_t{1}); }});
    for(size_t i = 0; i < row.fields.size(); i++) {
        const std::string tag = std::to_string(row.fields[i].tag);
        if(!row.fields[i].optional) {
            Members without = row.fields;
            // The cast turns the size_t index into the iterator's difference type.
            without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
            out.push_back({"without field " + tag, as_structure(without)});
        }
        Members wrong = row.fields;
        wrong[i] = WrongType(row.fields[i]);
        out.push_back({"field " + tag + " of the wrong type", as_structure(wrong)});
    }
    for(const auto& [name, members] : row.alsoRefused) out.push_back({name, as_structure(members)});
    return out;
}

// ---------------------------------------------------------------------------
// What the node shows: every attribute a wildcard read reports, and whether
// its flash was written.

using AttributeKey = std::tuple<uint16_t, uint32_t, uint32_t>;
struct Snapshot {
    std::map<AttributeKey, Report> attributes;
    // The simulated NVM3 flash's operation count, read under the stack lock. Any change means
    // something was written.
    uint64_t flashOps = 0;
};

Snapshot snapshot(Env& env) {
    Snapshot s;
    std::vector<MatterInitiator::Response> responses;
    // Reads the whole node through one wildcard path. The reply callback answers every chunk
    // marked more with a StatusResponse of 0 so the server sends the next one. It returns nullopt
    // on the last chunk to end the exchange.
    const CHIP_ERROR err = env.initiator.SendRequest(MsgType::ReadRequest, im_test::ReadRequest({{}}), responses,
        [](const MatterInitiator::Response& r) -> std::optional<MatterInitiator::Reply> {
            const auto chunk = im_test::ParseReportData(r.payload);
            if(!chunk || !chunk->more) return std::nullopt;
            MatterInitiator::Reply reply;
            reply.msgType = static_cast<uint8_t>(MsgType::StatusResponse);
            reply.payload = im_test::StatusResponse(0);
            return reply;
        });
    EXPECT_EQ(err, CHIP_NO_ERROR);
    for(const MatterInitiator::Response& r : responses) {
        const auto chunk = im_test::ParseReportData(r.payload);
        if(!chunk) continue;
        // Reports are keyed by path, so a path reported twice keeps the later report.
        for(const Report& report : chunk->reports) s.attributes[{report.endpoint, report.cluster, report.attribute}] = report;
    }
    StackLock lock;
    s.flashOps = nvm3_sim::flash_ops();
    return s;
}

// Values that move with time on their own, and how far they may.
struct Drift {
    uint32_t cluster;
    uint32_t attribute; // kAnyAttribute: the whole cluster, any amount
    // The largest forward step allowed, in the attribute's own units. It is not consulted for
    // kAnyAttribute entries.
    uint64_t most;
};
constexpr uint32_t kAnyAttribute = 0xFFFFFFFF;
// Only these paths may differ between two snapshots without counting as changed, and the heap's
// cluster is exempt as a whole.
constexpr Drift kDrifts[] = {
    {0x0033, 0x0002, 60},                  // UpTime, seconds
    {0x0033, 0x0003, 1},                   // TotalOperationalHours
    {0x0034, kAnyAttribute, ~0ull},        // the heap's figures
    {0x0038, 0x0000, 60'000'000},          // UTCTime, microseconds
    {0x0038, 0x0007, 60'000'000},          // LocalTime
};

bool within_drift(const AttributeKey& key, const Report& before, const Report& after) {
    const uint32_t cluster = std::get<1>(key);
    const uint32_t attribute = std::get<2>(key);
    for(const Drift& d : kDrifts) {
        // An entry matches on cluster, and also on attribute unless it is kAnyAttribute. The first
        // match decides.
        if(d.cluster != cluster || (d.attribute != kAnyAttribute && d.attribute != attribute)) continue;
        if(d.attribute == kAnyAttribute) return true;
        // Null stays null, a value moves forward by little.
        if(before.status != after.status || before.value.type != after.value.type) return false;
        // UpTime 100 before and 150 after gives 150 >= 100 and 50 <= 60, so it counts as drift. A
        // move from 100 to 170, or any decrease, does not.
        return after.value.u >= before.value.u && after.value.u - before.value.u <= d.most;
    }
    return false;
}

std::string path_text(const AttributeKey& key) {
    std::ostringstream os;
    // setfill persists but setw applies only to the next output, so it is repeated. Endpoint 1,
    // cluster 6, attribute 0 print as 1/0x0006/0x0000.
    os << std::hex << std::get<0>(key) << "/0x" << std::setw(4) << std::setfill('0') << std::get<1>(key) << "/0x"
       << std::setw(4) << std::get<2>(key);
    return os.str();
}

// What differs between two snapshots, one line per change.
std::string changes(const Snapshot& before, const Snapshot& after) {
    std::string out;
    // An empty result means the snapshots match, and the test compares against "" so any line
    // names the path.
    if(after.flashOps != before.flashOps) out += "flash written\n";
    for(const auto& [key, was] : before.attributes) {
        const auto now = after.attributes.find(key);
        if(now == after.attributes.end()) {
            out += path_text(key) + " no longer reported\n";
        } else if((was.status != now->second.status || !(was.value == now->second.value)) &&
                  !within_drift(key, was, now->second)) {
            out += path_text(key) + " changed\n";
        }
    }
    for(const auto& [key, report] : after.attributes) {
        if(!before.attributes.count(key)) out += path_text(key) + " newly reported\n";
    }
    return out;
}

std::string answer_text(const std::optional<InvokeAnswer>& a) {
    // Used only in failure messages.
    if(!a) return "no answer";
    std::ostringstream os;
    if(a->command) os << "response 0x" << std::hex << *a->command;
    if(a->status) os << "status 0x" << std::hex << static_cast<unsigned>(*a->status);
    return os.str();
}

// ---------------------------------------------------------------------------
// The commands.

constexpr chip::NodeId kProvider = 0x0000'0000'0000'1234;
// Microseconds since 2000: the start of 2024 and of 2025.
constexpr uint64_t k2024Us = 757'382'400'000'000ull;
constexpr uint64_t k2025Us = 788'918'400'000'000ull;

Bytes filled(size_t n, uint8_t v) {
    return Bytes(n, v);
}

// Builds a serialized SPAKE2+ verifier from the fixed setup PIN 34567890 and the given iterations
// and salt. OpenCommissioningWindow then gets a verifier of the right length that agrees with its
// own iteration and salt fields.
Bytes window_verifier(uint32_t iterations, const Bytes& salt) {
    chip::Crypto::Spake2pVerifier v;
    EXPECT_EQ(v.Generate(iterations, chip::ByteSpan(salt.data(), salt.size()), 34567890), CHIP_NO_ERROR);
    Bytes out(chip::Crypto::kSpake2p_VerifierSerialized_Length);
    chip::MutableByteSpan span(out.data(), out.size());
    EXPECT_EQ(v.Serialize(span), CHIP_NO_ERROR);
    return out;
}

Members key_set(uint16_t id) {
    // The id at tag 0, 16 bytes of 0xA5 at tag 2, unsigned values at tags 1 and 3, and nulls at
    // tags 4 to 7. rows() erases element 4 (the tag-4 null) and element 0 (the id) to make
    // KeySetWrite's two extra refused forms.
    return {U(0, id), U(1, 0), Octets(2, filled(16, 0xA5)), U(3, 1), Null(4), Null(5), Null(6), Null(7)};
}

// Rows run in this order, so earlier rows shape what later ones meet. AddGroup comes before
// ViewGroup and RemoveGroup on group 0x0101, and KeySetWrite before KeySetRead and KeySetRemove on
// key set 0x0101. fabric is used only for its root certificate.
std::vector<Row> rows(const TestFabric& fabric) {
    const Bytes salt = filled(16, 0x5A);
    const Members zone = {I(0, 3600), U(1, 0), Optional(Text(2, "Europe/Paris"))};
    const Members offset = {I(0, 0), U(1, 0), Null(2)};
    Members keySetWithoutEpochKey1 = key_set(0x0101);
    keySetWithoutEpochKey1.erase(keySetWithoutEpochKey1.begin() + 4);
    Members keySetWithoutId = key_set(0x0101);
    keySetWithoutId.erase(keySetWithoutId.begin());
    // Rows whose taken is {} (AddGroupIfIdentifying, ResetWatermarks) accept any answer for their
    // whole fields except an InvalidCommand status.
    return {
        // The plug's endpoint.
        {"Identify", kPlug, 0x0003, 0x00, {U(0, 0)}, Status(kSuccess)},
        {"TriggerEffect", kPlug, 0x0003, 0x40, {U(0, 0), U(1, 0)}, Status(kSuccess)},
        {"AddGroup", kPlug, 0x0004, 0x00, {U(0, 0x0101), Text(1, "Kitchen")}, Responds(0x00)},
        {"ViewGroup", kPlug, 0x0004, 0x01, {U(0, 0x0101)}, Responds(0x01)},
        {"GetGroupMembership", kPlug, 0x0004, 0x02, {Numbers(0, {})}, Responds(0x02)},
        {"RemoveGroup", kPlug, 0x0004, 0x03, {U(0, 0x0101)}, Responds(0x03)},
        {"RemoveAllGroups", kPlug, 0x0004, 0x04, {}, Status(kSuccess)},
        {"AddGroupIfIdentifying", kPlug, 0x0004, 0x05, {U(0, 0x0101), Text(1, "Kitchen")}, {}},
        {"Off", kPlug, 0x0006, 0x00, {}, Status(kSuccess)},
        {"On", kPlug, 0x0006, 0x01, {}, Status(kSuccess)},
        {"Toggle", kPlug, 0x0006, 0x02, {}, Status(kSuccess)},
        {"OffWithEffect", kPlug, 0x0006, 0x40, {U(0, 0), U(1, 0)}, Status(kSuccess)},
        {"OnWithRecallGlobalScene", kPlug, 0x0006, 0x41, {}, Status(kSuccess)},
        {"OnWithTimedOff", kPlug, 0x0006, 0x42, {U(0, 0), U(1, 0), U(2, 0)}, Status(kSuccess)},
        {"AddScene", kPlug, 0x0062, 0x00, {U(0, 0), U(1, 1), U(2, 0), Text(3, ""), List(4, {})}, Responds(0x00),
            false, {{"a field set without its cluster", {U(0, 0), U(1, 1), U(2, 0), Text(3, ""), List(4, {{Numbers(1, {})}})}}}},
        {"ViewScene", kPlug, 0x0062, 0x01, {U(0, 0), U(1, 1)}, Responds(0x01)},
        {"StoreScene", kPlug, 0x0062, 0x04, {U(0, 0), U(1, 1)}, Responds(0x04)},
        {"RecallScene", kPlug, 0x0062, 0x05, {U(0, 0), U(1, 1), Optional(Null(2))}, Status(kSuccess)},
        {"GetSceneMembership", kPlug, 0x0062, 0x06, {U(0, 0)}, Responds(0x06)},
        {"RemoveScene", kPlug, 0x0062, 0x02, {U(0, 0), U(1, 1)}, Responds(0x02)},
        {"RemoveAllScenes", kPlug, 0x0062, 0x03, {U(0, 0)}, Responds(0x03)},
        // The root endpoint.
        {"ArmFailSafe", kRoot, 0x0030, 0x00, {U(0, 0), U(1, 0)}, Responds(0x01)},
        {"SetRegulatoryConfig", kRoot, 0x0030, 0x02, {U(0, 2), Text(1, "XX"), U(2, 0)}, Responds(0x03)},
        {"CommissioningComplete", kRoot, 0x0030, 0x04, {}, Responds(0x05)},
        {"RetrieveLogsRequest", kRoot, 0x0032, 0x00, {U(0, 0), U(1, 0), Optional(Text(2, "log"))}, Responds(0x01)},
        {"TestEventTrigger", kRoot, 0x0033, 0x00, {Octets(0, filled(16, 0)), U(1, 0)}, Status(kUnsupportedAccess)},
        {"TimeSnapshot", kRoot, 0x0033, 0x01, {}, Responds(0x02)},
        {"ResetWatermarks", kRoot, 0x0034, 0x00, {}, {}},
        {"Thread ResetCounts", kRoot, 0x0035, 0x00, {}, Status(kSuccess)},
        {"Wi-Fi ResetCounts", kRoot, 0x0036, 0x00, {}, Status(kSuccess)},
        {"Ethernet ResetCounts", kRoot, 0x0037, 0x00, {}, Status(kSuccess)},
        {"SetUTCTime", kRoot, 0x0038, 0x00, {U(0, k2025Us), U(1, 4), Optional(U(2, 2))}, Status(kSuccess)},
        {"SetTrustedTimeSource", kRoot, 0x0038, 0x01, {Null(0)}, Status(kSuccess), false,
            {{"a source without its endpoint", {Struct(0, {U(0, kProvider)})}}}},
        {"SetTimeZone", kRoot, 0x0038, 0x02, {List(0, {zone})}, Responds(0x03), false,
            {{"a zone without its offset", {List(0, {{U(1, 0)}})}}, {"a zone without ValidAt", {List(0, {{I(0, 3600)}})}}}},
        {"SetDSTOffset", kRoot, 0x0038, 0x04, {List(0, {offset})}, Status(kSuccess), false,
            {{"an offset without ValidUntil", {List(0, {{I(0, 0), U(1, 0)}})}}}},
        {"SetDefaultNTP", kRoot, 0x0038, 0x05, {Null(0)}, Status(kSuccess)},
        {"OpenCommissioningWindow", kRoot, 0x003C, 0x00,
            {U(0, 180), Octets(1, window_verifier(1000, salt)), U(2, 0x123), U(3, 1000), Octets(4, salt)},
            Status(kSuccess), true},
        {"RevokeCommissioning", kRoot, 0x003C, 0x02, {}, Status(kSuccess), true},
        {"AttestationRequest", kRoot, 0x003E, 0x00, {Octets(0, nonce32())}, Responds(0x01)},
        {"CertificateChainRequest", kRoot, 0x003E, 0x02, {U(0, 1)}, Responds(0x03)},
        {"CSRRequest", kRoot, 0x003E, 0x04, {Octets(0, nonce32()), Optional(Bool(1, false))}, Status(kFailsafeRequired)},
        {"AddNOC", kRoot, 0x003E, 0x06,
            {Octets(0, filled(200, 1)), Optional(Octets(1, filled(200, 2))), Octets(2, filled(16, 3)), U(3, kAdminNodeId),
                U(4, kAdminVendorId)},
            Status(kFailsafeRequired)},
        {"UpdateNOC", kRoot, 0x003E, 0x07, {Octets(0, filled(200, 1)), Optional(Octets(1, filled(200, 2)))},
            Status(kFailsafeRequired)},
        {"UpdateFabricLabel", kRoot, 0x003E, 0x09, {Text(0, "After")}, Responds(0x08)},
        {"RemoveFabric", kRoot, 0x003E, 0x0A, {U(0, 0xFE)}, Responds(0x08)},
        {"AddTrustedRootCertificate", kRoot, 0x003E, 0x0B, {Octets(0, fabric.rcac)}, Status(kFailsafeRequired)},
        {"KeySetWrite", kRoot, 0x003F, 0x00, {Struct(0, key_set(0x0101))}, Status(kSuccess), false,
            {{"a key set without EpochKey1", {Struct(0, keySetWithoutEpochKey1)}},
                {"a key set without its id", {Struct(0, keySetWithoutId)}}}},
        {"KeySetRead", kRoot, 0x003F, 0x01, {U(0, 0x0101)}, Responds(0x02)},
        {"KeySetRemove", kRoot, 0x003F, 0x03, {U(0, 0x0101)}, Status(kSuccess)},
        {"KeySetReadAllIndices", kRoot, 0x003F, 0x04, {}, Responds(0x05)},
        // Last: a provider announced goes on asking it on its own.
        {"AnnounceOTAProvider", kRoot, 0x002A, 0x00,
            {U(0, kProvider), U(1, 0xFFF1), U(2, 0), Optional(Octets(3, {1, 2})), U(4, 0)}, Status(kSuccess)},
    };
}

// The commands the node lists as accepted, by endpoint and cluster.
std::set<AttributeKey> accepted_commands(const Snapshot& s) {
    std::set<AttributeKey> out;
    // Each AcceptedCommandList report turns into one key per element: the report's endpoint and
    // cluster, with the command id in the attribute slot.
    for(const auto& [key, report] : s.attributes) {
        if(std::get<2>(key) != kAcceptedCommandList) continue;
        for(uint64_t command : report.value.elements)
            out.insert({std::get<0>(key), std::get<1>(key), static_cast<uint32_t>(command)});
    }
    return out;
}

// The node joins `fabric`, its administrator comes on CASE and sets the
// clock and the fabric's label, so that a command taken as zeros would show.
void administer(Env& env, const TestFabric& fabric) {
    // Commissions with the commissioner's device and admin node ids. The CASE session opened here
    // is the one the later invokes and snapshots go through.
    server_test::commission(fabric, kDeviceNodeId, kAdminNodeId);
    ASSERT_EQ(env.initiator.EstablishCase(fabric, fabric.Issue(kAdminNodeId), kDeviceNodeId), CHIP_NO_ERROR);
    // Sets UTC time to the start of 2024 with 4 at tag 1, and the label to "Before". A command
    // taken as zeros or defaults would then change an attribute the snapshot sees.
    const auto clock = env.invoke(0x0038, 0x00, [](TLVWriter& w) {
        w.Put(ContextTag(0), k2024Us);
        w.Put(ContextTag(1), uint8_t{4});
    });
    EXPECT_TRUE(clock && clock->status == kSuccess) << answer_text(clock);
    const auto label = env.invoke(0x003E, 0x09, [](TLVWriter& w) { w.PutString(ContextTag(0), "Before"); });
    EXPECT_TRUE(label && label->command == 0x08u);
}

TEST(CommandFields, EveryAcceptedCommandRefusesFieldsThatDoNotDecodeAndChangesNothing) {
    erase_store();
    ASSERT_TRUE(run([&] {
        auto env = std::make_unique<Env>();
        server_test::start_server(env->wire, 0);
        ASSERT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
        const TestFabric fabric(0x0000'0000'0000'F1E1, false);
        administer(*env, fabric);
        // An ASSERT failure inside administer returns only from administer, so HasFatalFailure
        // ends the lambda as well.
        if(HasFatalFailure()) return;
        const std::vector<Row> table = rows(fabric);

        // The table covers what the node lists; Network Commissioning lists
        // commands but has no instance to take them.
        std::set<AttributeKey> listed = accepted_commands(snapshot(*env));
        for(const Row& row : table) {
            // erase returns 1 only for a listed command and removes it, so whatever remains after
            // the loop has no row.
            EXPECT_EQ(listed.erase({row.endpoint, row.cluster, row.command}), 1u) << row.name << " is not listed";
        }
        for(const AttributeKey& key : listed) {
            EXPECT_EQ(std::get<1>(key), kNetworkCommissioning) << path_text(key) << " has no row";
            // Each leftover is invoked with no fields, untimed, on its own endpoint, and must
            // answer UnsupportedCluster. The check above accepts leftovers only from Network
            // Commissioning.
            const auto a = env->invoke(std::get<1>(key), std::get<2>(key), {}, false, std::get<0>(key));
            EXPECT_EQ(a ? a->status : std::nullopt, kUnsupportedCluster) << path_text(key);
        }

        for(const Row& row : table) {
            SCOPED_TRACE(row.name);
            // before is taken once per row and then replaced by each after. Each variant is
            // therefore compared with the state just before it, not with the row's start.
            Snapshot before = snapshot(*env);
            for(const Variant& v : refused_variants(row)) {
                const auto a = env->invoke_raw(row.cluster, row.command, v.commandFields, row.timed, row.endpoint);
                // A refusal must be a bare status: any response command would mean the fields were
                // taken.
                EXPECT_TRUE(a && !a->command && a->status == kInvalidCommand) << v.name << ": " << answer_text(a);
                Snapshot after = snapshot(*env);
                EXPECT_EQ(changes(before, after), "") << v.name;
                before = std::move(after);
            }
            // The whole fields are sent after every refused variant, and their effect is not
            // compared against a snapshot.
            const auto a = env->invoke_raw(row.cluster, row.command, as_structure(row.fields), row.timed, row.endpoint);
            ASSERT_TRUE(a) << "no answer to the whole fields";
            if(row.taken.response) {
                EXPECT_EQ(a->command, row.taken.response) << answer_text(a);
            } else if(row.taken.status) {
                EXPECT_EQ(a->status, row.taken.status) << answer_text(a);
            } else {
                // With neither field of taken set, any response command passes, as does any status
                // except InvalidCommand.
                EXPECT_TRUE(a->command || a->status != kInvalidCommand) << answer_text(a);
            }
        }
        stop(*env);
    }, 3600 * sim::kNsPerS));
}

} // namespace
