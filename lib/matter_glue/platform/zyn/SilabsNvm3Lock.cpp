// The object store's lock hooks, in a unit of their own: every user of the
// store links them, with or without the Matter stack.
#include <nvm3.h>

#include "mivo/core/check.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include <atomic>
#include <cstdlib>

// The object store's lock: every operation of every user runs under it.
std::atomic<MivoSemaphore*> nvm3_Sem{nullptr};

namespace {
// The thread inside an operation: an operation started from inside another
// would wait for itself for ever.
MivoThreadId nvm3_holder = nullptr;
} // namespace

extern "C" void nvm3_lockBegin(void) {
    MivoSemaphore* sem = nvm3_Sem.load(std::memory_order_acquire);
    if(!sem) {
        // Two first users may race here: one semaphore wins, the other is freed.
        MivoSemaphore* fresh = mivo_semaphore_alloc(1, 1);
        if(nvm3_Sem.compare_exchange_strong(sem, fresh, std::memory_order_acq_rel)) {
            sem = fresh;
        } else {
            mivo_semaphore_free(fresh);
        }
    }
    if(nvm3_holder != nullptr && nvm3_holder == mivo_thread_get_current_id()) {
        mivo_crash("NVM3 operation nested in another");
    }
    mivo_check(mivo_semaphore_acquire(sem, MivoWaitForever) == MivoStatusOk);
    nvm3_holder = mivo_thread_get_current_id();
}

extern "C" void nvm3_lockEnd(void) {
    MivoSemaphore* sem = nvm3_Sem.load(std::memory_order_acquire);
    if(!sem) abort();
    nvm3_holder = nullptr;
    mivo_check(mivo_semaphore_release(sem) == MivoStatusOk);
}
