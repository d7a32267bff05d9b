// The attribute store over the generated tables: defaults after every start,
// external attributes, non-volatile values across a restart, and the
// cluster functions.

#include <app/recording.h>
#include <app/util/attribute-storage.h>

#include "memory_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using chip::Protocols::InteractionModel::Status;
using chip::app::Recording::CallAt;
using chip::app::Recording::CallCount;

using fw_test::MemoryStorage;

// Gathers the recorded call names in the order Recording holds them, so a test can compare the
// whole sequence against one vector.
std::vector<std::string> calls() {
    std::vector<std::string> names;
    for(size_t i = 0; i < CallCount(); i++) names.push_back(CallAt(i).name);
    return names;
}

// Reads into a zeroed 8-byte buffer and builds the value from the first size bytes, least
// significant first. For example, bytes {0x06, 0x00} with size 2 give 6. Bytes past size are
// ignored, so size must not exceed 8.
uint64_t read_integer(chip::EndpointId ep, chip::ClusterId cluster, chip::AttributeId attribute, size_t size) {
    uint8_t buf[8] = {};
    EXPECT_EQ(emberAfReadAttribute(ep, cluster, attribute, buf, sizeof(buf)), Status::Success);
    uint64_t v = 0;
    for(size_t i = 0; i < size; i++) v |= static_cast<uint64_t>(buf[i]) << (8 * i);
    return v;
}

TEST(AttributeStore, DefaultsAfterEveryStart) {
    MemoryStorage storage;
    // Every value checked below is what the tables give right after init, before any write.
    emberAfInit(&storage);
    struct Case {
        chip::EndpointId ep;
        chip::ClusterId cluster;
        chip::AttributeId attribute;
        size_t size;
        uint64_t value;
    };
    const Case cases[] = {
        {1, 0x0006, 0x0000, 1, 0},  // OnOff
        {1, 0x0006, 0x4000, 1, 1},  // GlobalSceneControl
        {1, 0x0006, 0xFFFC, 4, 1},  // FeatureMap
        {1, 0x0006, 0xFFFD, 2, 6},  // ClusterRevision
        {1, 0x0062, 0x0001, 2, 16}, // SceneTableSize
        {0, 0x0030, 0x0000, 8, 0},  // Breadcrumb, an 8-byte default
        {0, 0x0031, 0xFFFC, 4, 2},  // Network Commissioning FeatureMap
        {0, 0x0035, 0xFFFC, 4, 15},
        {0, 0x0028, 0xFFFD, 2, 3},  // a singleton
    };
    // The attribute id is printed in hex on failure so the failing case can be told apart.
    for(const Case& c : cases) EXPECT_EQ(read_integer(c.ep, c.cluster, c.attribute, c.size), c.value) << std::hex << c.attribute;
    const uint8_t on = 1;
    // Writes OnOff, then restarts with the same storage. The read after the second init gives the
    // default 0 again, so OnOff is not kept in the storage.
    ASSERT_EQ(emberAfWriteAttribute(1, 0x0006, 0x0000, &on, ZCL_BOOLEAN_ATTRIBUTE_TYPE), Status::Success);
    EXPECT_EQ(read_integer(1, 0x0006, 0x0000, 1), 1u);
    emberAfInit(&storage);
    EXPECT_EQ(read_integer(1, 0x0006, 0x0000, 1), 0u); // in RAM only
}

TEST(AttributeStore, ExternalAttributesFailWithoutAProvider) {
    // With no storage provider, the external attributes (0x4003 on OnOff, and 0x0001 of 0x0028 on
    // endpoint 0) can be neither read nor written, and both directions report Failure rather than
    // an unsupported status.
    emberAfInit(nullptr);
    uint8_t buf[8] = {};
    EXPECT_EQ(emberAfReadAttribute(1, 0x0006, 0x4003, buf, sizeof(buf)), Status::Failure);
    const uint8_t previous = 1;
    EXPECT_EQ(emberAfWriteAttribute(1, 0x0006, 0x4003, &previous, ZCL_ENUM8_ATTRIBUTE_TYPE), Status::Failure);
    EXPECT_EQ(emberAfReadAttribute(0, 0x0028, 0x0001, buf, sizeof(buf)), Status::Failure);
    // Not there at all.
    EXPECT_EQ(emberAfReadAttribute(1, 0x0006, 0x1234, buf, sizeof(buf)), Status::UnsupportedAttribute);
    // The unsupported statuses narrow step by step: cluster 0x0101 is not on endpoint 1, and there
    // is no endpoint 2.
    EXPECT_EQ(emberAfReadAttribute(1, 0x0101, 0x0000, buf, sizeof(buf)), Status::UnsupportedCluster);
    EXPECT_EQ(emberAfReadAttribute(2, 0x0006, 0x0000, buf, sizeof(buf)), Status::UnsupportedEndpoint);
    // OnOff is boolean, so a write tagged INT8U is refused with InvalidDataType whatever the byte
    // holds.
    EXPECT_EQ(emberAfWriteAttribute(1, 0x0006, 0x0000, buf, ZCL_INT8U_ATTRIBUTE_TYPE), Status::InvalidDataType);
}

