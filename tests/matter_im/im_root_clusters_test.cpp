// What the node lists it serves, cluster by cluster: network and software
// diagnostics, ICD Management, Binding, the labels and Localization read
// what the node has (a node without Thread or Ethernet reads null, zero or
// empty there); the writable ones take valid writes, keep them over a
// restart and refuse bad ones with the cluster's status.

#include "im_device.h"

#include <app/clusters/ServerClusters.h>
#include <app/im/DataModel.h>
#include <messaging/ReliableMessageProtocolConfig.h>
#include <platform/DeviceInfoProvider.h>
#include <platform/DiagnosticDataProvider.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace im_test;
using chip::Access::Privilege;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
namespace DL = chip::DeviceLayer;

// Cluster ids of the root endpoint, named so that test cases read by cluster.
constexpr uint16_t kRoot = 0;
constexpr uint32_t kBinding = 0x001E;
constexpr uint32_t kBasic = 0x0028;
constexpr uint32_t kNetworkCommissioning = 0x0031;
constexpr uint32_t kLocalization = 0x002B;
constexpr uint32_t kSoftwareDiagnostics = 0x0034;
constexpr uint32_t kThreadDiagnostics = 0x0035;
constexpr uint32_t kWiFiDiagnostics = 0x0036;
constexpr uint32_t kEthernetDiagnostics = 0x0037;
constexpr uint32_t kFixedLabel = 0x0040;
constexpr uint32_t kUserLabel = 0x0041;
constexpr uint32_t kIcdManagement = 0x0046;

// Statuses the write, read and invoke results are compared with; every valid write below is
// expected to return 0x00.
constexpr uint8_t kConstraintError = 0x87;
constexpr uint8_t kUnsupportedAccess = 0x7E;
constexpr uint8_t kResourceExhausted = 0x89;
constexpr uint8_t kUnsupportedCluster = 0xC3;

// The device's providers as the Matter service installs them, the labels
// kept in the data model's storage; then the engine's start for the
// clusters that load their state.
void on_node(const std::function<void()>& body) {
    // The provider is installed before the device starts and cleared after on_device returns, so
    // it never outlives the node it serves.
    DL::DeviceInfoProvider& info = DL::DeviceInfoProviderImpl::GetDefaultInstance();
    DL::SetDeviceInfoProvider(&info);
    on_device([&] {
        // The labels are given the data model's storage inside on_device and before body runs. Two
        // on_node calls therefore share what was written, which the restart tests depend on.
        info.SetStorageDelegate(chip::app::im::DataModelStorage());
        // Bindings are loaded from the same storage before any read, so bindings from an earlier
        // on_node are visible in the next one.
        chip::app::im::InitBindings(chip::app::im::DataModelStorage(), nullptr);
        body();
    });
    DL::SetDeviceInfoProvider(nullptr);
}

// One attribute read: name is shown through SCOPED_TRACE, and check runs on the decoded value.
struct ReadCase {
    const char* name;
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t attribute;
    std::function<void(const Value&)> check;
};

void ExpectNull(const Value& v) {
    EXPECT_EQ(v.type, chip::TLV::kTLVType_Null);
}
void ExpectEmptyList(const Value& v) {
    EXPECT_EQ(v.type, chip::TLV::kTLVType_Array);
    EXPECT_EQ(v.count, 0u);
}
// The returned checker also requires the unsigned-integer TLV type, so a signed or null value
// fails even when its number matches.
std::function<void(const Value&)> ExpectUnsigned(uint64_t want) {
    return [want](const Value& v) {
        EXPECT_EQ(v.type, chip::TLV::kTLVType_UnsignedInteger);
        EXPECT_EQ(v.u, want);
    };
}

// A fresh Client is made per case. Because ASSERT_FALSE returns from RunReads, a status on one
// case skips every case after it in the list.
void RunReads(const std::vector<ReadCase>& cases) {
    for(const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        const Report r = client.read_one(c.endpoint, c.cluster, c.attribute);
        ASSERT_FALSE(r.status) << "status " << int(*r.status);
        c.check(r.value);
    }
}

