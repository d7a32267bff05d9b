/*
 * Wraps calls on NVM3's default instance as booleans. Reads and counter calls first ask
 * nvm3_getObjectInfo for the object's type and size. If the key is missing, or holds the other
 * type or another length, they return false without calling the read.
 */
#include "system/nvm3_test/helpers.h"

namespace {

// A missing key fails here as well.
bool is_counter(nvm3_ObjectKey_t key) {
    uint32_t type = 0;
    size_t len = 0;
    return nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &len) == NVM3_OK &&
           type == NVM3_OBJECTTYPE_COUNTER;
}

} // namespace

bool nvm3_test_init() {
    return nvm3_initDefault() == NVM3_OK;
}

void nvm3_test_deinit() {
    nvm3_deinitDefault();
}

bool nvm3_test_write(nvm3_ObjectKey_t key, const void* data, size_t len) {
    return nvm3_writeData(nvm3_defaultHandle, key, data, len) == NVM3_OK;
}

bool nvm3_test_read(nvm3_ObjectKey_t key, void* data, size_t len) {
    uint32_t type = 0;
    size_t size = 0;
    if(nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &size) != NVM3_OK) return false;
    // A size mismatch is refused here and not left to the read call, so the caller's buffer is
    // filled whole or not at all.
    if(type != NVM3_OBJECTTYPE_DATA || size != len) return false;
    return nvm3_readData(nvm3_defaultHandle, key, data, len) == NVM3_OK;
}

bool nvm3_test_delete(nvm3_ObjectKey_t key) {
    return nvm3_deleteObject(nvm3_defaultHandle, key) == NVM3_OK;
}

bool nvm3_test_write_counter(nvm3_ObjectKey_t key, uint32_t value) {
    return nvm3_writeCounter(nvm3_defaultHandle, key, value) == NVM3_OK;
}

bool nvm3_test_read_counter(nvm3_ObjectKey_t key, uint32_t* value) {
    // The && skips the read when the key does not hold a counter.
    return is_counter(key) && nvm3_readCounter(nvm3_defaultHandle, key, value) == NVM3_OK;
}

bool nvm3_test_increment_counter(nvm3_ObjectKey_t key, uint32_t* value) {
    return is_counter(key) && nvm3_incrementCounter(nvm3_defaultHandle, key, value) == NVM3_OK;
}

bool nvm3_test_erase_all() {
    return nvm3_eraseAll(nvm3_defaultHandle) == NVM3_OK;
}
