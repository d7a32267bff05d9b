// Links between the units of the pin models.
#pragma once

#include "chip_gpio.h"

#include <cstdint>
#include <string>

namespace chip_gpio::detail {

// HP pad handed to a peripheral as an output with function `fn`.
bool hp_pad_drives_function(uint8_t pin, uint8_t fn);
// The LED pins or PWM channels changed: recompute the LED output.
void led_update();
// The LED output as a pins line.
std::string led_state_line();
// Output change notifications to the sink.
void emit(const std::string& line);

} // namespace chip_gpio::detail
