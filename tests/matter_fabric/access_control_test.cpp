// Access control: what a CASE subject may do on an endpoint's cluster,
// from its fabric's entries, and the entries kept across a start.
#include "fabric_storage.h"
#include "matter_test.h"

#include <access/AccessControl.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace chip::Access;
using chip::FabricIndex;
using fabric_test::MemoryStorage;

constexpr chip::NodeId kAlice = 0x1111;
constexpr chip::NodeId kBob = 0x2222;
constexpr chip::NodeId kCat = 0xFFFFFFFD00AB0002ull; // CAT 0x00AB, version 2
constexpr uint32_t kOnOff = 0x0006;
constexpr uint32_t kBasic = 0x0028;

// Builds a CASE entry, filling subjects and targets in the order given and counting them. It
// leaves fabricIndex unset; the CreateEntry calls below set it themselves.
Entry MakeEntry(Privilege privilege, std::vector<chip::NodeId> subjects, std::vector<Target> targets = {}) {
    Entry e;
    e.privilege = privilege;
    e.authMode = AuthMode::kCase;
    for(chip::NodeId s : subjects) e.subjects[e.subjectCount++] = s;
    for(const Target& t : targets) e.targets[e.targetCount++] = t;
    return e;
}

// Erases the persisted store first, so no test sees entries another one left behind. It then runs
// body inside matter_test::run after start_stack, holding StackLock for all of body. A failed
// ASSERT inside body only returns from the lambda.
void on_core(const std::function<void()>& body) {
    matter_test::erase_store();
    ASSERT_TRUE(matter_test::run([&] {
        matter_test::start_stack();
        matter_test::StackLock lock;
        body();
    }));
}

// Each row pairs a subject, an endpoint and a cluster with the privilege expected, where nullopt
// means no access. For example, bob on endpoint 1's OnOff matches both the operate entry (OnOff on
// endpoint 1) and the view entry (all of endpoint 1), so he gets kOperate.
TEST(AccessControl, ACaseSubjectGetsTheHighestPrivilegeOfTheEntriesThatMatch) {
    struct Row {
        const char* name;
        SubjectDescriptor subject;
        uint16_t endpoint;
        uint32_t cluster;
        std::optional<Privilege> granted;
    };
    const SubjectDescriptor alice{1, AuthMode::kCase, kAlice};
    const SubjectDescriptor bob{1, AuthMode::kCase, kBob};
    const SubjectDescriptor stranger{1, AuthMode::kCase, 0x9999};
    const std::vector<Row> rows = {
        {"administrator on the root", alice, 0, kBasic, Privilege::kAdminister},
        {"administrator on the plug", alice, 1, kOnOff, Privilege::kAdminister},
        {"the higher of operate and view", bob, 1, kOnOff, Privilege::kOperate},
        {"view on another cluster of the endpoint", bob, 1, 0x0003, Privilege::kView},
        {"nothing where no target matches", bob, 0, kBasic, std::nullopt},
        {"an entry without subjects holds the fabric's every node", bob, 0, 0x0033, Privilege::kView},
        {"a node with no entry of its own", stranger, 0, 0x0033, Privilege::kView},
        {"and nothing beyond that entry's target", stranger, 1, kOnOff, std::nullopt},
        {"the same node on another fabric", {2, AuthMode::kCase, kAlice}, 0, kBasic, std::nullopt},
        {"the other fabric's administrator", {2, AuthMode::kCase, kBob}, 1, kOnOff, Privilege::kAdminister},
        {"a fabric without entries", {3, AuthMode::kCase, kAlice}, 0, kBasic, std::nullopt},
        {"PASE is not decided here", {1, AuthMode::kPase, kAlice}, 0, kBasic, std::nullopt},
        {"a group subject", {1, AuthMode::kGroup, kAlice}, 0, kBasic, std::nullopt},
        {"no fabric", {0, AuthMode::kCase, kAlice}, 0, kBasic, std::nullopt},
    };
    on_core([&] {
        MemoryStorage storage;
        const FabricIndex fabrics[] = {1, 2};
        AccessControl& acl = GetAccessControl();
        // Only fabrics 1 and 2 are given to Init, so fabric 3's row finds no entries at all.
        ASSERT_EQ(acl.Init(&storage, fabrics), CHIP_NO_ERROR);
        // Targets read as {cluster, endpoint, device type}, as the field checks in the next test
        // confirm. The last entry has no subjects, so it grants view on cluster 0x0033 to any CASE
        // node of fabric 1.
        const Entry fabric1[] = {
            MakeEntry(Privilege::kAdminister, {kAlice}),
            MakeEntry(Privilege::kOperate, {kBob}, {{kOnOff, 1, std::nullopt}}),
            MakeEntry(Privilege::kView, {kBob, kCat}, {{std::nullopt, 1, std::nullopt}}),
            MakeEntry(Privilege::kView, {}, {{0x0033, std::nullopt, std::nullopt}}),
        };
        ASSERT_EQ(acl.SetEntries(1, fabric1), CHIP_NO_ERROR);
        Entry admin = MakeEntry(Privilege::kAdminister, {kBob});
        admin.fabricIndex = 2;
        ASSERT_EQ(acl.CreateEntry(admin), CHIP_NO_ERROR);
        admin.fabricIndex = 1;
        // Fabric 1 already holds the four entries set above, so this fifth one is refused. Fabric
        // 2's single entry is unaffected.
        EXPECT_EQ(acl.CreateEntry(admin), CHIP_ERROR_NO_MEMORY) << "four entries per fabric";
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(acl.GrantedPrivilege(row.subject, row.endpoint, row.cluster), row.granted);
        }
        acl.Shutdown();
    });
}

