// Fuzz target: one line of the pins socket. A refused line says why; an
// accepted one is a command the board can carry out and reads back the same
// when written out again.
#include <chip_gpio.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string line_of(const chip_gpio::PinsCommand& c) {
    using Kind = chip_gpio::PinsCommand::Kind;
    switch(c.kind) {
    case Kind::Button: return "button " + c.name + (c.flag ? " down" : " up");
    case Kind::Switch: return "switch " + c.name;
    case Kind::Encoder: return "encoder " + std::string(c.steps < 0 ? "-" : "+") + std::to_string(std::abs(c.steps));
    case Kind::Request: return c.flag ? "request low" : "request release";
    case Kind::Reset: return "reset";
    }
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto command = chip_gpio::pins_parse(line, &error);
    if(!command) {
        if(error.empty()) abort();
        return 0;
    }
    if(command->kind == chip_gpio::PinsCommand::Kind::Encoder &&
        (command->steps == 0 || std::abs(command->steps) > 10000)) {
        abort();
    }
    const auto again = chip_gpio::pins_parse(line_of(*command), nullptr);
    if(!again || again->kind != command->kind || again->name != command->name || again->flag != command->flag ||
        again->steps != command->steps) {
        abort();
    }
    return 0;
}
