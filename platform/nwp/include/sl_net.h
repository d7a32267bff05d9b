/* Wireless SDK: network interfaces. */
#ifndef SL_NET_H
#define SL_NET_H

#include "sl_status.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SL_NET_WIFI_CLIENT_1_INTERFACE = 8,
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

#ifdef __cplusplus
}
#endif

#endif
