/*
 * Carries out the "wifi" subcommand on the host side of the channel link. Plain words and a parsed
 * connect line become Wi-Fi service requests, and "data --tap NAME" bridges the WifiData channel
 * to a host TAP interface. wifi_command always runs wifi_args_valid first, so later code can
 * ignore parse results it has already checked. exchange sends one request on the Wifi channel,
 * prints every answer it can decode, and returns only when an answer's type matches the request's
 * first byte. bridge loops over TAP reads and peer frames until a signal sets stop_requested or
 * the peer closes.
 */
#include "wifi_command.h"
#include "command_line.h"

#include "intercom_peer/wall_budgets.h"
#include "intercom_peer/wifi.h"
#include "intercom_peer/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace intercom_peer {

namespace {

// Both budgets are in nanoseconds. exchange applies them to each single wait, not to the whole
// exchange.
constexpr uint64_t kConnectNs = budget::kWifiConnect.ns();
constexpr uint64_t kReplyNs = budget::kWifiReply.ns();
// Channel numbers as bytes, as send and recv_channel take them.
constexpr auto kWifi = static_cast<uint8_t>(Channel::Wifi);
constexpr auto kWifiData = static_cast<uint8_t>(Channel::WifiData);
// At most one link piece towards the device: 1019 less the Ethernet header.
constexpr int kTapMtu = 1005;

bool parse_connect(const std::vector<const char*>& args, wifi::ConnectArgs& out) {
    if(args.size() < 3) return false;
    out.ssid = args[1];
    // An empty word is no level: an open network is asked for as 0.
    const auto security = parse_decimal(args[2], 10);
    // A security word that parse_decimal refuses rejects the whole line.
    if(!security) return false;
    out.security = static_cast<uint8_t>(*security);
    size_t i = 3;
    std::string address;
    std::string gateway;
    if(i < args.size() && std::strcmp(args[i], "dhcp") == 0) {
        i++;
    } else if(i < args.size() && std::strcmp(args[i], "static") == 0) {
        // static needs two more words; a missing gateway gives i + 2 == size.
        if(i + 2 >= args.size()) return false;
        out.dhcp = false;
        address = args[i + 1];
        gateway = args[i + 2];
        i += 3;
    }
    // The family word is only looked for after the addressing words, so "v6 static ..." leaves
    // words over and fails the check below.
    if(i < args.size() && (std::strcmp(args[i], "v4") == 0 || std::strcmp(args[i], "v6") == 0)) {
        out.v6 = args[i][1] == '6';
        i++;
    }
    // Any extra or misplaced word makes the line invalid.
    if(i != args.size()) return false;
    if(out.dhcp) return true;
    const size_t slash = address.find('/');
    if(slash == std::string::npos) return false;
    // The prefix limit follows the family: 32 for v4, 128 for v6.
    const auto prefix = parse_decimal(address.c_str() + slash + 1, out.v6 ? 128 : 32);
    if(!prefix) return false;
    const std::string host = address.substr(0, slash);
    // For v6 only the address and gateway are stored; mask4 is not filled.
    if(out.v6) {
        return inet_pton(AF_INET6, host.c_str(), out.global6.data()) == 1 &&
               inet_pton(AF_INET6, gateway.c_str(), out.gateway6.data()) == 1;
    }
    // A shift by 32 is undefined for a 32-bit value, so prefix 0 is handled on its own. For /24:
    // 0xFFFFFFFF << 8 = 0xFFFFFF00.
    const uint32_t mask = *prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - *prefix);
    // The highest byte goes first (b = 0 shifts by 24), so 0xFFFFFF00 becomes 255, 255, 255, 0.
    for(int b = 0; b < 4; b++) out.mask4[b] = static_cast<uint8_t>(mask >> (24 - 8 * b));
    return inet_pton(AF_INET, host.c_str(), out.address4.data()) == 1 &&
           inet_pton(AF_INET, gateway.c_str(), out.gateway4.data()) == 1;
}

// These words take no arguments; wifi_args_valid refuses any words after them.
std::optional<wifi::RequestType> simple_request(const char* word) {
    const std::string w = word;
    if(w == "init") return wifi::RequestType::Init;
    if(w == "deinit") return wifi::RequestType::Deinit;
    if(w == "scan") return wifi::RequestType::Scan;
    if(w == "info") return wifi::RequestType::GetInfo;
    if(w == "disconnect") return wifi::RequestType::Disconnect;
    return std::nullopt;
}

// The answer to `type`; answers of another type are shown and skipped.
int exchange(ChannelPort& peer, const std::vector<uint8_t>& request, uint64_t timeout_ns) {
    // The request's first byte is its type, and the loop waits for an answer of that type.
    const uint8_t type = request[0];
    peer.send(kWifi, request);
    for(;;) {
        // Each call gets the full timeout again, so a steady run of unrelated answers keeps the
        // exchange going.
        const auto frame = peer.recv_channel(kWifi, timeout_ns);
        if(!frame) {
            std::fprintf(stderr, "k37_peer: no answer from the Wi-Fi service\n");
            return 1;
        }
        const auto response = wifi::decode_response(frame->data);
        if(!response) {
            std::fprintf(stderr, "k37_peer: malformed Wi-Fi answer of %zu bytes\n", frame->data.size());
            // A malformed answer is reported but does not end the wait.
            continue;
        }
        std::printf("%s\n", wifi::describe(*response).c_str());
        std::fflush(stdout);
        // Answers to other requests are printed above and then passed over.
        if(response->type != type) continue;
        // Only the matching answer decides the exit status: 0 when its status is 0, 1 otherwise.
        return response->status == 0 ? 0 : 1;
    }
}

