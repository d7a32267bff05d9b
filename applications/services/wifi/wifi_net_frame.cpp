// The receive buffer's own check, apart from the runtime (the fuzzer runs it).
#include "services/wifi/wifi_net.h"

size_t wifi_net_frame_length(const uint8_t* data, size_t available) {
    if(!data || available < kWifiNetDescriptorSize) return 0;
    const size_t length = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    if(length > kWifiNetMaxFrame || length > available - kWifiNetDescriptorSize) return 0;
    return length;
}
