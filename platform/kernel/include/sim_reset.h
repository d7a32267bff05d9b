/* Models outside the kernel (chip peripherals, the network processor) reset
 * with the simulated core: each registers a hook once, and every reset of the
 * core (sim::reset) calls the hooks in registration order. */
#ifndef SIM_RESET_H
#define SIM_RESET_H

#ifdef __cplusplus
extern "C" {
#endif

void sim_reset_hook_add(void (*fn)(void*), void* ctx);
/* Called by the harness on every reset. */
void sim_reset_hooks_run(void);

#ifdef __cplusplus
}
#endif

#endif
