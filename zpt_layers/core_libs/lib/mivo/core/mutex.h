#pragma once
// Mutex for threads: plain (with priority inheritance) or recursive.

#include "mivo/core/kernel.h"

#include <cstdint>

// The thread handle: the address of the thread object.
typedef struct MivoThread* MivoThreadId;

enum MivoMutexType : uint8_t {
    MivoMutexTypeNormal = 0,
    MivoMutexTypeRecursive = 1, // free after as many releases as takes
};

struct MivoMutex;

MivoMutex* mivo_mutex_alloc(MivoMutexType type);
// The mutex must be free.
void mivo_mutex_free(MivoMutex* instance);

MivoStatus mivo_mutex_acquire(MivoMutex* instance, uint32_t timeout);
// Only the owner may release.
MivoStatus mivo_mutex_release(MivoMutex* instance);
// The holder, or NULL when free.
MivoThreadId mivo_mutex_get_owner(MivoMutex* instance);

// Holds a mutex for one scope, waiting without limit; failing to take or give
// it back is misuse.
struct MivoMutexLock {
    MivoMutex* mutex;
    explicit MivoMutexLock(MivoMutex* instance);
    ~MivoMutexLock();
    MivoMutexLock(const MivoMutexLock&) = delete;
    MivoMutexLock& operator=(const MivoMutexLock&) = delete;
};
