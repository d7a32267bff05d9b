// The holder of a running device's link: one Peer on the device's sockets,
// serving the programs connected to DIR/peer.sock (link_holder.h).
#include "intercom_peer/link_holder.h"

#include "holder_protocol.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sockets.h"
#include "intercom_peer/wall_budgets.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <list>

namespace intercom_peer {

namespace {

using holder::Msg;

constexpr uint64_t kMs = 1000000;
// What a program that does not read may make the holder keep for it.
constexpr size_t kOutboxLimit = 4u << 20;
// What is taken from one program before the others' turn.
constexpr size_t kInboxTurn = 256u << 10;
// The program that started the holder connects at once; if it never does,
// the holder does not stay.
constexpr uint64_t kFirstClientNs = 10000 * kMs;
// A device still starting sends its first leaders within this; after that
// it is asked (three times, each answered within 2.5 s or not at all).
constexpr uint64_t kJoinNs = 700 * kMs;
constexpr uint64_t kRequestNs = 2500 * kMs;
constexpr int kRequests = 3;
// How long a device that is starting may take to synchronise.
constexpr uint64_t kStartingNs = budget::kStartingSync.ns();
constexpr uint64_t kResetSyncNs = budget::kResetSync.ns();
// What the programs are told last (the device is gone) is theirs within this.
constexpr uint64_t kGoodbyeNs = 2000 * kMs;
constexpr auto kTerminalChannel = static_cast<uint8_t>(Channel::Cli);
constexpr size_t kMaxWho = 200;

constexpr const char* kNoSync =
    "the device does not synchronise (its link may have failed for good; `k37_peer reset` restarts it)";

// How each channel may be used.
struct Rule {
    Channel channel;
    const char* name;
    bool own;    // one owner sends and takes what comes
    bool turns;  // a second owner waits its turn (else it is refused)
    bool listen; // others may take copies of what comes
    bool send;   // anyone may send; nothing comes back
};

constexpr std::array<Rule, 7> kRules = {{
    {Channel::Input, "the input channel", false, false, true, false},
    {Channel::Wifi, "the Wi-Fi channel", true, true, false, false},
    {Channel::WifiData, "the Wi-Fi data channel", true, false, false, false},
    {Channel::StatusLights, "the LED channel", false, false, false, true},
    {Channel::Cli, "the terminal", true, false, false, false},
    {Channel::Ble, "the BLE channel", true, true, true, false},
    {Channel::CryptoBackup, "the back-up channel", true, true, false, false},
}};

constexpr bool indexed_by_channel() {
    for(size_t i = 0; i < kRules.size(); i++) {
        if(static_cast<size_t>(kRules[i].channel) != i) return false;
    }
    return true;
}
static_assert(indexed_by_channel(), "kRules[n] is channel n's");

constexpr Rule kUnused = {Channel::Debug, "an unused channel", false, false, false, false};

const Rule& rule(uint8_t channel) {
    return channel < kRules.size() ? kRules[channel] : kUnused;
}

// "the LED channel (3)", "the terminal (channel 4)".
std::string channel_name(uint8_t channel) {
    const std::string name = rule(channel).name;
    if(channel >= kRules.size()) return name;
    const bool says_channel = name.size() >= 7 && name.compare(name.size() - 7, 7, "channel") == 0;
    return name + (says_channel ? " (" : " (channel ") + std::to_string(channel) + ")";
}

// A command line as the others are shown it: printable, bounded.
std::string shown(const std::string& who) {
    std::string out;
    for(const char c : who) {
        if(out.size() >= kMaxWho) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

class Holder {
public:
    Holder(std::string run_dir, int listen_fd) : run_dir_(std::move(run_dir)), listen_fd_(listen_fd) {
        // Our socket, as it was bound: only it is removed at the end.
        lstat(socket_path().c_str(), &bound_);
    }
    int run();

private:
    enum class State : uint8_t {
        Broken,     // the link could not be reached: `why_`
        Syncing,    // joining a device that runs, asking it for a synchronisation
        Ready,      // synchronised
        Restarting, // the device pulsed the request line: it starts afresh
        Resetting,  // we pulled the reset pin
        Failed,     // no synchronisation; the next program asks again
        Gone,       // the device's sockets closed
    };

    struct Client {
        int fd = -1;
        long pid = 0;
        std::string who;
        std::string in;
        std::string out;
        size_t out_at = 0;
        bool dead = false;
        bool hello = false;
        bool refused = false; // of another build
        bool ready = false;       // told the link is synchronised
        bool wants_ready = false; // to be told once it is
        uint64_t dropped = 0;
        std::bitset<kChannelCount> listens;
    };

    struct Lease {
        Client* owner = nullptr;
        std::deque<Client*> waiting;
        bool session = false; // the owner opened a terminal and did not close it
    };

    uint64_t now() { return sockets_.now_ns(); }
    std::string socket_path() const { return run_dir_ + "/peer.sock"; }
    bool link_usable() const { return state_ != State::Broken && state_ != State::Gone; }

    void begin_sync();
    void begin_reset(Client& c);
    void step_link();
    void became_ready(bool restarted);
    void sync_failed(const std::string& why);
    void route();
    void wait_for_events();
    void accept_clients();
    void read_client(Client& c);
    void handle(Client& c, const holder::Message& m);
    void use(Client& c, uint8_t channel, ChannelUse use);
    void release(Client& c, uint8_t channel);
    void drop(Client& c);
    void queue(Client& c, Msg type, uint8_t channel, std::span<const uint8_t> payload);
    void queue(Client& c, Msg type, uint8_t channel = 0, std::string_view text = {});
    void flush(Client& c);
    void say_goodbye();
    static std::string user_of(const Client& c) { return "pid " + std::to_string(c.pid) + " (" + c.who + ")"; }

    std::string run_dir_;
    int listen_fd_;
    struct stat bound_ {};
    DeviceSockets sockets_;
    Peer peer_{sockets_, &sockets_};
    std::list<Client> clients_;
    std::array<Lease, kChannelCount> leases_{};
    std::vector<Client*> resetters_;
    State state_ = State::Broken;
    std::string why_;
    bool served_ = false;
    uint64_t deadline_ = 0;
    int requests_ = 0;
    uint32_t sync_mark_ = 0;
    uint32_t pulses_mark_ = 0;
    uint64_t sync_start_ = 0;
};

void Holder::begin_sync() {
    state_ = State::Syncing;
    sync_mark_ = peer_.sync_count();
    pulses_mark_ = peer_.device_pulses();
    sync_start_ = now();
    deadline_ = now() + kJoinNs;
    requests_ = 0;
}

void Holder::begin_reset(Client& c) {
    resetters_.push_back(&c);
    if(state_ == State::Resetting) return;
    // The firmware starts over and synchronises as at power-on.
    sockets_.write_line("reset");
    state_ = State::Resetting;
    pulses_mark_ = peer_.device_pulses();
    sync_mark_ = peer_.sync_count();
    deadline_ = now() + kResetSyncNs;
}

void Holder::step_link() {
    switch(state_) {
    case State::Syncing:
        if(peer_.sync_count() != sync_mark_) {
            became_ready(false);
            break;
        }
        // A device still starting pulses before each of its attempts and
        // listens to no request yet; on a loaded host they come slowly.
        if(peer_.device_pulses() != pulses_mark_) {
            pulses_mark_ = peer_.device_pulses();
            deadline_ = std::max(deadline_, std::min(now() + kRequestNs, sync_start_ + kStartingNs));
        }
        if(now() >= deadline_) {
            if(requests_ < kRequests && !sockets_.closed()) {
                requests_++;
                peer_.request_sync();
                deadline_ = now() + kRequestNs;
            } else {
                sync_failed(kNoSync);
            }
        }
        break;
    case State::Ready:
        // The device pulls the line only before its start-up attempts.
        if(peer_.device_pulses() != pulses_mark_) {
            state_ = State::Restarting;
            sync_mark_ = peer_.sync_count();
        }
        break;
    case State::Restarting:
    case State::Resetting:
        if(peer_.device_pulses() != pulses_mark_ && peer_.synced() && peer_.sync_count() != sync_mark_) {
            became_ready(true);
        } else if(state_ == State::Resetting && now() >= deadline_) {
            sync_failed("the device does not synchronise after its reset");
        }
        break;
    default:
        break;
    }
}

void Holder::became_ready(bool restarted) {
    state_ = State::Ready;
    pulses_mark_ = peer_.device_pulses();
    // A device that started afresh has no terminal open.
    leases_[kTerminalChannel].session = false;
    for(Client* c : resetters_) queue(*c, Msg::ResetDone);
    for(Client& c : clients_) {
        if(std::find(resetters_.begin(), resetters_.end(), &c) != resetters_.end()) {
            c.ready = true;
            c.wants_ready = false;
        } else if(c.wants_ready) {
            queue(c, Msg::Ready);
            c.ready = true;
            c.wants_ready = false;
        } else if(c.ready && restarted) {
            queue(c, Msg::Restarted);
        }
    }
    resetters_.clear();
}

void Holder::sync_failed(const std::string& why) {
    state_ = State::Failed;
    for(Client* c : resetters_) queue(*c, Msg::Failed, 0, why);
    resetters_.clear();
    for(Client& c : clients_) {
        // The ones it served before learn why the device went quiet.
        if(c.ready) queue(c, Msg::Notice, 0, why);
        if(!c.wants_ready) continue;
        queue(c, Msg::Failed, 0, why);
        c.wants_ready = false;
    }
}

// What the device sent, to the programs that use its channel. Frames that
// come while the link is not synchronised are not frames.
void Holder::route() {
    while(auto d = peer_.recv(0)) {
        if(state_ != State::Ready || d->error != DecodeError::None) continue;
        const uint8_t channel = d->frame.channel;
        if(channel >= leases_.size()) continue;
        Lease& lease = leases_[channel];
        const std::vector<uint8_t>& data = d->frame.data;
        if(channel == kTerminalChannel && data.size() == 1 && data[0] == kTerminalDisconnect) lease.session = false;
        if(lease.owner) queue(*lease.owner, Msg::Frame, channel, data);
        for(Client& c : clients_) {
            if(c.listens[channel] && &c != lease.owner) queue(c, Msg::Frame, channel, data);
        }
    }
}

void Holder::wait_for_events() {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
    if(link_usable()) {
        fds.push_back({sockets_.link_fd(), POLLIN, 0});
        fds.push_back({sockets_.pins_fd(), POLLIN, 0});
    }
    for(const Client& c : clients_) {
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.size() > c.out_at ? POLLOUT : 0)), 0});
    }
    // While a synchronisation runs its echoes and quiet times are due in
    // milliseconds.
    const bool syncing = state_ == State::Syncing || state_ == State::Restarting || state_ == State::Resetting;
    const int timeout_ms = syncing || (state_ == State::Ready && !peer_.synced()) ? 1 : 50;
    poll(fds.data(), fds.size(), timeout_ms);
}

