// Group Key Management and Groups as fabric administrators use them: key
// sets, the group key map and the group table per fabric, each command's
// valid, refused and privilege cases, and a fabric's removal.
#include "im_device.h"
#include "test_fabric.h"

#include <access/AccessControl.h>
#include <credentials/FabricTable.h>
#include <credentials/GroupDataProvider.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace im_test;
using chip::Access::AuthMode;
using chip::Access::Privilege;
using chip::Access::SubjectDescriptor;
using chip::TLV::ContextTag;
using chip::TLV::TLVWriter;

// Endpoint numbers passed first to InvokeRequest, WriteRequest and read_one. Group Key Management
// and access control are addressed on kRoot; Groups and Identify are addressed on kPlug.
constexpr uint16_t kRoot = 0;
constexpr uint16_t kPlug = 1;
// Cluster ids passed right after the endpoint.
constexpr uint32_t kIdentify = 0x0003;
constexpr uint32_t kGroups = 0x0004;
constexpr uint32_t kGkm = 0x003F;
// CASE subjects. kAdmin1 and kAdmin2 are commissioned as the admins of fabrics 1 and 2. kOperator
// and kManager get ACL entries only on fabric 1, so a test reaches them through CaseClient(1,
// ...).
constexpr chip::NodeId kAdmin1 = 0x1111;
constexpr chip::NodeId kAdmin2 = 0x2222;
constexpr chip::NodeId kOperator = 0x3333;
constexpr chip::NodeId kManager = 0x4444;

// Interaction model status bytes. client.invoke, client.write and GroupStatus answers are compared
// against them.
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kUnsupportedAccess = 0x7E;
constexpr uint8_t kInvalidCommand = 0x85;
constexpr uint8_t kConstraintError = 0x87;
constexpr uint8_t kResourceExhausted = 0x89;
constexpr uint8_t kNotFound = 0x8B;

// Every Key() epoch key is cut from these 16 bytes. KeySetReadGivesStartTimesButNeverKeys searches
// a whole answer for the first 8 of them, so any match anywhere in the answer fails that test.
const uint8_t kEpochKey[16] = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf};

// Two fabrics with their administrators; on the first an operator and a
// manager of everything.
void with_two_fabrics(const std::function<void(chip::FabricTable&)>& body) {
    // Runs before the storage and table are built. The asserts below expect fresh indices 1 and 2,
    // which holds only if no earlier test's fabrics are left in storage.
    matter_test::erase_store();
    // Setup, the body and teardown all run inside this one callback.
    on_device([&] {
        chip::KvsPersistentStorageDelegate storage;
        chip::FabricTable table;
        // A failed ASSERT returns from this lambda only. The body and the Shutdown calls after it
        // are then skipped.
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        const fabric_test::TestCa one({.fabricId = 1});
        const fabric_test::TestCa two({.fabricId = 2});
        // CommissionFabric returns the fabric index. The tests hard-code 1 and 2 when they build a
        // CaseClient or query the provider, so both values are asserted here.
        ASSERT_EQ(fabric_test::CommissionFabric(table, one, 0x100, kAdmin1), 1);
        ASSERT_EQ(fabric_test::CommissionFabric(table, two, 0x200, kAdmin2), 2);
        // Adds one single-subject ACL entry per pass, both on fabric 1: kOperator gets Operate and
        // kManager gets Manage. The refused-privilege rows in every test depend on these two
        // entries.
        for(auto [node, privilege] : {std::pair{kOperator, Privilege::kOperate}, std::pair{kManager, Privilege::kManage}}) {
            chip::Access::Entry e;
            e.fabricIndex = 1;
            e.privilege = privilege;
            e.subjects[e.subjectCount++] = node;
            ASSERT_EQ(chip::Access::GetAccessControl().CreateEntry(e), CHIP_NO_ERROR);
        }
        // Initialised after the fabrics and the ACL, over the same storage and table, and shut
        // down first. Teardown runs in the reverse order of setup.
        chip::Credentials::GetGroupDataProvider().Init(&storage, &table);
        body(table);
        chip::Credentials::GetGroupDataProvider().Shutdown();
        table.Shutdown();
        chip::Access::GetAccessControl().Shutdown();
    });
}

// An epoch key and its start time; none: null.
struct Epoch {
    // A null key or start is written as a TLV null. The two are set independently, so a row can
    // send a key without its start.
    std::optional<std::vector<uint8_t>> key;
    std::optional<uint64_t> start;
};

// Key(1000) gives all 16 bytes with start 1000. Key(1000, 15) gives the first 15 bytes, which the
// short-key row uses to draw a ConstraintError.
Epoch Key(uint64_t start, size_t length = 16) { return {std::vector<uint8_t>(kEpochKey, kEpochKey + length), start}; }

