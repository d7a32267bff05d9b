/*
 * Starts lwIP's tcpip thread and blocks the caller on a one-shot semaphore until that thread's
 * ready callback releases it, then creates the "network" record so that any later opener finds the
 * stack running.
 */
#include "services/network/network.h"

#include "lwip/tcpip.h"

#include "mivo/core/check.h"
#include "mivo/core/record.h"
#include "mivo/core/semaphore.h"

namespace {

void network_tcpip_ready(void* context) {
    mivo_check(mivo_semaphore_release(static_cast<MivoSemaphore*>(context)) == MivoStatusOk);
}

} // namespace

void network_on_system_start() {
    MivoSemaphore* ready = mivo_semaphore_alloc(1, 0);
    tcpip_init(network_tcpip_ready, ready);
    mivo_check(mivo_semaphore_acquire(ready, MivoWaitForever) == MivoStatusOk);
    mivo_semaphore_free(ready);
    mivo_record_create("network", nullptr);
}

void* network_init_current_thread(void* instance) {
    return instance;
}
