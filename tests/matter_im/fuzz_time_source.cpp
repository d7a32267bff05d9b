// libFuzzer target: the report the node reads from its trusted time source,
// as its chunks come (the input split at a chosen point into two chunks of
// one read, the source on a chosen endpoint), and the time taken from it:
// one that fits the seconds the node keeps never wraps when the round trip
// is added.
// Input: [endpoint][split][chunk 1 | chunk 2].
#include "../../platform/matter_node_clients/time-sync-client/TimeSourceReport.h"

#include <cstdint>
#include <vector>

#include "../support/fuzz_stack_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace chip::app::im;
    if(size < 2) return 0;
    const TimeSyncPeer peer{1, 0x1B669, data[0]};
    const size_t split = size - 2 == 0 ? 0 : data[1] % (size - 2 + 1);
    // Exact-size copies, so a read past a chunk is caught.
    const std::vector<uint8_t> first(data + 2, data + 2 + split), second(data + 2 + split, data + size);
    TimeSourceReport report;
    for(const std::vector<uint8_t>* chunk : {&first, &second}) {
        if(ParseTimeSourceReport(chip::ByteSpan(chunk->data(), chunk->size()), peer, report) != CHIP_NO_ERROR) return 0;
        if(!report.more) break;
    }
    if(!report.utc) return 0;
    constexpr uint64_t kMaxHalfTripUs = uint64_t{UINT32_MAX} * 500; // a round trip's half in µs
    for(uint64_t halfTripUs : {uint64_t{0}, uint64_t{1}, kMaxHalfTripUs}) {
        if(!FitsChipEpochSeconds(*report.utc) || !FitsChipEpochSeconds(*report.utc + halfTripUs)) continue;
        const uint64_t sinceEpochUs = *report.utc + halfTripUs;
        if(sinceEpochUs < *report.utc || sinceEpochUs / 1'000'000 > UINT32_MAX) __builtin_trap();
    }
    return 0;
}
