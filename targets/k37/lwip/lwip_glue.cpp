// lwIP's operating-system port on the core runtime: the protection lock, the
// millisecond clock, mutexes, pointer mailboxes and threads.
#include "arch/sys_arch.h"

#include "lwip/err.h"
#include "lwip/sys.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/mutex.h"
#include "mivo/core/thread.h"

// Allocated by sys_thread_new and passed as the thread's argument; freed by sys_thread_wrapper
// once the lwIP function returns.
struct ThreadWrapper {
    MivoThread* thread;
    lwip_thread_fn function;
    void* arg;
};

namespace {

// Recursive, so a thread already inside sys_arch_protect can enter it again; created once by
// sys_init.
MivoMutex* lwip_protect_mutex;

// A thread whose function came back is freed by the reaper once it stopped.
void free_stopped_thread(MivoThread* thread, MivoThreadState state, void*) {
    // Installed as the state callback before the thread starts, so the thread object is freed once
    // the thread has stopped.
    if(state == MivoThreadStateStopped) mivo_thread_free(thread);
}

} // namespace

extern "C" int32_t sys_thread_wrapper(void* arg) {
    mivo_check(arg);
    auto* wrapper = static_cast<ThreadWrapper*>(arg);
    wrapper->function(wrapper->arg);
    // lwIP's threads never come back; one that does leaves nothing behind:
    // its thread object goes when the reaper has stopped it.
    mivo_free(wrapper);
    return 0;
}

extern "C" {

void sys_arch_assert(const char* message) {
    mivo_crash(message);
}

void sys_init(void) {
    // A second sys_init would leak the first mutex, so it stops on the check instead.
    mivo_check(lwip_protect_mutex == nullptr);
    lwip_protect_mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    mivo_check(lwip_protect_mutex);
}

u32_t sys_now(void) {
    return mivo_get_tick();
}

sys_prot_t sys_arch_protect(void) {
    // Waits without limit; a failed acquire stops the system rather than running the stack
    // unprotected.
    mivo_check(mivo_mutex_acquire(lwip_protect_mutex, MivoWaitForever) == MivoStatusOk);
    return 1;
}

void sys_arch_unprotect(sys_prot_t pval) {
    (void)pval;
    mivo_check(mivo_mutex_release(lwip_protect_mutex) == MivoStatusOk);
}

err_t sys_mutex_new(sys_mutex_t* mutex) {
    // The handle must start null, so creating a mutex twice stops on the check; allocation failure
    // also stops rather than returning an error.
    mivo_check(mutex && mutex->mut == nullptr);
    mutex->mut = mivo_mutex_alloc(MivoMutexTypeNormal);
    mivo_check(mutex->mut);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    mivo_check(mivo_mutex_acquire(mutex->mut, MivoWaitForever) == MivoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    mivo_check(mivo_mutex_release(mutex->mut) == MivoStatusOk);
}

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    mivo_check(mbox && size > 0);
    // Each slot holds one pointer; the post calls pass &msg, so the pointer value itself is
    // queued.
    mbox->mbx = mivo_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
    mivo_check(mbox->mbx);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    mivo_check(mivo_message_queue_put(mbox->mbx, &msg, MivoWaitForever) == MivoStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    // A zero wait fails at once on a full queue; ERR_MEM lets lwIP drop the message rather than
    // block.
    return mivo_message_queue_put(mbox->mbx, &msg, 0) == MivoStatusOk ? ERR_OK : ERR_MEM;
}

// The queue takes a zero time-out from an interrupt as from a thread.
err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    return sys_mbox_trypost(mbox, msg);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout_ms) {
    void* scratch = nullptr;
    // A null msg still needs somewhere to receive the item, so the message is taken into scratch
    // and discarded.
    void** into = msg ? msg : &scratch;
    // lwIP's zero time-out means wait forever; the result is 1, not the time waited.
    if(timeout_ms == 0) {
        mivo_check(mivo_message_queue_get(mbox->mbx, into, MivoWaitForever) == MivoStatusOk);
        return 1;
    }
    const MivoStatus status = mivo_message_queue_get(mbox->mbx, into, mivo_ms_to_ticks(timeout_ms));
    if(status == MivoStatusOk) return 1;
    if(status != MivoStatusErrorTimeout) mivo_crash("sys_arch_mbox_fetch: unexpected error");
    *into = nullptr;
    return SYS_ARCH_TIMEOUT;
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio) {
    (void)prio;
    mivo_check(stacksize > 0);
    auto* wrapper = static_cast<ThreadWrapper*>(mivo_malloc(sizeof(ThreadWrapper)));
    mivo_check(wrapper);
    wrapper->function = thread;
    wrapper->arg = arg;
    wrapper->thread =
        mivo_thread_alloc_ex(name, static_cast<size_t>(stacksize), sys_thread_wrapper, wrapper);
    mivo_check(wrapper->thread);
    mivo_thread_set_state_callback(wrapper->thread, free_stopped_thread);
    mivo_thread_start(wrapper->thread);
    // The handle is the wrapper, which is freed if the thread's function returns.
    return sys_thread_t{wrapper};
}

} // extern "C"
