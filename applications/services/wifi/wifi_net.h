#pragma once
// The Wi-Fi data path: received frames split between the local IP stack
// (IPv6, interface "WL") and the main processor (everything else, link
// channel 2), frames from the main processor to the radio, the interface's
// link output, and the network-interface hooks the radio SDK calls.
//
// Channel 2 carries raw Ethernet frames. A frame longer than 1019 bytes goes
// out as consecutive pieces of 1019 bytes and a shorter last one, with no end
// marker: the receiver appends pieces while they are 1019 bytes long, so a
// frame of exactly 1019 bytes (or a multiple) runs into the next one unless
// its own length tells it apart (IPv4 total length, ARP size).

#include <cstddef>
#include <cstdint>

struct Wifi;

inline constexpr size_t kWifiNetDescriptorSize = 16;
inline constexpr size_t kWifiNetMaxFrame = 1518;
inline constexpr size_t kWifiNetMinFrame = 60;

// The frame length a receive buffer of `available` bytes announces in its
// descriptor; 0 when the buffer cannot hold what it announces or the length
// is above 1518.
size_t wifi_net_frame_length(const uint8_t* data, size_t available);

// Sets the instance and adds "WL" on the IP thread, waiting until it is done.
void wifi_net_tcpip_init(Wifi* wifi);
// Channel 2 receive callback (link receive thread).
void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void* context);
// Takes "WL" down (link, then interface) and leaves the access point; the
// status of the leave.
uint32_t wifi_net_client_down();
