// The device program's environment, for models that expose endpoints. In
// tests device_mode() is false and models create no endpoint.
#pragma once

// Directory for the device's sockets and files (default ./run).
const char* device_run_dir();
bool device_mode();
// The device program cannot go on (a socket or file of its run directory):
// says why on standard error and exits with status 1.
[[noreturn]] void device_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace device_env {
// Set by the device program before the firmware boots.
void set(const char* run_dir, bool device_mode);
} // namespace device_env
