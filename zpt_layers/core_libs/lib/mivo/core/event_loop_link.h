#pragma once
// What a waitable object shares with the event loop: the embedded link that
// names the subscription waiting on each direction, and the per-kind contract
// through which the loop asks an object for its link and its readiness.

#include <cstdint>

// Event-loop subscription; defined by the event loop.
struct MivoEventLoopItem;

// Any waitable object, as the event loop sees it.
typedef void MivoEventLoopObject;

// A subscription's direction (In or Out) and flags.
enum MivoEventLoopEvent : uint32_t {
    MivoEventLoopEventIn = 0x00000001u, // data to take
    MivoEventLoopEventOut = 0x00000002u, // room to put
    MivoEventLoopEventMask = 0x00000003u, // the direction bits
    MivoEventLoopEventFlagEdge = 0x00000004u,
    MivoEventLoopEventFlagOnce = 0x00000008u,
    MivoEventLoopEventFlagMask = 0xFFFFFFFCu,
};

// Embedded in every waitable object: the subscription waiting for each
// direction, or NULL.
struct MivoEventLoopLink {
    MivoEventLoopItem* item_in;
    MivoEventLoopItem* item_out;
};

typedef MivoEventLoopLink* (*MivoEventLoopContractGetLink)(MivoEventLoopObject* object);
// `event` is a direction: MivoEventLoopEventIn or MivoEventLoopEventOut.
typedef bool (*MivoEventLoopContractGetLevel)(
    MivoEventLoopObject* object, MivoEventLoopEvent event);

// One constant per object kind.
struct MivoEventLoopContract {
    MivoEventLoopContractGetLink get_link;
    MivoEventLoopContractGetLevel get_level;
};

// Called by an object after each successful operation: queues the
// subscription waiting on that direction, if any, on its loop. Any context.
void mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event);
