// Access for CASE subjects, decided per endpoint and cluster by the entries
// of their fabric, and the fabric-scoped lists of Access Control and Group
// Key Management as fabric-filtered and unfiltered reads show them.
#include "im_device.h"
#include "test_fabric.h"

#include <access/AccessControl.h>
#include <credentials/FabricTable.h>

#include <gtest/gtest.h>

namespace {

using namespace im_test;
using chip::Access::AuthMode;
using chip::Access::Privilege;
using chip::Access::SubjectDescriptor;

// kRoot and kPlug are the endpoint numbers every path below is built from. The rows expect
// administrators to reach both endpoints, while the viewer's single target reaches only the plug.
constexpr uint16_t kRoot = 0;
constexpr uint16_t kPlug = 1;
constexpr uint32_t kOnOff = 0x0006;
constexpr uint32_t kBasic = 0x0028;
constexpr uint32_t kAccessControl = 0x001F;
constexpr uint32_t kGroupKeyManagement = 0x003F;
constexpr chip::NodeId kAdmin1 = 0x1111;
constexpr chip::NodeId kAdmin2 = 0x2222;
constexpr chip::NodeId kViewer = 0x3333;
// The status every refused read and invoke in the table expects. A row uses it wherever no entry
// of the subject's fabric grants the path, including when the subject's fabric is not in the table
// at all.
constexpr uint8_t kUnsupportedAccess = 0x7E;

// Two fabrics, each with its administrator; on the first a viewer of the
// plug's On/Off. `body` runs with the table loaded.
void with_two_fabrics(const std::function<void()>& body) {
    // The store is erased first, so the table starts empty and the two commissions return indices
    // 1 and 2 no matter what earlier tests wrote. Every row and read below names fabrics by those
    // indices.
    matter_test::erase_store();
    on_device([&] {
        chip::KvsPersistentStorageDelegate storage;
        chip::FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        const fabric_test::TestCa one({.fabricId = 1});
        const fabric_test::TestCa two({.fabricId = 2});
        // CommissionFabric returns the index it assigned, so the order of these two calls fixes
        // which fabric is 1 and which is 2. The administrators' own entries come from
        // commissioning: the ACL test reads one per fabric besides the viewer's.
        ASSERT_EQ(fabric_test::CommissionFabric(table, one, 0x100, kAdmin1), 1);
        ASSERT_EQ(fabric_test::CommissionFabric(table, two, 0x200, kAdmin2), 2);
        // The viewer's entry is the only one made by hand. It sits on fabric 1 with View privilege
        // and one subject, so a node with the same id on fabric 2 would match nothing.
        chip::Access::Entry viewer;
        viewer.fabricIndex = 1;
        viewer.privilege = Privilege::kView;
        viewer.subjects[viewer.subjectCount++] = kViewer;
        // The single target narrows the grant to On/Off on the plug. That is why the viewer's
        // reads of Basic and of the ACL, and its On command, are refused in the table.
        viewer.targets[viewer.targetCount++] = {kOnOff, kPlug, std::nullopt};
        ASSERT_EQ(chip::Access::GetAccessControl().CreateEntry(viewer), CHIP_NO_ERROR);
        // Body runs after both fabrics and the viewer's entry exist, and before anything is shut
        // down, so every check inside sees the full table.
        body();
        table.Shutdown();
        chip::Access::GetAccessControl().Shutdown();
    });
}

// Sends the same read as a normal client, except that the last ReadRequest argument is false. The
// ACL test shows the effect: three entries instead of the two that fabric 1 sees. Returns nullopt
// when no ReportData comes back or it does not parse.
std::optional<ReportData> ReadUnfiltered(Client& client, const Path& path) {
    const auto out = client.answer(MsgType::ReadRequest, ReadRequest({path}, {}, 0, false), MsgType::ReportData);
    return out ? ParseReportData(*out) : std::nullopt;
}

TEST(ImAccess, ACaseSubjectMayDoWhatItsFabricsEntriesGrantOnEachPath) {
    struct Row {
        const char* name;
        chip::FabricIndex fabric;
        chip::NodeId node;
        std::optional<uint8_t> readBasic; // status; none: a value
        std::optional<uint8_t> readOnOff;
        uint8_t invokeOn;
        std::optional<uint8_t> readAcl;
    };
    // Each row is one subject. In a read column, an empty optional means the read must return a
    // value rather than a status. The invoke column is a status byte, with 0x00 meaning success.
    const Row rows[] = {
        {"the administrator", 1, kAdmin1, {}, {}, 0x00, {}},
        {"the other fabric's administrator", 2, kAdmin2, {}, {}, 0x00, {}},
        {"a viewer of On/Off", 1, kViewer, kUnsupportedAccess, {}, kUnsupportedAccess, kUnsupportedAccess},
        {"an administrator on the wrong fabric", 2, kAdmin1, kUnsupportedAccess, kUnsupportedAccess, kUnsupportedAccess,
            kUnsupportedAccess},
        {"a node without an entry", 1, 0x4444, kUnsupportedAccess, kUnsupportedAccess, kUnsupportedAccess, kUnsupportedAccess},
        {"a fabric not in the table", 3, kAdmin1, kUnsupportedAccess, kUnsupportedAccess, kUnsupportedAccess,
            kUnsupportedAccess},
    };
    with_two_fabrics([&] {
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // The session carries the row's fabric index and node id, so subjects are matched only
            // against the entries of that fabric. This is why kAdmin1 on fabric 2, and anyone on
            // fabric 3, are refused like a stranger.
            CaseClient client(row.fabric, row.node);
            EXPECT_EQ(client.read_one(kRoot, kBasic, 0x0002).status, row.readBasic);
            EXPECT_EQ(client.read_one(kPlug, kOnOff, 0x0000).status, row.readOnOff);
            EXPECT_EQ(client.invoke(InvokeRequest(kPlug, kOnOff, 0x01)), row.invokeOn);
            EXPECT_EQ(client.read_one(kRoot, kAccessControl, 0x0000).status, row.readAcl);
        }
        // A wildcard read shows the viewer only what it may see.
        CaseClient viewer(1, kViewer);
        // A path with endpoint, cluster and attribute all empty is a full wildcard. The viewer
        // gets no refusal statuses for what it may not read: those paths are left out, so every
        // report that remains is On/Off on the plug.
        const ReportData all = viewer.read({{{}, {}, {}}});
        ASSERT_FALSE(all.reports.empty());
        for(const Report& r : all.reports) {
            EXPECT_EQ(r.endpoint, kPlug);
            EXPECT_EQ(r.cluster, kOnOff);
        }
        // PASE keeps administering everything.
        Client pase;
        // A PASE subject has fabric index 0 and a node id made from PAKE key id 0. It matches no
        // entry, yet it still reads Basic and gets Toggle answered with success.
        pase.context.subject = SubjectDescriptor{0, AuthMode::kPase, chip::NodeIdFromPAKEKeyId(0)};
        EXPECT_FALSE(pase.read_one(kRoot, kBasic, 0x0002).status);
        EXPECT_EQ(pase.invoke(InvokeRequest(kPlug, kOnOff, 0x02)), 0x00);
    });
}

