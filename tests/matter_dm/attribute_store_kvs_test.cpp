// Non-volatile attributes through the device's key-value store: the node
// label survives a restart of the device, the on/off state does not.

#include <app/util/attribute-storage.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>

#include "matter_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using chip::Protocols::InteractionModel::Status;
using matter_test::run;
using matter_test::StackLock;
using matter_test::start_stack;

TEST(AttributeStoreKvs, NodeLabelSurvivesARestart) {
    // A length-prefixed string: 7 bytes of text follow the length byte.
    static const uint8_t label[] = {7, 'k', 'i', 't', 'c', 'h', 'e', 'n'};
    // The store is wiped first, so the label read back later can only come from the first run.
    matter_test::erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        StackLock lock;
        // Static, so the delegate outlives the lambda body.
        static chip::KvsPersistentStorageDelegate storage;
        emberAfInit(&storage);
        EXPECT_EQ(emberAfWriteAttribute(0, 0x0028, 0x0005, label, ZCL_CHAR_STRING_ATTRIBUTE_TYPE), Status::Success);
        const uint8_t on = 1;
        EXPECT_EQ(emberAfWriteAttribute(1, 0x0006, 0x0000, &on, ZCL_BOOLEAN_ATTRIBUTE_TYPE), Status::Success);
    }));
    // A second run brings the stack up again, standing in for a restart.
    ASSERT_TRUE(run([] {
        start_stack();
        StackLock lock;
        static chip::KvsPersistentStorageDelegate storage;
        emberAfInit(&storage);
        uint8_t buf[40] = {};
        EXPECT_EQ(emberAfReadAttribute(0, 0x0028, 0x0005, buf, sizeof(buf)), Status::Success);
        EXPECT_EQ(0, memcmp(buf, label, sizeof(label)));
        EXPECT_EQ(emberAfReadAttribute(1, 0x0006, 0x0000, buf, sizeof(buf)), Status::Success);
        // The on/off attribute was written as 1 in the first run but reads 0 after the restart, so
        // it was not stored.
        EXPECT_EQ(buf[0], 0);
    }));
}

} // namespace
