// The key-value store: slots, the hash map and its saves, collisions,
// migration of the old map, the cleanup of shadow slots, power cuts.
#include "matter_test.h"

#include <lib/core/CHIPPersistentStorageDelegate.h>

#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace {

using namespace matter_test;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreManagerImpl;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl;

// The underscore methods below are called directly on the implementation; each helper holds the
// stack lock for its one call.
KeyValueStoreManagerImpl& kvs() { return KeyValueStoreMgrImpl(); }

CHIP_ERROR put(const char* key, const std::string& value) {
    StackLock lock;
    return kvs()._Put(key, value.data(), value.size());
}

std::optional<std::string> get(const char* key) {
    StackLock lock;
    char buf[2048];
    size_t read = 0;
    // Every error, including not found, becomes nullopt, so a missing key and a failed read look
    // the same to callers.
    if(kvs()._Get(key, buf, sizeof buf, &read) != CHIP_NO_ERROR) return std::nullopt;
    return std::string(buf, read);
}

CHIP_ERROR del(const char* key) {
    StackLock lock;
    return kvs()._Delete(key);
}

// The map is 510 bytes: 255 slots, each a 16-bit little-endian hash at bytes 2s and 2s+1. For
// example, bytes BA 78 give 0x78BA. A missing map, or one of another length, yields 0xFFFF.
uint16_t stored_slot_hash(size_t slot) {
    uint8_t map[510];
    size_t len = 0;
    if(Config::ReadConfigValueBin(0x87500, map, sizeof map, len) != CHIP_NO_ERROR || len != 510) return 0xFFFF;
    return static_cast<uint16_t>(map[2 * slot] | map[2 * slot + 1] << 8);
}

TEST(Kvs, SlotsMapAndImmediateMapWrite) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        EXPECT_EQ(KeyValueStoreManagerImpl::hashKvsKeyString("abc"), 0x78BA);
        // A free map slot holds 0, as the delete below shows, which is why a key's hash must not
        // come out as zero.
        EXPECT_EQ(KeyValueStoreManagerImpl::hashKvsKeyString("k78144"), 0xBB00); // first pair zero: skipped
        ASSERT_EQ(put("abc", "value"), CHIP_NO_ERROR);
        // Slot objects sit at consecutive keys after the map's key, slot 0 first. Each stores the
        // key text followed by the value, with no separator.
        EXPECT_EQ(read_bin(0x87501), "abcvalue");
        EXPECT_EQ(stored_length(0x87500), 510u); // at once, not 2000 ms later
        EXPECT_EQ(stored_slot_hash(0), 0x78BA);

        ASSERT_EQ(put("second", "2"), CHIP_NO_ERROR);
        // An existing key is rewritten in place in slot 0; no new slot is taken.
        ASSERT_EQ(put("abc", "again"), CHIP_NO_ERROR); // reuses its slot
        EXPECT_EQ(read_bin(0x87501), "abcagain");
        EXPECT_EQ(read_bin(0x87502), "second2");
        ASSERT_EQ(del("abc"), CHIP_NO_ERROR);
        EXPECT_EQ(stored_slot_hash(0), 0);
        EXPECT_EQ(get("abc"), std::nullopt);
        EXPECT_EQ(del("abc"), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        // "third" takes slot 0, freed by the delete of "abc", ahead of any higher free slot.
        ASSERT_EQ(put("third", "3"), CHIP_NO_ERROR); // lowest free slot
        EXPECT_EQ(read_bin(0x87501), "third3");

        {
            StackLock lock;
            const uint8_t ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
            ASSERT_EQ(kvs()._Put("ten", ten, sizeof ten), CHIP_NO_ERROR);
            char four[4];
            size_t read = 0;
            // Offset 2 into a 10-byte value with a 4-byte buffer copies bytes 2 to 5 ("2345"),
            // sets read to 4, and reports too small because bytes 6 to 9 remain.
            EXPECT_EQ(kvs()._Get("ten", four, sizeof four, &read, 2), CHIP_ERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(read, 4u);
            EXPECT_EQ(std::string(four, 4), "2345");
            // Offset 10 equals the value's length, so nothing is copied and the call succeeds with
            // read 0.
            EXPECT_EQ(kvs()._Get("ten", four, sizeof four, &read, 10), CHIP_NO_ERROR);
            EXPECT_EQ(read, 0u);
            EXPECT_EQ(kvs()._Get(nullptr, four, 4), CHIP_ERROR_INVALID_ARGUMENT);
            EXPECT_EQ(kvs()._Put(nullptr, four, 4), CHIP_ERROR_INVALID_ARGUMENT);
        }

        // The stack's delegate: a null buffer of 0 bytes asks whether the key exists.
        chip::KvsPersistentStorageDelegate delegate;
        uint16_t size = 0;
        {
            StackLock lock;
            EXPECT_EQ(delegate.SyncGetKeyValue("ten", nullptr, size), CHIP_NO_ERROR);
            EXPECT_EQ(delegate.SyncGetKeyValue("none", nullptr, size), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
            EXPECT_TRUE(delegate.SyncDoesKeyExist("ten"));
            EXPECT_FALSE(delegate.SyncDoesKeyExist("none"));
        }
    }));
    // A restart keeps what was acknowledged, with no map save waited for.
    ASSERT_TRUE(run([] {
        start_stack();
        EXPECT_EQ(get("third"), "3");
        EXPECT_EQ(get("second"), "2");
        EXPECT_EQ(get("abc"), std::nullopt);
    }));
}

