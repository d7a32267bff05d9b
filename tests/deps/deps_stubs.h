#pragma once
// Test doubles for what the firmware supplies to lwIP and Mbed TLS.

#include <cstddef>
#include <cstdint>

// The core heap's entry points, served by the host allocator and counted.
struct HeapStubCounters {
    size_t allocations;
    size_t outstanding;
};
HeapStubCounters heap_stub_counters();

// The Mbed TLS hooks installed before the first test.
struct MbedtlsHookCounters {
    size_t allocations;
    size_t outstanding;
    size_t locks;
};
MbedtlsHookCounters mbedtls_hook_counters();

// Restarts the deterministic PSA random stream.
void test_rng_reset(uint64_t seed);