// Builds command 0x00 of the key management cluster. The struct under tag 0 carries the id at tag
// 0 and the policy at tag 1; epoch i puts its key at tag 2+2i and its start at tag 3+2i. For
// example, epoch 1 uses tags 4 and 5.
Bytes KeySetWrite(uint16_t id, std::vector<Epoch> epochs, uint8_t policy = 0) {
    // Pads to exactly three epochs and drops any beyond three, so every slot is written.
    // {Key(1000)} becomes a key at tag 2, a start at tag 3, and nulls at tags 4 to 7. Because
    // epochs is a by-value parameter, the caller's vector is untouched.
    epochs.resize(3);
    return InvokeRequest(kRoot, kGkm, 0x00, false, CommandFields([=](TLVWriter& w) {
        chip::TLV::TLVType set;
        w.StartContainer(ContextTag(0), chip::TLV::kTLVType_Structure, set);
        w.Put(ContextTag(0), id);
        w.Put(ContextTag(1), policy);
        for(uint8_t i = 0; i < 3; i++) {
            const Epoch& e = epochs[i];
            if(e.key) w.PutBytes(ContextTag(2 + 2 * i), e.key->data(), static_cast<uint32_t>(e.key->size()));
            else w.PutNull(ContextTag(2 + 2 * i));
            if(e.start) w.Put(ContextTag(3 + 2 * i), *e.start);
            else w.PutNull(ContextTag(3 + 2 * i));
        }
        w.EndContainer(set);
    }));
}

// Sends a key-set command whose only field is the set id at tag 0. The tests use 0x01 to read and
// 0x03 to remove.
Bytes KeySetCommand(uint32_t command, uint16_t id) {
    return InvokeRequest(kRoot, kGkm, command, false, CommandFields([=](TLVWriter& w) { w.Put(ContextTag(0), id); }));
}

// Group id at tag 0. A name goes at tag 1 only when one is given, so ViewGroup and RemoveGroup
// send no name, while AddGroup rows pass "" to send an empty one.
Bytes GroupCommand(uint32_t command, uint16_t group, std::optional<std::string> name = std::nullopt) {
    return InvokeRequest(kPlug, kGroups, command, false, CommandFields([=](TLVWriter& w) {
        w.Put(ContextTag(0), group);
        if(name) w.PutString(ContextTag(1), name->data(), static_cast<uint32_t>(name->size()));
    }));
}

// Command 0x02 with the asked groups as an array under tag 0. An empty vector still writes an
// empty array; the tests treat it as asking for every group.
Bytes Membership(std::vector<uint16_t> groups) {
    return InvokeRequest(kPlug, kGroups, 0x02, false, CommandFields([=](TLVWriter& w) {
        chip::TLV::TLVType list;
        w.StartContainer(ContextTag(0), chip::TLV::kTLVType_Array, list);
        for(uint16_t g : groups) w.Put(chip::TLV::AnonymousTag(), g);
        w.EndContainer(list);
    }));
}

struct MapEntry {
    uint16_t group;
    uint16_t keySet;
};

// Writes one map entry: group at tag 1, key set at tag 2, and a fabric index at 0xFE. The
// read-back checks expect fabric 1's index in that field.
void PutMapEntry(TLVWriter& w, chip::TLV::Tag tag, MapEntry e) {
    chip::TLV::TLVType entry;
    w.StartContainer(tag, chip::TLV::kTLVType_Structure, entry);
    w.Put(ContextTag(1), e.group);
    w.Put(ContextTag(2), e.keySet);
    w.Put(ContextTag(0xFE), uint8_t{7}); // the writer's fabric counts, not this
    w.EndContainer(entry);
}

// Writes attribute 0x0000 as one whole array under tag 2. The null-list-index write in
// TheGroupKeyMap test shows how a single entry is appended instead.
Bytes WriteKeyMap(std::vector<MapEntry> entries) {
    return WriteRequest(kRoot, kGkm, 0x0000, [=](TLVWriter& w) {
        chip::TLV::TLVType list;
        w.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, list);
        for(MapEntry e : entries) PutMapEntry(w, chip::TLV::AnonymousTag(), e);
        w.EndContainer(list);
    });
}

// Every element of a message, depth first: its context tag (or 0xFFFF),
// type and unsigned value; for a look inside nested answers.
struct Element {
    // The context tag number, or 0xFFFF for any other tag. Context tag numbers never exceed 255,
    // so 0xFFFF cannot collide with a real tag.
    uint32_t tag;
    chip::TLV::TLVType type;
    // Filled only for unsigned integers; for every other type it stays 0.
    uint64_t u;
};
// Appends each element before descending into it, so a container comes just ahead of its members
// in out. KeySetRead's id[2], id[3]... offsets rely on this order. The loop ends at the first
// Next() that does not succeed.
void Walk(chip::TLV::TLVReader& r, std::vector<Element>& out) {
    while(r.Next() == CHIP_NO_ERROR) {
        Element e{chip::TLV::IsContextTag(r.GetTag()) ? chip::TLV::TagNumFromTag(r.GetTag()) : 0xFFFF, r.GetType(), 0};
        if(e.type == chip::TLV::kTLVType_UnsignedInteger) r.Get(e.u);
        out.push_back(e);
        if(e.type == chip::TLV::kTLVType_Structure || e.type == chip::TLV::kTLVType_Array || e.type == chip::TLV::kTLVType_List) {
            chip::TLV::TLVType outer;
            r.EnterContainer(outer);
            Walk(r, out);
            // ExitContainer leaves the reader just past the container, so the loop moves on to the
            // container's next sibling.
            r.ExitContainer(outer);
        }
    }
}
std::vector<Element> Elements(const Bytes& message) {
    chip::TLV::TLVReader r;
    // Starts at the top level of the whole message, so path and status elements are walked as well
    // as the payload.
    r.Init(message.data(), message.size());
    std::vector<Element> out;
    Walk(r, out);
    return out;
}

