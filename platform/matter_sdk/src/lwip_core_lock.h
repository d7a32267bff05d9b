#pragma once
// lwIP's core lock for one scope: how the stack's thread enters lwIP.
#include <lwip/tcpip.h>

namespace chip::Inet {

struct CoreLock {
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

} // namespace chip::Inet