TEST(AttributeStore, NodeLabelSurvivesARestart) {
    MemoryStorage storage;
    emberAfInit(&storage);
    // Char strings carry a one-byte length prefix, here 7, followed by the characters.
    const uint8_t label[] = {7, 'k', 'i', 't', 'c', 'h', 'e', 'n'};
    ASSERT_EQ(emberAfWriteAttribute(0, 0x0028, 0x0005, label, ZCL_CHAR_STRING_ATTRIBUTE_TYPE), Status::Success);
    // A prefix of 34 with zero bytes after it is refused with ConstraintError, so the 7-character
    // label stays stored.
    uint8_t too_long[40] = {34};
    EXPECT_EQ(emberAfWriteAttribute(0, 0x0028, 0x0005, too_long, ZCL_CHAR_STRING_ATTRIBUTE_TYPE), Status::ConstraintError);
    // Unlike OnOff, the label comes back after a restart with the same storage.
    emberAfInit(&storage);
    uint8_t buf[40] = {};
    ASSERT_EQ(emberAfReadAttribute(0, 0x0028, 0x0005, buf, sizeof(buf)), Status::Success);
    EXPECT_EQ(0, memcmp(buf, label, sizeof(label)));
    // A 4-byte buffer cannot hold the 8 bytes of prefix plus label, so the read fails with
    // ResourceExhausted instead of truncating.
    EXPECT_EQ(emberAfReadAttribute(0, 0x0028, 0x0005, buf, 4), Status::ResourceExhausted);
    // Without the storage the label starts empty.
    emberAfInit(nullptr);
    ASSERT_EQ(emberAfReadAttribute(0, 0x0028, 0x0005, buf, sizeof(buf)), Status::Success);
    EXPECT_EQ(buf[0], 0);
}

TEST(AttributeStore, ClusterFunctionsRun) {
    // Cleared first so the list holds only the init callbacks of this emberAfInit, one for each
    // cluster that the expected list names.
    chip::app::Recording::Clear();
    emberAfInit(nullptr);
    EXPECT_EQ(calls(), (std::vector<std::string>{"emberAfLocalizationConfigurationClusterServerInitCallback",
                           "emberAfIdentifyClusterServerInitCallback", "emberAfGroupsClusterServerInitCallback",
                           "emberAfOnOffClusterServerInitCallback", "emberAfScenesManagementClusterServerInitCallback"}));
    chip::app::Recording::Clear();
    // The Identify attribute 0 is written as 16-bit 10, least significant byte first, and the
    // locale as a 5-character length-prefixed string. The write to Identify records its changed
    // callback. The write to Localization Configuration records its pre-change callback.
    // emberAfShutdown then adds the OnOff and Scenes Management shutdown callbacks.
    const uint8_t time[] = {10, 0};
    ASSERT_EQ(emberAfWriteAttribute(1, 0x0003, 0x0000, time, ZCL_INT16U_ATTRIBUTE_TYPE), Status::Success);
    const uint8_t locale[] = {5, 'e', 'n', '-', 'U', 'S'};
    ASSERT_EQ(emberAfWriteAttribute(0, 0x002B, 0x0000, locale, ZCL_CHAR_STRING_ATTRIBUTE_TYPE), Status::Success);
    emberAfShutdown();
    EXPECT_EQ(calls(), (std::vector<std::string>{"MatterIdentifyClusterServerAttributeChangedCallback",
                           "MatterLocalizationConfigurationClusterServerPreAttributeChangedCallback",
                           "MatterOnOffClusterServerShutdownCallback", "MatterScenesManagementClusterServerShutdownCallback"}));
    // Cleared again so no recorded calls carry over into later tests.
    chip::app::Recording::Clear();
}

} // namespace
