#pragma once
// Publish/subscribe hub: the publisher calls every subscriber on its own thread.

using MivoPubSubCallback = void (*)(const void* message, void* context);

struct MivoPubSubSubscription {
    MivoPubSubCallback callback;
    void* callback_context;
    MivoPubSubSubscription* next;
};

struct MivoPubSub;

MivoPubSub* mivo_pubsub_alloc();
MivoPubSubSubscription* mivo_pubsub_subscribe(
    MivoPubSub* pubsub, MivoPubSubCallback callback, void* callback_context);
// Calls every subscription, most recent first, under the hub's lock.
void mivo_pubsub_publish(MivoPubSub* pubsub, void* message);
