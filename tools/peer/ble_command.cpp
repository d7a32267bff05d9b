/*
 * Runs the `ble` command on channel 5. parse_request turns the words after "ble" into a
 * BleRequest. Before sending anything, ble_command probes the service with effect-free service
 * reads until one is answered. It then sends one request and prints the reply through exchange and
 * await_reply. `watch` sends nothing and prints decoded frames until its time runs out or the port
 * closes. The exit status is 0 when done, 1 when nothing answers and 2 for bad arguments.
 */
#include "ble_command.h"
#include "command_line.h"

#include "intercom_peer/ble.h"
#include "intercom_peer/wall_budgets.h"
#include "intercom_peer/wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace intercom_peer {

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kReplyNs = budget::kBleReply.ns();
// Asked again every 1.5 s until the service has settled.
constexpr uint64_t kProbeNs = 1500 * kMs;
// The settle budget is split into 1.5 s rounds, and the static_assert requires it to be an exact
// multiple, so the probe loop spends exactly the whole budget; a 6 s budget, for example, would
// give 4 probes.
constexpr int kProbes = static_cast<int>(budget::kBleSettled.ns() / kProbeNs);
static_assert(kProbes * kProbeNs == budget::kBleSettled.ns());
constexpr auto kBle = static_cast<uint8_t>(Channel::Ble);
// Indexed by the first byte of a GetStatus reply; exchange checks state < 6, so any other byte
// prints "?".
constexpr const char* kStates[] = {"reset", "initialization", "ready", "advertising", "connected", "error"};

// The device's Response to `command`; other channel 5 messages are shown.
std::optional<ble::Message> await_reply(ChannelPort& peer, ble::Command command) {
    // Each frame restarts the kReplyNs wait, so a steady run of unrelated frames can keep this
    // waiting longer than kReplyNs in total. Frames that do not decode are skipped without a word.
    for(;;) {
        const auto frame = peer.recv_channel(kBle, kReplyNs);
        if(!frame) return std::nullopt;
        const auto m = ble::decode(frame->data);
        if(!m) continue;
        // Both the frame type and the command must match, so a Notification that carries the same
        // command number is printed rather than returned.
        if(m->frame_type == static_cast<uint8_t>(ble::FrameType::Response) &&
           m->command == static_cast<uint8_t>(command))
            return m;
        // A late answer to a probe.
        if(m->command == static_cast<uint8_t>(ble::Command::ServiceRead)) continue;
        std::printf("%s\n", ble::describe(*m).c_str());
    }
}

int exchange(ChannelPort& peer, const std::vector<uint8_t>& message, ble::Command command) {
    peer.send(kBle, message);
    const auto reply = await_reply(peer, command);
    if(!reply) {
        std::fprintf(stderr, "k37_peer: no answer from the BLE service\n");
        return 1;
    }
    if(command == ble::Command::GetStatus) {
        // An empty payload gives 0xFF, which fails the range check and prints "state 255 (?)".
        const uint8_t state = reply->data.empty() ? 0xFF : reply->data[0];
        std::printf("state %u (%s)\n", state, state < 6 ? kStates[state] : "?");
    } else {
        std::printf("%s\n", ble::describe(*reply).c_str());
    }
    return 0;
}

// A request without effects (a service read), repeated until answered: a
// device that has just synchronised ignores frames until its side settles.
bool probe(ChannelPort& peer) {
    const auto read = ble::encode(ble::FrameType::Request, ble::Command::ServiceRead, 0);
    // Each round sends one read, then drains frames, waiting up to kProbeNs for each. A
    // non-matching frame is dropped and the wait starts over; only a silent gap of kProbeNs leads
    // to the next send.
    for(int i = 0; i < kProbes; i++) {
        peer.send(kBle, read);
        for(;;) {
            const auto frame = peer.recv_channel(kBle, kProbeNs);
            if(!frame) break;
            const auto m = ble::decode(frame->data);
            if(m && m->frame_type == static_cast<uint8_t>(ble::FrameType::Response) &&
               m->command == static_cast<uint8_t>(ble::Command::ServiceRead))
                return true;
        }
    }
    return false;
}

bool parse_index(const char* text, uint8_t* out) {
    // Only digits up to 255 pass, so "256" or "-1" fail and leave *out untouched.
    const auto v = parse_decimal(text, 255);
    if(v) *out = static_cast<uint8_t>(*v);
    return v.has_value();
}

