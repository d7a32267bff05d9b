// The generated tables, checked from the tables themselves: counts, sizes,
// global attributes last, privileges and the records kept as configured.

#include <access/Privilege.h>
#include <app/util/af-types.h>
#include <app/util/attribute-storage.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// All tests here read the generated tables directly through this reference.
const EmberAfDataModel& model = kGeneratedDataModel;

TEST(DataModelTables, CountsAndSizes) {
    // The total attribute count must match the sum of the per-cluster counts, 244 both ways.
    EXPECT_EQ(model.attributeCount, 244u);
    EXPECT_EQ(model.clusterCount, 27u);
    ASSERT_EQ(model.endpointCount, 2u);
    size_t attributes = 0;
    for(size_t i = 0; i < model.clusterCount; i++) attributes += model.clusters[i].attributeCount;
    EXPECT_EQ(attributes, 244u);

    // Expected values per endpoint, in table order: id, device type, cluster count and RAM bytes.
    struct Endpoint {
        chip::EndpointId id;
        chip::DeviceTypeId device;
        size_t clusters;
        uint16_t ram;
    };
    const Endpoint expected[] = {{0, 0x0016, 22, 228}, {1, 0x010A, 5, 36}};
    for(size_t i = 0; i < 2; i++) {
        const EmberAfDefinedEndpoint& ep = model.endpoints[i];
        // An endpoint names its type through endpointTypeIndex, and the cluster list and sizes
        // come from that type.
        const EmberAfEndpointType& type = model.endpointTypes[ep.endpointTypeIndex];
        EXPECT_EQ(ep.endpoint, expected[i].id);
        // Both endpoints carry parent 0xFFFF, are enabled, and have one device type at version 1.
        EXPECT_EQ(ep.parentEndpointId, 0xFFFF);
        EXPECT_TRUE(ep.enabled);
        ASSERT_EQ(ep.deviceTypeCount, 1);
        EXPECT_EQ(ep.deviceTypes[0].deviceId, expected[i].device);
        EXPECT_EQ(ep.deviceTypes[0].deviceVersion, 1);
        EXPECT_EQ(type.clusterCount, expected[i].clusters);
        uint32_t ram = 0;
        // RAM is recomputed from the attribute sizes, counting only attributes without
        // ATTRIBUTE_MASK_EXTERNAL_STORAGE. Each cluster's sum must equal its clusterSize, and the
        // endpoint total must equal both the expected figure and endpointSize, for example 228 for
        // endpoint 0.
        for(uint8_t c = 0; c < type.clusterCount; c++) {
            uint32_t cluster_ram = 0;
            for(uint16_t a = 0; a < type.cluster[c].attributeCount; a++) {
                const EmberAfAttributeMetadata& m = type.cluster[c].attributes[a];
                if(!(m.mask & ATTRIBUTE_MASK_EXTERNAL_STORAGE)) cluster_ram += m.size;
            }
            EXPECT_EQ(cluster_ram, type.cluster[c].clusterSize) << std::hex << type.cluster[c].clusterId;
            ram += cluster_ram;
        }
        EXPECT_EQ(ram, expected[i].ram);
        EXPECT_EQ(type.endpointSize, expected[i].ram);
    }
    EXPECT_EQ(model.singletonSize, 36);
    // Number of entries in each access table; the invoke count is checked below.
    EXPECT_EQ(model.access[kReadAttribute].count, 8u);
    EXPECT_EQ(model.access[kWriteAttribute].count, 13u);
    // One beyond the published table: AnnounceOTAProvider needs Administer.
    EXPECT_EQ(model.access[kInvokeCommand].count, 43u);
    EXPECT_EQ(model.access[kReadEvent].count, 3u);
}

TEST(DataModelTables, EveryClusterEndsWithItsGlobals) {
    // Client clusters must have no attributes. Server clusters need at least two, the last two
    // being 0xFFFC then 0xFFFD, and no id may repeat.
    for(size_t i = 0; i < model.clusterCount; i++) {
        const EmberAfCluster& c = model.clusters[i];
        if(c.mask & CLUSTER_MASK_CLIENT) {
            EXPECT_EQ(c.attributeCount, 0) << std::hex << c.clusterId;
            continue;
        }
        ASSERT_GE(c.attributeCount, 2) << std::hex << c.clusterId;
        EXPECT_EQ(c.attributes[c.attributeCount - 2].attributeId, 0xFFFCu) << std::hex << c.clusterId;
        EXPECT_EQ(c.attributes[c.attributeCount - 1].attributeId, 0xFFFDu) << std::hex << c.clusterId;
        std::set<chip::AttributeId> ids;
        for(uint16_t a = 0; a < c.attributeCount; a++) ids.insert(c.attributes[a].attributeId);
        // A repeated id would make the set smaller than attributeCount.
        EXPECT_EQ(ids.size(), c.attributeCount) << std::hex << c.clusterId;
        // Both command lists end at 0xFFFFFFFF and may hold at most 16 entries before it. A null
        // list is allowed.
        for(const chip::CommandId* list : {c.acceptedCommandList, c.generatedCommandList}) {
            if(list == nullptr) continue;
            size_t n = 0;
            while(list[n] != 0xFFFFFFFF) ASSERT_LT(n++, 16u);
        }
    }
}

