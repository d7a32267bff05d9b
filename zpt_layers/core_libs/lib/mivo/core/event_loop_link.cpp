// Link notification: called by the waitable objects after each successful
// operation, from any context. It allocates nothing and does a constant
// amount of work, so interrupt handlers may use it.

#include "mivo/core/event_loop_link.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop_i.h"
#include "mivo/core/kernel.h"

void mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event) {
    MivoCriticalSection critical;
    mivo_assert(link);
    MivoEventLoopItem* item;
    if(event & MivoEventLoopEventIn) {
        item = link->item_in;
    } else if(event & MivoEventLoopEventOut) {
        item = link->item_out;
    } else {
        mivo_crash();
    }
    if(item == nullptr) return;
    mivo_event_loop_item_notify(item);
}
