// Scenes Management and On/Off's Lighting commands, message by message on
// the device's data model: each command valid, refused and without the
// privilege it needs; stored and recalled scenes, the global scene and
// OnWithTimedOff's countdown on virtual time.
#include "im_device.h"

#include <app/clusters/Scenes.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace im_test;
using chip::Access::AuthMode;
using chip::Access::Privilege;
using chip::TLV::ContextTag;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

// kPlug is endpoint 1, where both the On/Off and the Scenes clusters are addressed. The other two
// constants are their cluster ids.
constexpr uint16_t kPlug = 1;
constexpr uint32_t kOnOff = 0x0006;
constexpr uint32_t kScenes = 0x0062;

// The enum counts up from 0, so kAddScene is 0 and kGetSceneMembership is 6. run_rows expects each
// response command to carry the same id as its request.
enum : uint32_t { kAddScene, kViewScene, kRemoveScene, kRemoveAllScenes, kStoreScene, kRecallScene, kGetSceneMembership };
// Command ids for On/Off's lighting commands; the next enum holds the attribute ids they affect.
enum : uint32_t { kOffWithEffect = 0x40, kOnWithRecallGlobalScene = 0x41, kOnWithTimedOff = 0x42 };
enum : uint32_t { kGlobalSceneControl = 0x4000, kOnTime = 0x4001, kOffWaitTime = 0x4002 };

// Each status is compared with a response command's status field, or with a plain command status
// when there is no response command.
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kUnsupportedAccess = 0x7E;
constexpr uint8_t kInvalidCommand = 0x85;
constexpr uint8_t kConstraintError = 0x87;
constexpr uint8_t kResourceExhausted = 0x89;
constexpr uint8_t kNotFound = 0x8B;

using Writes = std::function<void(TLVWriter&)>;

// The command's fields structure with what `members` writes.
Writes CommandFields(Writes members) {
    return [members](TLVWriter& w) {
        TLVType outer;
        w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
        members(w);
        w.EndContainer(outer);
    };
}

// GroupID goes under tag 0 and SceneID under tag 1. AddScene sent with only these two is refused,
// as the "AddScene without its fields" row checks.
Writes GroupScene(uint16_t group, uint8_t scene) {
    return CommandFields([=](TLVWriter& w) {
        w.Put(ContextTag(0), group);
        w.Put(ContextTag(1), scene);
    });
}

Writes Group(uint16_t group) {
    return CommandFields([=](TLVWriter& w) { w.Put(ContextTag(0), group); });
}

// AddScene: GroupID, SceneID, TransitionTime, SceneName and the extension
// field sets, the On/Off one with `onOff` (none: no set).
Writes AddSceneFields(uint16_t group, uint8_t scene, std::optional<bool> onOff, uint32_t transitionMs = 0,
    const std::string& name = "", uint32_t cluster = kOnOff) {
    // The extension field set list is always written, even when it is empty. With `onOff` set, it
    // holds one set for `cluster`, with a single pair: attribute 0 and value 1 or 0. Setting
    // `cluster` to 0x0008 gives a set for a cluster the endpoint lacks, and that row still expects
    // success.
    return CommandFields([=](TLVWriter& w) {
        w.Put(ContextTag(0), group);
        w.Put(ContextTag(1), scene);
        // A uint32 in milliseconds: 1000 and 2500 are accepted, and 60'000'001 is refused.
        w.Put(ContextTag(2), transitionMs);
        // The name is written as given; 17 characters are refused, while the empty default is
        // accepted.
        w.PutString(ContextTag(3), name.c_str());
        TLVType list;
        w.StartContainer(ContextTag(4), chip::TLV::kTLVType_Array, list);
        if(onOff) {
            TLVType set;
            TLVType pairs;
            TLVType pair;
            w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, set);
            w.Put(ContextTag(0), cluster);
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Array, pairs);
            w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, pair);
            w.Put(ContextTag(0), uint32_t{0});
            w.Put(ContextTag(1), uint8_t{*onOff ? uint8_t{1} : uint8_t{0}});
            w.EndContainer(pair);
            w.EndContainer(pairs);
            w.EndContainer(set);
        }
        w.EndContainer(list);
    });
}

Writes TimedOff(uint8_t control, uint16_t onTime, uint16_t offWaitTime) {
    return CommandFields([=](TLVWriter& w) {
        w.Put(ContextTag(0), control);
        w.Put(ContextTag(1), onTime);
        w.Put(ContextTag(2), offWaitTime);
    });
}

