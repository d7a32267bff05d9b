// The object store on a simulated 40 KB flash of five 8 KB pages.
//
// Log-structured: every write, counter update and delete appends one record
// {magic, type, key, length, sequence, CRC} and its data to the open page;
// the record with the highest sequence number is a key's current state (a
// delete leaves a mark). A record is programmed in one flash operation, so a
// power cut leaves at most one torn record, which fails its CRC: the scan
// skips it (as any damaged record, looking for the next whole one) and the
// page takes no more appends. When the open page is full
// the next erased page opens; while no erased page would remain, the page
// with the least live data is copied forward (live records and delete marks
// keep their values under new sequence numbers) and erased only afterwards,
// so an interrupted clean-up loses nothing either.
#include "nvm3.h"
#include "nvm3_sim.h"
#include "sim_flash_file.h"

#include <device_env.h>
#include <sim_reset.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

// Only default_handle exists. Every entry point compares the pointer against it, and id is never
// read.
struct nvm3_Handle {
    int id;
};

namespace {

using nvm3_sim::kFlashSize;
using nvm3_sim::kPageCount;
using nvm3_sim::kPageSize;

// A page counts as formatted only when its header has this magic and a matching CRC; any other
// page is Erased or Dirty at mount.
constexpr uint32_t kPageMagic = 0x334D564Eu;
constexpr uint16_t kRecordMagic = 0x3A5Cu;
constexpr size_t kPageHeaderSize = 16;
// 2 magic + 1 type + 1 reserved + 4 key + 4 length + 4 sequence + 4 CRC = 20 bytes.
constexpr size_t kRecordHeaderSize = 20;
// 8192 - 16 = 8176 bytes of each page can hold records.
constexpr size_t kPageUsable = kPageSize - kPageHeaderSize;

// RecordDeleted is a delete mark with no data. valid_record rejects any type above it.
enum RecordType : uint8_t { RecordData = 0, RecordCounter = 1, RecordDeleted = 2 };

// The sequence orders pages by when they were opened, and the CRC covers the first 12 bytes.
struct PageHeader {
    uint32_t magic;
    uint32_t sequence;
    uint32_t reserved;
    uint32_t crc;
};
static_assert(sizeof(PageHeader) == kPageHeaderSize);

struct RecordHeader {
    uint16_t magic;
    uint8_t type;
    uint8_t reserved;
    uint32_t key;
    uint32_t length;
    uint32_t sequence;
    uint32_t crc; // over the first 16 bytes and the data
};
static_assert(sizeof(RecordHeader) == kRecordHeaderSize);

// Rounds up to a multiple of 4: padded(5) = 8 and record_size(5) = 28. Records therefore start on
// word boundaries, which is what lets the damage scan step by 4.
constexpr size_t padded(size_t n) { return (n + 3u) & ~size_t{3}; }
constexpr size_t record_size(size_t len) { return kRecordHeaderSize + padded(len); }

// Bitwise reflected CRC-32. Inverting on entry and exit lets calls chain: crc32(crc32(0, a), b) is
// the CRC of a followed by b. The mask 0u - (crc & 1) is all ones only when the low bit is set, so
// the polynomial is applied without a branch.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t len) {
    crc = ~crc;
    for(size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for(int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Erased means every byte is 0xFF. Used means the page has a valid header. Dirty means neither,
// for example a torn header or a half-done erase, and such a page must be erased before it is
// reused.
enum class PageState : uint8_t { Erased, Used, Dirty };

// The newest record of a key. Its data starts at offset + kRecordHeaderSize.
struct Entry {
    uint8_t type;
    uint32_t page;
    uint32_t offset; // of the record header
    uint32_t length;
    uint32_t sequence;
};

struct Flash {
    std::array<uint8_t, kFlashSize> bytes;
    // The backing file's descriptor from attach_file, or -1 until a file is attached.
    int fd = -1;
    bool power_lost = false;
    // An absolute operation number: cut_power_at adds the relative count to ops.
    uint64_t cut_at = 0; // flash op number that is torn; 0 none
    size_t cut_landed = 0;
    uint64_t ops = 0;
    nvm3_sim::Stats stats{};

    Flash() { bytes.fill(0xFF); }

    void write_through(size_t at, size_t len) { sim_flash_file::write_through(fd, bytes, at, len, "nvm3"); }

    // One flash operation; false when power is (now) gone.
    bool begin_op(size_t len, size_t* landed) {
        // Once power is gone, calls fail before counting, so ops stops growing until a restart.
        if(power_lost) return false;
        ++ops;
        *landed = len;
        // The torn operation still counts and still lands its first cut_landed bytes. Example:
        // with ops = 10, cut_power_at(1, 6) sets cut_at to 11, and the next 28-byte program lands
        // 6 bytes and loses power.
        if(cut_at != 0 && ops == cut_at) {
            *landed = std::min(len, cut_landed);
            cut_at = 0;
            power_lost = true;
        }
        return true;
    }

    bool program(size_t at, const uint8_t* data, size_t len) {
        size_t landed = 0;
        if(!begin_op(len, &landed)) return false;
        // The AND mimics flash: programming over bytes that are already programmed leaves the AND
        // of old and new, not the new bytes.
        for(size_t i = 0; i < landed; ++i) bytes[at + i] &= data[i]; // bits only clear
        ++stats.programs;
        stats.program_bytes += landed;
        write_through(at, landed);
        // False for the torn operation itself, so callers treat a partial write as failed even
        // though some bytes landed.
        return !power_lost;
    }

    bool erase_page(uint32_t page) {
        size_t landed = 0;
        if(!begin_op(kPageSize, &landed)) return false;
        // A torn erase sets only the first landed bytes of the page to 0xFF.
        std::memset(bytes.data() + page * kPageSize, 0xFF, landed);
        ++stats.erases;
        write_through(page * kPageSize, landed);
        return !power_lost;
    }
};

// The RAM state, rebuilt from flash by mount. The index maps each key to its newest record, delete
// marks included. When active is -1, no page takes appends until make_room opens one.
struct Store {
    bool open = false;
    uint32_t users = 0; // opens not yet matched by a close
    std::array<PageState, kPageCount> state{};
    std::array<uint32_t, kPageCount> page_seq{};
    std::array<uint32_t, kPageCount> free_at{}; // next append offset; kPageSize when closed
    std::map<uint32_t, Entry> index;
    int active = -1;
    uint32_t next_seq = 1;
    uint32_t next_page_seq = 1;
};

// A pending fail_next; count 0 means nothing is armed.
struct Failure {
    Ecode_t status = NVM3_OK;
    uint32_t count = 0;
    uint32_t skip = 0;
    nvm3_sim::Op op = nvm3_sim::Op::Any;
};

// Function-local statics are built on first use, so the flash image is all 0xFF before any hook or
// call touches it.
Flash& flash() {
    static Flash f;
    return f;
}
Store& store() {
    static Store s;
    return s;
}
Failure& failure() {
    static Failure f;
    return f;
}

nvm3_Handle default_handle{0};
// nvm3_open checks flash_size and max_object_size only; cache_entries is not read.
constexpr nvm3_Init_t default_init{kFlashSize, 200, NVM3_MAX_OBJECT_SIZE};

// No bounds check: callers keep page below kPageCount and offset inside the page.
const uint8_t* at(uint32_t page, uint32_t offset) { return flash().bytes.data() + page * kPageSize + offset; }

bool all_erased(const uint8_t* p, size_t len) {
    return std::all_of(p, p + len, [](uint8_t b) { return b == 0xFF; });
}

// Covers the 16 header bytes before the crc field, then h.length data bytes. The length must
// already be bounded, which valid_record does before calling this.
uint32_t record_crc(const RecordHeader& h, const uint8_t* data) {
    uint32_t c = crc32(0, reinterpret_cast<const uint8_t*>(&h), offsetof(RecordHeader, crc));
    return crc32(c, data, h.length);
}

void index_record(Store& s, const RecordHeader& h, uint32_t page, uint32_t offset) {
    auto it = s.index.find(h.key);
    // The record with the higher sequence wins whatever order the pages are scanned in. On equal
    // sequences, the record indexed last wins.
    if(it != s.index.end() && it->second.sequence > h.sequence) return;
    s.index[h.key] = Entry{h.type, page, offset, h.length, h.sequence};
}

bool valid_record(const RecordHeader& h, uint32_t page, uint32_t off) {
    // The && short-circuits, so the CRC never reads past the page. Example: off 8000 with length
    // 200 gives 8000 + 220 > 8192, so the record is rejected before its CRC is computed.
    const bool sane = h.magic == kRecordMagic && h.type <= RecordDeleted && h.key <= NVM3_KEY_MASK &&
                      h.length <= NVM3_MAX_OBJECT_SIZE && off + record_size(h.length) <= kPageSize;
    return sane && record_crc(h, at(page, off + kRecordHeaderSize)) == h.crc;
}

// What a mount could not read.
struct Damage {
    uint32_t records = 0;
    size_t bytes = 0;
};

// Bytes from `off` to the last programmed byte of the page.
size_t programmed_from(uint32_t page, uint32_t off) {
    // Trailing 0xFF bytes count as unprogrammed, even data bytes that happen to be 0xFF. The
    // result is 0 when everything from off is erased.
    uint32_t end = kPageSize;
    while(end > off && *at(page, end - 1) == 0xFF) --end;
    return end - off;
}

// Indexes the page's records. A record that fails its checks (torn by a
// power cut, or a flipped bit) is named and skipped: the scan looks for the
// next whole record at each word after it, so only what cannot be located
// is lost. A page with such a record takes no more appends.
void scan_page(Store& s, uint32_t page, Damage& damage) {
    uint32_t off = kPageHeaderSize;
    // 0 works as "no damage" because records start at offset 16 or later.
    uint32_t damaged_at = 0; // where the damage began; 0 none (the page header is there)
    while(off + kRecordHeaderSize <= kPageSize) {
        // An erased header slot outside damage is the end of the log, and appends resume there.
        // Inside a damaged run, erased bytes do not stop the scan, so it keeps hunting for a whole
        // record and the page stays closed.
        if(damaged_at == 0 && all_erased(at(page, off), kRecordHeaderSize)) {
            s.free_at[page] = off;
            return;
        }
        RecordHeader h;
        std::memcpy(&h, at(page, off), sizeof h);
        if(valid_record(h, page, off)) {
            // The bytes from the start of the damage up to the record where the scan found its
            // place again are counted as lost.
            if(damaged_at != 0) damage.bytes += off - damaged_at;
            damaged_at = 0;
            index_record(s, h, page, off);
            // Keeps new sequences above every one seen, so new records outrank everything on
            // flash.
            s.next_seq = std::max(s.next_seq, h.sequence + 1);
            off += static_cast<uint32_t>(record_size(h.length));
            continue;
        }
        // Only the first failing offset of a run is counted and logged; the word steps inside that
        // run are not.
        if(damaged_at == 0) {
            ++damage.records;
            damaged_at = off;
            if(h.magic == kRecordMagic && h.key <= NVM3_KEY_MASK) {
                std::fprintf(stderr, "nvm3: page %u offset 0x%04x: damaged object, key 0x%05x, skipped\n",
                    static_cast<unsigned>(page), static_cast<unsigned>(off), static_cast<unsigned>(h.key));
            } else {
                std::fprintf(stderr, "nvm3: page %u offset 0x%04x: damaged object, key unreadable, skipped\n",
                    static_cast<unsigned>(page), static_cast<unsigned>(off));
            }
        }
        off += 4;
    }
    if(damaged_at != 0) damage.bytes += programmed_from(page, damaged_at);
    // Reached when fewer than 20 bytes remain after the last record, or after damage.
    s.free_at[page] = kPageSize; // full, or damaged: no more appends
}

void mount(Store& s) {
    // Resets everything, including users and any previous active page.
    s = Store{};
    Damage damage;
    for(uint32_t p = 0; p < kPageCount; ++p) {
        PageHeader ph;
        std::memcpy(&ph, at(p, 0), sizeof ph);
        if(ph.magic == kPageMagic &&
           ph.crc == crc32(0, reinterpret_cast<const uint8_t*>(&ph), offsetof(PageHeader, crc))) {
            s.state[p] = PageState::Used;
            s.page_seq[p] = ph.sequence;
            s.next_page_seq = std::max(s.next_page_seq, ph.sequence + 1);
            scan_page(s, p, damage);
        } else {
            // A page that is all 0xFF is Erased; any other page without a valid header is Dirty.
            s.state[p] = all_erased(at(p, 0), kPageSize) ? PageState::Erased : PageState::Dirty;
        }
    }
    if(damage.records > 0) {
        std::fprintf(stderr, "nvm3: %u damaged object%s skipped, %zu bytes unreadable; the other objects were read\n",
            static_cast<unsigned>(damage.records), damage.records == 1 ? "" : "s", damage.bytes);
    }
    // Appends continue in the newest page that still takes them.
    for(uint32_t p = 0; p < kPageCount; ++p) {
        // Picks the Used page with room and the highest page sequence. If no page has room, active
        // stays -1.
        if(s.state[p] != PageState::Used || s.free_at[p] >= kPageSize) continue;
        if(s.active < 0 || s.page_seq[p] > s.page_seq[s.active]) s.active = static_cast<int>(p);
    }
    s.open = true;
}

// Counts delete marks too, since collection copies them. This is a linear pass over the whole
// index.
size_t live_bytes(const Store& s, uint32_t page) {
    size_t n = 0;
    for(const auto& [key, e] : s.index)
        if(e.page == page) n += record_size(e.length);
    return n;
}

size_t live_total(const Store& s) {
    size_t n = 0;
    for(const auto& [key, e] : s.index) n += record_size(e.length);
    return n;
}

// Dirty pages count as free because open_page erases them before use.
int free_pages(const Store& s) {
    return static_cast<int>(std::count_if(s.state.begin(), s.state.end(), [](PageState st) {
        return st != PageState::Used;
    }));
}

// Appends one record to the open page; the caller made room.
bool append(Store& s, uint8_t type, uint32_t key, const uint8_t* data, uint32_t len) {
    const uint32_t page = static_cast<uint32_t>(s.active);
    const uint32_t off = s.free_at[page];
    uint8_t buf[kRecordHeaderSize + NVM3_MAX_OBJECT_SIZE + 4];
    RecordHeader h{kRecordMagic, type, 0, key, len, s.next_seq++, 0};
    h.crc = record_crc(h, data);
    std::memcpy(buf, &h, sizeof h);
    if(len) std::memcpy(buf + kRecordHeaderSize, data, len);
    const size_t size = record_size(len);
    // The padding is left at 0xFF, so programming it clears no bits.
    std::memset(buf + kRecordHeaderSize + len, 0xFF, size - kRecordHeaderSize - len);
    // free_at advances before programming, so a failed or torn write still uses up its slot and
    // later appends go after it.
    s.free_at[page] = static_cast<uint32_t>(off + size);
    if(!flash().program(page * kPageSize + off, buf, size)) return false;
    // The index changes only after the program succeeds; on failure, the previous record stays
    // current in RAM.
    index_record(s, h, page, off);
    return true;
}

// The page becomes the active one. Any space left in the previous active page is no longer used
// for appends.
bool open_page(Store& s, uint32_t page) {
    if(s.state[page] == PageState::Dirty) {
        if(!flash().erase_page(page)) return false;
        s.state[page] = PageState::Erased;
    }
    PageHeader ph{kPageMagic, s.next_page_seq++, 0, 0};
    ph.crc = crc32(0, reinterpret_cast<const uint8_t*>(&ph), offsetof(PageHeader, crc));
    if(!flash().program(page * kPageSize, reinterpret_cast<const uint8_t*>(&ph), sizeof ph)) return false;
    s.state[page] = PageState::Used;
    s.page_seq[page] = ph.sequence;
    s.free_at[page] = kPageHeaderSize;
    s.active = static_cast<int>(page);
    return true;
}

// Copies the live records of the page with the least of them into the open
// page, then erases it.
bool collect_one(Store& s) {
    // Ties go to the lowest page index, because the comparison is strict.
    int victim = -1;
    size_t least = 0;
    for(uint32_t p = 0; p < kPageCount; ++p) {
        if(s.state[p] != PageState::Used || static_cast<int>(p) == s.active) continue;
        const size_t live = live_bytes(s, p);
        if(victim < 0 || live < least) {
            victim = static_cast<int>(p);
            least = live;
        }
    }
    // Returns true without work when no victim exists or its live data would not fit in the active
    // page's remaining space.
    if(victim < 0 || least > kPageSize - s.free_at[s.active]) return true; // nothing to gain now
    // A snapshot is needed because append repoints each index entry to the new copy, while the
    // loop must still read from the old location.
    std::map<uint32_t, Entry> moving;
    for(const auto& [key, e] : s.index)
        if(e.page == static_cast<uint32_t>(victim)) moving.emplace(key, e);
    for(const auto& [key, e] : moving) {
        uint8_t data[NVM3_MAX_OBJECT_SIZE];
        std::memcpy(data, at(e.page, e.offset + kRecordHeaderSize), e.length);
        // Each copy gets a fresh sequence. Copying delete marks keeps older records of the same
        // key on other pages overridden.
        if(!append(s, e.type, key, data, e.length)) return false;
    }
    // The erase comes only after every copy landed. A power cut in between leaves both copies, and
    // the newer sequence wins at mount.
    if(!flash().erase_page(static_cast<uint32_t>(victim))) return false;
    s.state[victim] = PageState::Erased;
    return true;
}

Ecode_t make_room(Store& s, size_t size) {
    if(s.active >= 0 && kPageSize - s.free_at[s.active] >= size) return NVM3_OK;
    // Live data plus the new record must fit in four pages of 8176 bytes (32704), keeping one page
    // in reserve. The key's current record is still counted here even though it will be
    // superseded.
    if(live_total(s) + size > (kPageCount - 1) * kPageUsable) return NVM3_ERR_STORAGE_FULL;
    // The bound of 10 rounds ends the loop even if collection frees nothing.
    for(size_t round = 0; round < 2 * kPageCount; ++round) {
        int next = -1;
        // An Erased page is preferred over a Dirty one, which would cost an erase.
        for(uint32_t p = 0; p < kPageCount && next < 0; ++p)
            if(s.state[p] == PageState::Erased) next = static_cast<int>(p);
        for(uint32_t p = 0; p < kPageCount && next < 0; ++p)
            if(s.state[p] == PageState::Dirty) next = static_cast<int>(p);
        if(next < 0) return NVM3_ERR_STORAGE_FULL;
        if(!open_page(s, static_cast<uint32_t>(next))) return NVM3_ERR_FLASH;
        // Keep one page free for the next clean-up.
        if(free_pages(s) == 0 && !collect_one(s)) return NVM3_ERR_FLASH;
        if(kPageSize - s.free_at[s.active] >= size) return NVM3_OK;
    }
    return NVM3_ERR_STORAGE_FULL;
}

Ecode_t put_record(Store& s, uint8_t type, uint32_t key, const uint8_t* data, uint32_t len) {
    const Ecode_t room = make_room(s, record_size(len));
    if(room != NVM3_OK) return room;
    return append(s, type, key, data, len) ? NVM3_OK : NVM3_ERR_FLASH;
}

const Entry* live(const Store& s, uint32_t key) {
    auto it = s.index.find(key);
    if(it == s.index.end() || it->second.type == RecordDeleted) return nullptr;
    return &it->second;
}

// Every operation: the lock hooks around it, then the common checks.
struct Guard {
    Guard() { nvm3_lockBegin(); }
    ~Guard() { nvm3_lockEnd(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

Ecode_t injected(nvm3_sim::Op op) {
    Failure& f = failure();
    // Only matching operations, or any operation when op is Any, consume skip or count. Example:
    // fail_next(s, 2, Op::Write, 1) lets one write through, fails the next two, then stops.
    if(f.count == 0 || (f.op != nvm3_sim::Op::Any && f.op != op)) return NVM3_OK;
    if(f.skip > 0) {
        --f.skip;
        return NVM3_OK;
    }
    --f.count;
    return f.status;
}

// The order matters: an injected failure is returned even when power is lost or the store is
// closed.
Ecode_t check(nvm3_Handle_t* h, nvm3_sim::Op op) {
    if(h != &default_handle) return NVM3_ERR_PARAMETER;
    if(const Ecode_t e = injected(op)) return e;
    if(flash().power_lost) return NVM3_ERR_FLASH;
    if(!store().open) return NVM3_ERR_NOT_OPENED;
    return NVM3_OK;
}

Ecode_t check_key(nvm3_Handle_t* h, nvm3_ObjectKey_t key, nvm3_sim::Op op) {
    if(const Ecode_t e = check(h, op)) return e;
    return key > NVM3_KEY_MASK ? NVM3_ERR_KEY_INVALID : NVM3_OK;
}

size_t enumerate(nvm3_Handle_t* h, nvm3_ObjectKey_t* keys, size_t max, nvm3_ObjectKey_t lo,
                 nvm3_ObjectKey_t hi, bool deleted) {
    Guard g;
    // Any failed check yields 0, which is indistinguishable from an empty range.
    if(h != &default_handle || injected(nvm3_sim::Op::Enum) || !store().open || flash().power_lost) return 0;
    size_t n = 0;
    for(const auto& [key, e] : store().index) {
        // Keys come in ascending order from the map. A deleted key is one whose newest record is a
        // delete mark.
        if(key < lo || key > hi || (e.type == RecordDeleted) != deleted) continue;
        if(keys) {
            // With a list, the count stops at max, so a max of 0 returns 0. Without a list, every
            // match is counted.
            if(n == max) break;
            keys[n] = key;
        }
        ++n;
    }
    return n;
}

// Drops only the RAM state. The flash bytes, ops and stats are kept, and any pending power cut is
// cancelled.
void restart_state(void*) {
    store() = Store{};
    failure() = Failure{};
    flash().power_lost = false;
    flash().cut_at = 0;
    // The device program keeps its flash in the run directory.
    static bool attached = false;
    sim_flash_file::attach_run_file_once(attached, "nvm3.bin", &nvm3_sim::attach_file);
}

struct Registration {
    // Registers restart_state with the reset hooks during static initialization.
    Registration() { sim_reset_hook_add(&restart_state, nullptr); }
} registration;

} // namespace

extern "C" {

nvm3_Handle_t* const nvm3_defaultHandle = &default_handle;
const nvm3_Init_t* const nvm3_defaultInit = &default_init;

Ecode_t nvm3_open(nvm3_Handle_t* h, const nvm3_Init_t* init) {
    Guard g;
    // The parameter checks come before injection, so an invalid call is never counted as a
    // matching Open.
    if(h != &default_handle || !init || init->flash_size != kFlashSize ||
       init->max_object_size > NVM3_MAX_OBJECT_SIZE)
        return NVM3_ERR_PARAMETER;
    if(const Ecode_t e = injected(nvm3_sim::Op::Open)) return e;
    if(flash().power_lost) return NVM3_ERR_FLASH;
    // Only the first open mounts; later opens just add a user.
    if(!store().open) mount(store());
    store().users++;
    return NVM3_OK;
}

Ecode_t nvm3_close(nvm3_Handle_t* h) {
    Guard g;
    if(h != &default_handle) return NVM3_ERR_PARAMETER;
    if(const Ecode_t e = injected(nvm3_sim::Op::Close)) return e;
    // Shared by the Matter stack and the tools: a close by one user leaves the
    // store open for the others.
    if(store().users > 0) store().users--;
    if(store().users == 0) store().open = false;
    return NVM3_OK;
}

Ecode_t nvm3_initDefault(void) { return nvm3_open(nvm3_defaultHandle, nvm3_defaultInit); }

Ecode_t nvm3_deinitDefault(void) { return nvm3_close(nvm3_defaultHandle); }

bool nvm3_defaultIsOpen(void) {
    Guard g;
    return store().open;
}

Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len) {
    Guard g;
    if(const Ecode_t e = check_key(h, key, nvm3_sim::Op::Info)) return e;
    if(!type || !len) return NVM3_ERR_PARAMETER;
    const Entry* e = live(store(), key);
    if(!e) return NVM3_ERR_KEY_NOT_FOUND;
    *type = e->type == RecordCounter ? NVM3_OBJECTTYPE_COUNTER : NVM3_OBJECTTYPE_DATA;
    *len = e->length;
    return NVM3_OK;
}

Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs, size_t len) {
    Guard g;
    if(const Ecode_t e = check_key(h, key, nvm3_sim::Op::Read)) return e;
    const Entry* e = live(store(), key);
    if(!e) return NVM3_ERR_KEY_NOT_FOUND;
    if(e->type != RecordData) return NVM3_ERR_OBJECT_TYPE;
    // Written as len > length - ofs so that ofs + len cannot overflow. Example: with length 10,
    // ofs 4 and len 6 pass, while len 7 fails.
    if(ofs > e->length || len > e->length - ofs) return NVM3_ERR_READ_SIZE;
    // value may be null when len is 0.
    if(len && !value) return NVM3_ERR_PARAMETER;
    if(len) std::memcpy(value, at(e->page, e->offset + kRecordHeaderSize + static_cast<uint32_t>(ofs)), len);
    return NVM3_OK;
}

Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len) {
    return nvm3_readPartialData(h, key, value, 0, len);
}

Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len) {
    Guard g;
    if(const Ecode_t e = check_key(h, key, nvm3_sim::Op::Write)) return e;
    if(len > NVM3_MAX_OBJECT_SIZE) return NVM3_ERR_OBJECT_SIZE;
    // A zero-length write with a null value creates an empty data object.
    if(len && !value) return NVM3_ERR_PARAMETER;
    return put_record(store(), RecordData, key, static_cast<const uint8_t*>(value), static_cast<uint32_t>(len));
}

Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value) {
    Guard g;
    if(const Ecode_t e = check_key(h, key, nvm3_sim::Op::Counter)) return e;
    if(!value) return NVM3_ERR_PARAMETER;
    const Entry* e = live(store(), key);
    if(!e) return NVM3_ERR_KEY_NOT_FOUND;
    if(e->type != RecordCounter) return NVM3_ERR_OBJECT_TYPE;
    // The counter is 4 raw bytes in host byte order.
    std::memcpy(value, at(e->page, e->offset + kRecordHeaderSize), 4);
    return NVM3_OK;
}

Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value) {
    Guard g;
    if(const Ecode_t e = check_key(h, key, nvm3_sim::Op::Counter)) return e;
    // Creates the counter or replaces any object under the key, whatever its type.
    return put_record(store(), RecordCounter, key, reinterpret_cast<const uint8_t*>(&value), 4);
}

Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* newValue) {
    Guard g;
    if(const Ecode_t e = check_key(h, key, nvm3_sim::Op::Counter)) return e;
    // Does not create a counter. Incrementing UINT32_MAX wraps to 0.
    const Entry* e = live(store(), key);
    if(!e) return NVM3_ERR_KEY_NOT_FOUND;
    if(e->type != RecordCounter) return NVM3_ERR_OBJECT_TYPE;
    uint32_t value = 0;
    std::memcpy(&value, at(e->page, e->offset + kRecordHeaderSize), 4);
    ++value;
    const Ecode_t r = put_record(store(), RecordCounter, key, reinterpret_cast<const uint8_t*>(&value), 4);
    // newValue is written only on success.
    if(r == NVM3_OK && newValue) *newValue = value;
    return r;
}

Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key) {
    Guard g;
    if(const Ecode_t e = check_key(h, key, nvm3_sim::Op::Delete)) return e;
    // Deleting an absent or already-deleted key writes nothing.
    if(!live(store(), key)) return NVM3_ERR_KEY_NOT_FOUND;
    return put_record(store(), RecordDeleted, key, nullptr, 0);
}

