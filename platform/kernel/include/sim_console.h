/* Raw log output of the core. Device mode: stdout. Harness mode: captured
 * for the test (sim::console_text), echoed to stdout when SIM_ECHO=1. */
#ifndef SIM_CONSOLE_H
#define SIM_CONSOLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void sim_console_write(const char* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