Writes Effect(uint8_t identifier, uint8_t variant) {
    return CommandFields([=](TLVWriter& w) {
        w.Put(ContextTag(0), identifier);
        w.Put(ContextTag(1), variant);
    });
}

// A client of fabric `fabric` over PASE, holding `privilege`.
struct FabricClient : Client {
    // Clients default to Manage on fabric 1. Passing fabric 0 gives the "without a fabric" case,
    // and passing nullopt for privilege leaves none set.
    explicit FabricClient(chip::FabricIndex fabric = 1, std::optional<Privilege> privilege = Privilege::kManage) {
        context.privilege = privilege;
        context.subject = chip::Access::SubjectDescriptor{fabric, AuthMode::kPase, 0};
    }

    // The result is nullopt when no InvokeCommandResponse arrives or when it fails to parse.
    // Otherwise it holds either a response command with its fields or a bare status.
    std::optional<InvokeAnswer> call(uint16_t endpoint, uint32_t cluster, uint32_t command, Writes fields = {}) {
        const auto out = answer(MsgType::InvokeCommandRequest, InvokeRequest(endpoint, cluster, command, false, fields),
            MsgType::InvokeCommandResponse);
        return out ? ParseInvokeResponse(*out) : std::nullopt;
    }
    // Scenes answers with a response command whose field 0 is the status. Refusals such as missing
    // access come back as a plain status instead, and both are folded into one value here.
    std::optional<uint8_t> scenes(uint32_t command, Writes fields) {
        auto a = call(kPlug, kScenes, command, fields);
        if(!a) return std::nullopt;
        // The response's status, or the command's where it has none.
        if(a->command) return static_cast<uint8_t>(a->fields[0].u);
        return a->status;
    }
    std::optional<uint8_t> onOff(uint32_t command, Writes fields = {}) {
        // On/Off commands return only a status, so the plain invoke is enough here.
        return invoke(InvokeRequest(kPlug, kOnOff, command, false, fields));
    }
    bool isOn() { return read_one(kPlug, kOnOff, 0x0000).value.b; }
    bool globalSceneControl() { return read_one(kPlug, kOnOff, kGlobalSceneControl).value.b; }
    uint64_t attribute(uint32_t id) { return read_one(kPlug, kOnOff, id).value.u; }
    // This reads attribute 0x0002 with the default read. The membership test shows that read holds
    // only the caller's own fabric's entry.
    std::vector<Fields> sceneInfo() { return read_one(kPlug, kScenes, 0x0002).value.entries; }
};

void on_fresh_device(const std::function<void()>& body) {
    // Erasing the store gives each test its scenes, groups and attribute state from scratch.
    matter_test::erase_store();
    on_device(body);
}

struct Row {
    const char* name;
    uint32_t command;
    Writes fields;
    // This is compared with field 0 of the response command when `response` is set, and with the
    // plain status otherwise.
    std::optional<uint8_t> status; // the response's or the command's; none: no answer checked
    std::optional<Privilege> privilege = Privilege::kManage;
    chip::FabricIndex fabric = 1;
    // The response command answering it (none: a status alone).
    std::optional<uint32_t> response = std::nullopt;
};

// One device, the rows in order: each sees what the ones before it left.
void run_rows(const std::vector<Row>& rows) {
    // Each row gets a new client with its own fabric and privilege. The scene table is shared, so
    // later rows depend on what earlier ones added or removed.
    on_fresh_device([&] {
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            FabricClient client(row.fabric, row.privilege);
            auto a = client.call(kPlug, kScenes, row.command, row.fields);
            // A missing answer stops the remaining rows, since their expectations rest on this
            // row's effect.
            ASSERT_TRUE(a.has_value());
            if(row.response) {
                EXPECT_EQ(a->command, row.response);
                EXPECT_EQ(a->fields[0].u, row.status);
            } else {
                EXPECT_FALSE(a->command.has_value());
                EXPECT_EQ(a->status, row.status);
            }
        }
    });
}

