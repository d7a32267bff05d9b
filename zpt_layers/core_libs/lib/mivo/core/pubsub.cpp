/*
 * Keeps a singly linked list of callbacks behind a normal mutex. Subscribe pushes a new entry at
 * the head and publish walks the list under the same lock, calling each callback on the publishing
 * thread. Both first check whether the current thread already holds the lock, which happens when a
 * callback reenters its own hub, and crash instead of deadlocking.
 */
#include "mivo/core/pubsub.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mutex.h"
#include "mivo/core/thread.h"

namespace {

// The hub's lock is not recursive: a subscriber that subscribes to or
// publishes on its own hub would wait on itself for ever.
void refuse_reentry(MivoMutex* mutex) {
    const MivoThreadId owner = mivo_mutex_get_owner(mutex);
    // The null test keeps a free mutex from matching a null current-thread id.
    if(owner != nullptr && owner == mivo_thread_get_current_id()) {
        mivo_crash("PubSub: subscriber used its own hub");
    }
}

} // namespace

struct MivoPubSub {
    // Entries are never removed here, so the head only ever grows.
    MivoPubSubSubscription* items; // newest first
    MivoMutex* mutex;
};

MivoPubSub* mivo_pubsub_alloc() {
    auto* pubsub = static_cast<MivoPubSub*>(mivo_malloc(sizeof(MivoPubSub)));
    pubsub->items = nullptr;
    pubsub->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    return pubsub;
}

MivoPubSubSubscription* mivo_pubsub_subscribe(
    MivoPubSub* pubsub, MivoPubSubCallback callback, void* callback_context) {
    mivo_check(pubsub);
    mivo_check(callback);
    // This check has to come before the lock; once the waiting begins, the thread would be stuck.
    refuse_reentry(pubsub->mutex);
    MivoMutexLock lock(pubsub->mutex);
    auto* item = static_cast<MivoPubSubSubscription*>(mivo_malloc(sizeof(MivoPubSubSubscription)));
    item->callback = callback;
    item->callback_context = callback_context;
    // Pushing at the head makes publish reach the newest subscriber first.
    item->next = pubsub->items;
    pubsub->items = item;
    return item;
}

void mivo_pubsub_publish(MivoPubSub* pubsub, void* message) {
    mivo_check(pubsub);
    refuse_reentry(pubsub->mutex);
    MivoMutexLock lock(pubsub->mutex);
    // The lock is held for the whole walk, so another thread's subscribe waits until every
    // callback has returned.
    for(MivoPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->callback_context);
    }
}
