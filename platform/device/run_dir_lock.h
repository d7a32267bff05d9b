// One device per run directory: the device program holds a lock on
// DIR/device.lock for its whole life, and the kernel releases it on any
// exit, kill -9 included, so a second device on the same directory is
// refused before it touches anything.
#pragma once

#include <string>

namespace run_dir_lock {

constexpr const char* kFile = "device.lock";

// Takes `dir` for this process: the lock (its file created with mode 0600,
// never followed through a link, refused when another user's), then the
// sockets a device that ended left there (kRunSockets) are removed and this
// pid is written into the file. A socket in a
// run directory whose lock file names a live device is therefore that
// device's. False with `error`: "run directory DIR is in use by pid N", or
// why the lock file cannot be used; nothing is changed then.
bool take(const std::string& dir, std::string* error);

} // namespace run_dir_lock
