/*
 * Brings the board up in two phases. mivo_hal_init_early starts the core, clocks, buses and, where
 * built in, DMA and the GPIO pads, and only then the OS layer. mivo_hal_init then sets up memory,
 * clocks, randomness, interrupt levels, GPIO interrupt lines and PWM, and points Mbed TLS at the
 * core heap. Each optional step is compiled in only when its driver header exists.
 */
#include "mivo_hal_init.h"

#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_interrupt.h"
#include "mivo_hal_memory.h"
#include "mivo_hal_os.h"
#include "mivo_hal_random.h"

#include <k37_vendor.h>

#include "mivo/core/memmgr.h"

#include <mbedtls/platform.h>

#if __has_include("mivo_hal_dma.h")
#include "mivo_hal_dma.h"
// Defined only when the header is found, so boards without this driver skip its init calls.
#define MIVO_HAL_HAS_DMA 1
#endif
#if __has_include("mivo_hal_resources.h")
#include "mivo_hal_resources.h"
#define MIVO_HAL_HAS_RESOURCES 1
#endif
#if __has_include("mivo_hal_pwm.h")
#include "mivo_hal_pwm.h"
#define MIVO_HAL_HAS_PWM 1
#endif
#if __has_include("mivo_hal_serial_control.h")
#include "mivo_hal_serial_control.h"
#define MIVO_HAL_HAS_SERIAL_CONTROL 1
#endif

// The order matters to each step: see the drivers' start-up notes.
void mivo_hal_init_early() {
    mivo_hal_cortex_init_early();
    mivo_hal_clock_init_early();
    mivo_hal_bus_init_early();
#ifdef MIVO_HAL_HAS_DMA
    mivo_hal_dma_init_early();
#endif
#ifdef MIVO_HAL_HAS_RESOURCES
    mivo_hal_resources_init_early();
#endif
    mivo_hal_os_init();
}

void mivo_hal_init() {
    mivo_hal_memory_init();
    mivo_hal_clock_init();
    mivo_hal_random_init();
#ifdef MIVO_HAL_HAS_SERIAL_CONTROL
    mivo_hal_serial_control_init();
#endif
    mivo_hal_interrupt_init();
#ifdef MIVO_HAL_HAS_RESOURCES
    mivo_hal_resources_init();
#endif
#ifdef MIVO_HAL_HAS_PWM
    mivo_hal_pwm_init();
#endif
    sl_mbedtls_init();
    // Mbed TLS allocates from the core heap from here on.
    mbedtls_platform_set_calloc_free(&mivo_calloc, &mivo_free);
}