// The two keys collide and one is a prefix of the other. Since a slot stores the key followed by
// the value, a lookup that matched "f/12587" against "f/12587x" by prefix would read "xlong"
// instead of "short".
TEST(Kvs, CollidingPrefixKeysKeepTheirOwnValuesInEitherOrder) {
    // Both insertion orders are run, since the lookup order through colliding slots depends on
    // which key took the lower slot.
    for(const bool longer_first : {false, true}) {
        SCOPED_TRACE(longer_first ? "longer first" : "shorter first");
        erase_store();
        ASSERT_TRUE(run([=] {
            start_stack();
            ASSERT_EQ(KeyValueStoreManagerImpl::hashKvsKeyString("f/12587"),
                      KeyValueStoreManagerImpl::hashKvsKeyString("f/12587x"));
            if(longer_first) {
                ASSERT_EQ(put("f/12587x", "long"), CHIP_NO_ERROR);
                ASSERT_EQ(put("f/12587", "short"), CHIP_NO_ERROR);
            } else {
                ASSERT_EQ(put("f/12587", "short"), CHIP_NO_ERROR);
                ASSERT_EQ(put("f/12587x", "long"), CHIP_NO_ERROR);
            }
            EXPECT_EQ(get("f/12587"), "short");
            EXPECT_EQ(get("f/12587x"), "long");
        }));
        ASSERT_TRUE(run([] {
            start_stack();
            EXPECT_EQ(get("f/12587"), "short");
            EXPECT_EQ(get("f/12587x"), "long");
            // After the restart the map is reloaded; rewriting the short key must leave the long
            // key's slot untouched.
            ASSERT_EQ(put("f/12587", "short2"), CHIP_NO_ERROR);
            EXPECT_EQ(get("f/12587x"), "long");
        }));
    }
}

TEST(Kvs, FullStoreAndFailedMapWrite) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        char key[8];
        // 255 keys fill every slot the map has.
        for(int i = 0; i < 255; ++i) {
            std::snprintf(key, sizeof key, "k%d", i);
            ASSERT_EQ(put(key, "v"), CHIP_NO_ERROR) << i;
        }
        EXPECT_EQ(put("k255", "v"), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        EXPECT_EQ(put("k7", "replaced"), CHIP_NO_ERROR); // an existing key still updates
        ASSERT_EQ(del("k3"), CHIP_NO_ERROR);
        // Entry, length table, map: the map write fails, the slot stays free.
        nvm3_sim::fail_next(0x31, 1, nvm3_sim::Op::Write, 2);
        // The object store's failure code is passed back unchanged rather than replaced by a
        // generic CHIP error.
        EXPECT_EQ(put("new", "v"), 0x05B00031u);
        EXPECT_EQ(get("new"), std::nullopt);
        // The retry succeeds, so the failed put left no half-claimed slot in the way.
        EXPECT_EQ(put("new", "v"), CHIP_NO_ERROR);
        EXPECT_EQ(get("new"), "v");
    }, 120 * sim::kNsPerS));
}

TEST(Kvs, ShadowSlotIsReportedThenCleanedAtTheNextStart) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        ASSERT_EQ(put("gone", "x"), CHIP_NO_ERROR);
        // The slot object is removed while the map still holds its hash: a shadow slot.
        ASSERT_EQ(Config::ClearConfigValue(0x87501), CHIP_NO_ERROR); // behind the store's back
        fw_test::log_clear();
        EXPECT_EQ(get("gone"), std::nullopt);
        EXPECT_NE(fw_test::log_text().find("\b[DL] Key Hash with no associated NVM3 entry - potential Shadow key detected"),
                  std::string::npos);
        // The read reports the shadow but leaves the map alone; repair is left to the next start.
        EXPECT_EQ(stored_slot_hash(0), KeyValueStoreManagerImpl::hashKvsKeyString("gone"));
    }));
    ASSERT_TRUE(run([] {
        start_stack();
        // The delay yields to the lowest-priority cleanup thread; within 10 ms it has zeroed slot
        // 0.
        mivo_delay_ms(10); // the cleanup thread runs at the lowest priority
        EXPECT_EQ(stored_slot_hash(0), 0);
    }));
}

