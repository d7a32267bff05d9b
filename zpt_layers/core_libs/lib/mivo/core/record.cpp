/*
 * Holds a process-wide registry of named pointers in a list protected by one mutex. Either create
 * or open may come first for a name; whichever does makes the entry, with its own event flag.
 * Create stores the pointer and sets the flag once. Open counts a holder, drops the lock, then
 * waits for the flag, so it blocks until a creator binds the name. mivo_record_init must run
 * before any other call.
 */
#include "mivo/core/record.h"

#include "mivo/core/check.h"
#include "mivo/core/event_flag.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mutex.h"

#include <cstring>

namespace {

// Kept set after creation, never cleared, so each later opener returns at once.
constexpr uint32_t kRecordCreatedFlag = 1u << 0;

struct MivoRecordData {
    MivoEventFlag* flags;
    void* data;
    // Counts the opens; nothing in this file decrements it.
    size_t holders_count;
    bool created;
};

// Entries never move or go away, so pointers to them stay valid for ever.
struct RecordEntry {
    char* name;
    MivoRecordData data;
    RecordEntry* next;
};

struct MivoRecord {
    MivoMutex* mutex;
    RecordEntry* records;
};

// Null until mivo_record_init; create and open check it.
MivoRecord* mivo_record;

void mivo_record_lock() {
    mivo_check(mivo_mutex_acquire(mivo_record->mutex, MivoWaitForever) == MivoStatusOk);
}

void mivo_record_unlock() {
    mivo_check(mivo_mutex_release(mivo_record->mutex) == MivoStatusOk);
}

// Linear search by strcmp over all entries; the caller must hold the lock.
MivoRecordData* mivo_record_get(const char* name) {
    for(RecordEntry* entry = mivo_record->records; entry; entry = entry->next) {
        if(strcmp(entry->name, name) == 0) return &entry->data;
    }
    return nullptr;
}

MivoRecordData* mivo_record_put(const char* name, const MivoRecordData& data) {
    auto* entry = static_cast<RecordEntry*>(mivo_malloc(sizeof(RecordEntry)));
    // The name is copied, so the caller's buffer need not outlive the record.
    entry->name = mivo_strdup(name);
    entry->data = data;
    entry->next = mivo_record->records;
    mivo_record->records = entry;
    return &entry->data;
}

MivoRecordData* mivo_record_data_get_or_create(const char* name) {
    MivoRecordData* data = mivo_record_get(name);
    if(data) return data;
    // A fresh entry starts uncreated with a NULL pointer, so an early opener has a flag to wait
    // on.
    return mivo_record_put(name, MivoRecordData{mivo_event_flag_alloc(), nullptr, 0, false});
}

} // namespace

void mivo_record_init() {
    mivo_record = static_cast<MivoRecord*>(mivo_malloc(sizeof(MivoRecord)));
    mivo_record->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    mivo_record->records = nullptr;
}

void mivo_record_create(const char* name, void* data) {
    mivo_check(mivo_record);
    mivo_check(name);
    mivo_record_lock();
    // Using get-or-create lets a creator take over an entry an opener made first.
    MivoRecordData* entry = mivo_record_data_get_or_create(name);
    // A second create is misuse also when the first bound NULL.
    mivo_check(!entry->created);
    entry->data = data;
    entry->created = true;
    // Setting the flag while still under the lock makes data and created visible before any waiter
    // wakes.
    mivo_event_flag_set(entry->flags, kRecordCreatedFlag);
    mivo_record_unlock();
}

void* mivo_record_open(const char* name) {
    mivo_check(mivo_record);
    mivo_check(name);
    mivo_record_lock();
    MivoRecordData* entry = mivo_record_data_get_or_create(name);
    // The entry pointer stays valid after unlock, since entries never move.
    entry->holders_count++;
    mivo_record_unlock();

    // The wait must happen outside the lock, or the creator could never take it to set the flag.
    const uint32_t flags =
        mivo_event_flag_wait(entry->flags, kRecordCreatedFlag, MivoFlagNoClear, MivoWaitForever);
    // A forever wait on this one flag should return only it; anything else is treated as misuse.
    mivo_check(flags == kRecordCreatedFlag);
    return entry->data;
}
