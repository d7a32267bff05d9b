#include "sync_test_support.h"

// The objects' calls of the link notification are routed here by the linker
// (--wrap on the function's symbol), recorded, then passed on.
void __real_mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event)
    __asm__("__real__Z27mivo_event_loop_link_notifyP17MivoEventLoopLink18MivoEventLoopEvent");
void recorded_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event)
    __asm__("__wrap__Z27mivo_event_loop_link_notifyP17MivoEventLoopLink18MivoEventLoopEvent");

void recorded_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event) {
    sync_test::state().notifications.push_back({link, event});
    __real_mivo_event_loop_link_notify(link, event);
}

namespace {

// Crash children re-run the binary for their one test, so no other host
// thread of the harness is forked half-way.
struct DeathTestStyle {
    DeathTestStyle() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
} death_test_style;

} // namespace