TEST(AccessControl, EntriesAreStoredPerFabricAndMalformedOnesRefused) {
    on_core([] {
        MemoryStorage storage;
        const FabricIndex fabrics[] = {1, 2};
        AccessControl& acl = GetAccessControl();
        ASSERT_EQ(acl.Init(&storage, fabrics), CHIP_NO_ERROR);
        // The second entry has two subjects and two targets. One target is cluster plus endpoint,
        // the other a device type alone, so the reload below can check every field.
        const Entry one[] = {MakeEntry(Privilege::kAdminister, {kAlice}),
            MakeEntry(Privilege::kOperate, {kBob, kCat}, {{kOnOff, 1, std::nullopt}, {std::nullopt, std::nullopt, 0x010A}})};
        ASSERT_EQ(acl.SetEntries(1, one), CHIP_NO_ERROR);
        const Entry two[] = {MakeEntry(Privilege::kView, {})};
        ASSERT_EQ(acl.SetEntries(2, two), CHIP_NO_ERROR);

        struct Bad {
            const char* name;
            Entry entry;
        };
        Entry pase = MakeEntry(Privilege::kView, {kAlice});
        pase.authMode = AuthMode::kPase;
        Entry emptyTarget = MakeEntry(Privilege::kView, {kAlice});
        // Counts one target without filling it in, giving a target that names no cluster, endpoint
        // or device type.
        emptyTarget.targetCount = 1;
        const Bad bad[] = {
            {"subject 0", MakeEntry(Privilege::kView, {0})},
            {"a PASE subject id", MakeEntry(Privilege::kView, {0xFFFFFFFB00000000ull})},
            {"auth mode PASE", pase},
            {"a target naming nothing", emptyTarget},
            {"endpoint and device type", MakeEntry(Privilege::kView, {kAlice}, {{std::nullopt, 1, 0x010A}})},
        };
        for(const Bad& b : bad) {
            SCOPED_TRACE(b.name);
            // Each malformed entry is offered alone to fabric 2, which already holds one entry.
            // The reload below still finds that one entry, so a refused SetEntries leaves the
            // stored entries unchanged.
            EXPECT_EQ(acl.SetEntries(2, std::span<const Entry>(&b.entry, 1)), CHIP_ERROR_INVALID_ARGUMENT);
        }

        // A second Init reads back from storage what the calls above wrote, so the counts and
        // fields checked next come from storage.
        ASSERT_EQ(acl.Init(&storage, fabrics), CHIP_NO_ERROR);
        ASSERT_EQ(acl.EntryCount(1), 2u);
        ASSERT_EQ(acl.EntryCount(2), 1u);
        // Index 1 is fabric 1's second entry, the operate entry with the CAT subject.
        const Entry* e = acl.GetEntry(1, 1);
        EXPECT_EQ(e->fabricIndex, 1);
        EXPECT_EQ(e->privilege, Privilege::kOperate);
        ASSERT_EQ(e->subjectCount, 2);
        EXPECT_EQ(e->subjects[1], kCat);
        ASSERT_EQ(e->targetCount, 2);
        EXPECT_EQ(e->targets[0].cluster, kOnOff);
        EXPECT_EQ(e->targets[0].endpoint, uint16_t{1});
        EXPECT_FALSE(e->targets[0].deviceType);
        EXPECT_EQ(e->targets[1].deviceType, 0x010Au);
        EXPECT_EQ(acl.GetEntry(2, 0)->subjectCount, 0);

        // Fewer entries: the stored tail goes.
        ASSERT_EQ(acl.SetEntries(1, std::span<const Entry>(one, 1)), CHIP_NO_ERROR);
        // Shrinking fabric 1 from two entries to one removes that key from the map. Deleting
        // fabric 2's entries does the same for its key.
        EXPECT_EQ(storage.items.count("f/1/ac/0/1"), 0u);
        ASSERT_EQ(acl.DeleteAllEntriesForFabric(2), CHIP_NO_ERROR);
        EXPECT_EQ(storage.items.count("f/2/ac/0/0"), 0u);
        // Reloading confirms the removals also hold in storage: fabric 1 keeps 1 entry and fabric
        // 2 has 0.
        ASSERT_EQ(acl.Init(&storage, fabrics), CHIP_NO_ERROR);
        EXPECT_EQ(acl.EntryCount(1), 1u);
        EXPECT_EQ(acl.EntryCount(2), 0u);
        // Shut down while storage, a local of this lambda handed to Init, still exists.
        acl.Shutdown();
    });
}

} // namespace