// Basic Information tells the revision the session parameters announce.
TEST(ImAdvertised, DataModelRevisionIsTheOneOfTheSessionParameters) {
    on_node([] {
        Client client;
        const Report revision = client.read_one(kRoot, kBasic, 0x0000);
        ASSERT_FALSE(revision.status);
        // When the session parameters carry no revision, value_or makes the expected value 0.
        EXPECT_EQ(revision.value.u, chip::GetLocalSessionParameters().dataModelRevision.value_or(0));
    });
}

TEST(ImAdvertised, ANodeWithoutThreadOrEthernetReadsNullZeroOrEmpty) {
    on_node([] {
        // The FeatureMap values are fixed by the cluster configuration, not by the missing
        // interfaces.
        RunReads({
            {"Thread Channel", kRoot, kThreadDiagnostics, 0x0000, ExpectNull},
            {"Thread NetworkName", kRoot, kThreadDiagnostics, 0x0002, ExpectNull},
            {"Thread MeshLocalPrefix", kRoot, kThreadDiagnostics, 0x0005, ExpectNull},
            {"Thread OverrunCount", kRoot, kThreadDiagnostics, 0x0006, ExpectUnsigned(0)},
            {"Thread NeighborTable", kRoot, kThreadDiagnostics, 0x0007, ExpectEmptyList},
            {"Thread DetachedRoleCount", kRoot, kThreadDiagnostics, 0x000E, ExpectUnsigned(0)},
            {"Thread RxErrOtherCount", kRoot, kThreadDiagnostics, 0x0037, ExpectUnsigned(0)},
            {"Thread SecurityPolicy", kRoot, kThreadDiagnostics, 0x003B, ExpectNull},
            {"Thread ActiveNetworkFaultsList", kRoot, kThreadDiagnostics, 0x003E, ExpectEmptyList},
            {"Thread FeatureMap", kRoot, kThreadDiagnostics, 0xFFFC, ExpectUnsigned(15)},
            {"Ethernet PHYRate", kRoot, kEthernetDiagnostics, 0x0000, ExpectNull},
            {"Ethernet FullDuplex", kRoot, kEthernetDiagnostics, 0x0001, ExpectNull},
            {"Ethernet PacketRxCount", kRoot, kEthernetDiagnostics, 0x0002, ExpectUnsigned(0)},
            {"Ethernet CarrierDetect", kRoot, kEthernetDiagnostics, 0x0007, ExpectNull},
            {"Ethernet TimeSinceReset", kRoot, kEthernetDiagnostics, 0x0008, ExpectUnsigned(0)},
        });
    });
}

// A station joined as the network processor reports it; its counts not kept.
class JoinedStation : public DL::DiagnosticDataProvider {
public:
    // Getters that are not overridden keep the base provider's behaviour, and the test expects
    // those attributes to read null.
    CHIP_ERROR GetWiFiBssId(chip::MutableByteSpan& v) override {
        const uint8_t bssid[6] = {0x02, 0x37, 0xA9, 0x00, 0x00, 0x01};
        // The span must already hold at least six bytes; reduce_size then trims it to the six
        // written.
        memcpy(v.data(), bssid, sizeof bssid);
        v.reduce_size(sizeof bssid);
        return CHIP_NO_ERROR;
    }
    // The comma operator stores the value and then returns CHIP_NO_ERROR.
    CHIP_ERROR GetWiFiSecurityType(uint8_t& v) override { return v = 4, CHIP_NO_ERROR; }
    CHIP_ERROR GetWiFiVersion(uint8_t& v) override { return v = 3, CHIP_NO_ERROR; }
    CHIP_ERROR GetWiFiChannelNumber(uint16_t& v) override { return v = 6, CHIP_NO_ERROR; }
    CHIP_ERROR GetWiFiRssi(int8_t& v) override { return v = -60, CHIP_NO_ERROR; }
    CHIP_ERROR GetWiFiOverrunCount(uint64_t& v) override { return v = 2, CHIP_NO_ERROR; }
};

