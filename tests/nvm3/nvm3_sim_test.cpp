// The object store stand-in on its own: operations, statuses, clean-up of
// full pages, power cuts at every flash operation, lock hooks.
#include <nvm3.h>
#include <nvm3_sim.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Counts nvm3_lockBegin calls not yet matched by nvm3_lockEnd. The three counters are never reset
// between tests. So lock_pairs is only compared as a difference, and lock_max_depth holds the
// deepest nesting seen in the whole run so far.
int lock_depth = 0;
int lock_max_depth = 0;
uint64_t lock_pairs = 0;

} // namespace

// Defined with C linkage, so the store's calls to the lock hooks land here. Each begin deepens the
// nesting and updates the running maximum.
extern "C" void nvm3_lockBegin(void) {
    ++lock_depth;
    lock_max_depth = std::max(lock_max_depth, lock_depth);
}

extern "C" void nvm3_lockEnd(void) {
    // An end without a matching begin fails the test. ASSERT returns from this void function
    // before either counter changes.
    ASSERT_GT(lock_depth, 0);
    --lock_depth;
    ++lock_pairs;
}

namespace {

// Every call in this file goes through the default handle.
nvm3_Handle_t* const H = nvm3_defaultHandle;

// Each test starts on fully erased simulated flash with the store freshly opened on it.
struct Nvm3Test : ::testing::Test {
    void SetUp() override {
        nvm3_sim::erase_flash();
        nvm3_sim::restart();
        ASSERT_EQ(nvm3_initDefault(), NVM3_OK);
    }
    // Simulates a restart: the simulator is restarted and the store opened again. Anything read
    // afterwards must have come from flash, not from state held in memory.
    void reopen() {
        nvm3_sim::restart();
        ASSERT_EQ(nvm3_initDefault(), NVM3_OK);
    }
    // Returns nullopt whenever getObjectInfo fails, a missing key included. Counters come back as
    // "#" plus their value, for example "#6", so data and counters compare as one string type.
    static std::optional<std::string> read(nvm3_ObjectKey_t key) {
        uint32_t type = 0;
        size_t len = 0;
        if(nvm3_getObjectInfo(H, key, &type, &len) != NVM3_OK) return std::nullopt;
        if(type == NVM3_OBJECTTYPE_COUNTER) {
            uint32_t v = 0;
            EXPECT_EQ(nvm3_readCounter(H, key, &v), NVM3_OK);
            return "#" + std::to_string(v);
        }
        // The buffer is sized from the reported length, so readData asks for exactly the stored
        // byte count.
        std::string s(len, '\0');
        EXPECT_EQ(nvm3_readData(H, key, s.data(), len), NVM3_OK);
        return s;
    }
    // Writes the characters only, without a terminating zero.
    static Ecode_t write(nvm3_ObjectKey_t key, const std::string& s) {
        return nvm3_writeData(H, key, s.data(), s.size());
    }
};

TEST_F(Nvm3Test, DataCountersDeletesAndStatuses) {
    EXPECT_EQ(write(0x87300, "hello"), NVM3_OK);
    uint32_t type = 9;
    size_t len = 0;
    ASSERT_EQ(nvm3_getObjectInfo(H, 0x87300, &type, &len), NVM3_OK);
    EXPECT_EQ(type, NVM3_OBJECTTYPE_DATA);
    EXPECT_EQ(len, 5u);
    char part[3] = {};
    // Offset 1, length 3 of "hello" covers bytes 1 to 3, giving "ell".
    EXPECT_EQ(nvm3_readPartialData(H, 0x87300, part, 1, 3), NVM3_OK);
    EXPECT_EQ(std::string(part, 3), "ell");
    // Offset 3 plus length 3 reaches byte 6, past the 5 stored bytes, so the read is refused.
    EXPECT_EQ(nvm3_readPartialData(H, 0x87300, part, 3, 3), NVM3_ERR_READ_SIZE);
    EXPECT_EQ(nvm3_readData(H, 0x87300, part, 6), NVM3_ERR_READ_SIZE);
    // Writing an existing key again replaces its old contents.
    EXPECT_EQ(write(0x87300, "bye"), NVM3_OK); // replaces
    EXPECT_EQ(read(0x87300), "bye");

    EXPECT_EQ(nvm3_getObjectInfo(H, 0x87301, &type, &len), NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(nvm3_readData(H, 0x87301, part, 1), NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(nvm3_deleteObject(H, 0x87301), NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(nvm3_writeData(H, 0x100000, "x", 1), NVM3_ERR_KEY_INVALID);
    std::vector<uint8_t> big(NVM3_MAX_OBJECT_SIZE + 1, 1);
    // One byte over NVM3_MAX_OBJECT_SIZE is refused; exactly the maximum is accepted on the next
    // line.
    EXPECT_EQ(nvm3_writeData(H, 1, big.data(), big.size()), NVM3_ERR_OBJECT_SIZE);
    EXPECT_EQ(nvm3_writeData(H, 1, big.data(), NVM3_MAX_OBJECT_SIZE), NVM3_OK);

    uint32_t v = 0;
    // Object types are checked both ways: a data object cannot be read as a counter, and a counter
    // cannot be read as data.
    EXPECT_EQ(nvm3_readCounter(H, 0x87300, &v), NVM3_ERR_OBJECT_TYPE);
    EXPECT_EQ(nvm3_writeCounter(H, 10, 5), NVM3_OK);
    // The counter was written as 5, so the increment hands back 6 through v.
    EXPECT_EQ(nvm3_incrementCounter(H, 10, &v), NVM3_OK);
    EXPECT_EQ(v, 6u);
    ASSERT_EQ(nvm3_getObjectInfo(H, 10, &type, &len), NVM3_OK);
    EXPECT_EQ(type, NVM3_OBJECTTYPE_COUNTER);
    // A counter reports a length of 4 bytes.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(nvm3_readData(H, 10, part, 1), NVM3_ERR_OBJECT_TYPE);

    EXPECT_EQ(nvm3_deleteObject(H, 0x87300), NVM3_OK);
    EXPECT_EQ(nvm3_getObjectInfo(H, 0x87300, &type, &len), NVM3_ERR_KEY_NOT_FOUND);
    // A second delete of the same key finds nothing.
    EXPECT_EQ(nvm3_deleteObject(H, 0x87300), NVM3_ERR_KEY_NOT_FOUND);

    // Reopening first makes the listings come from flash. Keys 1 and 10 are expected in that
    // order. The deletion of 0x87300 must also have outlived the restart.
    reopen();
    nvm3_ObjectKey_t keys[8];
    ASSERT_EQ(nvm3_enumObjects(H, keys, 8, NVM3_KEY_MIN, NVM3_KEY_MAX), 2u);
    EXPECT_EQ(keys[0], 1u);
    EXPECT_EQ(keys[1], 10u);
    ASSERT_EQ(nvm3_enumDeletedObjects(H, keys, 8, NVM3_KEY_MIN, NVM3_KEY_MAX), 1u);
    EXPECT_EQ(keys[0], 0x87300u);
    EXPECT_EQ(nvm3_countObjects(H), 2u);
    EXPECT_EQ(read(10), "#6");

    // eraseAll clears the record of deleted keys as well as the live objects.
    EXPECT_EQ(nvm3_eraseAll(H), NVM3_OK);
    EXPECT_EQ(nvm3_countObjects(H), 0u);
    EXPECT_EQ(nvm3_enumDeletedObjects(H, keys, 8, NVM3_KEY_MIN, NVM3_KEY_MAX), 0u);
}

// The lock hook counters are global, so this test measures lock_pairs from a starting snapshot.
TEST_F(Nvm3Test, ClosedStoreInjectedFailuresAndLockHooks) {
    const uint64_t pairs = lock_pairs;
    // Arms one failure, returning 0x31, for the next write-type operation. The readCounter below
    // must not use it up.
    nvm3_sim::fail_next(0x31, 1, nvm3_sim::Op::Write);
    uint32_t v = 0;
    EXPECT_EQ(nvm3_readCounter(H, 7, &v), NVM3_ERR_KEY_NOT_FOUND); // not a write: untouched
    EXPECT_EQ(write(7, "a"), 0x31u);
    EXPECT_EQ(write(7, "a"), NVM3_OK);
    // After the store is closed, writes are refused with NOT_OPENED. Reopening shows "a" kept and
    // "b" never stored.
    EXPECT_EQ(nvm3_deinitDefault(), NVM3_OK);
    EXPECT_EQ(write(7, "b"), NVM3_ERR_NOT_OPENED);
    EXPECT_EQ(nvm3_initDefault(), NVM3_OK);
    EXPECT_EQ(read(7), "a");
    // Depth back at zero means every begin was matched. A maximum of 1, kept over the whole run,
    // means no operation ever nested the lock.
    EXPECT_EQ(lock_depth, 0);
    EXPECT_EQ(lock_max_depth, 1);
    // Eight calls are counted: readCounter, three writes, deinit, init, and the two calls made
    // inside read.
    EXPECT_GE(lock_pairs - pairs, 8u); // every operation, failed ones included
}

TEST_F(Nvm3Test, FullPagesAreCollectedAndNothingIsLost) {
    // Far more writes than the flash holds at once: pages must be reclaimed.
    std::map<nvm3_ObjectKey_t, std::string> model;
    // 600 writes spread over 23 keys with sizes from 50 to 449 bytes. For example, i = 7 writes
    // 309 bytes of 'h' to 0x87507. Because 7 % 50 == 7, that key is then deleted. Deletes happen
    // every 50 steps from i = 7, twelve in all.
    for(int i = 0; i < 600; ++i) {
        const nvm3_ObjectKey_t key = 0x87500 + static_cast<uint32_t>(i % 23);
        const std::string value(50 + (i * 37) % 400, static_cast<char>('a' + i % 26));
        ASSERT_EQ(write(key, value), NVM3_OK) << i;
        // The model mirrors what the store must hold once each call is acknowledged.
        model[key] = value;
        if(i % 50 == 7) {
            ASSERT_EQ(nvm3_deleteObject(H, key), NVM3_OK);
            model.erase(key);
        }
    }
    // More than ten page erases show that full pages were reclaimed while the loop ran.
    EXPECT_GT(nvm3_sim::stats().erases, 10u);
    reopen();
    // After the restart, each of the 23 keys must match the model. A key deleted and never written
    // again must be absent.
    for(uint32_t k = 0x87500; k < 0x87500 + 23; ++k) {
        auto it = model.find(k);
        EXPECT_EQ(read(k), it == model.end() ? std::nullopt : std::optional<std::string>(it->second)) << k;
    }
}

TEST_F(Nvm3Test, StorageFullIsRefusedAndKeepsTheRest) {
    std::vector<uint8_t> big(NVM3_MAX_OBJECT_SIZE, 0x5A);
    Ecode_t r = NVM3_OK;
    uint32_t n = 0;
    // Fills the store with maximum-size objects until one is refused, trying at most 20. n is
    // incremented after the refused write too, so n - 1 objects are stored. For example, if write
    // n = 2 fails, n ends at 3 and 2 objects remain. If all 20 succeed, r stays NVM3_OK and the
    // next check fails.
    for(; n < 20 && r == NVM3_OK; ++n) r = nvm3_writeData(H, n, big.data(), big.size());
    EXPECT_EQ(r, NVM3_ERR_STORAGE_FULL);
    reopen();
    EXPECT_EQ(nvm3_countObjects(H), n - 1);
    // Deleting one object leaves room for a new 100-byte object.
    EXPECT_EQ(nvm3_deleteObject(H, 0), NVM3_OK);
    EXPECT_EQ(nvm3_writeData(H, 100, big.data(), 100), NVM3_OK);
}

// A script of writes, replacements, deletes and counters long enough to go
// through several clean-ups; applied to a model as it is acknowledged.
struct Step {
    // Steps are applied in order. Their expected effect on the model is worked out before the
    // store is called.
    enum Kind : uint8_t { Write, Delete, Counter } kind;
    nvm3_ObjectKey_t key;
    std::string value;
};

// 90 steps. When i % 11 == 5, the step deletes 0x87300 + i % 7; this check comes first, so i = 27
// is a delete. Otherwise, when i % 5 == 2, it sets counter 0x87400 + i % 3. Every other step
// writes 300 to 1199 bytes. For example, i = 0 writes 300 'A' bytes to 0x87300.
std::vector<Step> script() {
    std::vector<Step> s;
    for(int i = 0; i < 90; ++i) {
        const nvm3_ObjectKey_t key = 0x87300 + static_cast<uint32_t>(i % 7);
        if(i % 11 == 5) s.push_back({Step::Delete, key, {}});
        else if(i % 5 == 2) s.push_back({Step::Counter, 0x87400 + static_cast<uint32_t>(i % 3), {}});
        else s.push_back({Step::Write, key, std::string(300 + (i * 53) % 900, static_cast<char>('A' + i % 26))});
    }
    return s;
}

using Model = std::map<nvm3_ObjectKey_t, std::string>;

// Updates the caller's model first, then returns the store's status. The caller decides whether to
// keep the updated model.
Ecode_t apply(const Step& st, Model& next) {
    switch(st.kind) {
    case Step::Write: next[st.key] = st.value; return Nvm3Test::write(st.key, st.value);
    case Step::Delete:
        // A delete of a key the model does not hold is skipped with OK, so the script never
        // produces KEY_NOT_FOUND.
        if(!next.count(st.key)) return NVM3_OK;
        next.erase(st.key);
        return nvm3_deleteObject(H, st.key);
    case Step::Counter: {
        uint32_t v = 0;
        // The next counter value comes from the model, not from the store: "#3" becomes 4 and is
        // stored as "#4". A counter the model does not hold yet starts at 0.
        if(next.count(st.key)) v = static_cast<uint32_t>(std::stoul(next[st.key].substr(1))) + 1;
        next[st.key] = "#" + std::to_string(v);
        return nvm3_writeCounter(H, st.key, v);
    }
    }
    // Reached only for a kind the switch does not list.
    return NVM3_ERR_PARAMETER;
}

TEST_F(Nvm3Test, PowerCutAtEveryFlashOperation) {
    const auto steps = script();
    // A first, uninterrupted run of the script counts how many flash operations it makes.
    const uint64_t before = nvm3_sim::flash_ops();
    Model full;
    for(const auto& st : steps) ASSERT_EQ(apply(st, full), NVM3_OK);
    const uint64_t total = nvm3_sim::flash_ops() - before;
    ASSERT_GT(nvm3_sim::stats().erases, 2u); // the script reaches the clean-up

    // Each flash operation of that run is cut in turn. Each pass replays the script on freshly
    // erased flash.
    for(uint64_t n = 1; n <= total; ++n) {
        nvm3_sim::erase_flash();
        reopen();
        // The part of the interrupted operation that reaches flash cycles through 0 to 699 bytes.
        // For example, n = 20 gives 740 % 700 = 40.
        const size_t landed = (n * 37) % 700; // from nothing to most of a record
        nvm3_sim::cut_power_at(n, landed);
        // done holds the acknowledged steps. before_cut and after_cut are the two states allowed
        // for the step that was interrupted.
        Model done, before_cut, after_cut;
        bool cut = false;
        for(const auto& st : steps) {
            Model next = done;
            // The step is applied to a copy, so a step that fails never enters done.
            const Ecode_t r = apply(st, next);
            if(r != NVM3_OK) {
                // The only failure accepted is a flash error raised by the simulated power loss.
                ASSERT_EQ(r, NVM3_ERR_FLASH);
                ASSERT_TRUE(nvm3_sim::power_lost());
                before_cut = done;
                after_cut = next;
                cut = true;
                break;
            }
            done = next;
        }
        ASSERT_TRUE(cut) << n;
        reopen();
        for(nvm3_ObjectKey_t k : {0x87300u, 0x87301u, 0x87302u, 0x87303u, 0x87304u, 0x87305u, 0x87306u,
                                  0x87400u, 0x87401u, 0x87402u}) {
            // After the restart, every key must show the state from just before the interrupted
            // step or just after it, never a mix.
            const auto got = read(k);
            auto expect = [](const Model& m, nvm3_ObjectKey_t key) {
                auto it = m.find(key);
                return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
            };
            EXPECT_TRUE(got == expect(before_cut, k) || got == expect(after_cut, k))
                << "cut at op " << n << " landed " << landed << " key " << std::hex << k;
        }
        // The store takes writes again after the cut.
        ASSERT_EQ(write(0x87310, "after"), NVM3_OK) << n;
    }
}

// One flipped bit anywhere in a record: that object is skipped and named,
// every object after it on the page is still found, the log says how much
// was lost, and the store takes writes again.
TEST_F(Nvm3Test, ADamagedObjectIsSkippedAndTheRestAreFound) {
    // Each entry names the field and the byte offset, within the fifth record, of the byte to
    // damage.
    struct Flip {
        const char* field;
        size_t offset; // in the fifth record
    };
    const Flip flips[] = {{"magic", 0}, {"key", 4}, {"length", 9}, {"crc", 17}, {"data", 22}};
    for(const Flip& flip : flips) {
        SCOPED_TRACE(flip.field);
        nvm3_sim::erase_flash();
        reopen();
        // Keys 1 to 9 each hold the 7 bytes "value k"; key 10 holds 8.
        for(nvm3_ObjectKey_t k = 1; k <= 10; ++k) ASSERT_EQ(write(k, "value " + std::to_string(k)), NVM3_OK);
        std::vector<uint8_t> image(nvm3_sim::flash().begin(), nvm3_sim::flash().end());
        // Walks the first four records. Each record is a 20-byte header, whose length field is
        // read at offset 8, followed by data rounded up to 4 bytes. A 7-byte value takes 20 + 8 =
        // 28 bytes, so the fifth record starts at 16 + 4 × 28 = 128.
        size_t record = 16; // after the page header
        for(int i = 0; i < 4; ++i) {
            uint32_t length = 0;
            std::memcpy(&length, &image[record + 8], 4);
            record += 20 + ((length + 3) & ~3u);
        }
        // XOR with 0x10 flips one bit of that byte.
        image[record + flip.offset] ^= 0x10;
        nvm3_sim::load_flash(image);
        // Standard error is captured around the reopen to check what the store logs while
        // scanning.
        testing::internal::CaptureStderr();
        reopen();
        const std::string logged = testing::internal::GetCapturedStderr();
        for(nvm3_ObjectKey_t k = 1; k <= 10; ++k) {
            if(k == 5) {
                EXPECT_EQ(read(k), std::nullopt);
            } else {
                EXPECT_EQ(read(k), "value " + std::to_string(k)) << k;
            }
        }
        EXPECT_NE(logged.find("damaged object"), std::string::npos) << logged;
        // The key is only looked for in the log when neither the magic nor the key bytes were
        // damaged.
        if(flip.offset != 0 && flip.offset != 4) {
            EXPECT_NE(logged.find("key 0x00005"), std::string::npos) << logged;
        }
        // 28 bytes is the size of the fifth record, "value 5" with its header.
        EXPECT_NE(logged.find("1 damaged object skipped, 28 bytes unreadable"), std::string::npos) << logged;
        ASSERT_EQ(write(11, "after"), NVM3_OK);
        // Key 5 is written again, then the store is reopened to show the page still takes and
        // keeps new records.
        ASSERT_EQ(write(5, "again"), NVM3_OK);
        testing::internal::CaptureStderr();
        reopen();
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(read(11), "after");
        EXPECT_EQ(read(5), "again");
        EXPECT_EQ(read(10), "value 10");
    }
}

// One 1-byte object changes at least one byte away from the erased value 0xFF, but fewer than 64
// bytes.
TEST_F(Nvm3Test, ProgrammingOnlyClearsBitsAndEraseSetsThem) {
    ASSERT_EQ(write(1, "x"), NVM3_OK);
    const auto image = nvm3_sim::flash();
    size_t programmed = 0;
    for(uint8_t b : image) programmed += b != 0xFF;
    EXPECT_GT(programmed, 0u);
    EXPECT_LT(programmed, 64u);
    // A torn erase leaves a page that is neither valid nor erased: it is
    // erased again before use and its old records are gone with it.
    std::vector<uint8_t> copy(image.begin(), image.end());
    // Setting the first 8 bytes back to 0xFF mimics a page whose header never finished.
    std::memset(copy.data(), 0xFF, 8); // header torn away
    nvm3_sim::load_flash(copy);
    reopen();
    // The old object went with the page; the new write must survive the next restart.
    EXPECT_EQ(read(1), std::nullopt);
    EXPECT_EQ(write(2, "y"), NVM3_OK);
    reopen();
    EXPECT_EQ(read(2), "y");
}

} // namespace

namespace {

// Backs the simulated flash with a file in a fresh temporary directory.
TEST_F(Nvm3Test, DeviceFlashFileIsCreatedErasedPrivateAndKept) {
    char dir[] = "/tmp/nvm3_sim_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/nvm3.bin";
    std::string error;
    ASSERT_TRUE(nvm3_sim::attach_file(path.c_str(), &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file is readable and writable by its owner only, and exactly kFlashSize bytes long.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(nvm3_sim::kFlashSize));
    reopen();
    EXPECT_EQ(nvm3_countObjects(H), 0u); // created erased
    ASSERT_EQ(write(0x87318, "kept"), NVM3_OK);
    // Another process on the same file: the flash comes back from it.
    ASSERT_TRUE(nvm3_sim::attach_file(path.c_str(), &error)) << error;
    reopen();
    EXPECT_EQ(read(0x87318), "kept");
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