TEST(Scenes, AddViewAndRemoveSceneAnswerAsTheClusterSays) {
    // In order: scene 1 is added to group 0; fabric 2 cannot see it; the refused RemoveScene by an
    // operator leaves it for the next RemoveScene; and the later RemoveScene finds it gone. Scene
    // 3, added for a cluster the endpoint lacks, is then cleared by RemoveAllScenes, which the
    // last row checks.
    run_rows({
        {"AddScene", kAddScene, AddSceneFields(0, 1, true, 1000), kSuccess, Privilege::kManage, 1, kAddScene},
        {"AddScene of a group the endpoint is not in", kAddScene, AddSceneFields(5, 1, true), kInvalidCommand,
         Privilege::kManage, 1, kAddScene},
        {"AddScene of scene 0xFF", kAddScene, AddSceneFields(0, 0xFF, true), kConstraintError, Privilege::kManage, 1,
         kAddScene},
        {"AddScene with too long a transition", kAddScene, AddSceneFields(0, 2, true, 60'000'001), kConstraintError,
         Privilege::kManage, 1, kAddScene},
        {"AddScene with too long a name", kAddScene, AddSceneFields(0, 2, true, 0, std::string(17, 'n')), kConstraintError,
         Privilege::kManage, 1, kAddScene},
        {"AddScene without its fields", kAddScene, GroupScene(0, 2), kInvalidCommand},
        {"AddScene by an operator", kAddScene, AddSceneFields(0, 2, true), kUnsupportedAccess, Privilege::kOperate},
        {"AddScene without a fabric", kAddScene, AddSceneFields(0, 2, true), kUnsupportedAccess, Privilege::kManage, 0},
        {"AddScene of a cluster the endpoint lacks", kAddScene, AddSceneFields(0, 3, true, 0, "", 0x0008), kSuccess,
         Privilege::kManage, 1, kAddScene},
        {"ViewScene", kViewScene, GroupScene(0, 1), kSuccess, Privilege::kOperate, 1, kViewScene},
        {"ViewScene of another fabric's scene", kViewScene, GroupScene(0, 1), kNotFound, Privilege::kOperate, 2,
         kViewScene},
        {"ViewScene of scene 0xFF", kViewScene, GroupScene(0, 0xFF), kConstraintError, Privilege::kOperate, 1, kViewScene},
        {"ViewScene of a group the endpoint is not in", kViewScene, GroupScene(7, 1), kInvalidCommand, Privilege::kOperate,
         1, kViewScene},
        {"ViewScene by a viewer", kViewScene, GroupScene(0, 1), kUnsupportedAccess, Privilege::kView},
        {"RemoveScene by an operator", kRemoveScene, GroupScene(0, 1), kUnsupportedAccess, Privilege::kOperate},
        {"RemoveScene", kRemoveScene, GroupScene(0, 1), kSuccess, Privilege::kManage, 1, kRemoveScene},
        {"RemoveScene again", kRemoveScene, GroupScene(0, 1), kNotFound, Privilege::kManage, 1, kRemoveScene},
        {"RemoveScene of a group the endpoint is not in", kRemoveScene, GroupScene(5, 1), kInvalidCommand,
         Privilege::kManage, 1, kRemoveScene},
        {"ViewScene of the removed scene", kViewScene, GroupScene(0, 1), kNotFound, Privilege::kOperate, 1, kViewScene},
        {"RemoveAllScenes", kRemoveAllScenes, Group(0), kSuccess, Privilege::kManage, 1, kRemoveAllScenes},
        {"RemoveAllScenes of a group the endpoint is not in", kRemoveAllScenes, Group(5), kInvalidCommand,
         Privilege::kManage, 1, kRemoveAllScenes},
        {"RemoveAllScenes by an operator", kRemoveAllScenes, Group(0), kUnsupportedAccess, Privilege::kOperate},
        {"ViewScene after RemoveAllScenes", kViewScene, GroupScene(0, 3), kNotFound, Privilege::kOperate, 1, kViewScene},
    });
}

