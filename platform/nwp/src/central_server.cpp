// The central socket of the device program (CENTRAL.md): one client at a
// time on DIR/central.sock (LineServer), one command a line, each answered by
// lines that end with "ok" or "error ...". Every command runs on the core
// (inbox job), which queues its answer for the client that asked.
#include "nwp_sim_ble.h"

#include "device_env.h"
#include "line_server.h"
#include "sim_reset.h"
#include "sim_time.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>

namespace {

// Checked after a trailing CR is removed; longer lines get an error and never reach the core.
constexpr size_t kMaxLine = 1024;

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char t[3];
    for(uint8_t b : bytes) {
        std::snprintf(t, sizeof t, "%02x", b);
        out += t;
    }
    return out;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
    // Two hex digits a byte; an odd length fails, and an empty text succeeds with no bytes.
    if(text.size() % 2) return false;
    out.clear();
    for(size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        // The isxdigit checks reject pairs such as "+f" that %2x alone would accept.
        if(std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1 || !std::isxdigit(text[i]) ||
           !std::isxdigit(text[i + 1]))
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Decimal, or hex after 0x: a leading zero is no octal.
bool parse_handle(const std::string& text, uint16_t& out) {
    // "0x1f" gives 31 and "010" gives 10; "0x" alone is read as decimal and fails, as do 0, more
    // than five digits and values over 0xFFFF.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if(digits.empty() || digits.size() > 5) return false;
    for(char c : digits) {
        if(!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) return false;
    }
    const unsigned long v = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if(v == 0 || v > 0xFFFF) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

std::string address_text(const nwp_sim_ble::Address& a) {
    char t[18];
    // Bytes print last first: {1,2,3,4,5,6} gives "06:05:04:03:02:01"; 17 characters plus the
    // terminator fill t.
    std::snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return t;
}

// One command, on the core; returns its answer lines.
std::string run_command(const std::string& line) {
    using namespace nwp_sim_ble;
    std::istringstream in(line);
    std::string verb, a1, a2;
    in >> verb >> a1 >> a2;
    std::ostringstream out;
    uint16_t handle = 0;
    std::vector<uint8_t> value;
    if(verb == "scan") {
        const auto result = central_scan();
        if(!result) return "error not advertising\n";
        out << "adv " << address_text(result->address) << " " << hex(result->data) << "\n";
        if(!result->scan_response.empty()) out << "rsp " << hex(result->scan_response) << "\n";
        out << "ok\n";
    } else if(verb == "connect") {
        CentralConfig config;
        // Any first argument other than "enhanced" gives a plain connection.
        config.enhanced = a1 == "enhanced";
        if(!central_connect(config)) return "error not advertising\n";
        out << "ok\n";
    } else if(verb == "disconnect") {
        if(!central_disconnect()) return "error not connected\n";
        out << "ok\n";
    } else if(verb == "link") {
        const Link l = central_link();
        // The link values are printed only when a connection is up.
        if(!central_connected()) return "error not connected\n";
        out << "link mtu " << l.mtu << " interval " << l.interval << " latency " << l.latency << " timeout "
            << l.timeout << " octets " << l.tx_octets << " phy " << unsigned(l.tx_phy) << "\nok\n";
    } else if(verb == "discover") {
        if(!central_connected()) return "error not connected\n";
        for(const Service& s : central_discover()) {
            out << "service " << s.start << " " << s.end << " " << s.uuid << "\n";
            for(const Characteristic& c : s.characteristics) {
                char props[5];
                std::snprintf(props, sizeof props, "0x%02x", c.properties);
                out << "char " << c.declaration << " " << c.value << " " << c.cccd << " " << props << " " << c.uuid
                    << "\n";
            }
        }
        out << "ok\n";
    } else if(verb == "read") {
        if(!parse_handle(a1, handle)) return "error bad handle\n";
        const auto v = central_read(handle);
        if(!v) return "error cannot read\n";
        out << "value " << hex(*v) << "\nok\n";
    } else if(verb == "write") {
        if(!parse_handle(a1, handle) || !parse_hex(a2, value)) return "error usage: write HANDLE HEX\n";
        if(!central_write(handle, value)) return "error cannot write\n";
        out << "ok\n";
    } else if(verb == "subscribe") {
        if(!parse_handle(a1, handle)) return "error bad handle\n";
        if(!central_subscribe(handle)) return "error cannot subscribe\n";
        out << "ok\n";
    } else if(verb == "notifications") {
        // Those received since the last ask.
        for(const Notification& n : central_notifications()) {
            out << "notify " << n.handle << " " << hex(n.value) << "\n";
        }
        // Cleared after listing, so each notification is reported once.
        central_clear_notifications();
        out << "ok\n";
    } else {
        return "error unknown command\n";
    }
    return out.str();
}

LineServer& server() {
    static LineServer instance(256 * 1024);
    return instance;
}

void handle_line(uint64_t client, std::string line) {
    // The line is copied into the core job, and the answer goes to the same client id when that
    // job runs.
    if(!line.empty() && line.back() == '\r') line.pop_back();
    if(line.size() > kMaxLine) {
        server().send(client, "error line too long\n");
        return;
    }
    sim_inbox_post([client, line] { server().send(client, run_command(line)); });
}

void start_in_device_mode(void*) {
    // Runs at every reset; outside device mode, or with the server already up, it does nothing, so
    // one server outlives resets. A failed start is only reported on stderr.
    if(!device_mode() || server().running()) return;
    const std::string path = std::string(device_run_dir()) + "/" + kCentralSocket;
    if(!server().start(path, handle_line)) std::fprintf(stderr, "central: cannot serve %s\n", path.c_str());
}

struct Registration {
    Registration() { sim_reset_hook_add(start_in_device_mode, nullptr); }
} registration;

} // namespace
