// The hooks the firmware installs into Mbed TLS, as test doubles: counted
// allocation over the host heap, host mutexes, and a repeatable random stream.
#include "deps_stubs.h"

#include <gtest/gtest.h>
#include <mbedtls/platform.h>
#include <mbedtls/threading.h>
#include <psa/crypto.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {
// Counts every successful allocation the library makes and is never decremented, so tests compare
// snapshots taken before and after the work they measure.
std::atomic<size_t> allocations{0};
// Blocks handed out and not yet freed; if a test ends with the value it started with, everything
// allocated in between was returned.
std::atomic<size_t> outstanding{0};
std::atomic<size_t> locks{0};

void* counted_calloc(size_t count, size_t size) {
    void* block = std::calloc(count, size);
    // A failed calloc returns null and changes neither counter.
    if(block != nullptr) {
        allocations++;
        outstanding++;
    }
    return block;
}

void counted_free(void* block) {
    // Freeing null is allowed and leaves outstanding untouched, so it stays in step with the count
    // of blocks actually handed out.
    if(block == nullptr) return;
    outstanding--;
    std::free(block);
}

// The mutex slot holds a core-runtime mutex in the firmware; here a host one.
std::mutex* host_mutex(mbedtls_threading_mutex_t* m) {
    return reinterpret_cast<std::mutex*>(m->mutex);
}

void mutex_init(mbedtls_threading_mutex_t* m) {
    // Each slot gets its own heap mutex; mutex_free deletes it and nulls the slot, so a later lock
    // or unlock reports bad input instead of using freed memory.
    m->mutex = reinterpret_cast<MivoMutex*>(new std::mutex);
}

void mutex_free(mbedtls_threading_mutex_t* m) {
    delete host_mutex(m);
    m->mutex = nullptr;
}

int mutex_lock(mbedtls_threading_mutex_t* m) {
    if(m->mutex == nullptr) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    host_mutex(m)->lock();
    // Counted only after the lock is held; unlocks are not counted.
    locks++;
    return 0;
}

int mutex_unlock(mbedtls_threading_mutex_t* m) {
    if(m->mutex == nullptr) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    host_mutex(m)->unlock();
    return 0;
}

// SplitMix64: a fixed stream, so every run draws the same bytes.
std::mutex rng_lock;
uint64_t rng_state = 1;

// Callers must hold rng_lock, because rng_state is also written by test_rng_reset.
uint64_t next_word() {
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class MbedtlsHooks : public ::testing::Environment {
public:
    void SetUp() override {
        mbedtls_platform_set_calloc_free(counted_calloc, counted_free);
        mbedtls_threading_set_alt(mutex_init, mutex_free, mutex_lock, mutex_unlock);
    }
    void TearDown() override {
        // PSA is released first, while the installed mutex functions are still in place, and the
        // threading hooks are removed after it.
        mbedtls_psa_crypto_free();
        mbedtls_threading_free_alt();
    }
};

// Registering during static initialisation makes gtest call SetUp before the first test without
// any test asking for it.
[[maybe_unused]] auto* const hooks = ::testing::AddGlobalTestEnvironment(new MbedtlsHooks);
} // namespace

MbedtlsHookCounters mbedtls_hook_counters() {
    return {allocations.load(), outstanding.load(), locks.load()};
}

void test_rng_reset(uint64_t seed) {
    std::lock_guard<std::mutex> guard(rng_lock);
    rng_state = seed;
}

psa_status_t mbedtls_psa_external_get_random(
    mbedtls_psa_external_random_context_t*, uint8_t* output, size_t output_size,
    size_t* output_length) {
    std::lock_guard<std::mutex> guard(rng_lock);
    // Each 8-byte word fills the output low byte first, and a shorter tail takes only its low
    // bytes: 10 requested bytes use all of one word and bytes 0 and 1 of the next.
    for(size_t i = 0; i < output_size; i += 8) {
        uint64_t word = next_word();
        for(size_t j = 0; j < 8 && i + j < output_size; j++) {
            output[i + j] = static_cast<uint8_t>(word >> (8 * j));
        }
    }
    *output_length = output_size;
    return PSA_SUCCESS;
}