// Empty when the device gives no answer of the expected type, and also when ParseInvokeResponse
// yields nothing.
std::optional<InvokeAnswer> Invoke(Client& client, const Bytes& request) {
    const auto out = client.answer(MsgType::InvokeCommandRequest, request, MsgType::InvokeCommandResponse);
    return out ? ParseInvokeResponse(*out) : std::nullopt;
}

// The status a Groups response command carries (field 0), or the bare status.
std::optional<uint8_t> GroupStatus(Client& client, const Bytes& request) {
    const auto answer = Invoke(client, request);
    if(!answer) return std::nullopt;
    // A bare status is returned as-is, even when it is success. Only an answer carrying a response
    // command falls through to the status in its field 0.
    if(answer->status) return answer->status;
    return static_cast<uint8_t>(answer->fields.at(0).u);
}

// Rows run in order against one device state, so each row sees what earlier rows left behind.
TEST(ImGroups, KeySetWriteTakesWellFormedSetsAndRefusesTheRest) {
    struct Row {
        const char* name;
        chip::NodeId node;
        uint16_t id;
        std::vector<Epoch> epochs;
        uint8_t policy;
        uint8_t status;
    };
    // After the first two rows, fabric 1 holds 0x0101, 0x0102 and the IPK set 0x0000. 0x0103 would
    // add another set and is refused, while rewriting 0x0101 adds none and succeeds. Fabric 2
    // holds only its IPK set, so its 0x0101 is accepted.
    const Row rows[] = {
        {"one epoch key", kAdmin1, 0x0101, {Key(1000)}, 0, kSuccess},
        {"three epoch keys, later starts", kAdmin1, 0x0102, {Key(1000), Key(2000), Key(3000)}, 0, kSuccess},
        {"the same set again", kAdmin1, 0x0101, {Key(5000)}, 0, kSuccess},
        {"a third set beside the IPK", kAdmin1, 0x0103, {Key(1000)}, 0, kResourceExhausted},
        {"the IPK's set", kAdmin1, 0x0000, {Key(1000)}, 0, kInvalidCommand},
        {"no first key", kAdmin1, 0x0104, {Epoch{}}, 0, kInvalidCommand},
        {"a first start of 0", kAdmin1, 0x0104, {Key(0)}, 0, kInvalidCommand},
        {"a key without its start", kAdmin1, 0x0104, {Epoch{Key(1).key, std::nullopt}}, 0, kInvalidCommand},
        {"a short key", kAdmin1, 0x0104, {Key(1000, 15)}, 0, kConstraintError},
        {"a second start not later", kAdmin1, 0x0104, {Key(1000), Key(1000)}, 0, kInvalidCommand},
        {"a third key without a second", kAdmin1, 0x0104, {Key(1000), Epoch{}, Key(3000)}, 0, kInvalidCommand},
        {"cache-and-sync", kAdmin1, 0x0104, {Key(1000)}, 1, kConstraintError},
        {"a manager", kManager, 0x0104, {Key(1000)}, 0, kUnsupportedAccess},
        {"the other fabric's first set", kAdmin2, 0x0101, {Key(1000)}, 0, kSuccess},
    };
    with_two_fabrics([&](chip::FabricTable&) {
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // kAdmin2 is the only subject on fabric 2; every other row's node runs on fabric 1.
            CaseClient client(row.node == kAdmin2 ? 2 : 1, row.node);
            EXPECT_EQ(client.invoke(KeySetWrite(row.id, row.epochs, row.policy)), row.status);
        }
        // A PASE session before AddNOC has no fabric to keep keys for.
        Client pase;
        // Fabric index 0 in the subject descriptor, with a PASE auth mode.
        pase.context.subject = SubjectDescriptor{0, AuthMode::kPase, chip::NodeIdFromPAKEKeyId(0)};
        EXPECT_EQ(pase.invoke(KeySetWrite(0x0105, {Key(1000)})), kUnsupportedAccess);
    });
}