// One `ble` request as the command line gives it.
struct BleRequest {
    std::string verb;
    uint8_t service = 0;
    std::vector<ble::Entry> entries; // init
    uint8_t index = 0;               // notify
    std::vector<uint8_t> value;      // notify
    std::optional<uint32_t> seconds; // watch: none until interrupted
};

std::optional<BleRequest> parse_request(const std::vector<const char*>& args) {
    if(args.empty()) return std::nullopt;
    BleRequest r;
    r.verb = args[0];
    if(r.verb == "status" || r.verb == "enable" || r.verb == "disable") {
        if(args.size() != 1) return std::nullopt;
        return r;
    }
    if(r.verb == "watch") {
        if(args.size() > 2) return std::nullopt;
        // A bad number fails the whole request. With no second word, seconds stays empty, which
        // means watching until the device goes.
        if(args.size() == 2 && !(r.seconds = parse_seconds(args[1]))) return std::nullopt;
        return r;
    }
    if(r.verb != "init" && r.verb != "notify") return std::nullopt;
    // init and notify both need a known service name as the second word; a missing word fails just
    // like an unknown name.
    const auto service = args.size() >= 2 ? ble::service_by_name(args[1]) : std::nullopt;
    if(!service) return std::nullopt;
    r.service = *service;
    if(r.verb == "notify") {
        // notify needs exactly SERVICE INDEX HEX. Empty hex is refused along with bad hex.
        const auto value = args.size() == 4 ? ble::from_hex(args[3]) : std::nullopt;
        if(!value || value->empty() || !parse_index(args[2], &r.index)) return std::nullopt;
        r.value = *value;
        return r;
    }
    // Each later word is INDEX=HEX, split at its first '='; "1=0a0b" becomes the entry {1, {0x0a,
    // 0x0b}}. Repeated indexes are kept in the order given, and no words after the service give an
    // init with no entries.
    for(size_t i = 2; i < args.size(); i++) {
        const char* eq = std::strchr(args[i], '=');
        if(!eq) return std::nullopt;
        uint8_t index = 0;
        const std::string number(args[i], eq);
        const auto value = ble::from_hex(eq + 1);
        if(!value || value->empty() || !parse_index(number.c_str(), &index)) return std::nullopt;
        r.entries.push_back({index, *value});
    }
    return r;
}

} // namespace

bool ble_args_valid(const std::vector<const char*>& args) {
    return parse_request(args).has_value();
}

int ble_command(ChannelPort& peer, const std::vector<const char*>& args) {
    const auto request = parse_request(args);
    // ble_args_valid runs the same parser, so the command line refuses these before the device is
    // reached; this return covers direct callers.
    if(!request) return 2;
    const std::string& verb = request->verb;
    // A watcher only listens beside the channel's user: it sends nothing,
    // a probe neither.
    if(verb != "watch" && !probe(peer)) {
        std::fprintf(stderr, "k37_peer: the BLE service does not answer\n");
        return 1;
    }
    using ble::Command;
    using ble::FrameType;
    if(verb == "status") return exchange(peer, ble::encode(FrameType::Request, Command::GetStatus, 0), Command::GetStatus);
    if(verb == "enable") return exchange(peer, ble::encode(FrameType::Request, Command::Enable, 0), Command::Enable);
    if(verb == "disable") return exchange(peer, ble::encode(FrameType::Request, Command::Disable, 0), Command::Disable);
    if(verb == "notify") {
        peer.send(kBle, ble::notify(request->service, request->index, request->value));
        // No answer comes; one to a later request shows the notification
        // was taken before the connection closes.
        return probe(peer) ? 0 : 1;
    }
    if(verb == "init") {
        return exchange(peer, ble::service_init(request->service, request->entries), Command::ServiceInit);
    }
    // watch: for the time given, else until the device goes.
    const uint64_t start = peer.now_ns();
    // The limit is compared in 64-bit nanoseconds, and even the largest accepted value, 2^31 - 1
    // seconds times 10^9, fits. Each receive waits at most 100 ms, so the deadline or a closed
    // port is noticed within about that time; "watch 5" stops once 5,000,000,000 ns have passed.
    while(!request->seconds || peer.now_ns() - start < static_cast<uint64_t>(*request->seconds) * 1000 * kMs) {
        if(peer.closed()) return 1;
        const auto frame = peer.recv_channel(kBle, 100 * kMs);
        if(!frame) continue;
        if(const auto m = ble::decode(frame->data)) std::printf("%s\n", ble::describe(*m).c_str());
        // Flushed after every frame, so output piped elsewhere arrives as it happens.
        std::fflush(stdout);
    }
    return 0;
}

} // namespace intercom_peer
