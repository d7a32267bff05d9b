#pragma once
// Inside of the event loop, shared by the loop, its timers and tick, and the
// link notification. Not for use outside the core.

#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>

// Notification index of the owner's task that the loop sleeps on.
constexpr UBaseType_t kMivoEventLoopNotifyIndex = 2;

constexpr uint32_t kMivoEventLoopFlagAll = MivoEventLoopFlagEvent | MivoEventLoopFlagStop |
                                           MivoEventLoopFlagTimer | MivoEventLoopFlagPending |
                                           MivoEventLoopFlagCustom;

// Node of an intrusive doubly linked list; both NULL while not in a list.
struct MivoEventLoopListNode {
    MivoEventLoopListNode* next;
    MivoEventLoopListNode* prev;
};

// Circular intrusive list over the node at byte offset `NodeOffset` of T,
// with a sentinel head inside the list object (so the list must not move).
template<class T, size_t NodeOffset>
class MivoEventLoopList {
public:
    MivoEventLoopList() : head_{&head_, &head_} {}
    MivoEventLoopList(const MivoEventLoopList&) = delete;
    MivoEventLoopList& operator=(const MivoEventLoopList&) = delete;

    bool empty() const { return head_.next == &head_; }
    static bool contains(const T* entry) { return node_of(const_cast<T*>(entry))->next != nullptr; }

    T* front() { return empty() ? nullptr : entry_of(head_.next); }
    T* back() { return empty() ? nullptr : entry_of(head_.prev); }
    T* next(T* entry) { return at(node_of(entry)->next); }
    T* prev(T* entry) { return at(node_of(entry)->prev); }

    void push_back(T* entry) { link_after(head_.prev, node_of(entry)); }
    void push_front(T* entry) { link_after(&head_, node_of(entry)); }
    void insert_after(T* position, T* entry) { link_after(node_of(position), node_of(entry)); }

    void remove(T* entry) {
        MivoEventLoopListNode* node = node_of(entry);
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->next = nullptr;
        node->prev = nullptr;
    }

    T* pop_front() {
        T* entry = front();
        if(entry) remove(entry);
        return entry;
    }

private:
    static MivoEventLoopListNode* node_of(T* entry) {
        return reinterpret_cast<MivoEventLoopListNode*>(reinterpret_cast<char*>(entry) + NodeOffset);
    }
    static T* entry_of(MivoEventLoopListNode* node) {
        return reinterpret_cast<T*>(reinterpret_cast<char*>(node) - NodeOffset);
    }
    T* at(MivoEventLoopListNode* node) { return node == &head_ ? nullptr : entry_of(node); }

    static void link_after(MivoEventLoopListNode* position, MivoEventLoopListNode* node) {
        node->prev = position;
        node->next = position->next;
        position->next->prev = node;
        position->next = node;
    }

    MivoEventLoopListNode head_;
};

// One subscription.
struct MivoEventLoopItem {
    MivoEventLoop* owner; // NULL once released while its callback runs
    MivoEventLoopEvent event;
    MivoEventLoopObject* object;
    const MivoEventLoopContract* contract;
    MivoEventLoopEventCallback callback;
    void* callback_context;
    MivoEventLoopListNode WaitingList;
};

enum MivoEventLoopTimerRequest : uint8_t {
    MivoEventLoopTimerRequestNone = 0,
    MivoEventLoopTimerRequestStart = 1,
    MivoEventLoopTimerRequestStop = 2,
    MivoEventLoopTimerRequestFree = 3,
};

struct MivoEventLoopTimer {
    MivoEventLoop* owner;
    MivoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;      // ticks, the period in force
    uint32_t start_time;    // tick the current period began
    uint32_t next_interval; // taken over when a start request is applied
    MivoEventLoopListNode TimerList;  // active timers, ascending remaining time
    MivoEventLoopListNode TimerQueue; // timers with a request not yet applied
    MivoEventLoopTimerRequest request;
    bool active;
    bool periodic;
    // Every timer of the loop, so that the loop can reclaim the ones left.
    MivoEventLoopListNode TimerOwned;
};

