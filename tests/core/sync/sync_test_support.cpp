#include "sync_test_support.h"

// The objects' calls of the link notification are routed here by the linker
// (--wrap on the function's symbol), recorded, then passed on.
void real_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event)
    __asm__("__real__Z27mivo_event_loop_link_notifyP17MivoEventLoopLink18MivoEventLoopEvent");
void recorded_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event)
    __asm__("__wrap__Z27mivo_event_loop_link_notifyP17MivoEventLoopLink18MivoEventLoopEvent");

void recorded_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event) {
    sync_test::state().notifications.push_back({link, event});
    real_link_notify(link, event);
}
