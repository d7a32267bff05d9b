/*
 * Stands in for the device with a simulated chip: bytes pass through USART0 as if from its far
 * end, pin command lines go to the GPIO parser, and GPIO output lines are gathered until
 * read_lines takes them.
 */
#include "intercom_peer/sim_device.h"

#include <chip_gpio.h>
#include <chip_uart.h>
#include <sim_harness.h>

#include <algorithm>
#include <utility>

namespace intercom_peer {

SimDevice::SimDevice() {
    chip_gpio::set_output_sink([this](const std::string& line) { lines_.push_back(line); });
}

// The sink holds `this`, so it is cleared here before the object goes away.
SimDevice::~SimDevice() { chip_gpio::set_output_sink(nullptr); }

void SimDevice::write(std::span<const uint8_t> bytes) {
    chip_uart::peer_send(chip_uart::Port::Usart0, bytes.data(), bytes.size());
}

size_t SimDevice::read(std::span<uint8_t> out) {
    // Fetches and clears the port only once every buffered byte is handed out, so no byte is read
    // twice.
    if(pending_at_ >= pending_.size()) {
        pending_ = chip_uart::peer_received(chip_uart::Port::Usart0);
        chip_uart::peer_clear(chip_uart::Port::Usart0);
        pending_at_ = 0;
    }
    const size_t n = std::min(out.size(), pending_.size() - pending_at_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), n, out.begin());
    pending_at_ += n;
    return n;
}

void SimDevice::set_reading(bool reading) {
    chip_uart::peer_set_ready(chip_uart::Port::Usart0, reading);
}

// Time spent waiting while the simulator is halted is added here, so timeouts still expire.
uint64_t SimDevice::now_ns() { return sim::now_ns() + halted_ns_; }

void SimDevice::wait(uint64_t ns) {
    if(sim::is_halted()) {
        halted_ns_ += ns;
        return;
    }
    sim::run_for(ns);
}

void SimDevice::write_line(std::string_view line) {
    std::string error;
    if(auto command = chip_gpio::pins_parse(line, &error)) chip_gpio::pins_apply(*command);
}

std::vector<std::string> SimDevice::read_lines() { return std::exchange(lines_, {}); }

} // namespace intercom_peer