TEST(ImAdvertised, WiFiDiagnosticsComeFromTheStationAndWhatIsNotKeptReadsNull) {
    on_node([] {
        // The device's own provider: no station joined here.
        RunReads({
            {"BSSID, not joined", kRoot, kWiFiDiagnostics, 0x0000, ExpectNull},
            {"RSSI, not joined", kRoot, kWiFiDiagnostics, 0x0004, ExpectNull},
        });
        JoinedStation station;
        // The station is installed only after the default provider's reads, so both cases are seen
        // in one node.
        DL::SetDiagnosticDataProvider(&station);
        RunReads({
            {"BSSID", kRoot, kWiFiDiagnostics, 0x0000, [](const Value& v) {
                 EXPECT_EQ(v.bytes, (Bytes{0x02, 0x37, 0xA9, 0x00, 0x00, 0x01}));
             }},
            {"SecurityType", kRoot, kWiFiDiagnostics, 0x0001, ExpectUnsigned(4)},
            {"WiFiVersion", kRoot, kWiFiDiagnostics, 0x0002, ExpectUnsigned(3)},
            {"ChannelNumber", kRoot, kWiFiDiagnostics, 0x0003, ExpectUnsigned(6)},
            {"RSSI", kRoot, kWiFiDiagnostics, 0x0004, [](const Value& v) {
                 EXPECT_EQ(v.type, chip::TLV::kTLVType_SignedInteger);
                 EXPECT_EQ(v.s, -60);
             }},
            {"BeaconLostCount", kRoot, kWiFiDiagnostics, 0x0005, ExpectNull},
            {"PacketUnicastTxCount", kRoot, kWiFiDiagnostics, 0x000A, ExpectNull},
            {"CurrentMaxRate", kRoot, kWiFiDiagnostics, 0x000B, ExpectNull},
            {"OverrunCount", kRoot, kWiFiDiagnostics, 0x000C, ExpectUnsigned(2)},
            {"FeatureMap", kRoot, kWiFiDiagnostics, 0xFFFC, ExpectUnsigned(3)},
        });
        // The pointer is cleared before station goes out of scope at the end of the lambda.
        DL::SetDiagnosticDataProvider(nullptr);
    });
}

TEST(ImAdvertised, SoftwareDiagnosticsGiveTheCoreHeapAndZeroForWhatAProviderLacks) {
    on_node([] {
        Client client;
        const uint64_t free = client.read_one(kRoot, kSoftwareDiagnostics, 0x0001).value.u;
        const uint64_t used = client.read_one(kRoot, kSoftwareDiagnostics, 0x0002).value.u;
        const uint64_t high = client.read_one(kRoot, kSoftwareDiagnostics, 0x0003).value.u;
        EXPECT_GT(free, 0u);
        EXPECT_GT(used, 0u);
        // Free and used come from the same core heap; the test pins their sum to one total, so
        // only the split between them may vary.
        EXPECT_EQ(free + used, 142240u);
        // The high watermark can never be below the heap currently used.
        EXPECT_GE(high, used);
        RunReads({
            {"ThreadMetrics", kRoot, kSoftwareDiagnostics, 0x0000, ExpectEmptyList},
            {"FeatureMap: watermarks", kRoot, kSoftwareDiagnostics, 0xFFFC, ExpectUnsigned(1)},
        });
        DL::DiagnosticDataProvider none; // every figure unsupported
        DL::SetDiagnosticDataProvider(&none);
        // With every figure unsupported, the cluster still answers without a status: an empty list
        // and zeros.
        RunReads({
            {"ThreadMetrics, unsupported", kRoot, kSoftwareDiagnostics, 0x0000, ExpectEmptyList},
            {"CurrentHeapFree, unsupported", kRoot, kSoftwareDiagnostics, 0x0001, ExpectUnsigned(0)},
            {"CurrentHeapUsed, unsupported", kRoot, kSoftwareDiagnostics, 0x0002, ExpectUnsigned(0)},
            {"CurrentHeapHighWatermark, unsupported", kRoot, kSoftwareDiagnostics, 0x0003, ExpectUnsigned(0)},
        });
        DL::SetDiagnosticDataProvider(nullptr);
    });
}

