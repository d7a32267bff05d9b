// Device mode: USART0's far end is the link socket in the run directory.
// A binary of its own, since the socket lives as long as the process. The
// core runs on virtual time here while the socket's host thread works in
// wall time; the scenarios hand time over in small steps.
#include "serial_test_support.h"

#include <device_env.h>
#include <sim_cpu.h>
#include <sim_time.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using chip_uart::Port;

namespace {

constexpr size_t kUnreadLimit = 4096; // LINK.md

const std::string& run_dir() {
    static const std::string dir = [] {
        char path[] = "/tmp/k37_link_test_XXXXXX";
        if(!mkdtemp(path)) std::abort();
        device_env::set(path, true);
        return std::string(path);
    }();
    return dir;
}

std::string socket_path() { return run_dir() + "/link.sock"; }

int connect_to(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_for(int fd, size_t want, int timeout_ms) {
    std::string out;
    while(out.size() < want) {
        pollfd p = {fd, POLLIN, 0};
        if(poll(&p, 1, timeout_ms) <= 0) break;
        char buf[64];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if(n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Lets a little wall time and simulated time pass on the core: the host
// thread serves the socket meanwhile.
void step(uint32_t cycles = 90000) {
    usleep(100);
    sim_cpu_spend(cycles);
}

// The host thread serves the socket in wall time; the core waits for it,
// letting simulated time pass too.
void wall_wait(const std::function<bool()>& done, int limit_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while(!done() && std::chrono::steady_clock::now() < end) step();
}

// Until the transmitter is idle and its last bytes reached the socket.
void drain() {
    wall_wait([] { return chip_uart::tx_fifo_level(Port::Usart0) == 0; });
    for(int i = 0; i < 20; i++) step();
}

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 7 + 3) % 251); }

MivoHalSerialHandle* link_up() {
    MivoHalSerialHandle* h = serial_test::handle(MivoHalSerialIdUsart0);
    mivo_hal_serial_init(h, 11250000);
    mivo_hal_serial_set_hw_flow_control(h, MivoHalSerialHwFlowControlRtsCts);
    return h;
}

// The client is there once its byte arrives.
void wait_for_client(MivoHalSerialHandle* h) {
    wall_wait([h] {
        bool got_byte = false;
        while(mivo_hal_serial_rx_available(h)) got_byte = mivo_hal_serial_rx(h) == 'x' || got_byte;
        return got_byte;
    });
}

// Keeps the transmit FIFO fed with the pattern for a receive FIFO's worth of
// line time; `sent` counts what went into it.
void feed_pattern(MivoHalSerialHandle* h, size_t& sent, size_t total) {
    for(int i = 0; i < 40; i++) {
        while(sent < total && chip_uart::tx_fifo_level(Port::Usart0) < 16) {
            const uint8_t b = pattern(sent);
            if(mivo_hal_serial_tx(h, &b, 1, 0xFFFFFFFFu) != 1) break;
            sent++;
        }
        sim_cpu_spend(2600);
    }
}

// Still full since the last look, for a long while in wall time: our CTS is
// down.
struct StallWatch {
    int full_steps = 0;
    bool stalled() {
        full_steps = chip_uart::tx_fifo_level(Port::Usart0) == 16 ? full_steps + 1 : 0;
        return full_steps > 1000;
    }
};

TEST(LinkSocketTest, RawBytesBothWaysUnderFlowControl) {
    static std::string received;
    received.clear();
    run_dir();
    fw_test::boot([] {
        MivoHalSerialHandle* h = link_up();
        // The client is there once its bytes arrive; before that, ours
        // would reach nobody.
        wall_wait([h] {
            while(mivo_hal_serial_rx_available(h)) received.push_back(static_cast<char>(mivo_hal_serial_rx(h)));
            return received.size() >= 5;
        });
        static const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
        mivo_hal_serial_tx(h, hello, sizeof(hello), kMivoHalSerialWaitForever);
        drain();
    });
    const int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0) << "no socket at " << socket_path();
    ASSERT_EQ(write(fd, "world", 5), 5);

    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    ASSERT_TRUE(fw_test::scenario_done());
    EXPECT_EQ(received, "world");
    EXPECT_EQ(read_for(fd, 5, 2000), "hello") << "left in the FIFO: " << chip_uart::tx_fifo_level(Port::Usart0);
    // Nothing of the test peer's side took part.
    EXPECT_EQ(chip_uart::peer_received(Port::Usart0), "");
    close(fd);
}

// Clients write in pieces of every size with pauses of every length, and
// hang up right after their last byte; the receiver takes bytes as they come.
// Every byte arrives, in order, and no client is dropped early.
TEST(LinkSocketTest, EveryByteOfEveryClientArrivesInOrder) {
    constexpr int kClients = 6;
    static std::vector<uint8_t> received;
    static std::atomic<size_t> expected{0};
    static std::atomic<bool> clients_done{false};
    received.clear();
    expected = 0;
    clients_done = false;
    run_dir();
    fw_test::boot([] {
        MivoHalSerialHandle* h = link_up();
        wall_wait([h] {
            // A receive FIFO's worth of line time between looks.
            for(int i = 0; i < 40; i++) {
                while(mivo_hal_serial_rx_available(h)) received.push_back(mivo_hal_serial_rx(h));
                sim_cpu_spend(2600);
            }
            return clients_done.load() && received.size() >= expected.load();
        }, 60000);
    });
    std::thread clients([] {
        std::mt19937 random(12);
        size_t at = 0;
        for(int c = 0; c < kClients; c++) {
            const int fd = connect_to(socket_path());
            if(fd < 0) break;
            const size_t total = 2000 + random() % 30000;
            for(size_t sent = 0; sent < total;) {
                std::vector<uint8_t> piece(std::min<size_t>(total - sent, 1 + random() % 5000));
                for(uint8_t& b : piece) b = pattern(at++);
                for(size_t off = 0; off < piece.size();) {
                    const ssize_t n = write(fd, piece.data() + off, piece.size() - off);
                    if(n <= 0) break;
                    off += static_cast<size_t>(n);
                }
                sent += piece.size();
                expected = at;
                if(random() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            }
            close(fd);
        }
        clients_done = true;
    });
    const sim::RunResult result = fw_test::run_scenario(3600 * sim::kNsPerS);
    clients.join();
    ASSERT_FALSE(result.halted()) << fw_test::log_text();
    ASSERT_EQ(received.size(), expected.load());
    for(size_t i = 0; i < received.size(); i++) ASSERT_EQ(received[i], pattern(i)) << "at byte " << i;
}

// A client that does not read holds the transmitter once a fixed amount is
// unread, whatever the host's socket buffers; reading in pieces of any size
// lets every byte through, in order.
TEST(LinkSocketTest, TransmitterWaitsWhileAFewFramesAreUnread) {
    constexpr size_t kTotal = 20000;
    static std::atomic<bool> stalled{false};
    static std::atomic<bool> resumed{false};
    static size_t left_at_stall = 0;
    stalled = false;
    left_at_stall = 0;
    resumed = false;
    run_dir();
    fw_test::boot([] {
        MivoHalSerialHandle* h = link_up();
        wait_for_client(h);
        size_t sent = 0;
        StallWatch watch;
        wall_wait([&] {
            if(watch.stalled() && !stalled) {
                left_at_stall = sent - chip_uart::tx_fifo_level(Port::Usart0);
                stalled = true;
            }
            feed_pattern(h, sent, kTotal);
            return sent == kTotal && resumed.load();
        }, 60000);
        drain();
    });
    const int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    int unread_at_stall = -1;
    std::vector<uint8_t> got;
    std::thread client([&] {
        while(!stalled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ioctl(fd, FIONREAD, &unread_at_stall);
        resumed = true;
        std::mt19937 random(5);
        while(got.size() < kTotal) {
            pollfd p = {fd, POLLIN, 0};
            if(poll(&p, 1, 20000) <= 0) break;
            std::vector<uint8_t> buf(1 + random() % 3000);
            const ssize_t n = read(fd, buf.data(), buf.size());
            if(n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            if(random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    });
    const sim::RunResult result = fw_test::run_scenario(3600 * sim::kNsPerS);
    client.join();
    ASSERT_FALSE(result.halted()) << fw_test::log_text();
    // What left the transmitter; part of it may still wait on the host's
    // side of the socket.
    EXPECT_EQ(left_at_stall, kUnreadLimit);
    EXPECT_LE(unread_at_stall, static_cast<int>(kUnreadLimit));
    ASSERT_EQ(got.size(), kTotal);
    for(size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], pattern(i)) << "at byte " << i;
    close(fd);
}

// The far end's pins and its link are one peer: a pin it moves after writing
// bytes moves once those bytes are on the wire, also while a pause of its own
// (kept in simulated time) still holds them back.
TEST(LinkSocketTest, AFarEndJobWaitsForTheBytesItWroteBefore) {
    static std::atomic<bool> connected{false};
    static std::atomic<bool> job_ran{false};
    static size_t received_when_ran = 0;
    static std::string received;
    connected = false;
    job_ran = false;
    received_when_ran = 0;
    received.clear();
    run_dir();
    fw_test::boot([] {
        MivoHalSerialHandle* h = link_up();
        const auto take = [h] {
            while(mivo_hal_serial_rx_available(h)) received.push_back(static_cast<char>(mivo_hal_serial_rx(h)));
        };
        wall_wait([&] {
            take();
            return received == "x";
        });
        connected = true;
        // Simulated time runs far slower than wall time from here, as on a
        // loaded host: the client's pause below is still due when its job
        // comes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while(std::chrono::steady_clock::now() < end) {
            usleep(1000);
            const uint64_t until = sim_time_ns() + 100000; // a tenth of the wall's pace
            while(sim_time_ns() < until) sim_cpu_spend(1000);
            take();
            if(job_ran.load()) {
                // The line time of the three bytes, had they gone out with
                // the job.
                const uint64_t line_time = sim_time_ns() + 10000;
                while(sim_time_ns() < line_time) sim_cpu_spend(100);
                take();
                received_when_ran = received.size();
                break;
            }
        }
        wall_wait([&] {
            take();
            return received.size() >= 4;
        });
    });
    const int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    std::thread client([fd] {
        ASSERT_EQ(write(fd, "x", 1), 1);
        while(!connected.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(write(fd, "abc", 3), 3);
        device_far_end_post([] { job_ran = true; });
    });
    const sim::RunResult result = fw_test::run_scenario(3600 * sim::kNsPerS);
    client.join();
    ASSERT_FALSE(result.halted()) << fw_test::log_text();
    EXPECT_TRUE(job_ran.load());
    EXPECT_EQ(received, "xabc");
    // On the wire before the job ran.
    EXPECT_EQ(received_when_ran, 4u);
    close(fd);
}

// A client that said nothing for many seconds is not pausing in step with
// the device: while simulated time runs far slower than wall time, its next
// bytes come within a second, not seconds of simulated time later (its whole
// link stood still behind them). A peer program's quiet second after a
// synchronisation still keeps its whole length: the device drops what comes
// while it settles, a busy device's threads take time of their own, and that
// second is the margin for both.
TEST(LinkSocketTest, AClientsLongSilenceDoesNotHoldBackItsNextBytes) {
    static std::atomic<bool> connected{false};
    static std::string received;
    static uint64_t first_ns = 0, long_ns = 0, short_ns = 0;
    connected = false;
    received.clear();
    first_ns = long_ns = short_ns = 0;
    run_dir();
    fw_test::boot([] {
        MivoHalSerialHandle* h = link_up();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while(received.size() < 3 && std::chrono::steady_clock::now() < end) {
            usleep(1000);
            const uint64_t until = sim_time_ns() + 100000; // a tenth of the wall's pace
            while(sim_time_ns() < until) {
                while(mivo_hal_serial_rx_available(h)) {
                    received.push_back(static_cast<char>(mivo_hal_serial_rx(h)));
                    uint64_t* at = received.size() == 1 ? &first_ns : received.size() == 2 ? &long_ns : &short_ns;
                    *at = sim_time_ns();
                    connected = true;
                }
                sim_cpu_spend(1000);
            }
        }
    });
    const int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    std::thread client([fd] {
        ASSERT_EQ(write(fd, "x", 1), 1);
        while(!connected.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::seconds(4));
        ASSERT_EQ(write(fd, "y", 1), 1);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(write(fd, "z", 1), 1);
    });
    const sim::RunResult result = fw_test::run_scenario(3600 * sim::kNsPerS);
    client.join();
    ASSERT_FALSE(result.halted()) << fw_test::log_text();
    ASSERT_EQ(received, "xyz");
    // Four wall seconds are some 0.4 s of simulated time here; kept whole,
    // the silence would hold "y" back until 4 s.
    EXPECT_LT(long_ns - first_ns, 2000000000u);
    EXPECT_GE(short_ns - long_ns, 950000000u);
    close(fd);
}

// A client that held the transmitter and hung up leaves it to a wire nobody
// listens to: the rest goes out at once, not when the next client comes.
TEST(LinkSocketTest, AHeldTransmitterGoesOnOnceItsClientHangsUp) {
    constexpr size_t kTotal = 20000;
    static std::atomic<bool> stalled{false};
    static std::atomic<bool> all_out{false};
    stalled = false;
    all_out = false;
    run_dir();
    fw_test::boot([] {
        MivoHalSerialHandle* h = link_up();
        wait_for_client(h);
        size_t sent = 0;
        StallWatch watch;
        wall_wait([&] {
            if(watch.stalled()) stalled = true;
            feed_pattern(h, sent, kTotal);
            return sent == kTotal && chip_uart::tx_fifo_level(Port::Usart0) == 0;
        }, 20000);
        all_out = sent == kTotal && chip_uart::tx_fifo_level(Port::Usart0) == 0;
    });
    const int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    std::thread client([fd] {
        while(!stalled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        close(fd);
    });
    const sim::RunResult result = fw_test::run_scenario(3600 * sim::kNsPerS);
    client.join();
    ASSERT_FALSE(result.halted()) << fw_test::log_text();
    EXPECT_TRUE(stalled.load());
    EXPECT_TRUE(all_out.load()) << "left in the FIFO: " << chip_uart::tx_fifo_level(Port::Usart0);
}

// A client our window holds back is not pausing: while simulated time runs
// far slower than wall time, what it could not write sooner still arrives at
// the pace the receiver takes it, not stretched to the wall time it waited.
TEST(LinkSocketTest, AClientHeldByOurWindowIsNotPausing) {
    constexpr size_t kTotal = 32768;
    static std::atomic<bool> connected{false};
    static size_t received = 0;
    static uint64_t sim_taken_ns = 0;
    connected = false;
    received = 0;
    sim_taken_ns = 0;
    run_dir();
    fw_test::boot([] {
        MivoHalSerialHandle* h = link_up();
        wait_for_client(h);
        connected = true;
        // From the first byte: the client's wait before it is a pause of its
        // own, which keeps its length.
        uint64_t first = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while(received < kTotal && std::chrono::steady_clock::now() < end) {
            usleep(1000);
            const uint64_t until = sim_time_ns() + 100000; // a tenth of the wall's pace
            while(sim_time_ns() < until) {
                while(mivo_hal_serial_rx_available(h)) {
                    (void)mivo_hal_serial_rx(h);
                    if(received++ == 0) first = sim_time_ns();
                }
                sim_cpu_spend(1000);
            }
        }
        sim_taken_ns = sim_time_ns() - first;
    });
    const int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    // A transmit buffer as small as a driver's: the client waits on us.
    const int send_buffer = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer)), 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    std::thread client([fd] {
        while(!connected.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<uint8_t> bytes(kTotal);
        for(size_t i = 0; i < kTotal; i++) bytes[i] = pattern(i);
        for(size_t off = 0; off < kTotal;) {
            const ssize_t n = send(fd, bytes.data() + off, kTotal - off, MSG_NOSIGNAL);
            if(n <= 0) break;
            off += static_cast<size_t>(n);
        }
    });
    const sim::RunResult result = fw_test::run_scenario(3600 * sim::kNsPerS);
    shutdown(fd, SHUT_RDWR); // a client still held ends here
    client.join();
    ASSERT_FALSE(result.halted()) << fw_test::log_text();
    EXPECT_EQ(received, kTotal);
    // Some 30 ms of line time, as long as the receiver here takes; held to
    // the wall's pace it would take ten times the wall time it took.
    EXPECT_LT(sim_taken_ns, 1000000000u);
    close(fd);
}

// The device program held as a whole (stopped, or not scheduled on a busy
// host) is no pause of its client's: a client that answers at once, while
// the device's threads stand still, is heard at once once they go on, not a
// second of simulated time later, as a synchronisation's phase would have
// run out by then.
constexpr timespec kHeld = {1, 500000000};
std::atomic<pid_t> g_client{0};

void hold_this_thread(int) {
    nanosleep(&kHeld, nullptr);
}

// Every thread but this one and the client's stands still for a while.
void hold_the_others() {
    struct sigaction action = {};
    action.sa_handler = hold_this_thread;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while(dirent* entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if(tid <= 0 || tid == self || tid == g_client.load()) continue;
        syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
    }
    closedir(tasks);
}

// The core sends a leader and takes the client's prompt echo; the device
// stands still either from just after its leader was handed over (whether
// or not it was sent yet) or from when the client has it until just after
// its echo. Returns how long after the leader the echo came, in simulated
// time, or 0 when it did not within two seconds.
uint64_t echo_after_a_hold(bool client_holds) {
    static std::atomic<bool> connected{false};
    static std::atomic<bool> core_holds{false};
    static uint64_t sent_ns = 0, echo_ns = 0;
    connected = false;
    core_holds = !client_holds;
    sent_ns = echo_ns = 0;
    run_dir();
    fw_test::boot([] {
        MivoHalSerialHandle* h = link_up();
        wait_for_client(h);
        while(!connected.load()) step();
        const uint8_t leader = 0xAA;
        ASSERT_EQ(mivo_hal_serial_tx(h, &leader, 1, kMivoHalSerialWaitForever), 1u);
        ASSERT_TRUE(mivo_hal_serial_tx_wait_complete(h, 1000));
        sent_ns = sim_time_ns();
        sim_cpu_spend(10000); // handed to the host thread
        if(core_holds.load()) {
            hold_the_others();
            hold_this_thread(0);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while(std::chrono::steady_clock::now() < end && sim_time_ns() - sent_ns < 2000000000u) {
            usleep(1000);
            const uint64_t until = sim_time_ns() + 100000; // a tenth of the wall's pace
            while(sim_time_ns() < until) {
                if(mivo_hal_serial_rx_available(h) && mivo_hal_serial_rx(h) == leader) {
                    echo_ns = sim_time_ns();
                    return;
                }
                sim_cpu_spend(1000);
            }
        }
    });
    const int fd = connect_to(socket_path());
    EXPECT_GE(fd, 0);
    if(fd < 0) return 0;
    std::thread client([fd, client_holds] {
        g_client = static_cast<pid_t>(syscall(SYS_gettid));
        connected = true;
        ASSERT_EQ(write(fd, "x", 1), 1);
        const std::string got = read_for(fd, 1, 30000);
        ASSERT_EQ(got, "\xAA");
        if(client_holds) {
            hold_the_others();
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // they stand still now
        }
        ASSERT_EQ(write(fd, got.data(), 1), 1);
    });
    const sim::RunResult result = fw_test::run_scenario(3600 * sim::kNsPerS);
    client.join();
    close(fd);
    EXPECT_FALSE(result.halted()) << fw_test::log_text();
    return echo_ns == 0 ? 0 : echo_ns - sent_ns;
}

TEST(LinkSocketTest, TheDeviceHeldJustAfterItsLeaderIsNoPauseOfItsClient) {
    const uint64_t after = echo_after_a_hold(false);
    ASSERT_NE(after, 0u) << "no echo within two seconds";
    // A second would have been the phase's whole time.
    EXPECT_LT(after, 100000000u);
}

TEST(LinkSocketTest, TheDeviceHeldWhileItsClientAnswersIsNoPauseOfItsClient) {
    const uint64_t after = echo_after_a_hold(true);
    ASSERT_NE(after, 0u) << "no echo within two seconds";
    EXPECT_LT(after, 100000000u);
}

} // namespace