size_t nvm3_enumObjects(nvm3_Handle_t* h, nvm3_ObjectKey_t* keyListPtr, size_t keyListSize,
                        nvm3_ObjectKey_t keyMin, nvm3_ObjectKey_t keyMax) {
    return enumerate(h, keyListPtr, keyListSize, keyMin, keyMax, false);
}

size_t nvm3_enumDeletedObjects(nvm3_Handle_t* h, nvm3_ObjectKey_t* keyListPtr, size_t keyListSize,
                               nvm3_ObjectKey_t keyMin, nvm3_ObjectKey_t keyMax) {
    return enumerate(h, keyListPtr, keyListSize, keyMin, keyMax, true);
}

size_t nvm3_countObjects(nvm3_Handle_t* h) { return nvm3_enumObjects(h, nullptr, 0, NVM3_KEY_MIN, NVM3_KEY_MAX); }

Ecode_t nvm3_eraseAll(nvm3_Handle_t* h) {
    Guard g;
    if(const Ecode_t e = check(h, nvm3_sim::Op::Erase)) return e;
    for(uint32_t p = 0; p < kPageCount; ++p) {
        // Pages already all 0xFF cost no erase.
        if(all_erased(at(p, 0), kPageSize)) continue;
        if(!flash().erase_page(p)) return NVM3_ERR_FLASH;
    }
    // After a full erase, the remount leaves an empty, open store.
    mount(store());
    return NVM3_OK;
}

} // extern "C"