// Written only by the SIGTERM and SIGINT handlers and read by bridge's loop; volatile sig_atomic_t
// is the type a signal handler may write.
volatile std::sig_atomic_t stop_requested = 0;

int open_tap(const char* name, std::string* error) {
    // Non-blocking, so read returns at once when no frame is queued, and bridge's inner loop can
    // break out.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if(fd < 0) {
        *error = std::string("/dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    struct ifreq ifr {};
    // IFF_NO_PI leaves out the packet-information header, so each read is exactly one Ethernet
    // frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // wifi_args_valid has already checked that the name fits in IFNAMSIZ with its terminator.
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if(::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        *error = std::string("TUNSETIFF ") + name + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Best effort: the interface may be set up by its owner already.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(s >= 0) {
        struct ifreq mtu {};
        std::snprintf(mtu.ifr_name, IFNAMSIZ, "%s", name);
        mtu.ifr_mtu = kTapMtu;
        (void)::ioctl(s, SIOCSIFMTU, &mtu);
        ::close(s);
    }
    return fd;
}

// Channel 2 both ways: TAP frames to the device (at most one piece), the
// device's pieces joined into frames onto the TAP.
int bridge(ChannelPort& peer, const char* tap_name) {
    std::string error;
    const int tap = open_tap(tap_name, &error);
    if(tap < 0) {
        std::fprintf(stderr, "k37_peer: %s\n", error.c_str());
        return 1;
    }
    // Capture-less lambdas convert to plain function pointers, as std::signal requires.
    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    std::signal(SIGINT, [](int) { stop_requested = 1; });
    std::printf("bridging channel 2 and %s\n", tap_name);
    std::fflush(stdout);
    wifi::FrameAssembler assembler;
    uint8_t frame[2048];
    // Counts dropped frames so that only the first one is reported.
    uint64_t too_long = 0;
    // Until stopped, or until the device goes: a bridge left running would
    // keep the link's holder, and so the next device's link, from others.
    while(!stop_requested && !peer.closed()) {
        // At most 64 TAP frames per turn, so heavy host traffic cannot hold off the receive side
        // below.
        for(int i = 0; i < 64; i++) {
            const ssize_t n = ::read(tap, frame, sizeof(frame));
            if(n <= 0) break;
            // A frame longer than one piece is dropped, never split.
            if(static_cast<size_t>(n) > wifi::kPieceSize) {
                if(too_long++ == 0) std::fprintf(stderr, "k37_peer: frames above 1019 bytes are not sent\n");
                continue;
            }
            peer.send(kWifiData, std::span<const uint8_t>(frame, static_cast<size_t>(n)));
        }
        // Other channels' frames are taken and left aside.
        while(auto decoded = peer.recv(0)) {
            if(decoded->error != DecodeError::None || decoded->frame.channel != kWifiData) continue;
            // One piece may complete zero or more frames; write results are ignored.
            for(const auto& f : assembler.feed(decoded->frame.data)) (void)!::write(tap, f.data(), f.size());
        }
        // Sleeps at most 1 ms when the TAP is idle; the result is not needed because the next turn
        // reads anyway.
        struct pollfd pfd {tap, POLLIN, 0};
        ::poll(&pfd, 1, 1);
        peer.pump();
    }
    ::close(tap);
    // A closed peer ends with 1; a signal ends with 0.
    return peer.closed() ? 1 : 0;
}

} // namespace

bool wifi_args_valid(const std::vector<const char*>& args) {
    if(args.empty()) return false;
    if(simple_request(args[0])) return args.size() == 1;
    if(std::strcmp(args[0], "connect") == 0) {
        wifi::ConnectArgs c;
        // The SSID's length too; the passphrase comes later, from standard input.
        return parse_connect(args, c) && !wifi::encode_connect(c, nullptr).empty();
    }
    if(std::strcmp(args[0], "data") == 0) {
        // The name must be non-empty and leave room in IFNAMSIZ for the terminator.
        return args.size() == 3 && std::strcmp(args[1], "--tap") == 0 && args[2][0] &&
               std::strlen(args[2]) < IFNAMSIZ;
    }
    return false;
}

int wifi_command(ChannelPort& peer, const std::vector<const char*>& args) {
    // 2 marks a usage error, apart from service failures (1).
    if(!wifi_args_valid(args)) return 2;
    if(const auto type = simple_request(args[0])) return exchange(peer, wifi::encode_request(*type), kReplyNs);
    if(std::strcmp(args[0], "data") == 0) return bridge(peer, args[2]);
    wifi::ConnectArgs c;
    // The result is already known to be true from wifi_args_valid.
    parse_connect(args, c);
    // Security 0 is an open network, so no passphrase is read.
    if(c.security != 0) {
        // From standard input only: never on the command line.
        std::string line;
        if(!std::getline(std::cin, line)) {
            std::fprintf(stderr, "k37_peer: no passphrase on standard input\n");
            return 1;
        }
        // Removes the carriage return that CRLF input leaves on the line.
        if(!line.empty() && line.back() == '\r') line.pop_back();
        c.passphrase = line;
    }
    std::string error;
    const std::vector<uint8_t> request = wifi::encode_connect(c, &error);
    // Overwrites the passphrase in c with zero bytes once it has been encoded, whether or not
    // encoding succeeded.
    c.passphrase.assign(c.passphrase.size(), '\0');
    if(request.empty()) {
        std::fprintf(stderr, "k37_peer: %s\n", error.c_str());
        return 1;
    }
    // Connecting gets the longer connect budget rather than the reply budget.
    return exchange(peer, request, kConnectNs);
}

} // namespace intercom_peer
