// The pins socket: one client at a time, lines both ways (LineServer). The
// server's thread parses the client's lines and posts the commands into the
// core; the lines the models emit are queued by the sink on the core's
// thread. It never touches model state itself.
#include "chip_gpio.h"

#include <device_env.h>
#include <line_server.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <cstdio>
#include <optional>
#include <string>

namespace chip_gpio {

namespace {

LineServer& server() {
    static LineServer instance;
    return instance;
}

void handle_line(uint64_t client, const std::string& line) {
    std::string error;
    std::optional<PinsCommand> command = pins_parse(line, &error);
    if(!command) {
        server().send(client, "error " + error + "\n");
        return;
    }
    sim_inbox_post([c = *command] { pins_apply(c); });
}

void start_in_device_mode(void*) {
    if(!device_mode() || server().running()) return;
    const std::string path = std::string(device_run_dir()) + "/pins.sock";
    if(!pins_server_start(path)) std::fprintf(stderr, "pins: cannot serve %s\n", path.c_str());
}

struct Registration {
    Registration() { sim_reset_hook_add(start_in_device_mode, nullptr); }
};
const Registration registration;

} // namespace

bool pins_server_start(const std::string& path) {
    // The current outputs go to a new client first, read on the core's thread.
    const bool started = server().start(path, handle_line, [](uint64_t client) {
        sim_inbox_post([client] { server().send(client, state_lines()); });
    });
    if(started) set_output_sink([](const std::string& line) { server().send(line + "\n"); });
    return started;
}

void pins_server_stop() {
    if(!server().running()) return;
    server().stop();
    set_output_sink(nullptr);
}

} // namespace chip_gpio