TEST(Scenes, StoreRecallAndMembershipAnswerAsTheClusterSays) {
    // StoreScene needs Manage, but RecallScene and GetSceneMembership succeed with Operate. Scene
    // 1 is stored first, so the recalls have a scene, while scene 9 never exists.
    run_rows({
        {"StoreScene", kStoreScene, GroupScene(0, 1), kSuccess, Privilege::kManage, 1, kStoreScene},
        {"StoreScene of a group the endpoint is not in", kStoreScene, GroupScene(5, 1), kInvalidCommand,
         Privilege::kManage, 1, kStoreScene},
        {"StoreScene of scene 0xFF", kStoreScene, GroupScene(0, 0xFF), kConstraintError, Privilege::kManage, 1,
         kStoreScene},
        {"StoreScene by an operator", kStoreScene, GroupScene(0, 2), kUnsupportedAccess, Privilege::kOperate},
        {"RecallScene by an operator", kRecallScene, GroupScene(0, 1), kSuccess, Privilege::kOperate},
        {"RecallScene of no scene", kRecallScene, GroupScene(0, 9), kNotFound, Privilege::kOperate},
        {"RecallScene of a group the endpoint is not in", kRecallScene, GroupScene(5, 1), kInvalidCommand,
         Privilege::kOperate},
        {"RecallScene with a null transition time", kRecallScene, CommandFields([](TLVWriter& w) {
             w.Put(ContextTag(0), uint16_t{0});
             w.Put(ContextTag(1), uint8_t{1});
             // A null TransitionTime at tag 2 is accepted like a missing one.
             w.PutNull(ContextTag(2));
         }),
         kSuccess, Privilege::kOperate},
        {"RecallScene by a viewer", kRecallScene, GroupScene(0, 1), kUnsupportedAccess, Privilege::kView},
        {"RecallScene without its scene", kRecallScene, Group(0), kInvalidCommand, Privilege::kOperate},
        {"GetSceneMembership", kGetSceneMembership, Group(0), kSuccess, Privilege::kOperate, 1, kGetSceneMembership},
        {"GetSceneMembership of a group the endpoint is not in", kGetSceneMembership, Group(5), kInvalidCommand,
         Privilege::kOperate, 1, kGetSceneMembership},
        {"GetSceneMembership by a viewer", kGetSceneMembership, Group(0), kUnsupportedAccess, Privilege::kView},
    });
}

// Fabric 1 fills its share with scenes 1 to 7, so an 8th is refused both by AddScene and by
// StoreScene. Fabric 2's single stored scene leaves it 6 of its 7.
TEST(Scenes, MembershipAndFabricSceneInfoCountEachFabricsScenesWithinItsShare) {
    on_fresh_device([] {
        FabricClient one(1);
        FabricClient two(2);
        // A fabric may hold 7 of the 16.
        for(uint8_t id = 1; id <= 7; id++) EXPECT_EQ(one.scenes(kAddScene, AddSceneFields(0, id, true)), kSuccess);
        EXPECT_EQ(one.scenes(kAddScene, AddSceneFields(0, 8, true)), kResourceExhausted);
        EXPECT_EQ(one.scenes(kStoreScene, GroupScene(0, 8)), kResourceExhausted);
        // Replacing one needs no room.
        EXPECT_EQ(one.scenes(kAddScene, AddSceneFields(0, 7, false)), kSuccess);
        EXPECT_EQ(one.scenes(kStoreScene, GroupScene(0, 7)), kSuccess);
        EXPECT_EQ(two.scenes(kStoreScene, GroupScene(0, 1)), kSuccess);

        auto membership = one.call(kPlug, kScenes, kGetSceneMembership, Group(0));
        ASSERT_TRUE(membership && membership->command);
        EXPECT_EQ(membership->fields[1].u, 0u); // capacity left
        // Field 2 equals the requested group, 0.
        EXPECT_EQ(membership->fields[2].u, 0u);
        // Field 3 lists fabric 1's scenes in group 0: all 7.
        EXPECT_EQ(membership->fields[3].count, 7u);
        auto other = two.call(kPlug, kScenes, kGetSceneMembership, Group(0));
        ASSERT_TRUE(other && other->command);
        EXPECT_EQ(other->fields[1].u, 6u);
        EXPECT_EQ(other->fields[3].count, 1u);
        // Even when the group is refused, the response still carries the capacity, but field 3,
        // the scene list, is left out.
        auto refused = two.call(kPlug, kScenes, kGetSceneMembership, Group(5));
        ASSERT_TRUE(refused && refused->command);
        EXPECT_EQ(refused->fields[1].u, 6u);
        EXPECT_EQ(refused->fields.count(3), 0u);

        const std::vector<Fields> info = one.sceneInfo();
        ASSERT_EQ(info.size(), 1u); // fabric-filtered: its own entry
        Fields own = info[0];
        EXPECT_EQ(own[0].u, 7u);    // SceneCount
        // Scene 7 is current because the StoreScene of scene 7 was the last to set it. It is valid
        // because nothing has changed On/Off since then.
        EXPECT_EQ(own[1].u, 7u);    // CurrentScene
        EXPECT_EQ(own[2].u, 0u);    // CurrentGroup
        EXPECT_TRUE(own[3].b);      // SceneValid
        EXPECT_EQ(own[4].u, 0u);    // RemainingCapacity
        EXPECT_EQ(own[0xFE].u, 1u); // FabricIndex
        // With filtering off, both fabrics' entries come back, fabric 1's first. entries[1] is
        // fabric 2's, where only its count and its capacity may show.
        const auto all = one.answer(MsgType::ReadRequest, ReadRequest({{kPlug, kScenes, 0x0002}}, {}, 0, false),
            MsgType::ReportData);
        ASSERT_TRUE(all);
        const auto report = ParseReportData(*all);
        ASSERT_TRUE(report && report->reports.size() == 1);
        const std::vector<Fields>& entries = report->reports[0].value.entries;
        ASSERT_EQ(entries.size(), 2u);
        Fields theirs = entries[1];
        EXPECT_EQ(theirs[0xFE].u, 2u);
        EXPECT_EQ(theirs[0].u, 1u);
        EXPECT_EQ(theirs[4].u, 6u);
        EXPECT_EQ(theirs.count(1) + theirs.count(2) + theirs.count(3), 0u); // not for another fabric's eyes
    });
}

