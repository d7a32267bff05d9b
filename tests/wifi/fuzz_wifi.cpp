// libFuzzer: the device's channel 1 request check and receive-descriptor
// check, and the main processor's channel 1 decoder and channel 2 assembler.
#include "services/wifi/wifi_messages.h"
#include "services/wifi/wifi_net.h"

#include "intercom_peer/wifi.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copies, so a read past the input is caught.
    std::vector<uint8_t> copy(data, data + size);
    const WifiRequestCheck check = wifi_request_check(copy.data(), copy.size());
    if(check.valid && (copy.size() != sizeof(WifiRequest) || check.type >= WifiRequestTypeMax)) std::abort();
    const size_t length = wifi_net_frame_length(copy.data(), copy.size());
    if(length > kWifiNetMaxFrame || (length && length + kWifiNetDescriptorSize > copy.size())) std::abort();

    if(auto response = intercom_peer::wifi::decode_response(copy)) {
        if(response->scan.size() > 28) std::abort();
        (void)intercom_peer::wifi::describe(*response);
    }
    // The input as a stream of pieces, each led by its length byte pair.
    intercom_peer::wifi::FrameAssembler assembler;
    size_t at = 0;
    while(at + 2 <= size) {
        size_t n = (data[at] | data[at + 1] << 8) % (intercom_peer::wifi::kPieceSize + 1);
        at += 2;
        if(n > size - at) n = size - at;
        for(const auto& f : assembler.feed(std::span<const uint8_t>(data + at, n))) {
            if(f.size() > intercom_peer::wifi::kMaxFrame) std::abort();
        }
        at += n;
    }
    return 0;
}
