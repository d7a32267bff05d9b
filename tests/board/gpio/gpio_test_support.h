// Shared pieces of the pin tests: callback recording and board bring-up of
// the pin layer inside a scenario.
#pragma once

#include "fw_test.h"

#include "chip_gpio.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_resources.h"

#include <chip_bus.h>
#include <sim_cpu.h>
#include <sim_time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gpio_test {

// One callback run, as the callback saw its context.
struct Call {
    uint32_t exception;  // active exception number
    int32_t priority;    // execution priority (register byte)
    void* context;
    uint64_t time_ns;
};

inline std::vector<Call>& calls() {
    static std::vector<Call> list;
    return list;
}

inline void record(void* context) {
    calls().push_back({sim_cpu_get_ipsr(), sim_cpu_execution_priority(), context, sim_time_ns()});
}

// Lines the board sent out, with their times.
struct OutLine {
    std::string text;
    uint64_t time_ns;
};

inline std::vector<OutLine>& out_lines() {
    static std::vector<OutLine> list;
    return list;
}

inline void capture_outputs() {
    out_lines().clear();
    chip_gpio::set_output_sink([](const std::string& line) { out_lines().push_back({line, sim_time_ns()}); });
}

// Priority register byte of a level.
constexpr int32_t prio_byte(uint8_t level) {
    return level << 2;
}

// The early and late pin steps of the board's two sequences.
inline void bring_up_pins() {
    mivo_hal_resources_init_early();
    mivo_hal_resources_init();
}

} // namespace gpio_test
