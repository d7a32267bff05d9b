#pragma once
// How long the host programs wait, in wall time, on a device program. The
// device counts its own, simulated, time, which falls behind wall time while
// the host is busy (the tests at twice the cores, a sanitizer build, a
// stopped process): each budget is what the step takes the device in its own
// time and how far its time may fall behind wall time meanwhile.

#include <chrono>
#include <cstdint>

namespace intercom_peer {

struct WallBudget {
    std::chrono::milliseconds device; // the step, in the device's own time
    std::chrono::milliseconds lag;    // how far the device's time may fall behind wall time meanwhile
    constexpr std::chrono::milliseconds wall() const { return device + lag; }
    constexpr uint64_t ns() const { return static_cast<uint64_t>(wall().count()) * 1000000; }
};

namespace budget {

using std::chrono::milliseconds;

// The quiet after which the device's synchronisation phase ends: its 100 ms.
inline constexpr WallBudget kSyncQuiet{milliseconds(100), milliseconds(900)};
// The device takes the next link client once the one before hung up.
inline constexpr WallBudget kLinkClientTaken{milliseconds(1000), milliseconds(9000)};
// A starting device synchronises: its start-up attempts, pulse by pulse.
inline constexpr WallBudget kStartingSync{milliseconds(3000), milliseconds(27000)};
// After its reset pin the device starts afresh and synchronises.
inline constexpr WallBudget kResetSync{milliseconds(2000), milliseconds(18000)};
// A call waits for the link to be synchronised, or the board reset, by the
// holder (which gives up within kStartingSync or kResetSync).
inline constexpr WallBudget kCallReady{milliseconds(6000), milliseconds(54000)};
// One shell line runs to its next prompt (a scan among them).
inline constexpr WallBudget kShellLine{milliseconds(6000), milliseconds(54000)};
// The shell shows its prompt again after a line of a script.
inline constexpr WallBudget kShellPrompt{milliseconds(3000), milliseconds(27000)};
// The back-up server answers one request.
inline constexpr WallBudget kBackupReply{milliseconds(1000), milliseconds(9000)};
// The BLE service answers one request.
inline constexpr WallBudget kBleReply{milliseconds(1000), milliseconds(9000)};
// A freshly synchronised device's BLE service settles and answers; beside a
// back-up or a scan its answers and the link's time-outs run late.
inline constexpr WallBudget kBleSettled{milliseconds(3000), milliseconds(27000)};
// The Wi-Fi service answers one request.
inline constexpr WallBudget kWifiReply{milliseconds(3000), milliseconds(27000)};
// A connect: up to three joins of 120 s each.
inline constexpr WallBudget kWifiConnect{milliseconds(360000), milliseconds(40000)};
// The central socket answers one command.
inline constexpr WallBudget kCentralReply{milliseconds(1000), milliseconds(9000)};

} // namespace budget

} // namespace intercom_peer
