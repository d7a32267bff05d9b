// The vendor's Mbed TLS set-up: its mutexes are core mutexes.
#include "fw_test.h"
#include "mivo/core/mutex.h"
#include "mivo/core/thread.h"

#include <k37_vendor.h>
#include <mbedtls/threading.h>

#include <gtest/gtest.h>

namespace {

TEST(VendorMbedtls, ThreadingHooksUseCoreMutexes) {
    ASSERT_TRUE(fw_test::run_booted([] {
        sl_mbedtls_init();
        mbedtls_threading_mutex_t m{};
        mbedtls_mutex_init(&m);
        ASSERT_NE(m.mutex, nullptr);
        EXPECT_EQ(mbedtls_mutex_lock(&m), 0);
        EXPECT_EQ(mivo_mutex_get_owner(m.mutex), mivo_thread_get_current_id());
        EXPECT_EQ(mbedtls_mutex_unlock(&m), 0);
        EXPECT_EQ(mivo_mutex_get_owner(m.mutex), nullptr);
        mbedtls_mutex_free(&m);
        EXPECT_EQ(m.mutex, nullptr);
        // A mutex that was never set up is refused, not dereferenced.
        EXPECT_EQ(mbedtls_mutex_lock(&m), MBEDTLS_ERR_THREADING_BAD_INPUT_DATA);
    }));
}

} // namespace
