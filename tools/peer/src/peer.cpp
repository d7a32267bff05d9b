#include "intercom_peer/peer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace intercom_peer {

namespace {
// The device's first phase repeats its 0x55 every 5 ms until answered. A
// peer that runs less often than that (a busy host) finds the next one
// already behind the last at every pump, never the pause after one: this
// many in a row with nothing else between count as that phase all the same.
// A frame's bytes hold such a run next to never.
constexpr uint32_t kFirstPhaseRun = 8;
} // namespace

Peer::Peer(ByteStream& link, LineLink* pins) : link_(link), pins_(pins) {}

uint32_t Peer::leaders_seen(uint8_t leader) const {
    if(leader == kSyncLeader1) return leaders_first_;
    if(leader == kSyncLeader2) return leaders_second_;
    return 0;
}

void Peer::join_running() {
    in_sync_ = false;
    sync_pending_ = false;
    counting_ = false;
    aligned_ = false;
    rx_fill_ = 0;
    candidate_.reset();
}

void Peer::enter_sync() {
    in_sync_ = true;
    sync_pending_ = false;
    guarded_ = false; // a device at start-up sends nothing but leaders
    first_echoed_ = false;
    candidate_.reset();
    rx_fill_ = 0;
}

void Peer::take_leader(uint8_t byte) {
    const uint64_t due = link_.now_ns() + replies_.delay_ns;
    if(byte == kSyncLeader1) {
        ++leaders_first_;
        if(replies_.answer_first) {
            echoes_.push_back({due, byte});
            first_echoed_ = true;
        }
    } else if(byte == kSyncLeader2) {
        ++leaders_second_;
        // The device sends 0xAA only after it read our 0x55.
        if(replies_.answer_second && (first_echoed_ || !guarded_)) {
            echoes_.push_back({due, byte});
            // The device sends nothing more until it sees this echo;
            // frames count from here.
            in_sync_ = false;
            sync_pending_ = false;
            counting_ = aligned_ = true;
            guarded_ = first_echoed_ = false;
            rx_fill_ = 0;
            ++sync_count_;
            if(starting_) ++startups_;
            starting_ = false;
        }
    }
}

void Peer::feed(std::span<const uint8_t> bytes) {
    for(size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t byte = bytes[i];
        if(guarding()) {
            // Whatever came before this byte was not a leader on its own.
            firsts_in_row_ = byte == kSyncLeader1 ? firsts_in_row_ + 1 : 0;
            candidate_.reset();
            if(byte == kSyncLeader1 || byte == kSyncLeader2) {
                candidate_ = byte;
                candidate_ns_ = link_.now_ns();
            }
            continue;
        }
        if(sync_pending_ && rx_fill_ == 0 && byte == kSyncLeader1) {
            // Our request is being served: no channel is numbered 0x55, so
            // at a frame boundary this is the first leader.
            sync_pending_ = false;
            in_sync_ = true;
            first_echoed_ = false;
        }
        if(in_sync_) {
            // Between synchronisations only single leaders cross; anything
            // else is stale and dropped, as the device drops it.
            take_leader(byte);
            continue;
        }
        if(!counting_) continue;
        const size_t n = std::min(kFrameSize - rx_fill_, bytes.size() - i);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), n, rx_raw_.begin() + static_cast<std::ptrdiff_t>(rx_fill_));
        rx_fill_ += n;
        i += n - 1;
        if(rx_fill_ == kFrameSize) {
            rx_fill_ = 0;
            Decoded d = decode_frame(std::span<const uint8_t, kFrameSize>(rx_raw_));
            if(d.error != DecodeError::None) {
                ++bad_frames_;
                aligned_ = false; // the next request cannot trust our count
            }
            rx_frames_.push_back(std::move(d));
        }
    }
}

void Peer::handle_pin_line(const std::string& line) {
    if(line == "request low") {
        line_low_ = true;
        if(own_lows_ > 0) {
            --own_lows_;
        } else {
            // The device pulls the line only before a start-up attempt.
            ++device_pulses_;
            starting_ = true;
            enter_sync();
        }
        return;
    }
    if(line == "request high") {
        line_low_ = false;
        return;
    }
    unsigned r = 0, g = 0, b = 0;
    if(sscanf(line.c_str(), "led %u %u %u", &r, &g, &b) == 3) {
        last_led_ = std::array<uint16_t, 3>{static_cast<uint16_t>(r), static_cast<uint16_t>(g),
            static_cast<uint16_t>(b)};
    }
    pin_lines_.push_back(line);
}

