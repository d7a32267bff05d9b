/* A fatal error of the host side of the simulation (not a firmware crash):
 * ends the process with SIGABRT without calling abort(), which the device
 * program gives to the firmware's crash report. */
#ifndef SIM_FATAL_H
#define SIM_FATAL_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) void sim_fatal(void);

#ifdef __cplusplus
}
#endif

#endif
