/* The chip vendor's start-up and clock operations that the board layer
 * calls. Small stand-ins of ours acting on the chip models: they keep the
 * vendor's names, arguments and the convention that 0 is success. */
#ifndef K37_VENDOR_H
#define K37_VENDOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t rsi_error_t;
#define RSI_OK 0

typedef struct M4CLK_Type M4CLK_Type;
#define M4CLK ((M4CLK_Type*)0x46000000u)

typedef enum M4_SOC_CLK_SRC_SEL {
    M4_ULPREFCLK = 0,
    M4_ULPRCCLK = 1,
    M4_SOCPLLCLK = 2,
    M4_MODEMPLLCLK1 = 3,
    M4_INTFPLLCLK = 4,
    M4_SLEEPCLK = 5,
} M4_SOC_CLK_SRC_SEL_T;

/* Run by the reset handler before the static constructors. */
void SystemInit(void);
/* Sets SystemCoreClock from the clock the core runs on now. */
void SystemCoreClockUpdate(void);

rsi_error_t RSI_CLK_M4SocClkConfig(M4CLK_Type* pCLK, M4_SOC_CLK_SRC_SEL_T clkSource, uint32_t divFactor);
rsi_error_t RSI_PS_PS4SetRegisters(void);
rsi_error_t RSI_CLK_SetSocPllFreq(const M4CLK_Type* pCLK, uint32_t socPllFreq, uint32_t pllRefClk);

/* Installs Mbed TLS's threading hooks on core mutexes. */
void sl_mbedtls_init(void);

#ifdef __cplusplus
}
#endif

#endif
