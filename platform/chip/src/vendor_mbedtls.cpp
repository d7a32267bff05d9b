// The vendor's Mbed TLS platform set-up: its threading hooks on core mutexes.
#include "k37_vendor.h"

#include "mivo/core/mutex.h"

#include <mbedtls/threading.h>

namespace {

// Allocates a normal core mutex for each Mbed TLS mutex. If the handle comes back null, the lock
// and unlock hooks report bad input data instead of calling into the core.
void mutex_init(mbedtls_threading_mutex_t* m) {
    m->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
}

void mutex_free(mbedtls_threading_mutex_t* m) {
    // Clearing the handle makes a second free do nothing, and makes a later lock report bad input
    // data.
    if(m->mutex) mivo_mutex_free(m->mutex);
    m->mutex = nullptr;
}

int mutex_lock(mbedtls_threading_mutex_t* m) {
    if(!m->mutex) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    // Waits without a time limit. Any status other than Ok becomes the generic Mbed TLS mutex
    // error.
    return mivo_mutex_acquire(m->mutex, MivoWaitForever) == MivoStatusOk ? 0 : MBEDTLS_ERR_THREADING_MUTEX_ERROR;
}

int mutex_unlock(mbedtls_threading_mutex_t* m) {
    if(!m->mutex) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    return mivo_mutex_release(m->mutex) == MivoStatusOk ? 0 : MBEDTLS_ERR_THREADING_MUTEX_ERROR;
}

} // namespace

extern "C" void sl_mbedtls_init(void) {
    // This must run before Mbed TLS initialises any of its mutexes, because mutexes set up earlier
    // would not use these hooks.
    mbedtls_threading_set_alt(&mutex_init, &mutex_free, &mutex_lock, &mutex_unlock);
}
