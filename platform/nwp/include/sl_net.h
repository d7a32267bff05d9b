/* Wireless SDK: network interfaces. */
#ifndef SL_NET_H
#define SL_NET_H

#include "sl_status.h"
#include "sl_wifi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SL_NET_WIFI_CLIENT_1_INTERFACE = 8,
    SL_NET_WIFI_AP_1_INTERFACE = 16,
} sl_net_interface_t;

typedef uint32_t sl_net_event_t;
typedef sl_status_t (*sl_net_event_handler_t)(
    sl_net_event_t event, sl_status_t status, void* data, uint32_t data_length);

/* Brings the interface up through its hook (sl_net_wifi_client_init). */
sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler);
sl_status_t sl_net_deinit(sl_net_interface_t interface);

/* Interface hooks the firmware may supply; the defaults boot and shut down
 * the NWP through sl_wifi_init / sl_wifi_deinit. */
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration,
                                    void* context, sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t interface);

/* Profiles: the station's access point and IP settings, kept by the SDK. */
typedef uint32_t sl_net_profile_id_t;
#define SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID ((sl_net_profile_id_t)0)
#define SL_NET_AUTO_JOIN ((sl_net_profile_id_t)255)

typedef enum {
    SL_IP_MANAGEMENT_STATIC_IP = 1,
    SL_IP_MANAGEMENT_DHCP = 2,
} sl_ip_management_t;

typedef enum {
    SL_IPV4 = 4,
    SL_IPV6 = 8,
} sl_ip_address_type_t;

typedef union {
    uint8_t bytes[4];
    uint32_t value;
} sl_ipv4_address_t;

typedef union {
    uint8_t bytes[16];
    uint32_t value[4];
} sl_ipv6_address_t;

typedef struct {
    sl_ip_management_t mode;
    sl_ip_address_type_t type;
    struct {
        struct {
            sl_ipv4_address_t ip_address;
            sl_ipv4_address_t gateway;
            sl_ipv4_address_t netmask;
        } v4;
        struct {
            sl_ipv6_address_t link_local_address;
            sl_ipv6_address_t global_address;
            sl_ipv6_address_t gateway;
        } v6;
    } ip;
} sl_net_ip_configuration_t;

typedef struct {
    sl_wifi_client_configuration_t config;
    sl_net_ip_configuration_t ip;
} sl_net_wifi_client_profile_t;

/* Profiles kept: 0 and 1. A DHCP profile gets its lease once the station is up. */
sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile);
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile);

typedef enum {
    SL_NET_WIFI_PSK = 1,
} sl_net_credential_type_t;

/* Pre-shared keys of 8 to 63 characters. */
sl_status_t sl_net_set_credential(sl_wifi_credential_id_t id, sl_net_credential_type_t type,
                                  const void* credential, uint32_t credential_length);

/* Bring the interface up with a profile and down again, through its hooks. */
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_down(sl_net_interface_t interface);

sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);

#ifdef __cplusplus
}
#endif

#endif