// The device is turned on and scene 1 is stored, then it is turned off and scene 2 is stored.
// Recalling each scene then brings back its own On/Off state.
TEST(Scenes, AStoredSceneRecalledRestoresOnOff) {
    on_fresh_device([] {
        FabricClient client;
        EXPECT_EQ(client.onOff(0x01), kSuccess);
        // The version read before StoreScene shows that storing changed FabricSceneInfo.
        const uint32_t version = client.read_one(kPlug, kScenes, 0x0002).version;
        EXPECT_EQ(client.scenes(kStoreScene, GroupScene(0, 1)), kSuccess);
        EXPECT_NE(client.read_one(kPlug, kScenes, 0x0002).version, version); // FabricSceneInfo is reported
        EXPECT_EQ(client.onOff(0x00), kSuccess);
        EXPECT_FALSE(client.sceneInfo()[0][3].b); // the state left the scene
        EXPECT_EQ(client.scenes(kStoreScene, GroupScene(0, 2)), kSuccess);

        EXPECT_EQ(client.scenes(kRecallScene, GroupScene(0, 1)), kSuccess);
        EXPECT_TRUE(client.isOn());
        Fields info = client.sceneInfo()[0];
        EXPECT_EQ(info[1].u, 1u);
        EXPECT_TRUE(info[3].b);
        EXPECT_EQ(client.scenes(kRecallScene, GroupScene(0, 2)), kSuccess);
        EXPECT_FALSE(client.isOn());

        // A scene added with the On/Off set, and one without it.
        EXPECT_EQ(client.scenes(kAddScene, AddSceneFields(0, 3, true, 2500)), kSuccess);
        EXPECT_EQ(client.scenes(kAddScene, AddSceneFields(0, 4, std::nullopt)), kSuccess);
        EXPECT_EQ(client.scenes(kRecallScene, GroupScene(0, 3)), kSuccess);
        EXPECT_TRUE(client.isOn());
        EXPECT_EQ(client.scenes(kRecallScene, GroupScene(0, 4)), kSuccess);
        EXPECT_TRUE(client.isOn());
        auto view = client.call(kPlug, kScenes, kViewScene, GroupScene(0, 3));
        ASSERT_TRUE(view && view->command);
        // Fields 3, 4 and 5 of ViewScene's response return the transition, the empty name, and one
        // extension set for scene 3 or none for scene 4.
        EXPECT_EQ(view->fields[3].u, 2500u);
        EXPECT_EQ(view->fields[4].text, "");
        EXPECT_EQ(view->fields[5].count, 1u);
        auto bare = client.call(kPlug, kScenes, kViewScene, GroupScene(0, 4));
        ASSERT_TRUE(bare && bare->command);
        EXPECT_EQ(bare->fields[5].count, 0u);
    });
}