struct MivoEventLoopPendingQueueItem {
    MivoEventLoopPendingCallback callback;
    void* context;
};

struct MivoEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    MivoEventLoopTickCallback callback; // NULL: no tick
    void* callback_context;
};

struct MivoEventLoopCustom {
    uint32_t events; // accumulated bits; touched in critical sections only
    MivoEventLoopCustomCallback callback;
    void* context;
};

using MivoEventLoopTree = std::map<MivoEventLoopObject*, MivoEventLoopItem,
    std::less<MivoEventLoopObject*>,
    MivoAllocator<std::pair<MivoEventLoopObject* const, MivoEventLoopItem>>>;
using MivoEventLoopWaitingList =
    MivoEventLoopList<MivoEventLoopItem, offsetof(MivoEventLoopItem, WaitingList)>;
using MivoEventLoopTimerList =
    MivoEventLoopList<MivoEventLoopTimer, offsetof(MivoEventLoopTimer, TimerList)>;
using MivoEventLoopTimerQueue =
    MivoEventLoopList<MivoEventLoopTimer, offsetof(MivoEventLoopTimer, TimerQueue)>;
using MivoEventLoopTimerOwned =
    MivoEventLoopList<MivoEventLoopTimer, offsetof(MivoEventLoopTimer, TimerOwned)>;
using MivoEventLoopPendingQueue =
    std::list<MivoEventLoopPendingQueueItem, MivoAllocator<MivoEventLoopPendingQueueItem>>;

struct MivoEventLoop {
    MivoThreadId thread_id;
    volatile MivoEventLoopState state;
    MivoEventLoopItem* volatile current_item;
    MivoEventLoopTree tree; // the item lives in its tree node: one block per subscription
    MivoEventLoopWaitingList waiting_list;
    MivoEventLoopTimerList timer_list;
    MivoEventLoopTimerQueue timer_queue;
    MivoEventLoopPendingQueue pending_queue;
    MivoEventLoopTick tick;
    MivoEventLoopCustom custom;

    MivoEventLoopTimerOwned timers;
    // The node of the current item once it was unsubscribed in its own
    // callback; freed when the callback has returned.
    MivoEventLoopTree::node_type released;
    // Bits that came with a Stop: raised again when the loop runs again.
    uint32_t unhandled;
};

// Stops the system unless the caller is the loop's owner.
void mivo_event_loop_check_owner(const MivoEventLoop* instance);
// Raises notification bits on the owner's task; any context.
void mivo_event_loop_notify(MivoEventLoop* instance, uint32_t flags);
// Queues an item on its owner and raises Event. In a critical section.
void mivo_event_loop_item_notify(MivoEventLoopItem* item);

// Timers (event_loop_timer.cpp).
void mivo_event_loop_timer_apply_requests(MivoEventLoop* instance);
uint32_t mivo_event_loop_timer_get_wait(MivoEventLoop* instance);
// Fires the earliest timer when it is due; true when one fired.
bool mivo_event_loop_timer_process(MivoEventLoop* instance);
// At loop free: no timer may be active; the ones left are freed.
void mivo_event_loop_timer_release_all(MivoEventLoop* instance);

// Tick (event_loop_tick.cpp).
void mivo_event_loop_tick_start(MivoEventLoop* instance);
uint32_t mivo_event_loop_tick_get_wait(MivoEventLoop* instance);
void mivo_event_loop_tick_process(MivoEventLoop* instance);

// No firmware code sets a tick or adds pending callbacks; these exist so the
// loop's handling of both can be driven. Owner thread only.
// A callback at a fixed interval (ticks, at least 1), run in passes in
// which no timer fired; NULL removes it.
void mivo_event_loop_tick_set(MivoEventLoop* instance, uint32_t interval,
    MivoEventLoopTickCallback callback, void* context);
// Runs `callback(context)` from the loop at its next pass.
void mivo_event_loop_pend_callback(
    MivoEventLoop* instance, MivoEventLoopPendingCallback callback, void* context);
