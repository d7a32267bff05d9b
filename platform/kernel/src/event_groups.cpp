// Event groups: 24 usable bits (the top byte is the kernel's). Waiters are
// served in the order they started waiting; all waiters whose condition the
// new bits meet are released, and the bits they asked to clear are cleared
// after every one of them has seen the value.
#include <cstring>
#include <new>

#include "kernel.h"

using namespace simk;
using Group = EventGroupDef_t;

namespace {

// The reserved top byte: bits the caller passes here are asserted to be clear, and released
// waiters never see these bits.
constexpr EventBits_t kControlBits = eventEVENT_BITS_CONTROL_BYTES;

Group* group_of(EventGroupHandle_t h) {
    // A handle without the magic value, such as one deleted or never created, fails the assertion.
    kassert(h != nullptr && h->magic == kGroupMagic);
    return h;
}

// Example: have 0b0101, want 0b0011 fails with all (bit 1 is missing) but passes with any (bit 0).
bool satisfied(EventBits_t have, EventBits_t want, bool all) {
    return all ? (have & want) == want : (have & want) != 0;
}

// Sets bits and releases waiters; true when a released task outranks the running one.
bool set_bits(Group* e, EventBits_t bits) {
    // Every released waiter gets the bits as they stand before any clearing; the clears its
    // releasers asked for are gathered and applied after the walk, so a later waiter can still
    // match bits an earlier one clears. next is read before waking so the walk does not read n
    // after wake.
    e->bits |= bits;
    EventBits_t to_clear = 0;
    bool higher = false;
    Node* n = e->waiters.first;
    while(n) {
        Node* next = n->next;
        Tcb* t = n->owner;
        if(satisfied(e->bits, t->ev_bits, t->ev_flags & kEvWaitAll)) {
            if(t->ev_flags & kEvClearOnExit) to_clear |= t->ev_bits;
            t->ev_bits = e->bits;
            t->ev_unblocked = true;
            if(wake(t)) higher = true;
        }
        n = next;
    }
    e->bits &= ~to_clear;
    return higher;
}

} // namespace

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
    point();
    kassert(pxEventGroupBuffer != nullptr);
    if(!pxEventGroupBuffer) return nullptr;
    // The buffer is zeroed and a group built in it; the magic marks it valid for later calls.
    std::memset(static_cast<void*>(pxEventGroupBuffer), 0, sizeof(*pxEventGroupBuffer));
    Group* e = new(pxEventGroupBuffer) Group{};
    e->magic = kGroupMagic;
    return e;
}

void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
    point();
    Group* e = group_of(xEventGroup);
    KCrit crit;
    bool higher = false;
    // Every waiter is released with bits 0; the cleared magic then makes any later call on the
    // handle fail its assertion.
    while(Node* n = e->waiters.first) { // waiters return with no bits
        Tcb* t = n->owner;
        t->ev_bits = 0;
        t->ev_unblocked = true;
        if(wake(t)) higher = true;
    }
    e->magic = 0;
    if(higher) request_switch();
}

// A condition already met returns at once, clearing the wanted bits only if asked; a zero timeout
// returns the bits unchanged. Otherwise the task records what it wants, blocks and joins the end
// of the waiter list, so waiters are checked in order of arrival.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToWaitFor,
                                const BaseType_t xClearOnExit, const BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait) {
    point();
    Group* e = group_of(xEventGroup);
    kassert((uxBitsToWaitFor & kControlBits) == 0);
    kassert(uxBitsToWaitFor != 0);
    assert_not_suspended_with_ticks(xTicksToWait);
    Tcb* t = tcb_of(nullptr);
    const bool all = xWaitForAllBits != pdFALSE;
    {
        KCrit crit;
        const EventBits_t now = e->bits;
        if(satisfied(now, uxBitsToWaitFor, all)) {
            if(xClearOnExit) e->bits &= ~uxBitsToWaitFor;
            return now;
        }
        if(xTicksToWait == 0) return now;
        t->ev_bits = uxBitsToWaitFor;
        t->ev_flags = static_cast<uint8_t>((xClearOnExit ? kEvClearOnExit : 0) | (all ? kEvWaitAll : 0));
        t->ev_unblocked = false;
        block_current(crit, nullptr, xTicksToWait);
        list_push_back(&e->waiters, &t->event_node);
    }
    KCrit crit;
    list_remove(&t->event_node);
    // Released by set_bits or deletion: ev_bits holds the group's bits at release time.
    if(t->ev_unblocked) return t->ev_bits & ~kControlBits;
    // Timed out: report the bits as they are now.
    const EventBits_t now = e->magic == kGroupMagic ? e->bits : 0;
    // After a timeout the bits are cleared only if the condition happens to hold by now.
    if(satisfied(now, uxBitsToWaitFor, all) && xClearOnExit) e->bits &= ~uxBitsToWaitFor;
    return now;
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet) {
    point();
    Group* e = group_of(xEventGroup);
    kassert((uxBitsToSet & kControlBits) == 0);
    KCrit crit;
    if(set_bits(e, uxBitsToSet & ~kControlBits)) request_switch();
    // Returns the bits after any clearing asked for by released waiters, which can differ from the
    // bits just set.
    return e->bits;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) {
    point();
    Group* e = group_of(xEventGroup);
    kassert((uxBitsToClear & kControlBits) == 0);
    KCrit crit;
    const EventBits_t before = e->bits;
    e->bits &= ~uxBitsToClear;
    // Returns the value before clearing, so the caller sees which bits were set.
    return before;
}

BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
    // The ISR forms defer the change through a pended function call, so the bits change later when
    // the callback runs, not before this returns.
    return xTimerPendFunctionCallFromISR(&vEventGroupSetBitsCallback, xEventGroup, uxBitsToSet,
                                         pxHigherPriorityTaskWoken);
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) {
    return xTimerPendFunctionCallFromISR(&vEventGroupClearBitsCallback, xEventGroup, uxBitsToClear, nullptr);
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) {
    point();
    assert_isr_priority();
    Group* e = group_of(xEventGroup);
    KCrit crit;
    return e->bits;
}

void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet) {
    (void)xEventGroupSetBits(static_cast<EventGroupHandle_t>(pvEventGroup), ulBitsToSet);
}

void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear) {
    (void)xEventGroupClearBits(static_cast<EventGroupHandle_t>(pvEventGroup), ulBitsToClear);
}

} // extern "C"