TEST(ImAdvertised, IcdBindingLabelsAndLocalesReadWhatTheNodeHas) {
    on_node([] {
        RunReads({
            {"IdleModeDuration", kRoot, kIcdManagement, 0x0000, ExpectUnsigned(1)},
            {"ActiveModeDuration", kRoot, kIcdManagement, 0x0001, ExpectUnsigned(1000)},
            {"ActiveModeThreshold", kRoot, kIcdManagement, 0x0002, ExpectUnsigned(4000)},
            {"Binding", kRoot, kBinding, 0x0000, ExpectEmptyList},
            {"UserLabel LabelList", kRoot, kUserLabel, 0x0000, ExpectEmptyList},
            {"FixedLabel LabelList", kRoot, kFixedLabel, 0x0000, [](const Value& v) {
                 // The node has four fixed labels; only the first entry's name, field 0, and
                 // value, field 1, are checked.
                 ASSERT_EQ(v.entries.size(), 4u);
                 EXPECT_EQ(v.entries[0].at(0).text, "room");
                 EXPECT_EQ(v.entries[0].at(1).text, "bedroom 2");
             }},
            {"SupportedLocales", kRoot, kLocalization, 0x0001, [](const Value& v) {
                 EXPECT_EQ(v.texts, (std::vector<std::string>{"en-US", "de-DE", "fr-FR", "en-GB", "es-ES", "zh-CN",
                                        "it-IT", "ja-JP"}));
             }},
            {"ActiveLocale: the first supported", kRoot, kLocalization, 0x0000, [](const Value& v) {
                 EXPECT_EQ(v.text, "en-US");
             }},
        });
    });
}

using DataFn = std::function<void(TLVWriter&)>;

// Opens a container, lets body write its members, and closes it back to the saved outer type.
template <typename Body>
void Container(TLVWriter& w, chip::TLV::Tag tag, TLVType type, Body body) {
    TLVType outer;
    w.StartContainer(tag, type, outer);
    body();
    w.EndContainer(outer);
}

// Every DataFn writes the attribute value under context tag 2.
DataFn Text(const std::string& text) {
    return [text](TLVWriter& w) { w.PutString(ContextTag(2), text.c_str()); };
}

using Label = std::pair<std::string, std::string>;
// A label structure has its name at tag 0 and its value at tag 1. The tag is a parameter so it can
// be anonymous inside a list, or tag 2 when a single label is appended.
void PutLabel(TLVWriter& w, chip::TLV::Tag tag, const Label& l) {
    Container(w, tag, chip::TLV::kTLVType_Structure, [&] {
        w.PutString(ContextTag(0), l.first.c_str());
        w.PutString(ContextTag(1), l.second.c_str());
    });
}
// The whole array goes under tag 2, so a plain write replaces the entire label list.
DataFn Labels(std::vector<Label> labels) {
    return [labels](TLVWriter& w) {
        Container(w, ContextTag(2), chip::TLV::kTLVType_Array, [&] {
            for(const Label& l : labels) PutLabel(w, AnonymousTag(), l);
        });
    };
}

// A binding target: a node's endpoint (and cluster), or a group.
struct Target {
    // Only the fields that are set are written, with node, group, endpoint and cluster at tags 1
    // to 4. This lets cases leave out a field the server must then refuse.
    std::optional<uint64_t> node;
    std::optional<uint16_t> group;
    std::optional<uint16_t> endpoint;
    std::optional<uint32_t> cluster;
};
void PutTarget(TLVWriter& w, chip::TLV::Tag tag, const Target& t) {
    Container(w, tag, chip::TLV::kTLVType_Structure, [&] {
        if(t.node) w.Put(ContextTag(1), *t.node);
        if(t.group) w.Put(ContextTag(2), *t.group);
        if(t.endpoint) w.Put(ContextTag(3), *t.endpoint);
        if(t.cluster) w.Put(ContextTag(4), *t.cluster);
        w.Put(ContextTag(0xFE), uint8_t{9}); // not the writer's: ignored
    });
}
DataFn Targets(std::vector<Target> targets) {
    return [targets](TLVWriter& w) {
        Container(w, ContextTag(2), chip::TLV::kTLVType_Array, [&] {
            for(const Target& t : targets) PutTarget(w, AnonymousTag(), t);
        });
    };
}

