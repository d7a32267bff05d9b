// Device mode: USART0's far end is the link socket in the run directory.
// A binary of its own, since the socket lives as long as the process.
#include "serial_test_support.h"

#include <device_env.h>
#include <sim_cpu.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using chip_uart::Port;

namespace {

std::string g_received_by_device;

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

// The host thread serves the socket in wall time; the core waits for it,
// letting simulated time pass too.
void wall_wait(const std::function<bool()>& done) {
    for(int i = 0; i < 3000 && !done(); i++) {
        usleep(1000);
        sim_cpu_spend(1000);
    }
}

} // namespace

TEST(LinkSocketTest, RawBytesBothWaysUnderFlowControl) {
    char dir[] = "/tmp/k37_link_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    device_env::set(dir, true);
    g_received_by_device.clear();

    fw_test::boot([] {
        MivoHalSerialHandle* h = serial_test::handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_set_hw_flow_control(h, MivoHalSerialHwFlowControlRtsCts);
        static const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
        mivo_hal_serial_tx(h, hello, sizeof(hello), kMivoHalSerialWaitForever);
        wall_wait([h] {
            while(mivo_hal_serial_rx_available(h)) {
                g_received_by_device.push_back(static_cast<char>(mivo_hal_serial_rx(h)));
            }
            return g_received_by_device.size() >= 5;
        });
        wall_wait([] { return chip_uart::tx_fifo_level(Port::Usart0) == 0; });
    });
    const std::string path = std::string(dir) + "/link.sock";
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0) << "no socket at " << path;
    ASSERT_EQ(write(fd, "world", 5), 5);

    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    ASSERT_TRUE(fw_test::scenario_done());
    EXPECT_EQ(g_received_by_device, "world");
    EXPECT_EQ(read_for(fd, 5, 2000), "hello") << "left in the FIFO: " << chip_uart::tx_fifo_level(Port::Usart0);
    // Nothing of the test peer's side took part.
    EXPECT_EQ(chip_uart::peer_received(Port::Usart0), "");
    close(fd);
    unlink(path.c_str());
}