void Holder::accept_clients() {
    for(;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if(fd < 0) return;
        // Only the user that runs the holder may use the device through it.
        ucred cred{};
        socklen_t size = sizeof(cred);
        if(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != geteuid()) {
            close(fd);
            continue;
        }
        Client c;
        c.fd = fd;
        c.pid = cred.pid;
        clients_.push_back(std::move(c));
    }
}

void Holder::read_client(Client& c) {
    char buffer[65536];
    // A program that sends without pause is served in turns with the others.
    while(c.in.size() < kInboxTurn) {
        const ssize_t n = recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if(n > 0) {
            c.in.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if(n == 0 || (errno != EAGAIN && errno != EINTR)) c.dead = true;
        break;
    }
    for(const holder::Message& m : holder::take_all(c.in)) handle(c, m);
}

void Holder::handle(Client& c, const holder::Message& m) {
    // Nothing it says is understood.
    if(c.refused) return;
    switch(m.type) {
    case Msg::Hello:
        c.who = shown(m.text());
        c.hello = true;
        served_ = true;
        queue(c, Msg::Welcome, holder::kVersion);
        if(m.channel != holder::kVersion) {
            // A program of another build learns why as an older one did.
            c.refused = true;
            queue(c, Msg::Failed, 0, holder::other_build(socket_path(), holder::kVersion, m.channel));
            break;
        }
        switch(state_) {
        case State::Broken: queue(c, Msg::Failed, 0, why_); break;
        case State::Gone: queue(c, Msg::Gone); break;
        case State::Ready:
            queue(c, Msg::Ready);
            c.ready = true;
            break;
        case State::Failed:
            // Asked again for each program, as each asked on its own before.
            c.wants_ready = true;
            begin_sync();
            break;
        default: c.wants_ready = true; break;
        }
        break;
    case Msg::Use:
        if(m.payload.size() == 1 && m.payload[0] <= static_cast<uint8_t>(ChannelUse::Send)) {
            use(c, m.channel, static_cast<ChannelUse>(m.payload[0]));
        }
        break;
    case Msg::Release:
        if(m.channel < leases_.size()) release(c, m.channel);
        break;
    case Msg::Send: {
        if(m.channel >= leases_.size() || m.payload.empty()) break;
        Lease& lease = leases_[m.channel];
        if(lease.owner != &c && !rule(m.channel).send) break;
        // A device that is not synchronised takes no frames.
        if(state_ != State::Ready) break;
        if(m.channel == kTerminalChannel && m.payload.size() == 1) {
            if(m.payload[0] == kTerminalSpawn) lease.session = true;
            if(m.payload[0] == kTerminalDisconnect) lease.session = false;
        }
        peer_.send(m.channel, m.payload);
        break;
    }
    case Msg::Reset:
        if(link_usable()) {
            begin_reset(c);
        } else {
            queue(c, state_ == State::Gone ? Msg::Gone : Msg::Failed, 0, why_);
        }
        break;
    default:
        break;
    }
}

void Holder::use(Client& c, uint8_t channel, ChannelUse use) {
    const Rule& r = rule(channel);
    Lease* lease = channel < leases_.size() ? &leases_[channel] : nullptr;
    const std::string name = channel_name(channel);
    switch(use) {
    case ChannelUse::Own:
        if(!lease || !r.own) break;
        if(!lease->owner || lease->owner == &c) {
            lease->owner = &c;
            queue(c, Msg::Granted, channel);
        } else if(r.turns) {
            if(std::find(lease->waiting.begin(), lease->waiting.end(), &c) == lease->waiting.end()) {
                lease->waiting.push_back(&c);
            }
            queue(c, Msg::Waiting, channel, name + " is in use by " + user_of(*lease->owner));
        } else {
            queue(c, Msg::Refused, channel,
                name + " is in use by " + user_of(*lease->owner) + "; it takes one program at a time");
        }
        return;
    case ChannelUse::Listen:
        if(!lease || !r.listen) break;
        c.listens.set(channel);
        queue(c, Msg::Granted, channel);
        return;
    case ChannelUse::Send:
        if(!r.send) break;
        queue(c, Msg::Granted, channel);
        return;
    }
    queue(c, Msg::Refused, channel, name + " cannot be used that way");
}

void Holder::release(Client& c, uint8_t channel) {
    Lease& lease = leases_[channel];
    c.listens.reset(channel);
    lease.waiting.erase(std::remove(lease.waiting.begin(), lease.waiting.end(), &c), lease.waiting.end());
    if(lease.owner != &c) return;
    // A terminal left open by a program that went away is closed for it.
    if(channel == kTerminalChannel && lease.session && state_ == State::Ready) {
        const uint8_t disconnect = kTerminalDisconnect;
        peer_.send(channel, std::span<const uint8_t>(&disconnect, 1));
    }
    lease.session = false;
    lease.owner = nullptr;
    while(!lease.owner && !lease.waiting.empty()) {
        Client* next = lease.waiting.front();
        lease.waiting.pop_front();
        if(next->dead) continue;
        lease.owner = next;
        queue(*next, Msg::Granted, channel);
    }
}

void Holder::drop(Client& c) {
    for(uint8_t channel = 0; channel < leases_.size(); channel++) release(c, channel);
    resetters_.erase(std::remove(resetters_.begin(), resetters_.end(), &c), resetters_.end());
    close(c.fd);
}

void Holder::queue(Client& c, Msg type, uint8_t channel, std::span<const uint8_t> payload) {
    if(c.dead) return;
    if(type == Msg::Frame && c.out.size() - c.out_at >= kOutboxLimit) {
        if(c.dropped++ == 0) {
            holder::append(c.out, Msg::Notice, 0,
                "frames for this program are dropped: it did not take them in time (the link goes on for the others)");
        }
        return;
    }
    holder::append(c.out, type, channel, payload);
}

void Holder::queue(Client& c, Msg type, uint8_t channel, std::string_view text) {
    queue(c, type, channel, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Holder::flush(Client& c) {
    while(!c.dead && c.out_at < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if(n > 0) {
            c.out_at += static_cast<size_t>(n);
        } else {
            if(n < 0 && errno != EAGAIN && errno != EINTR) c.dead = true;
            break;
        }
    }
    if(c.out_at == c.out.size() || c.out_at > (1u << 20)) {
        c.out.erase(0, c.out_at);
        c.out_at = 0;
    }
}

int Holder::run() {
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    if(sockets_.connect(run_dir_, &error)) {
        // The device may be sending frames we came in the middle of.
        peer_.join_running();
        begin_sync();
    } else {
        why_ = "cannot connect: " + error;
    }
    const uint64_t started = now();
    for(;;) {
        if(link_usable()) {
            peer_.pump();
            step_link();
            route();
            if(sockets_.closed()) {
                state_ = State::Gone;
                why_ = "the device is gone (its sockets closed)";
                for(Client& c : clients_) queue(c, Msg::Gone);
                // Nothing more comes: the holder goes with the device, so
                // that the next device on the directory gets one of its own
                // whatever the programs it served do.
                break;
            }
        }
        for(Client& c : clients_) flush(c);
        wait_for_events();
        accept_clients();
        for(Client& c : clients_) read_client(c);
        for(Client& c : clients_) flush(c);
        for(auto it = clients_.begin(); it != clients_.end();) {
            if(!it->dead) {
                ++it;
                continue;
            }
            drop(*it);
            it = clients_.erase(it);
        }
        if(clients_.empty() && (served_ || now() - started >= kFirstClientNs)) break;
        // One that could not reach the link has told the programs that came
        // for it why, and goes: a later one tries afresh (the program that
        // held the link may have let go of it meanwhile).
        if(state_ == State::Broken && served_) break;
    }
    // Gone before the link is let go (which may take a moment): a program
    // that comes now finds no holder and waits to become the next one.
    struct stat current {};
    if(lstat(socket_path().c_str(), &current) == 0 && current.st_ino == bound_.st_ino &&
        current.st_dev == bound_.st_dev) {
        unlink(socket_path().c_str());
    }
    close(listen_fd_);
    say_goodbye();
    return 0;
}

// The programs still served are told what they are due (that the device is
// gone), for a short while at most, and let go.
void Holder::say_goodbye() {
    const uint64_t end = now() + kGoodbyeNs;
    for(;;) {
        std::vector<pollfd> fds;
        for(Client& c : clients_) {
            flush(c);
            if(!c.dead && c.out_at < c.out.size()) fds.push_back({c.fd, POLLOUT, 0});
        }
        if(fds.empty() || now() >= end) break;
        poll(fds.data(), fds.size(), 10);
    }
    for(Client& c : clients_) close(c.fd);
    clients_.clear();
}

} // namespace

int serve_link(const std::string& run_dir, int listen_fd) {
    return Holder(run_dir, listen_fd).run();
}

} // namespace intercom_peer