void Peer::pump() {
    if(pins_) {
        for(const std::string& line : pins_->read_lines()) handle_pin_line(line);
    }
    uint8_t buffer[4096];
    for(;;) {
        const size_t n = link_.read(buffer);
        if(n == 0) break;
        feed(std::span<const uint8_t>(buffer, n));
    }
    const bool first_phase_run = candidate_ == kSyncLeader1 && firsts_in_row_ >= kFirstPhaseRun;
    if(candidate_ && guarding() &&
        (first_phase_run || link_.now_ns() - candidate_ns_ >= link_.leader_quiet_ns())) {
        const uint8_t byte = *candidate_;
        candidate_.reset();
        // A frame's byte followed by a pause of the host looks like a
        // leader; 0x55 after 0x55 with nothing else between is the device's
        // first phase (a busy host may hand on two of them at once).
        if(byte == kSyncLeader2 || firsts_in_row_ >= 2 || first_echoed_) {
            sync_pending_ = false;
            in_sync_ = true;
            take_leader(byte);
        }
    }
    // After the leader above: its echo is due now.
    const uint64_t now = link_.now_ns();
    while(!echoes_.empty() && echoes_.front().due_ns <= now) {
        const uint8_t byte = echoes_.front().byte;
        echoes_.pop_front();
        link_.write(std::span<const uint8_t>(&byte, 1));
        if(byte == kSyncLeader2) quiet_until_ns_ = link_.now_ns() + link_.sync_quiet_ns();
    }
}

bool Peer::run_until(const std::function<bool()>& done, uint64_t timeout_ns, uint64_t step_ns) {
    const uint64_t end = link_.now_ns() + timeout_ns;
    pump();
    while(!done()) {
        const uint64_t now = link_.now_ns();
        if(now >= end) return false;
        uint64_t step = std::min(step_ns, end - now);
        if(!echoes_.empty() && echoes_.front().due_ns > now) {
            step = std::min(step, echoes_.front().due_ns - now);
        }
        if(candidate_ && candidate_ns_ + link_.leader_quiet_ns() > now) {
            step = std::min(step, candidate_ns_ + link_.leader_quiet_ns() - now);
        }
        link_.wait(step);
        pump();
    }
    return true;
}

bool Peer::wait_sync(uint64_t timeout_ns) {
    const uint32_t before = sync_count_;
    return run_until([&] { return sync_count_ != before; }, timeout_ns);
}

void Peer::request_sync(uint64_t hold_ns) {
    if(!pins_) return;
    // The device arms the line only once it has seen our last echo.
    wait_quiet();
    // A frame already queued on the device still comes first.
    sync_pending_ = true;
    guarded_ = !aligned_;
    candidate_.reset();
    firsts_in_row_ = 0;
    if(!line_low_) ++own_lows_;
    pins_->write_line("request low");
    const uint64_t end = link_.now_ns() + hold_ns;
    run_until([&] { return link_.now_ns() >= end; }, hold_ns, hold_ns);
    pins_->write_line("request release");
    pump();
}

std::optional<Decoded> Peer::recv(uint64_t timeout_ns) {
    if(!run_until([&] { return !rx_frames_.empty(); }, timeout_ns)) return std::nullopt;
    Decoded d = std::move(rx_frames_.front());
    rx_frames_.pop_front();
    return d;
}

void Peer::wait_quiet() {
    pump();
    // An echo still due starts a quiet time of its own.
    const auto quiet = [&] { return echoes_.empty() && link_.now_ns() >= quiet_until_ns_; };
    while(!run_until(quiet, link_.sync_quiet_ns())) {
    }
}

void Peer::send_frame(uint8_t channel, std::span<const uint8_t> data, FrameFault fault, size_t drop) {
    wait_quiet();
    tx_raw_ = encode_frame(channel, data, &tx_raw_);
    RawFrame out = tx_raw_;
    size_t length = kFrameSize;
    switch(fault) {
    case FrameFault::None:
        break;
    case FrameFault::BadCheck:
        out[kCheckOffset] ^= 0x01;
        break;
    case FrameFault::OversizeSize: {
        out[1] = static_cast<uint8_t>(1020 & 0xFF);
        out[2] = static_cast<uint8_t>(1020 >> 8);
        // A check that would match if the size were believed.
        const uint16_t check = crc16(std::span<const uint8_t>(out.data(), 1022));
        out[kCheckOffset] = static_cast<uint8_t>(check & 0xFF);
        out[kCheckOffset + 1] = static_cast<uint8_t>(check >> 8);
        break;
    }
    case FrameFault::DropBytes:
        length = kFrameSize - std::min(drop, kFrameSize);
        break;
    }
    link_.write(std::span<const uint8_t>(out.data(), length));
}

void Peer::send(uint8_t channel, std::span<const uint8_t> message) {
    for(const auto piece : split_message(message)) send_frame(channel, piece);
}

void Peer::send_raw(std::span<const uint8_t> bytes) {
    wait_quiet();
    link_.write(bytes);
}

std::vector<std::string> Peer::take_pin_lines() {
    pump();
    return std::exchange(pin_lines_, {});
}

} // namespace intercom_peer