TEST(ImGroups, KeySetReadGivesStartTimesButNeverKeys) {
    with_two_fabrics([](chip::FabricTable&) {
        CaseClient admin(1, kAdmin1);
        // Only two epochs are given, so the third key and start go out as nulls.
        ASSERT_EQ(admin.invoke(KeySetWrite(0x0102, {Key(1000), Key(2000)})), kSuccess);
        // Kept as raw bytes rather than only parsed, so the key search and the element walk cover
        // everything the node sent.
        const auto raw = admin.answer(MsgType::InvokeCommandRequest, KeySetCommand(0x01, 0x0102), MsgType::InvokeCommandResponse);
        ASSERT_TRUE(raw);
        const auto answer = ParseInvokeResponse(*raw);
        ASSERT_TRUE(answer && answer->command);
        EXPECT_EQ(*answer->command, 0x02u) << "KeySetReadResponse";
        // std::search returns end when the 8-byte prefix appears nowhere in the answer.
        EXPECT_EQ(std::search(raw->begin(), raw->end(), kEpochKey, kEpochKey + 8), raw->end()) << "a key left the node";
        // The set's fields, in order: id, policy, then key/start pairs.
        const std::vector<Element> all = Elements(*raw);
        // Finds the set id, an element with tag 0 and value 0x0102. The next seven elements are
        // policy, then key/start for epochs 0, 1 and 2; the size check guarantees id[7] exists.
        const auto id = std::find_if(all.begin(), all.end(), [](const Element& e) { return e.tag == 0 && e.u == 0x0102; });
        ASSERT_NE(id, all.end());
        ASSERT_GE(all.end() - id, 8);
        // Each epoch key comes back as null in place of its bytes, while the starts 1000 and 2000
        // keep their values.
        EXPECT_EQ(id[2].type, chip::TLV::kTLVType_Null);
        EXPECT_EQ(id[3].u, 1000u);
        EXPECT_EQ(id[4].type, chip::TLV::kTLVType_Null);
        EXPECT_EQ(id[5].u, 2000u);
        EXPECT_EQ(id[7].type, chip::TLV::kTLVType_Null) << "no third start";

        // The IPK set answers with the same response command as any written set.
        EXPECT_EQ(Invoke(admin, KeySetCommand(0x01, 0x0000))->command, 0x02u) << "the IPK reads without its key";
        EXPECT_EQ(admin.invoke(KeySetCommand(0x01, 0x0777)), kNotFound);
        CaseClient other(2, kAdmin2);
        // Set ids are per fabric: fabric 2 holds no 0x0102, so the read gives NotFound, not a
        // refused access.
        EXPECT_EQ(other.invoke(KeySetCommand(0x01, 0x0102)), kNotFound) << "another fabric's set";
        CaseClient manager(1, kManager);
        EXPECT_EQ(manager.invoke(KeySetCommand(0x01, 0x0102)), kUnsupportedAccess);
    });
}

TEST(ImGroups, KeySetRemoveAndReadAllIndicesKeepTheIpk) {
    with_two_fabrics([](chip::FabricTable&) {
        CaseClient admin(1, kAdmin1);
        ASSERT_EQ(admin.invoke(KeySetWrite(0x0101, {Key(1000)})), kSuccess);
        ASSERT_EQ(admin.invoke(KeySetWrite(0x0102, {Key(1000)})), kSuccess);
        // Group 1 maps to 0x0101 and group 2 to 0x0102, so removing 0x0101 later shows up as group
        // 1's entry leaving the map.
        ASSERT_EQ(admin.write(WriteKeyMap({{0x0001, 0x0101}, {0x0002, 0x0102}})), kSuccess);
        // Invokes command 0x04 with no fields and expects response 0x05. It collects every
        // anonymous unsigned integer after the first array tagged 0. inList is never reset, so any
        // later anonymous integers would be collected too.
        auto indices = [&](Client& c) {
            std::vector<uint64_t> ids;
            const auto raw = c.answer(MsgType::InvokeCommandRequest, InvokeRequest(kRoot, kGkm, 0x04), MsgType::InvokeCommandResponse);
            if(!raw) return ids;
            EXPECT_EQ(ParseInvokeResponse(*raw)->command, 0x05u);
            bool inList = false;
            for(const Element& e : Elements(*raw)) {
                if(inList && e.type == chip::TLV::kTLVType_UnsignedInteger && e.tag == 0xFFFF) ids.push_back(e.u);
                if(e.type == chip::TLV::kTLVType_Array && e.tag == 0) inList = true;
            }
            return ids;
        };
        // The IPK set is listed first, then the written sets.
        EXPECT_EQ(indices(admin), (std::vector<uint64_t>{0x0000, 0x0101, 0x0102}));

        struct Row {
            const char* name;
            chip::NodeId node;
            uint16_t id;
            uint8_t status;
        };
        // Order matters here. The manager is refused while 0x0101 still exists, and the final row
        // finds 0x0101 already removed by the row before it.
        const Row rows[] = {
            {"the IPK", kAdmin1, 0x0000, kInvalidCommand},
            {"a manager", kManager, 0x0101, kUnsupportedAccess},
            {"a set", kAdmin1, 0x0101, kSuccess},
            {"it again", kAdmin1, 0x0101, kNotFound},
        };
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            CaseClient client(1, row.node);
            EXPECT_EQ(client.invoke(KeySetCommand(0x03, row.id)), row.status);
        }
        EXPECT_EQ(indices(admin), (std::vector<uint64_t>{0x0000, 0x0102}));
        // The map forgets the removed set's group.
        const Report map = admin.read_one(kRoot, kGkm, 0x0000);
        ASSERT_EQ(map.value.entries.size(), 1u);
        // Only group 2's entry remains, the one mapped to 0x0102.
        EXPECT_EQ(map.value.entries[0].at(1).u, 0x0002u);
        CaseClient other(2, kAdmin2);
        // Fabric 2 wrote no sets here, so it sees only its own IPK.
        EXPECT_EQ(indices(other), (std::vector<uint64_t>{0x0000}));
    });
}

