// Build without Mbed TLS: nothing to set up.
#include "k37_vendor.h"

extern "C" void sl_mbedtls_init(void) {}