namespace nvm3_sim {

// Writes the bytes directly: no operation is counted, no power cut applies, and stats are
// unchanged. The store is closed, and the next open mounts an empty flash.
void erase_flash() {
    store() = Store{};
    ::flash().bytes.fill(0xFF);
    ::flash().write_through(0, kFlashSize);
}

// The span views the live array, so it follows later operations; copy it to keep an image.
std::span<const uint8_t> flash() { return {::flash().bytes.data(), kFlashSize}; }

void load_flash(std::span<const uint8_t> image) {
    store() = Store{};
    // A shorter image overwrites only the start of the flash, and the rest keeps its bytes. A
    // longer image is cut to 40 KB.
    const size_t n = std::min(image.size(), kFlashSize);
    std::memcpy(::flash().bytes.data(), image.data(), n);
    ::flash().write_through(0, kFlashSize);
}

void restart() { restart_state(nullptr); }

// Relative to the current count: with ops = 10, n = 1 cuts the very next operation (11).
void cut_power_at(uint64_t n, size_t landed_bytes) {
    ::flash().cut_at = n == 0 ? 0 : ::flash().ops + n;
    ::flash().cut_landed = landed_bytes;
}

bool power_lost() { return ::flash().power_lost; }

// Replaces any pending failure.
void fail_next(Ecode_t status, uint32_t count, Op op, uint32_t skip) { failure() = Failure{status, count, skip, op}; }

Stats stats() { return ::flash().stats; }

void reset_stats() { ::flash().stats = Stats{}; }

uint64_t flash_ops() { return ::flash().ops; }

bool attach_file(const char* path, std::string* error) {
    Flash& f = ::flash();
    const int fd = sim_flash_file::attach(path, f.bytes, error);
    if(fd < 0) return false;
    // Any previously attached descriptor is closed only after the new file is accepted.
    if(f.fd >= 0) ::close(f.fd);
    f.fd = fd;
    // The store is closed, so the next open mounts the file's contents.
    store() = Store{};
    return true;
}

} // namespace nvm3_sim