TEST(ImGroups, TheGroupKeyMapIsWrittenPerFabricWithinItsLimits) {
    struct Row {
        const char* name;
        chip::NodeId node;
        std::vector<MapEntry> entries;
        uint8_t status;
    };
    // No key set is written in this test, so a map entry is accepted even when its set does not
    // exist. Five distinct groups exceed the fabric's group limit. The manager's write succeeds,
    // while the operator's is refused.
    const Row rows[] = {
        {"two groups", kAdmin1, {{0x0001, 0x0101}, {0x0002, 0x0101}}, kSuccess},
        {"the IPK's set", kAdmin1, {{0x0003, 0x0000}}, kConstraintError},
        {"group 0", kAdmin1, {{0x0000, 0x0101}}, kConstraintError},
        {"a group twice", kAdmin1, {{0x0004, 0x0101}, {0x0004, 0x0101}}, kConstraintError},
        {"more groups than a fabric has", kAdmin1, {{1, 0x0101}, {2, 0x0101}, {3, 0x0101}, {4, 0x0101}, {5, 0x0101}},
            kResourceExhausted},
        {"an operator", kOperator, {{0x0009, 0x0101}}, kUnsupportedAccess},
        {"a manager", kManager, {{0x0001, 0x0101}, {0x0002, 0x0101}}, kSuccess},
        {"the other fabric", kAdmin2, {{0x0001, 0x0201}}, kSuccess},
    };
    with_two_fabrics([&](chip::FabricTable&) {
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            CaseClient client(row.node == kAdmin2 ? 2 : 1, row.node);
            EXPECT_EQ(client.write(WriteKeyMap(row.entries)), row.status);
        }
        CaseClient admin(1, kAdmin1);
        const Report mine = admin.read_one(kRoot, kGkm, 0x0000);
        // A status here would mean the read itself was refused, so the list checks would be
        // meaningless.
        ASSERT_FALSE(mine.status);
        // Two entries from the manager's write, groups 1 and 2 on set 0x0101.
        ASSERT_EQ(mine.value.entries.size(), 2u) << "refused writes changed nothing";
        EXPECT_EQ(mine.value.entries[1].at(1).u, 0x0002u);
        EXPECT_EQ(mine.value.entries[1].at(2).u, 0x0101u);
        // The stored fabric index is 1, the writer's, not the 7 that PutMapEntry sends.
        EXPECT_EQ(mine.value.entries[1].at(0xFE).u, 1u);
        const auto all = admin.answer(MsgType::ReadRequest, ReadRequest({{kRoot, kGkm, 0x0000}}, {}, 0, false), MsgType::ReportData);
        ASSERT_TRUE(all);
        // 3 is fabric 1's two entries plus fabric 2's one.
        EXPECT_EQ(ParseReportData(*all)->reports[0].value.entries.size(), 3u) << "unfiltered: both fabrics";

        // Appending one entry (a list written in chunks) keeps the others.
        // The path's list index is null.
        const Bytes withNullIndex = [&] {
            Bytes out(256);
            TLVWriter w;
            w.Init(out.data(), out.size());
            chip::TLV::TLVType msg, reqs, ib, path;
            w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, msg);
            w.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, reqs);
            w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, ib);
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_List, path);
            w.Put(ContextTag(2), kRoot);
            w.Put(ContextTag(3), kGkm);
            w.Put(ContextTag(4), uint32_t{0});
            w.PutNull(ContextTag(5));
            w.EndContainer(path);
            PutMapEntry(w, ContextTag(2), {0x0003, 0x0101});
            w.EndContainer(ib);
            w.EndContainer(reqs);
            w.Put(ContextTag(0xFF), uint8_t{12});
            w.EndContainer(msg);
            // Trims the 256-byte buffer to the bytes actually written.
            out.resize(w.GetLengthWritten());
            return out;
        }();
        EXPECT_EQ(admin.write(withNullIndex), kSuccess);
        // The appended group 3 joins groups 1 and 2, giving 3.
        EXPECT_EQ(admin.read_one(kRoot, kGkm, 0x0000).value.entries.size(), 3u);
        Client pase;
        pase.context.subject = SubjectDescriptor{0, AuthMode::kPase, chip::NodeIdFromPAKEKeyId(0)};
        EXPECT_EQ(pase.write(WriteKeyMap({{0x0001, 0x0101}})), kUnsupportedAccess) << "no fabric";
        // Attributes 0x0002 and 0x0003 report the provider's per-fabric group and key-set limits.
        EXPECT_EQ(admin.read_one(kRoot, kGkm, 0x0002).value.u, chip::Credentials::kMaxGroupsPerFabric);
        EXPECT_EQ(admin.read_one(kRoot, kGkm, 0x0003).value.u, chip::Credentials::kMaxGroupKeysPerFabric);
    });
}