TEST(DataModelTables, PrivilegesAndKeptRecords) {
    using chip::Access::Privilege;
    // Each case pairs an operation, a cluster and an attribute, command or event id with the
    // privilege that lookup must return.
    struct Case {
        EmberAfAccessOperation op;
        chip::ClusterId cluster;
        uint32_t item;
        Privilege privilege;
    };
    const Case cases[] = {
        {kReadAttribute, 0x001F, 0x0000, Privilege::kAdminister},
        {kReadAttribute, 0x0006, 0x0000, Privilege::kView},
        {kWriteAttribute, 0x0006, 0x4003, Privilege::kManage},
        {kWriteAttribute, 0x0028, 0x0006, Privilege::kAdminister},
        {kWriteAttribute, 0x0006, 0x4001, Privilege::kOperate},
        {kInvokeCommand, 0x0003, 0x40, Privilege::kManage},
        {kInvokeCommand, 0x0038, 0x02, Privilege::kManage},
        {kInvokeCommand, 0x0038, 0x05, Privilege::kAdminister},
        {kInvokeCommand, 0x0006, 0x02, Privilege::kOperate},
        {kInvokeCommand, 0x002A, 0x00, Privilege::kAdminister},
        // Wi-Fi diagnostics' ResetCounts has no entry: Operate.
        {kInvokeCommand, 0x0036, 0x00, Privilege::kOperate},
        // The entry for an event the cluster does not list is kept.
        {kReadEvent, 0x001F, 2, Privilege::kAdminister},
    };
    for(const Case& c : cases) {
        // emberAfRequiredPrivilege returns a byte, so the enum is cast for the comparison. The
        // operation, cluster and item are printed on failure.
        EXPECT_EQ(emberAfRequiredPrivilege(c.op, c.cluster, c.item), static_cast<uint8_t>(c.privilege))
            << int{c.op} << " " << std::hex << c.cluster << " " << c.item;
    }
    // Pins the byte values of kManage and kAdminister that the comparisons above rely on.
    EXPECT_EQ(static_cast<uint8_t>(Privilege::kManage), 0x08);
    EXPECT_EQ(static_cast<uint8_t>(Privilege::kAdminister), 0x10);

    // Network Commissioning keeps FeatureMap 2; StartUpOnOff its min/max record.
    const EmberAfAttributeMetadata* feature = emberAfLocateAttributeMetadata(0, 0x0031, 0xFFFC);
    // The default 2 here matches the FeatureMap value that the attribute store test reads back.
    ASSERT_NE(feature, nullptr);
    EXPECT_EQ(feature->defaultValue, 2u);
    const EmberAfAttributeMetadata* startup = emberAfLocateAttributeMetadata(1, 0x0006, 0x4003);
    ASSERT_NE(startup, nullptr);
    // With ATTRIBUTE_MASK_MIN_MAX set, defaultValue is an index into minMaxDefaults rather than
    // the value itself. The record there gives default 0 and range 0 to 2.
    EXPECT_EQ(startup->mask, ATTRIBUTE_MASK_WRITABLE | ATTRIBUTE_MASK_MIN_MAX | ATTRIBUTE_MASK_EXTERNAL_STORAGE |
                                 ATTRIBUTE_MASK_NULLABLE);
    const EmberAfAttributeMinMaxValue& mm = model.minMaxDefaults[startup->defaultValue];
    EXPECT_EQ(mm.defaultValue, 0u);
    EXPECT_EQ(mm.minValue, 0u);
    EXPECT_EQ(mm.maxValue, 2u);
    const EmberAfCluster* access_control = emberAfFindServerCluster(0, 0x001F);
    ASSERT_NE(access_control, nullptr);
    // The cluster lists two events, while the privilege table above still answers for event 2.
    EXPECT_EQ(access_control->eventCount, 2);
    const EmberAfCluster* on_off = emberAfFindServerCluster(1, 0x0006);
    ASSERT_NE(on_off, nullptr);
    // The init and shutdown flags match the OnOff init and shutdown callbacks recorded in the
    // attribute store test.
    EXPECT_EQ(on_off->mask, CLUSTER_MASK_SERVER | CLUSTER_MASK_INIT_FUNCTION | CLUSTER_MASK_SHUTDOWN_FUNCTION);
}

} // namespace