TEST(Scenes, AGroupTheEndpointLeavesTakesItsScenesAlong) {
    on_fresh_device([] {
        FabricClient one(1);
        FabricClient two(2);
        EXPECT_EQ(one.scenes(kStoreScene, GroupScene(0, 1)), kSuccess);
        EXPECT_EQ(one.scenes(kStoreScene, GroupScene(0, 2)), kSuccess);
        EXPECT_EQ(two.scenes(kStoreScene, GroupScene(0, 1)), kSuccess);
        // This removes group 0's scenes on kPlug for fabric 1 only. Fabric 1's two scenes are gone
        // and its SceneValid drops, while fabric 2's scene 1 stays.
        chip::app::im::RemoveGroupScenes(1, 0, kPlug);
        EXPECT_EQ(one.scenes(kViewScene, GroupScene(0, 1)), kNotFound);
        EXPECT_EQ(one.scenes(kViewScene, GroupScene(0, 2)), kNotFound);
        EXPECT_FALSE(one.sceneInfo()[0][3].b);
        EXPECT_EQ(two.scenes(kViewScene, GroupScene(0, 1)), kSuccess);
    });
}

// The client has only Operate; `manager` is a second client on the same fabric with Manage, used
// for ViewScene.
TEST(OnOffLighting, OffWithEffectKeepsTheGlobalSceneThatOnWithRecallGlobalSceneBringsBack) {
    on_fresh_device([] {
        FabricClient client(1, Privilege::kOperate);
        FabricClient manager(1);
        EXPECT_EQ(client.onOff(0x01), kSuccess);
        // The first OffWithEffect, sent while the device is on, stores the global scene as "on"
        // and closes GlobalSceneControl.
        EXPECT_EQ(client.onOff(kOffWithEffect, Effect(0, 0)), kSuccess);
        EXPECT_FALSE(client.isOn());
        EXPECT_EQ(client.globalSceneControl(), false);
        // A second one finds the control closed and stores nothing (the
        // global scene still holds "on").
        EXPECT_EQ(client.onOff(kOffWithEffect, Effect(1, 0)), kSuccess);
        // The global scene is scene 0 of group 0, so it can be viewed with ViewScene.
        EXPECT_EQ(manager.scenes(kViewScene, GroupScene(0, 0)), kSuccess);
        // Recalling the global scene turns the device on and opens the control again. After that,
        // FabricSceneInfo counts one scene, the global scene, as current and valid.
        EXPECT_EQ(client.onOff(kOnWithRecallGlobalScene), kSuccess);
        EXPECT_TRUE(client.isOn());
        EXPECT_EQ(client.globalSceneControl(), true);
        Fields info = client.sceneInfo()[0];
        EXPECT_EQ(info[0].u, 1u); // the global scene
        EXPECT_TRUE(info[3].b);

        // With the control open the command is discarded.
        EXPECT_EQ(client.onOff(0x00), kSuccess);
        EXPECT_EQ(client.onOff(kOnWithRecallGlobalScene), kSuccess);
        EXPECT_FALSE(client.isOn());
        // The global scene recalled by RecallScene: "on", as it was stored.
        EXPECT_EQ(client.scenes(kRecallScene, GroupScene(0, 0)), kSuccess);
        EXPECT_TRUE(client.isOn());

        // Effect identifier 2 is refused, and the device stays on.
        EXPECT_EQ(client.onOff(kOffWithEffect, Effect(2, 0)), kConstraintError);
        EXPECT_TRUE(client.isOn());
    });
}

TEST(OnOffLighting, TheLightingCommandsNeedOperateAndTheirFields) {
    struct Case {
        const char* name;
        uint32_t command;
        Writes fields;
        std::optional<Privilege> privilege;
        uint8_t status;
    };
    // All cases share one device, so "OnWithRecallGlobalScene" runs after the OffWithEffect before
    // it. A value of 0xFFFF is refused for both OnTime and OffWaitTime. Control bit 1, value 2, is
    // reserved, while controls 0 and 1 are accepted.
    const std::vector<Case> cases = {
        {"OffWithEffect", kOffWithEffect, Effect(0, 1), Privilege::kOperate, kSuccess},
        {"OffWithEffect by a viewer", kOffWithEffect, Effect(0, 1), Privilege::kView, kUnsupportedAccess},
        {"OnWithRecallGlobalScene", kOnWithRecallGlobalScene, {}, Privilege::kOperate, kSuccess},
        {"OnWithRecallGlobalScene by a viewer", kOnWithRecallGlobalScene, {}, Privilege::kView, kUnsupportedAccess},
        {"OnWithTimedOff", kOnWithTimedOff, TimedOff(0, 10, 10), Privilege::kOperate, kSuccess},
        {"OnWithTimedOff by a viewer", kOnWithTimedOff, TimedOff(0, 10, 10), Privilege::kView, kUnsupportedAccess},
        {"OnWithTimedOff with an on time out of range", kOnWithTimedOff, TimedOff(0, 0xFFFF, 10), Privilege::kOperate,
         kConstraintError},
        {"OnWithTimedOff with an off wait out of range", kOnWithTimedOff, TimedOff(0, 10, 0xFFFF), Privilege::kOperate,
         kConstraintError},
        {"OnWithTimedOff with a reserved control bit", kOnWithTimedOff, TimedOff(2, 10, 10), Privilege::kOperate,
         kConstraintError},
    };
    on_fresh_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FabricClient client(1, c.privilege);
            EXPECT_EQ(client.onOff(c.command, c.fields), c.status);
        }
    });
}

