#include "serial_test_support.h"

#include "mivo_hal_dma.h"

namespace serial_test {

void dma_up() {
    mivo_hal_dma_init_early();
}

MivoHalSerialHandle* handle(MivoHalSerialId id) {
    // Lives in the test program, not in firmware data: reset each boot here.
    static MivoHalSerialHandle handles[MivoHalSerialIdMax];
    handles[id] = {id, true};
    return &handles[id];
}

std::vector<std::pair<uint32_t, uint32_t>> writes_to(uint32_t first, uint32_t last) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for(const ChipBusTraceEntry& e : chip_bus_trace()) {
        if(e.write && e.addr >= first && e.addr <= last) out.emplace_back(e.addr, e.value);
    }
    return out;
}

sim::RunResult run_until(std::function<bool()> done, uint64_t limit_ns) {
    return sim::run_until(std::move(done), limit_ns);
}

} // namespace serial_test
