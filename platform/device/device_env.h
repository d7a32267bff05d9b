// The device program's environment, for models that expose endpoints. In
// tests device_mode() is false and models create no endpoint.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Directory for the device's sockets and files (default ./run).
const char* device_run_dir();

// The sockets of the run directory: the device's endpoints, and the one the
// host's link holder serves (tools/peer), which ends with the device.
inline constexpr const char* kLinkSocket = "link.sock";
inline constexpr const char* kPinsSocket = "pins.sock";
inline constexpr const char* kCentralSocket = "central.sock";
inline constexpr const char* kWifiWiredSocket = "wifi_wired.sock";
inline constexpr const char* kHolderSocket = "peer.sock";
inline constexpr const char* kRunSockets[] = {
    kLinkSocket, kPinsSocket, kCentralSocket, kWifiWiredSocket, kHolderSocket};
bool device_mode();
// The device program cannot go on (a socket or file of its run directory):
// says why on standard error and exits with status 1.
[[noreturn]] void device_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A file of the run directory, read whole: only a regular file of at most
// `limit` bytes is read (not a link, a FIFO, a device or anything that
// grows without end); `why` says what else it was.
enum class RunFile : unsigned char { Missing, Read, Refused };
RunFile read_run_file(const std::string& path, size_t limit, std::string* content, std::string* why);
// A word of a run file (a key) as a refusal may show it: printable and
// short. A refusal never shows values, which may be secrets.
std::string shown_word(std::string_view word);
// A file the device keeps in its run directory: read as above, or, when it
// is missing, created holding `defaults` (file mode `mode`), which are then
// the content. An existing file is never replaced. False with `error`
// naming the file and why.
bool load_run_file(const std::string& path, size_t limit, std::string_view defaults, unsigned mode,
    std::string* content, std::string* error);

// The main processor's side of the board is one peer: what it wrote onto
// the link before it moved a pin reaches the device before the pin moves.
// The link socket orders a job of the far end that way (any host thread;
// the job runs on the core); with no link socket it is posted as it is.
using FarEndOrder = void (*)(std::function<void()> job);
void device_set_far_end_order(FarEndOrder order);
void device_far_end_post(std::function<void()> job);

// Whom the link socket serves: the process id of its client, 0 while it
// serves none (any host thread). The pins socket tells its clients, so a
// program learns whether the link it connected to is its own or another's.
void device_set_link_client(long pid);
long device_link_client();
// Called after every change, on the thread that made it.
using LinkClientSink = void (*)();
void device_set_link_client_sink(LinkClientSink sink);

namespace device_env {
// Set by the device program before the firmware boots.
void set(const char* run_dir, bool device_mode);
} // namespace device_env
