#include "mivo/core/pubsub.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mutex.h"

struct MivoPubSub {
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
    MivoMutexLock lock(pubsub->mutex);
    auto* item = static_cast<MivoPubSubSubscription*>(mivo_malloc(sizeof(MivoPubSubSubscription)));
    item->callback = callback;
    item->callback_context = callback_context;
    item->next = pubsub->items;
    pubsub->items = item;
    return item;
}

void mivo_pubsub_publish(MivoPubSub* pubsub, void* message) {
    mivo_check(pubsub);
    MivoMutexLock lock(pubsub->mutex);
    for(MivoPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->callback_context);
    }
}