TEST(ImGroups, GroupsCommandsAnswerWithTheirResponsesAndStatuses) {
    with_two_fabrics([](chip::FabricTable&) {
        CaseClient admin(1, kAdmin1);
        ASSERT_EQ(admin.invoke(KeySetWrite(0x0101, {Key(1000)})), kSuccess);
        // The map covers groups 1 to 4, all on set 0x0101. Group 7 has no entry, which is why the
        // rows treat it as a group without a key.
        ASSERT_EQ(admin.write(WriteKeyMap({{1, 0x0101}, {2, 0x0101}, {3, 0x0101}, {4, 0x0101}})), kSuccess);
        struct Row {
            const char* name;
            chip::NodeId node;
            uint32_t command;
            uint16_t group;
            std::optional<std::string> groupName;
            std::optional<uint32_t> response; // none: a bare status
            uint8_t status;
        };
        // A missing key or a bad group id is reported as a status inside the response command. An
        // operator's refusal is a bare status with no response command. The 17-character name is
        // refused, and re-adding group 1 succeeds.
        const Row rows[] = {
            {"AddGroup", kManager, 0x00, 0x0001, "Kitchen", 0x00, kSuccess},
            {"AddGroup again", kAdmin1, 0x00, 0x0001, "Kitchen", 0x00, kSuccess},
            {"AddGroup of a group without a key", kAdmin1, 0x00, 0x0007, "", 0x00, kUnsupportedAccess},
            {"AddGroup of group 0", kAdmin1, 0x00, 0x0000, "", 0x00, kConstraintError},
            {"AddGroup with a long name", kAdmin1, 0x00, 0x0002, "seventeen chars!!", 0x00, kConstraintError},
            {"AddGroup by an operator", kOperator, 0x00, 0x0002, "", std::nullopt, kUnsupportedAccess},
            {"ViewGroup", kOperator, 0x01, 0x0001, std::nullopt, 0x01, kSuccess},
            {"ViewGroup of an unknown group", kAdmin1, 0x01, 0x0003, std::nullopt, 0x01, kNotFound},
            {"ViewGroup of group 0", kAdmin1, 0x01, 0x0000, std::nullopt, 0x01, kConstraintError},
            {"RemoveGroup by an operator", kOperator, 0x03, 0x0001, std::nullopt, std::nullopt, kUnsupportedAccess},
            {"RemoveGroup of an unknown group", kAdmin1, 0x03, 0x0003, std::nullopt, 0x03, kNotFound},
            {"AddGroup 2", kAdmin1, 0x00, 0x0002, "", 0x00, kSuccess},
            {"RemoveGroup", kAdmin1, 0x03, 0x0002, std::nullopt, 0x03, kSuccess},
            {"RemoveGroup again", kAdmin1, 0x03, 0x0002, std::nullopt, 0x03, kNotFound},
        };
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            CaseClient client(1, row.node);
            const auto answer = Invoke(client, GroupCommand(row.command, row.group, row.groupName));
            ASSERT_TRUE(answer);
            // Rows without a response command check only the bare status.
            if(!row.response) {
                EXPECT_EQ(answer->status, row.status);
                continue;
            }
            ASSERT_EQ(answer->command, row.response);
            EXPECT_EQ(answer->fields.at(0).u, row.status);
            // Every response echoes the asked group id in field 1.
            EXPECT_EQ(answer->fields.at(1).u, row.group);
            // The endpoint keeps no names (NameSupport 0).
            if(*row.response == 0x01) {
                EXPECT_EQ(answer->fields.at(2).text, "");
            }
        }
        // Groups are the fabric's own.
        CaseClient other(2, kAdmin2);
        // Fabric 2 does not see fabric 1's group 1, and it cannot add group 1 because its own map
        // has no entry for it.
        EXPECT_EQ(GroupStatus(other, GroupCommand(0x01, 0x0001)), kNotFound);
        EXPECT_EQ(GroupStatus(other, GroupCommand(0x00, 0x0001, "")), kUnsupportedAccess) << "its map has no key for it";

        // GetGroupMembership: all of them, or those asked for; the room left.
        ASSERT_EQ(GroupStatus(admin, GroupCommand(0x00, 0x0003, "")), kSuccess);
        // Returns field 0 of response 0x02 together with the group ids listed in its array tagged
        // 1.
        auto membership = [&](std::vector<uint16_t> asked) {
            std::vector<uint64_t> groups;
            const auto raw = admin.answer(MsgType::InvokeCommandRequest, Membership(asked), MsgType::InvokeCommandResponse);
            if(!raw) return std::pair{uint64_t{0}, groups};
            const auto answer = ParseInvokeResponse(*raw);
            EXPECT_EQ(answer->command, 0x02u);
            bool inList = false;
            for(const Element& e : Elements(*raw)) {
                if(inList && e.tag == 0xFFFF && e.type == chip::TLV::kTLVType_UnsignedInteger) groups.push_back(e.u);
                if(e.tag == 1 && e.type == chip::TLV::kTLVType_Array) inList = true;
            }
            return std::pair{answer->fields.at(0).u, groups};
        };
        // Both groups come back, with 2 in field 0.
        EXPECT_EQ(membership({}), (std::pair{uint64_t{2}, std::vector<uint64_t>{1, 3}}));
        // Of the asked 3 and 4, only 3 is in the table, and field 0 still reads 2.
        EXPECT_EQ(membership({3, 4}), (std::pair{uint64_t{2}, std::vector<uint64_t>{3}}));
        CaseClient operate(1, kOperator);
        // Checks only that an answer came, not its status.
        EXPECT_EQ(operate.answer(MsgType::InvokeCommandRequest, Membership({}), MsgType::InvokeCommandResponse).has_value(), true);

        // RemoveAllGroups, Manage.
        EXPECT_EQ(operate.invoke(InvokeRequest(kPlug, kGroups, 0x04)), kUnsupportedAccess);
        EXPECT_EQ(admin.invoke(InvokeRequest(kPlug, kGroups, 0x04)), kSuccess);
        EXPECT_EQ(membership({}).second, std::vector<uint64_t>{});
        Client pase;
        pase.context.subject = SubjectDescriptor{0, AuthMode::kPase, chip::NodeIdFromPAKEKeyId(0)};
        EXPECT_EQ(pase.invoke(InvokeRequest(kPlug, kGroups, 0x04)), kUnsupportedAccess) << "no fabric";
    });
}