TEST(Kvs, OldFormatMapIsConvertedOnlyWhenItIsOne) {
    // Two keys in the 120 x 33-byte layout, their objects holding the value alone.
    erase_store();
    ASSERT_TRUE(run([] {
        ASSERT_EQ(Config::Init(), CHIP_NO_ERROR);
        // 3960 is 120 × 33 bytes; the key of entry i starts at offset 33i, and every other byte
        // stays zero.
        std::vector<uint8_t> old(3960, 0);
        std::memcpy(old.data(), "fabric/1", 8);
        std::memcpy(old.data() + 33, "acl", 3);
        ASSERT_EQ(Config::WriteConfigValueBin(0x87500, old.data(), old.size()), CHIP_NO_ERROR);
        ASSERT_EQ(Config::WriteConfigValueBin(0x87501, reinterpret_cast<const uint8_t*>("F1"), 2), CHIP_NO_ERROR);
        ASSERT_EQ(Config::WriteConfigValueBin(0x87502, reinterpret_cast<const uint8_t*>("ACL!"), 4), CHIP_NO_ERROR);
        start_stack();
        // Conversion prefixes each object with its key, as the current slot format needs, and
        // replaces the map with the 510-byte form.
        EXPECT_EQ(read_bin(0x87501), "fabric/1F1");
        EXPECT_EQ(read_bin(0x87502), "aclACL!");
        EXPECT_EQ(stored_length(0x87500), 510u);
        EXPECT_EQ(get("fabric/1"), "F1");
        EXPECT_EQ(get("acl"), "ACL!");
        uint32_t version = 0;
        EXPECT_EQ(Config::ReadConfigValue(0x87403, version), CHIP_NO_ERROR);
        EXPECT_EQ(version, 4u);
    }));
    // A current map with the version lost is left as it is.
    ASSERT_TRUE(run([] {
        ASSERT_EQ(Config::Init(), CHIP_NO_ERROR);
        // Only the version is removed. The map is 510 bytes, not 3960, so it is not taken for an
        // old one and nothing is converted twice.
        ASSERT_EQ(Config::ClearConfigValue(0x87403), CHIP_NO_ERROR);
        start_stack();
        EXPECT_EQ(get("fabric/1"), "F1");
        EXPECT_EQ(read_bin(0x87501), "fabric/1F1");
    }));
}

// Puts and deletes cut by a power loss at every flash operation in turn:
// acknowledged ones are there after the restart, the cut one is done or not.
struct KvsStep {
    const char* key;
    std::optional<std::string> value; // none: delete
};

const std::vector<KvsStep>& kvs_script() {
    // Ten steps mixing inserts, overwrites and deletes, with 300- and 900-byte values among them.
    static const std::vector<KvsStep> steps = {
        {"a", "1"}, {"b", std::string(300, 'b')}, {"a", "11"}, {"c", "3"}, {"b", std::nullopt},
        {"d", std::string(900, 'd')}, {"c", "33"}, {"a", std::nullopt}, {"e", "5"}, {"d", "4"},
    };
    return steps;
}

using KvsModel = std::map<std::string, std::string>;

// Model lookup in the same shape as get(), so the two compare directly.
std::optional<std::string> in(const KvsModel& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST(Kvs, PowerCutAtEveryFlashOperation) {
    erase_store();
    uint64_t total = 0;
    ASSERT_TRUE(run([&] {
        start_stack();
        // A run with no cut counts the flash operations of the whole script, which bounds n below.
        const uint64_t before = nvm3_sim::flash_ops();
        for(const auto& st : kvs_script())
            ASSERT_EQ(st.value ? put(st.key, *st.value) : del(st.key), CHIP_NO_ERROR);
        total = nvm3_sim::flash_ops() - before;
    }));
    ASSERT_GT(total, 20u);
    // Each n starts on fresh flash and cuts power at the nth flash operation.
    for(uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        erase_store();
        KvsModel done, cut_to;
        bool cut = false;
        ASSERT_TRUE(run([&] {
            start_stack();
            nvm3_sim::cut_power_at(n, (n * 29) % 400);
            for(const auto& st : kvs_script()) {
                // next is the model as it would stand if this step lands.
                KvsModel next = done;
                if(st.value) next[st.key] = *st.value;
                else next.erase(st.key);
                const CHIP_ERROR err = st.value ? put(st.key, *st.value) : del(st.key);
                // The first failing call marks the cut. That step may or may not have landed, so
                // both done (without it) and cut_to (with it) are accepted later.
                if(err != CHIP_NO_ERROR) {
                    cut_to = next;
                    cut = true;
                    return;
                }
                done = next;
            }
        }));
        // Since n never exceeds the counted total, some step must have been cut.
        ASSERT_TRUE(cut);
        ASSERT_TRUE(run([&] {
            start_stack();
            for(const char* k : {"a", "b", "c", "d", "e"}) {
                const auto got = get(k);
                EXPECT_TRUE(got == in(done, k) || got == in(cut_to, k)) << "key " << k;
            }
            // After the restart the store must still accept new writes.
            EXPECT_EQ(put("after", "x"), CHIP_NO_ERROR);
        }));
    }
}

} // namespace