// Unlike on_device, this runs the stack with virtual time. Device calls are made under StackLock,
// and the lock is released while run_loop_for advances the clock, so the timers can fire.
TEST(OnOffLighting, OnWithTimedOffTurnsTheNodeOffAfterItsOnTime) {
    matter_test::erase_store();
    ASSERT_TRUE(matter_test::run([] {
        matter_test::start_stack();
        FabricClient client(1, Privilege::kOperate);
        const auto locked = [&](const std::function<void()>& body) {
            matter_test::StackLock lock;
            body();
        };
        locked([&] {
            // Without storage, the data model is set up again before the first command.
            chip::app::im::InitDataModel(nullptr);
            // Only when on: the node is off, nothing happens.
            EXPECT_EQ(client.onOff(kOnWithTimedOff, TimedOff(1, 20, 10)), kSuccess);
            EXPECT_FALSE(client.isOn());
            EXPECT_EQ(client.onOff(kOnWithTimedOff, TimedOff(0, 20, 10)), kSuccess);
            EXPECT_TRUE(client.isOn());
            EXPECT_EQ(client.attribute(kOnTime), 20u);
            EXPECT_EQ(client.attribute(kOffWaitTime), 10u);
        });
        // After 1050 ms, OnTime falls from 20 to 10, so one unit passes every 100 ms.
        matter_test::run_loop_for(1050);
        locked([&] {
            EXPECT_TRUE(client.isOn());
            EXPECT_EQ(client.attribute(kOnTime), 10u);
            // A shorter on time does not cut the running one.
            EXPECT_EQ(client.onOff(kOnWithTimedOff, TimedOff(1, 5, 30)), kSuccess);
            EXPECT_EQ(client.attribute(kOnTime), 10u);
            // Even though OnTime is kept at 10, OffWaitTime takes the new 30.
            EXPECT_EQ(client.attribute(kOffWaitTime), 30u);
        });
        // Another 1100 ms runs out the remaining 10 units of OnTime and turns the device off.
        matter_test::run_loop_for(1100);
        locked([&] {
            EXPECT_FALSE(client.isOn());
            EXPECT_EQ(client.attribute(kOnTime), 0u);
            EXPECT_EQ(client.attribute(kOffWaitTime), 0u);
            EXPECT_EQ(client.onOff(kOnWithTimedOff, TimedOff(0, 50, 20)), kSuccess);
        });
        // An Off during the on time leaves the off wait counting.
        matter_test::run_loop_for(500);
        locked([&] {
            EXPECT_EQ(client.onOff(0x00), kSuccess);
            EXPECT_EQ(client.attribute(kOnTime), 0u);
        });
        // 1050 ms later, the off wait has gone from 20 to 10.
        matter_test::run_loop_for(1050);
        locked([&] {
            EXPECT_EQ(client.attribute(kOffWaitTime), 10u);
            // While the off wait runs, a timed on only shortens it.
            EXPECT_EQ(client.onOff(kOnWithTimedOff, TimedOff(0, 50, 4)), kSuccess);
            EXPECT_FALSE(client.isOn());
            EXPECT_EQ(client.attribute(kOffWaitTime), 4u);
        });
        // 1000 ms runs out the 4 units left, and the device is still off.
        matter_test::run_loop_for(1000);
        locked([&] {
            EXPECT_EQ(client.attribute(kOffWaitTime), 0u);
            EXPECT_FALSE(client.isOn());
        });
    }));
}

} // namespace