TEST(ImAccess, TheAclShowsTheReadersFabricFilteredAndOnlyFabricIndicesOfOthersUnfiltered) {
    with_two_fabrics([] {
        CaseClient admin1(1, kAdmin1);
        // The default read is fabric-filtered, so admin1 sees only fabric 1's two entries: the
        // administrator's first, then the viewer's.
        const Report filtered = admin1.read_one(kRoot, kAccessControl, 0x0000);
        ASSERT_FALSE(filtered.status);
        ASSERT_EQ(filtered.value.entries.size(), 2u);
        const Fields& admin = filtered.value.entries[0];
        // The field tagged 0xFE carries the entry's fabric index. The next checks are privilege,
        // auth mode, a single subject, and null targets, so the administrator's grant covers every
        // path.
        EXPECT_EQ(admin.at(0xFE).u, 1u);
        EXPECT_EQ(admin.at(1).u, 5u) << "Administer";
        EXPECT_EQ(admin.at(2).u, 2u) << "CASE";
        EXPECT_EQ(admin.at(3).count, 1u);
        EXPECT_EQ(admin.at(4).type, chip::TLV::kTLVType_Null);
        const Fields& viewer = filtered.value.entries[1];
        EXPECT_EQ(viewer.at(1).u, 1u) << "View";
        EXPECT_EQ(viewer.at(4).count, 1u);

        // Without filtering, all three entries appear, fabric 1's two before fabric 2's one.
        const auto unfiltered = ReadUnfiltered(admin1, {kRoot, kAccessControl, 0x0000});
        ASSERT_TRUE(unfiltered && unfiltered->reports.size() == 1);
        const std::vector<Fields>& entries = unfiltered->reports[0].value.entries;
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[2].at(0xFE).u, 2u);
        EXPECT_EQ(entries[2].size(), 1u) << "another fabric's entry keeps its fields to itself";
        // The reader's own entries keep all five fields, while another fabric's entry shows only
        // its index.
        EXPECT_EQ(entries[0].size(), 5u);

        CaseClient admin2(2, kAdmin2);
        // Fabric 2's administrator, reading filtered, sees only the one entry of fabric 2.
        const Report other = admin2.read_one(kRoot, kAccessControl, 0x0000);
        ASSERT_EQ(other.value.entries.size(), 1u);
        EXPECT_EQ(other.value.entries[0].at(0xFE).u, 2u);

        // A PASE session before AddNOC has no fabric: nothing filtered, bare indices unfiltered.
        Client pase;
        pase.context.subject = SubjectDescriptor{0, AuthMode::kPase, chip::NodeIdFromPAKEKeyId(0)};
        // Index 0 matches no entry's fabric, so the filtered list comes back empty rather than as
        // a status.
        EXPECT_EQ(pase.read_one(kRoot, kAccessControl, 0x0000).value.entries.size(), 0u);
        const auto bare = ReadUnfiltered(pase, {kRoot, kAccessControl, 0x0000});
        ASSERT_TRUE(bare && bare->reports.size() == 1);
        ASSERT_EQ(bare->reports[0].value.entries.size(), 3u);
        // Unfiltered, PASE gets all three entries, each reduced to its fabric index alone.
        for(const Fields& f : bare->reports[0].value.entries) EXPECT_EQ(f.size(), 1u);
    });
}

