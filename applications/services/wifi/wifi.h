#pragma once
// The Wi-Fi service: runs the station for the main processor over link
// channel 1 (requests and responses, wifi_messages.h), keeps its state and
// publishes every change on the "wifi" hub (a pointer to the one-byte
// WifiState). Its data path is wifi_net.
//
// A station the radio drops by itself keeps the state Up: the main
// processor recovers with Disconnect, then Connect. The drop, a Disconnect
// or Deinit of a joined station and a Connect whose attempts all failed are
// told on the "wifi_station" hub (wifi_station.h).

#include "services/wifi/wifi_messages.h"

#include "lwip/netif.h"

#include <cstdint>

struct Intercom;
struct MivoEventLoop;
struct MivoPubSub;
struct MivoSemaphore;

inline constexpr size_t kWifiRequestQueueLength = 4;

// A received channel 1 message waiting for the loop.
struct WifiQueuedRequest {
    uint32_t size;
    WifiRequest request; // the first 168 bytes at most
};

struct Wifi {
    MivoEventLoop* event_loop;
    MivoPubSub* event_pubsub;
    MivoPubSub* station_pubsub;
    Intercom* intercom;
    MivoSemaphore* tcpip_lock;
    struct netif netif;
    WifiRequest request;
    WifiResponse response;
    WifiState state;
    // Filled by the link's receive thread, taken by the loop (kernel lock).
    WifiQueuedRequest queue[kWifiRequestQueueLength];
    uint8_t queue_head;
    uint8_t queue_count;
    // The scan's outcome, kept apart from the response other answers reuse.
    uint8_t scan_status;
    bool scanning;
    // This service's hold on the NWP (bring-up count).
    bool nwp_held;
    // The radio holds an association this service made.
    bool associated;
    // Set by the radio's join callback (kernel lock): the association was lost.
    bool lost;
    uint32_t lost_status;
};

// Service entry of "WifiSrv".
int32_t wifi_srv(void* arg);
// The SDK status mapped for the main processor.
WifiStatus wifi_decode_sl_status(uint32_t status);
