#pragma once
// The self-test's calls on the default object store: true on status 0, with
// the type and size checks the reads need. Each runs between the store's
// lock hooks.

#include <nvm3.h>

#include <cstddef>
#include <cstdint>

bool nvm3_test_init();
void nvm3_test_deinit();
bool nvm3_test_write(nvm3_ObjectKey_t key, const void* data, size_t len);
// Only a data object of exactly `len` bytes is read.
bool nvm3_test_read(nvm3_ObjectKey_t key, void* data, size_t len);
bool nvm3_test_delete(nvm3_ObjectKey_t key);
bool nvm3_test_write_counter(nvm3_ObjectKey_t key, uint32_t value);
bool nvm3_test_read_counter(nvm3_ObjectKey_t key, uint32_t* value);
// `value` may be null.
bool nvm3_test_increment_counter(nvm3_ObjectKey_t key, uint32_t* value);
bool nvm3_test_erase_all();
