// The firmware booted with the board layer and the link service on the
// simulated core, and the main processor's peer on the far end of the link:
// synchronised and past the device's quiet time, ready for traffic.
#pragma once

#include "fw_test.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"

#include "mivo/core/thread.h"
#include "mivo_hal_init.h"
#include "services/intercom/intercom.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

namespace fw_test {

struct SimLink {
    intercom_peer::SimDevice device;
    intercom_peer::Peer peer{device, &device};
};

// `services` runs on "Test" once the link service is started (it starts
// what else the device needs and keeps running); null, with a line naming
// `program`, when the link does not synchronise.
inline std::unique_ptr<SimLink> boot_with_link(const char* program, std::function<void()> services) {
    constexpr uint64_t kMs = 1000000;
    BootOptions options;
    options.before_scheduler = [] { mivo_hal_init_early(); };
    boot(
        [services = std::move(services)] {
            mivo_hal_init();
            mivo_thread_start(mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
            services();
        },
        options);
    auto link = std::make_unique<SimLink>();
    if(!link->peer.wait_sync(2000 * kMs)) {
        std::fprintf(stderr, "%s: no synchronisation\n", program);
        return nullptr;
    }
    link->peer.run_until([] { return false; }, 150 * kMs);
    return link;
}

} // namespace fw_test
