#pragma once
// The Matter service: waits for the Wi-Fi station, starts the Matter stack
// and its server, then runs the stack's event loop on its own thread.
#include <app/server/Server.h>
#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>

#include <cstdint>

class MatterSrv : public chip::Platform::HeapObject {
public:
    CHIP_ERROR init();

private:
    chip::CommonCaseDeviceServerInitParams m_server_init_params;
};

// Service entry ("MatterSrv").
int32_t matter_srv(void* context);
// Blocks until the "wifi" hub publishes the station up, then 3000 ms more.
void matter_wait_for_network();