// Defaults: Administer privilege, fabric 1 and a replacing write. status is the value each case
// expects, and Write itself never reads it.
struct WriteCase {
    const char* name;
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t attribute;
    DataFn data;
    uint8_t status;
    Privilege privilege = Privilege::kAdminister;
    chip::FabricIndex fabric = 1;
    bool append = false;
};

// A write that comes back with no status becomes 0xFF, which matches none of the statuses expected
// here.
uint8_t Write(const WriteCase& c) {
    Client client;
    client.context.privilege = c.privilege;
    client.context.subject.fabricIndex = c.fabric;
    const Bytes request = c.append ? AppendRequest(c.endpoint, c.cluster, c.attribute, c.data)
                                   : WriteRequest(c.endpoint, c.cluster, c.attribute, c.data);
    return client.write(request).value_or(0xFF);
}

// The fabric index matters for fabric-scoped lists such as Binding, where each fabric reads only
// its own entries.
Value ReadAs(uint16_t endpoint, uint32_t cluster, uint32_t attribute, chip::FabricIndex fabric = 1) {
    Client client;
    client.context.subject.fabricIndex = fabric;
    return client.read_one(endpoint, cluster, attribute).value;
}

TEST(ImWritable, ValidWritesAreTakenAndBadOnesRefusedWithTheClustersStatus) {
    const Target node{0x1122, {}, 1, 0x0006};
    const Target group{{}, 0x0101, {}, {}};
    // Eleven copies of the same node target, a list expected to be more than the binding list can
    // hold.
    std::vector<Target> eleven(11, node);
    // The cases run in order against one node, so each valid write sets the state that later
    // appends and the final reads build on. Location accepts two characters and refuses one or
    // three. Location needs more than Manage, while ActiveLocale accepts Manage but not Operate.
    // Bindings are refused under fabric index 0 even with Administer.
    const std::vector<WriteCase> cases = {
        {"Location", kRoot, kBasic, 0x0006, Text("DE"), 0x00},
        {"Location of three characters", kRoot, kBasic, 0x0006, Text("DEU"), kConstraintError},
        {"Location of one", kRoot, kBasic, 0x0006, Text("D"), kConstraintError},
        {"Location not a string", kRoot, kBasic, 0x0006, [](TLVWriter& w) { w.Put(ContextTag(2), uint8_t{1}); },
            kConstraintError},
        {"Location by a manager", kRoot, kBasic, 0x0006, Text("FR"), kUnsupportedAccess, Privilege::kManage},
        {"ActiveLocale", kRoot, kLocalization, 0x0000, Text("de-DE"), 0x00, Privilege::kManage},
        {"ActiveLocale not supported", kRoot, kLocalization, 0x0000, Text("xx-XX"), kConstraintError},
        {"ActiveLocale by an operator", kRoot, kLocalization, 0x0000, Text("fr-FR"), kUnsupportedAccess, Privilege::kOperate},
        {"User labels", kRoot, kUserLabel, 0x0000, Labels({{"room", "hall"}, {"colour", ""}}), 0x00, Privilege::kManage},
        {"a user label appended", kRoot, kUserLabel, 0x0000,
            [](TLVWriter& w) { PutLabel(w, ContextTag(2), {"shelf", "top"}); }, 0x00, Privilege::kManage, 1, true},
        {"a label name of 17", kRoot, kUserLabel, 0x0000, Labels({{"abcdefghijklmnopq", "x"}}), kConstraintError},
        {"a label value of 17", kRoot, kUserLabel, 0x0000, Labels({{"x", "abcdefghijklmnopq"}}), kConstraintError},
        {"five user labels", kRoot, kUserLabel, 0x0000, Labels({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}),
            kResourceExhausted},
        {"user labels by an operator", kRoot, kUserLabel, 0x0000, Labels({}), kUnsupportedAccess, Privilege::kOperate},
        {"bindings", kRoot, kBinding, 0x0000, Targets({node, group}), 0x00, Privilege::kManage},
        {"a binding appended", kRoot, kBinding, 0x0000,
            [](TLVWriter& w) { PutTarget(w, ContextTag(2), {0x3344, {}, 2, {}}); }, 0x00, Privilege::kManage, 1, true},
        {"a node without its endpoint", kRoot, kBinding, 0x0000, Targets({{0x1122, {}, {}, {}}}), kConstraintError},
        {"a group and a node", kRoot, kBinding, 0x0000, Targets({{0x1122, 0x0101, 1, {}}}), kConstraintError},
        {"an endpoint alone", kRoot, kBinding, 0x0000, Targets({{{}, {}, 1, {}}}), kConstraintError},
        {"eleven bindings", kRoot, kBinding, 0x0000, Targets(eleven), kResourceExhausted},
        {"bindings without a fabric", kRoot, kBinding, 0x0000, Targets({group}), kUnsupportedAccess, Privilege::kAdminister, 0},
        {"bindings by an operator", kRoot, kBinding, 0x0000, Targets({group}), kUnsupportedAccess, Privilege::kOperate},
    };
    // The store is erased before the node starts, so the final reads see only what these cases
    // wrote.
    matter_test::erase_store();
    on_node([&] {
        for(const WriteCase& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Write(c), c.status);
        }
        // What the refused writes left: the last valid value of each.
        EXPECT_EQ(ReadAs(kRoot, kBasic, 0x0006).text, "DE");
        EXPECT_EQ(ReadAs(kRoot, kLocalization, 0x0000).text, "de-DE");
        const Value labels = ReadAs(kRoot, kUserLabel, 0x0000);
        // Two labels come from the replacing write and one from the append. The refused writes,
        // five labels and an operator's empty list, left the list untouched.
        ASSERT_EQ(labels.entries.size(), 3u);
        EXPECT_EQ(labels.entries[0].at(1).text, "hall");
        EXPECT_EQ(labels.entries[1].at(0).text, "colour");
        EXPECT_EQ(labels.entries[2].at(0).text, "shelf");
        const Value bindings = ReadAs(kRoot, kBinding, 0x0000);
        // The node and group targets come from the replacing write, and the 0x3344 target comes
        // from the append.
        ASSERT_EQ(bindings.entries.size(), 3u);
        EXPECT_EQ(bindings.entries[0].at(1).u, 0x1122u);
        EXPECT_EQ(bindings.entries[0].at(3).u, 1u);
        EXPECT_EQ(bindings.entries[0].at(4).u, 0x0006u);
        // Field 0xFE reads the writing fabric, 1, not the 9 that PutTarget put there.
        EXPECT_EQ(bindings.entries[0].at(0xFE).u, 1u);
        EXPECT_EQ(bindings.entries[1].at(2).u, 0x0101u);
        // The group entry carries no node field.
        EXPECT_EQ(bindings.entries[1].count(1), 0u);
        EXPECT_EQ(bindings.entries[2].at(1).u, 0x3344u);
    });
}

