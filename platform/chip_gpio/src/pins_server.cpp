// The pins socket: several clients at once, lines both ways (LineServer).
// The server's thread parses the clients' lines and posts the commands into
// the core, behind what the link's far end wrote before them; the lines the
// models emit are queued by the sink on the core's thread for every client.
// It never touches model state itself.
#include "chip_gpio.h"

#include <device_env.h>
#include <line_server.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace chip_gpio {

namespace {

constexpr size_t kMaxClients = 16;

LineServer& server() {
    static LineServer instance(64 * 1024, 1024, kMaxClients);
    return instance;
}

void handle_line(uint64_t client, const std::string& line) {
    std::string error;
    std::optional<PinsCommand> command = pins_parse(line, &error);
    if(!command) {
        server().send(client, "error " + error + "\n");
        return;
    }
    device_far_end_post([c = *command, client] {
        const std::string refused = pins_apply(c);
        if(!refused.empty()) server().send(client, "error " + refused + "\n");
    });
}

// Whom the link socket serves, by process id.
std::string link_line() {
    const long pid = device_link_client();
    return "link " + (pid == 0 ? std::string("none") : std::to_string(pid)) + "\n";
}

void on_reset(void*) {
    if(server().running()) {
        // The board restarted: every client learns its outputs afresh.
        sim_inbox_post([] { server().send(state_lines() + link_line()); });
        return;
    }
    if(!device_mode()) return;
    const std::string path = std::string(device_run_dir()) + "/" + kPinsSocket;
    if(!pins_server_start(path)) device_fail("cannot serve the pins socket %s: %s", path.c_str(), std::strerror(errno));
}

struct Registration {
    Registration() { sim_reset_hook_add(on_reset, nullptr); }
};
const Registration registration;

} // namespace

bool pins_server_start(const std::string& path) {
    // The current outputs go to a new client first, read on the core's thread.
    const bool started = server().start(path, handle_line, [](uint64_t client) {
        sim_inbox_post([client] { server().send(client, state_lines() + link_line()); });
    });
    if(started) {
        set_output_sink([](const std::string& line) { server().send(line + "\n"); });
        // Read on the core's thread, as a new client's state is: the last
        // line a client gets is the current one.
        device_set_link_client_sink([] { sim_inbox_post([] { server().send(link_line()); }); });
    }
    return started;
}

void pins_server_stop() {
    if(!server().running()) return;
    device_set_link_client_sink(nullptr);
    server().stop();
    set_output_sink(nullptr);
}

} // namespace chip_gpio
