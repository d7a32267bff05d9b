// The firmware's static data, as a reset leaves it. In-process tests boot the
// firmware many times in one process; restoring this image before each boot
// gives every boot the zeroed and initialised data a real reset gives.
#pragma once

namespace fw_image {

// Puts the firmware's data back to its state at program start (after static
// constructors, as on the target before `main`).
void restore();

} // namespace fw_image
