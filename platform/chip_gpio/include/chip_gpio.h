// Models of the pads and GPIO of the three pin domains, the motor-control
// PWM behind the RGB LED and the quadrature decoder behind the encoder, and
// the board's outside as the pins socket (PINS.md) and tests drive it.
//
// All functions run on the simulated core's host thread (test body between
// runs, model events, inbox jobs); host threads post into the core through
// sim_inbox_post.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace chip_gpio {

enum class Domain : uint8_t { Hp, Ulp, Uulp };

inline constexpr uint8_t kHpPins = 128;
inline constexpr uint8_t kUlpPins = 16;
inline constexpr uint8_t kUulpPins = 5;

// What the board's outside does to a line. A line nothing drives reads its
// pad's pull, else high where the board pulls it up (the buttons, the
// switch's Off position, the request line), else it floats low.
enum class Drive : uint8_t { Released, Low, High };

void set_external(Domain domain, uint8_t pin, Drive drive);
// The line's level as the outside sees it.
bool level(Domain domain, uint8_t pin);
// The chip's own drive of the line (output enabled and the output latch).
bool chip_drives_low(Domain domain, uint8_t pin);

// Board controls, by the names of the pins socket.
// Buttons "Ok", "Back", "Start/Pause" (active low). False for another name.
bool button(std::string_view name, bool down);
// Switch position "Orvel", "Status", "Off", "Apps", "Settings": that pin low,
// the other four released. False for another name.
bool switch_position(std::string_view name);
// The peer's side of the open-drain request line (ULP 1).
void request_pull_low(bool low);
bool request_level();

// Encoder: `steps` detents (sign = direction), one every `spacing_ns`,
// the first at the next scheduling point.
inline constexpr uint64_t kEncoderStepNs = 1000000; // 1 ms
void encoder_turn(int steps, uint64_t spacing_ns = kEncoderStepNs);
uint16_t qei_position();
// Length of one velocity measuring window as programmed.
uint64_t qei_window_ns();

// LED: the duty values driven on the red, green and blue pins (0 while a
// channel is stopped or its pin is not handed to the PWM).
struct Led {
    uint16_t red;
    uint16_t green;
    uint16_t blue;
    bool operator==(const Led&) const = default;
};
Led led();
// Raw channel state, for tests.
uint16_t pwm_duty(uint8_t channel);
uint16_t pwm_period(uint8_t channel);
bool pwm_running(uint8_t channel);

// Lines the board sends out ("led r g b", "request low|high"); called on the
// core's thread whenever an output changes. One sink; null removes it.
using OutputSink = std::function<void(const std::string& line)>;
void set_output_sink(OutputSink sink);
// The current state as output lines (sent to a new pins client).
std::string state_lines();

// Pins protocol: one input line, parsed on any thread, applied on the core.
struct PinsCommand {
    enum class Kind : uint8_t { Button, Switch, Encoder, Request, Reset } kind;
    std::string name;
    bool flag = false; // button down / request low
    int steps = 0;
};
std::optional<PinsCommand> pins_parse(std::string_view line, std::string* error);
// Returns why the command was refused, "" when it was applied.
std::string pins_apply(const PinsCommand& command);
// Encoder detents queued and not yet turned.
size_t encoder_pending();
inline constexpr size_t kMaxEncoderPending = 10000;

// The pins socket <dir>/pins.sock, served from a host thread. Started by
// the model on reset in device mode; tests may start it themselves.
bool pins_server_start(const std::string& path);
void pins_server_stop();

} // namespace chip_gpio