// Network Commissioning is listed but has no instance: a write is refused as
// its commands are, and nothing of it is kept.
TEST(ImWritable, NetworkCommissioningWithoutAnInstanceRefusesAWriteAsItsCommands) {
    matter_test::erase_store();
    on_node([] {
        // The current value is read first so the write below can try the opposite one.
        const bool before = ReadAs(kRoot, kNetworkCommissioning, 0x0004).b;
        Client client;
        EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kNetworkCommissioning, 0x00)), kUnsupportedCluster);
        const auto enabled = [&](bool on) { return [on](TLVWriter& w) { w.PutBoolean(ContextTag(2), on); }; };
        // Writing the opposite value means the read that follows would show any change that was
        // stored despite the refusal.
        EXPECT_EQ(Write({"InterfaceEnabled", kRoot, kNetworkCommissioning, 0x0004, enabled(!before), kUnsupportedCluster}),
            kUnsupportedCluster);
        EXPECT_EQ(ReadAs(kRoot, kNetworkCommissioning, 0x0004).b, before);
    });
}

TEST(ImWritable, BindingsAreEachFabricsOwnAndGoWithTheFabric) {
    matter_test::erase_store();
    on_node([] {
        const WriteCase first{"fabric 1", kRoot, kBinding, 0x0000, Targets({{0x11, {}, 1, {}}}), 0x00, Privilege::kManage, 1};
        const WriteCase second{"fabric 2", kRoot, kBinding, 0x0000, Targets({{{}, 0x22, {}, {}}, {0x23, {}, 3, {}}}), 0x00,
            Privilege::kManage, 2};
        EXPECT_EQ(Write(first), 0x00);
        EXPECT_EQ(Write(second), 0x00);
        // Each fabric reads only the entries it wrote itself.
        EXPECT_EQ(ReadAs(kRoot, kBinding, 0x0000, 1).entries.size(), 1u);
        EXPECT_EQ(ReadAs(kRoot, kBinding, 0x0000, 2).entries.size(), 2u);
        // Fabric 2 replaces its own list only.
        EXPECT_EQ(Write({"fabric 2 again", kRoot, kBinding, 0x0000, Targets({}), 0x00, Privilege::kManage, 2}), 0x00);
        EXPECT_EQ(ReadAs(kRoot, kBinding, 0x0000, 2).entries.size(), 0u);
        // Fabric 2 is refilled so it has two entries when fabric 1 is removed.
        EXPECT_EQ(Write(second), 0x00);
        // Removing fabric 1 drops only its entries; fabric 2's stay.
        chip::app::im::OnBindingFabricRemoved(1);
        EXPECT_EQ(ReadAs(kRoot, kBinding, 0x0000, 1).entries.size(), 0u);
        EXPECT_EQ(ReadAs(kRoot, kBinding, 0x0000, 2).entries.size(), 2u);
    });
    // A second start reloads the bindings from storage. Fabric 1's removal must persist, and
    // fabric 2's entries must come back in the order they were written.
    on_node([] {
        EXPECT_EQ(ReadAs(kRoot, kBinding, 0x0000, 1).entries.size(), 0u);
        const Value kept = ReadAs(kRoot, kBinding, 0x0000, 2);
        ASSERT_EQ(kept.entries.size(), 2u);
        EXPECT_EQ(kept.entries[0].at(2).u, 0x22u);
        EXPECT_EQ(kept.entries[1].at(1).u, 0x23u);
    });
}

