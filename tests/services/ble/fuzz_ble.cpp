// Fuzz target: the BLE service's check of channel 5 messages and its walk
// of characteristic entries, against the peer's own decoder.
#include "intercom_peer/ble.h"
#include "services/ble/ble_intercom.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> message(data, size);
    const char* reason = nullptr;
    const auto header = ble_intercom_check_message(message, &reason);
    const auto peer_view = intercom_peer::ble::decode(message);
    const bool fits = size >= 8 && size <= 503 && peer_view && peer_view->data_size <= size - 8;
    if(header.has_value() != fits || header.has_value() == (reason != nullptr)) abort();
    if(!header) return 0;
    if(header->data_size != peer_view->data_size) abort();

    // ServiceInit layout: count, then entries; every entry visited lies whole
    // within the frame's data, one after another.
    const auto body = message.subspan(8, header->data_size);
    if(body.empty()) return 0;
    const auto entries = body.subspan(1);
    const uint8_t* next = entries.data();
    const size_t visited = ble_intercom_walk_entries(entries, body[0], [&](const BleIntercomEntry& e) {
        if(e.value.data() != next + 2 || e.index != next[0] || e.value.size() != next[1]) abort();
        if(e.value.data() + e.value.size() > entries.data() + entries.size()) abort();
        next = e.value.data() + e.value.size();
    });
    if(visited > body[0]) abort();
    return 0;
}
