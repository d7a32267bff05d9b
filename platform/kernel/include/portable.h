// The kernel's heap, supplied by the port (in the device, the firmware's
// core heap).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* pvPortMalloc(size_t size);
void vPortFree(void* ptr);

#ifdef __cplusplus
}
#endif