TEST(ImWritable, WrittenValuesSurviveARestart) {
    matter_test::erase_store();
    // The writes use the defaults, Administer on fabric 1, and the store is erased only before
    // this first node.
    on_node([] {
        EXPECT_EQ(Write({"Location", kRoot, kBasic, 0x0006, Text("NL"), 0x00}), 0x00);
        EXPECT_EQ(Write({"ActiveLocale", kRoot, kLocalization, 0x0000, Text("ja-JP"), 0x00}), 0x00);
        EXPECT_EQ(Write({"labels", kRoot, kUserLabel, 0x0000, Labels({{"floor", "2"}}), 0x00}), 0x00);
        EXPECT_EQ(Write({"bindings", kRoot, kBinding, 0x0000, Targets({{{}, 0x0707, {}, 0x0006}}), 0x00}), 0x00);
    });
    // A new on_node starts the device again, so these reads come only from what was kept in
    // storage.
    on_node([] {
        EXPECT_EQ(ReadAs(kRoot, kBasic, 0x0006).text, "NL");
        EXPECT_EQ(ReadAs(kRoot, kLocalization, 0x0000).text, "ja-JP");
        const Value labels = ReadAs(kRoot, kUserLabel, 0x0000);
        ASSERT_EQ(labels.entries.size(), 1u);
        EXPECT_EQ(labels.entries[0].at(0).text, "floor");
        const Value bindings = ReadAs(kRoot, kBinding, 0x0000);
        ASSERT_EQ(bindings.entries.size(), 1u);
        EXPECT_EQ(bindings.entries[0].at(2).u, 0x0707u);
        EXPECT_EQ(bindings.entries[0].at(4).u, 0x0006u);
    });
}

} // namespace