TEST(ImAccess, TheLimitsAndTheGroupKeyListsRead) {
    struct Row {
        const char* name;
        uint32_t cluster;
        uint32_t attribute;
        std::optional<uint64_t> value; // none: an empty list
    };
    // An empty value means the attribute must come back as an empty array: the extension and the
    // group lists, on this freshly commissioned fabric. The other attributes are fixed limits.
    const Row rows[] = {
        {"Extension", kAccessControl, 0x0001, {}},
        {"SubjectsPerAccessControlEntry", kAccessControl, 0x0002, 4},
        {"TargetsPerAccessControlEntry", kAccessControl, 0x0003, 3},
        {"AccessControlEntriesPerFabric", kAccessControl, 0x0004, 4},
        {"GroupKeyMap", kGroupKeyManagement, 0x0000, {}},
        {"GroupTable", kGroupKeyManagement, 0x0001, {}},
        {"MaxGroupsPerFabric", kGroupKeyManagement, 0x0002, 4},
        {"MaxGroupKeysPerFabric", kGroupKeyManagement, 0x0003, 3},
    };
    with_two_fabrics([&] {
        CaseClient client(1, kAdmin1);
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Report r = client.read_one(kRoot, row.cluster, row.attribute);
            // A status here ends the row before its value is checked, since every one of these
            // attributes must be readable by fabric 1's administrator.
            ASSERT_FALSE(r.status);
            if(row.value) {
                EXPECT_EQ(r.value.u, *row.value);
            } else {
                EXPECT_EQ(r.value.type, chip::TLV::kTLVType_Array);
                EXPECT_EQ(r.value.count, 0u);
            }
        }
    });
}

} // namespace
