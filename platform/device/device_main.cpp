// Host entry of the simulated device: runs the firmware's `main` on the
// simulated core in real time, its log on standard output.
#include <sim_harness.h>

int mivo_firmware_main();

int main() {
    return sim::device_run([] { mivo_firmware_main(); });
}