TEST(ImGroups, AddGroupIfIdentifyingAddsOnlyWhileTheEndpointIdentifies) {
    with_two_fabrics([](chip::FabricTable&) {
        CaseClient admin(1, kAdmin1);
        ASSERT_EQ(admin.invoke(KeySetWrite(0x0101, {Key(1000)})), kSuccess);
        ASSERT_EQ(admin.write(WriteKeyMap({{5, 0x0101}})), kSuccess);
        // A bare success, yet nothing is added while the endpoint is not identifying, as the
        // ViewGroup that follows confirms.
        EXPECT_EQ(admin.invoke(GroupCommand(0x05, 0x0005, "")), kSuccess);
        EXPECT_EQ(GroupStatus(admin, GroupCommand(0x01, 0x0005)), kNotFound) << "not identifying: nothing added";
        // Identify command 0x00 with 30 in field 0 sets the endpoint identifying for the rest of
        // the test.
        ASSERT_EQ(admin.invoke(InvokeRequest(kPlug, kIdentify, 0x00, false, CommandFields([](TLVWriter& w) { w.Put(ContextTag(0), uint16_t{30}); }))),
            kSuccess);
        EXPECT_EQ(admin.invoke(GroupCommand(0x05, 0x0000, "")), kConstraintError);
        // Group 6 has no map entry, which gives the same UnsupportedAccess AddGroup gives for a
        // keyless group.
        EXPECT_EQ(admin.invoke(GroupCommand(0x05, 0x0006, "")), kUnsupportedAccess) << "no key for it";
        CaseClient operate(1, kOperator);
        EXPECT_EQ(operate.invoke(GroupCommand(0x05, 0x0005, "")), kUnsupportedAccess);
        // The same command that added nothing before identifying now adds group 5, as ViewGroup
        // confirms.
        EXPECT_EQ(admin.invoke(GroupCommand(0x05, 0x0005, "")), kSuccess);
        EXPECT_EQ(GroupStatus(admin, GroupCommand(0x01, 0x0005)), kSuccess);
    });
}

TEST(ImGroups, TheGroupTableListsEachFabricsGroupsAndTheFabricsRemovalTakesThemWithItsKeys) {
    with_two_fabrics([](chip::FabricTable& table) {
        // Both fabrics write the same set id, map entry and group, so any difference after the
        // deletion comes from fabric ownership alone.
        for(chip::FabricIndex f : {1, 2}) {
            CaseClient admin(f, f == 1 ? kAdmin1 : kAdmin2);
            ASSERT_EQ(admin.invoke(KeySetWrite(0x0101, {Key(1000)})), kSuccess);
            ASSERT_EQ(admin.write(WriteKeyMap({{0x0010, 0x0101}})), kSuccess);
            ASSERT_EQ(GroupStatus(admin, GroupCommand(0x00, 0x0010, "")), kSuccess);
        }
        CaseClient admin1(1, kAdmin1);
        // Attribute 0x0001 read by fabric 1 holds just its own group 0x0010.
        const Report groups = admin1.read_one(kRoot, kGkm, 0x0001);
        ASSERT_EQ(groups.value.entries.size(), 1u);
        EXPECT_EQ(groups.value.entries[0].at(1).u, 0x0010u);
        // Field 2 is the endpoint list, holding one entry.
        EXPECT_EQ(groups.value.entries[0].at(2).count, 1u) << "one endpoint";
        EXPECT_EQ(groups.value.entries[0].count(3), 0u) << "no names kept";
        EXPECT_EQ(groups.value.entries[0].at(0xFE).u, 1u);

        // Deletes fabric 1 through the fabric table directly.
        ASSERT_EQ(table.Delete(1), CHIP_NO_ERROR);
        chip::Credentials::FabricGroupData data;
        ASSERT_EQ(chip::Credentials::GetGroupDataProvider().Load(1, data), CHIP_NO_ERROR);
        // Load still succeeds for the deleted index, but every count is zero.
        EXPECT_EQ(data.groupCount + data.keyMapCount + data.keySetCount, 0);
        chip::Credentials::KeySet set;
        EXPECT_EQ(chip::Credentials::GetGroupDataProvider().GetKeySet(1, 0x0101, set), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        // Fabric 1's IPK set is gone as well as its written set.
        EXPECT_EQ(chip::Credentials::GetGroupDataProvider().GetKeySet(1, 0x0000, set), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        // The other fabric keeps everything.
        CaseClient admin2(2, kAdmin2);
        // Fabric 2's group 0x0010 and set 0x0101, with the same ids, survive, both over the
        // cluster and in the provider.
        EXPECT_EQ(GroupStatus(admin2, GroupCommand(0x01, 0x0010)), kSuccess);
        EXPECT_EQ(Invoke(admin2, KeySetCommand(0x01, 0x0101))->command, 0x02u);
        EXPECT_EQ(chip::Credentials::GetGroupDataProvider().GetKeySet(2, 0x0101, set), CHIP_NO_ERROR);
    });
}

// An AccessControlEntryStruct: privilege and auth mode as the cluster
// numbers them, subjects (none: null).
struct AclEntry {
    uint8_t privilege;
    uint8_t authMode;
    std::vector<uint64_t> subjects;
};

// Writes the whole ACL list, attribute 0x0000 of cluster 0x001F on the root endpoint. Targets at
// tag 4 are always null.
Bytes WriteAcl(std::vector<AclEntry> entries) {
    return WriteRequest(kRoot, 0x001F, 0x0000, [=](TLVWriter& w) {
        chip::TLV::TLVType list, entry, subjects;
        w.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, list);
        for(const AclEntry& e : entries) {
            w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, entry);
            w.Put(ContextTag(1), e.privilege);
            w.Put(ContextTag(2), e.authMode);
            // An empty subjects vector is sent as null, so this helper cannot send an empty
            // subjects array.
            if(e.subjects.empty()) {
                w.PutNull(ContextTag(3));
            } else {
                w.StartContainer(ContextTag(3), chip::TLV::kTLVType_Array, subjects);
                for(uint64_t subject : e.subjects) w.Put(chip::TLV::AnonymousTag(), subject);
                w.EndContainer(subjects);
            }
            w.PutNull(ContextTag(4));
            w.EndContainer(entry);
        }
        w.EndContainer(list);
    });
}

TEST(ImGroups, TheAclTakesGroupEntriesForTheWritersFabric) {
    // Privilege and auth-mode numbers as the access control cluster encodes them.
    constexpr uint8_t kView = 1, kOperate = 3, kAdminister = 5, kPase = 1, kCase = 2, kGroup = 3;
    const AclEntry admin{kAdminister, kCase, {kAdmin1}};
    struct Row {
        const char* name;
        chip::NodeId node;
        std::vector<AclEntry> entries;
        uint8_t status;
    };
    // Every row puts the CASE admin entry first. Rows run in order on one state; five copies of
    // the admin entry exceed the fabric's entry limit.
    const Row rows[] = {
        {"a group that operates", kAdmin1, {admin, {kOperate, kGroup, {0x0101}}}, kSuccess},
        {"a group that administers", kAdmin1, {admin, {kAdminister, kGroup, {0x0101}}}, kConstraintError},
        {"group id 0", kAdmin1, {admin, {kView, kGroup, {0}}}, kConstraintError},
        {"a PASE entry", kAdmin1, {admin, {kView, kPase, {}}}, kConstraintError},
        {"more entries than a fabric has", kAdmin1, {admin, admin, admin, admin, admin}, kResourceExhausted},
        {"a manager", kManager, {admin}, kUnsupportedAccess},
    };
    with_two_fabrics([&](chip::FabricTable&) {
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            CaseClient client(1, row.node);
            EXPECT_EQ(client.write(WriteAcl(row.entries)), row.status);
        }
        CaseClient admin1(1, kAdmin1);
        const Report acl = admin1.read_one(kRoot, 0x001F, 0x0000);
        // Two entries means the first row's write replaced fabric 1's list, including the operator
        // and manager entries from with_two_fabrics, and that no refused write altered it.
        ASSERT_EQ(acl.value.entries.size(), 2u) << "the refused writes changed nothing";
        // Field 2 of the second entry is its auth mode, Group.
        EXPECT_EQ(acl.value.entries[1].at(2).u, kGroup);
        // The group entry has null targets, so group 0x0101 on fabric 1 is granted Operate on
        // kPlug's cluster.
        EXPECT_EQ(chip::Access::GetAccessControl().GrantedPrivilege(SubjectDescriptor{1, AuthMode::kGroup, 0x0101}, kPlug, 0x0006),
            Privilege::kOperate);
        EXPECT_FALSE(chip::Access::GetAccessControl().GrantedPrivilege(SubjectDescriptor{2, AuthMode::kGroup, 0x0101}, kPlug, 0x0006))
            << "another fabric's group";
        CaseClient admin2(2, kAdmin2);
        // Fabric 2 reads back one entry, so fabric 1's writes added nothing to fabric 2's list.
        EXPECT_EQ(admin2.read_one(kRoot, 0x001F, 0x0000).value.entries.size(), 1u) << "the other fabric keeps its own";
    });
}

} // namespace
