/*
 * Runs a connectable BLE peripheral that echoes writes back to the peer. A worker thread takes the
 * network processor and builds a GATT service with a writable RX value and a notifying TX value.
 * It then sets the name, starts advertising and handles radio events. The radio callbacks only
 * copy their event into the app's single slot for that kind and set a thread flag; the worker
 * wakes on those flags and does the real work in a fixed order. A write to RX is printed and sent
 * back as a TX notification cut to the MTU. Failed data-length and PHY requests are retried by
 * raising a flag again after a pause, at most five attempts per connection.
 */
#include "system/ble_usart_echo/ble_usart_echo.h"

#include "services/ble/worker/ble_worker.h"
#include "system/ble_tool/ble_tool.h"
#include "system/tool_app/tool_app.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "rsi_bt_common_apis.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// The only path from the radio callbacks, which take no context argument, to the app. It is
// written by start and stop on the shell side and read from callback context.
BLEUsartEchoApp* volatile ble_usart_echo_app_instance = nullptr;

namespace {

constexpr const char* kTag = TOOL_TAG_BLE_USART_ECHO;
constexpr const char* kName = "ZYN_Usart_Echo";

// The shared BLE tool configuration with the WLAN and BLE coex mode and this tool's two feature
// maps; setup hands it to the NWP hold.
constexpr sl_wifi_device_configuration_t kConfiguration =
    ble_tool_configuration(SL_WIFI_SYSTEM_WLAN_BLE_MODE, 0x80000004u, 0x1);

constexpr uint8_t kServiceUuid[16] = {
    0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
constexpr uint8_t kRxUuid[16] = {
    0x6E, 0x40, 0x00, 0x02, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
constexpr uint8_t kTxUuid[16] = {
    0x6E, 0x40, 0x00, 0x03, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
// Initial value of both characteristics; only its characters are copied, and the rest of the
// attribute data stays zero.
constexpr const char* kInitialValue = "zyn_ble_sampletest";

// Passed whole, all 19 bytes, to rsi_ble_set_advertise_data in setup; the name inside it is
// written out separately from kName.
constexpr uint8_t kAdvertiseData[19] = {
    0x02, 0x01, 0x06, 0x0F, 0x09, 'Z', 'Y', 'N', '_', 'U', 's', 'a', 'r', 't', '_', 'E', 'c', 'h', 'o'};

// GATT characteristic property bits as they appear in a characteristic declaration. Read and write
// together also serve as the configuration descriptor's properties.
constexpr uint8_t kPropertyRead = 0x02;
constexpr uint8_t kPropertyWrite = 0x08;
constexpr uint8_t kPropertyNotify = 0x10;
constexpr uint8_t kPropertyIndicate = 0x20;

// MTU asked for on each connection; the peer's answer, not this value, sets att_mtu.
constexpr uint8_t kMtu = 240;
// Floor for the ATT MTU: it applies before an exchange completes and whenever the peer reports
// less.
constexpr uint16_t kDefaultAttMtu = 23;
// Bytes a notification spends on its header, so the payload is the MTU minus 3: 20 at 23, 237 at
// 240.
constexpr uint16_t kNotifyHeader = 3;
// Sent in one parameter update right after each connection, with the same value as both minimum
// and maximum interval.
constexpr uint16_t kConnInterval = 8;
constexpr uint16_t kConnLatency = 0;
constexpr uint16_t kConnTimeout = 2000;
// Data length requested when bit 0x20 of the peer's first feature byte is set.
constexpr uint16_t kDataLengthOctets = 251;
constexpr uint16_t kDataLengthTime = 17040;
// Used as both the TX and RX PHY in the PHY request.
constexpr uint8_t kPhy2M = 2;
// Mode and count for the notify buffer setup done on each MTU event.
constexpr uint8_t kBufMode = 1;
constexpr uint8_t kBufCount = 25;
// A failed data-length or PHY request is repeated after this pause, at most
// this often per connection, as the BLE service's worker does.
constexpr uint32_t kRetryTicks = 500;
// The count reaching this value ends the retries: failures 1 to 4 lead to another attempt and the
// fifth gives up, so five attempts at most.
constexpr uint32_t kMaxFailures = 5;

// Wakes the worker from callback context. It does nothing while there is no instance or its thread
// handle is still null, so a flag raised in that window is lost.
void raise(uint32_t flag) {
    BLEUsartEchoApp* app = ble_usart_echo_app_instance;
    if(app && app->thread) mivo_thread_flags_set(mivo_thread_get_id(app->thread), flag);
}

// Keeps both the raw six-byte address that later radio requests use and the text form that
// messages print.
void store_peer(BLEUsartEchoApp* app, const uint8_t* address) {
    std::memcpy(app->remote_dev_address, address, RSI_DEV_ADDR_LEN);
    rsi_6byte_dev_address_to_ascii(app->str_remote_address, address);
}

} // namespace

// Connect and enhanced-connect events are handled alike: remember the peer, then let the worker do
// the rest under the Connected flag.
void ble_usart_echo_app_on_connect_event(rsi_ble_event_conn_status_t* event) {
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) store_peer(app, event->dev_addr);
    raise(BLEUsartEchoFlagConnected);
}

void ble_usart_echo_app_on_enhance_conn_status_event(rsi_ble_event_enhance_conn_status_t* event) {
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) store_peer(app, event->dev_addr);
    raise(BLEUsartEchoFlagConnected);
}

// The disconnecting address is stored so the Disconnected message names it; the reason is not
// used.
void ble_usart_echo_app_on_disconnect_event(rsi_ble_event_disconnect_t* event, uint16_t reason) {
    (void)reason;
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) store_peer(app, event->dev_addr);
    raise(BLEUsartEchoFlagDisconnected);
}

// Each event kind has one slot and one flag bit. Two events of a kind before the worker wakes
// leave only the later one.
void ble_usart_echo_app_phy_update_complete_event(rsi_ble_event_phy_update_t* event) {
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) app->app_phy_update_complete = *event;
    raise(BLEUsartEchoFlagPhyUpdate);
}

// Copies the raw address but not its text form, which keeps the address stored by the last
// connect, disconnect or MTU event.
void ble_usart_echo_app_on_conn_update_complete_event(rsi_ble_event_conn_update_t* event, uint16_t status) {
    (void)status;
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) {
        app->event_conn_update_complete = *event;
        std::memcpy(app->remote_dev_address, event->dev_addr, RSI_DEV_ADDR_LEN);
    }
    raise(BLEUsartEchoFlagConnUpdate);
}

void ble_usart_echo_app_data_length_change_event(rsi_ble_event_data_length_update_t* event) {
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) app->data_length_update = *event;
    raise(BLEUsartEchoFlagDataLength);
}

void ble_usart_echo_app_simple_peripheral_on_remote_features_event(rsi_ble_event_remote_features_t* event) {
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) app->remote_dev_feature = *event;
    raise(BLEUsartEchoFlagRemoteFeatures);
}

// The whole write event is copied, value included, so the worker reads its own copy.
void ble_usart_echo_app_on_gatt_write_event(uint16_t event_id, rsi_ble_event_write_t* event) {
    (void)event_id;
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) app->app_ble_write_event = *event;
    raise(BLEUsartEchoFlagWrite);
}

// Refreshes the text address so the MTU message names the peer this event came from.
void ble_usart_echo_app_on_mtu_event(rsi_ble_event_mtu_t* event) {
    if(BLEUsartEchoApp* app = ble_usart_echo_app_instance) {
        app->app_ble_mtu_event = *event;
        rsi_6byte_dev_address_to_ascii(app->str_remote_address, event->dev_addr);
    }
    raise(BLEUsartEchoFlagMtu);
}

// A size of 16 is what sends ble_usart_echo_app_add_char_serv_att down its 128-bit branch; the BLE
// worker converts the bytes.
uuid_t ble_usart_echo_app_prepare_128bit_uuid(const uint8_t* bytes) {
    uuid_t uuid{};
    uuid.size = 16;
    uuid.val.val128 = ble_worker_prepare_128bit_uuid(bytes);
    return uuid;
}

namespace {

// Adds the read-only characteristic declaration (type 0x2803) at handle. Its value is the value's
// properties, a zero byte, the value handle low byte first, then the value's UUID: 6 bytes in all
// for a 16-bit UUID, 20 for a 128-bit one. Example: value handle 0x0012 gives data[2] = 0x12 and
// data[3] = 0x00.
void ble_usart_echo_app_add_char_serv_att(
    void* service, uint16_t handle, uint8_t value_properties, uint16_t value_handle, const uuid_t& value_uuid) {
    rsi_ble_req_add_att_t request{};
    request.serv_handler = service;
    request.handle = handle;
    request.att_uuid.size = 2;
    request.att_uuid.val.val16 = 0x2803;
    request.property = kPropertyRead;
    request.data[0] = value_properties;
    request.data[1] = 0x00;
    request.data[2] = static_cast<uint8_t>(value_handle);
    request.data[3] = static_cast<uint8_t>(value_handle >> 8);
    if(value_uuid.size == 2) {
        request.data[4] = static_cast<uint8_t>(value_uuid.val.val16);
        request.data[5] = static_cast<uint8_t>(value_uuid.val.val16 >> 8);
        request.data_len = 6;
    } else {
        std::memcpy(&request.data[4], &value_uuid.val.val128, sizeof(value_uuid.val.val128));
        request.data_len = 20;
    }
    (void)rsi_ble_add_attribute(&request);
}

// Adds the value attribute with the full RSI_BLE_MAX_ATT_DATA length, holding kInitialValue
// followed by zeros from the value-initialised request. Only a notify or indicate value gets a
// client configuration descriptor (0x2902) at handle + 1; it is readable and writable and two
// bytes long.
void ble_usart_echo_app_add_char_val_att(void* service, uint16_t handle, const uuid_t& uuid, uint8_t properties,
                                         uint8_t config_bitmap) {
    rsi_ble_req_add_att_t request{};
    request.serv_handler = service;
    request.handle = handle;
    request.att_uuid = uuid;
    request.property = properties;
    request.config_bitmap = config_bitmap;
    request.data_len = RSI_BLE_MAX_ATT_DATA;
    std::memcpy(request.data, kInitialValue, std::strlen(kInitialValue));
    (void)rsi_ble_add_attribute(&request);
    if(!(properties & (kPropertyNotify | kPropertyIndicate))) return;
    rsi_ble_req_add_att_t cccd{};
    cccd.serv_handler = service;
    cccd.handle = static_cast<uint16_t>(handle + 1);
    cccd.att_uuid.size = 2;
    cccd.att_uuid.val.val16 = 0x2902;
    cccd.property = kPropertyRead | kPropertyWrite;
    cccd.data_len = 2;
    (void)rsi_ble_add_attribute(&cccd);
}

// Lays the service out from its start handle s: RX declaration at s+1, RX value at s+2, TX
// declaration at s+3, TX value at s+4 and TX's configuration descriptor at s+5. RX gets no
// descriptor because it neither notifies nor indicates. With s = 10, writes are matched against
// handle 12 and echoes go to handle 14.
void ble_usart_echo_app_add_simple_chat_serv(BLEUsartEchoApp* app) {
    rsi_ble_resp_add_serv_t response{};
    (void)rsi_ble_add_service(ble_usart_echo_app_prepare_128bit_uuid(kServiceUuid), &response);
    const uint16_t s = response.start_handle;
    const uuid_t rx = ble_usart_echo_app_prepare_128bit_uuid(kRxUuid);
    const uuid_t tx = ble_usart_echo_app_prepare_128bit_uuid(kTxUuid);
    constexpr uint8_t kRxProperties = kPropertyRead | kPropertyWrite;
    constexpr uint8_t kTxProperties = kPropertyRead | kPropertyNotify;
    ble_usart_echo_app_add_char_serv_att(response.serv_handler, static_cast<uint16_t>(s + 1), kRxProperties,
                                         static_cast<uint16_t>(s + 2), rx);
    ble_usart_echo_app_add_char_val_att(response.serv_handler, static_cast<uint16_t>(s + 2), rx, kRxProperties, 1);
    // Kept for on_write, which matches writes against this handle and sends echoes to the TX value
    // handle.
    app->ble_att1_val_hndl = static_cast<uint16_t>(s + 2);
    ble_usart_echo_app_add_char_serv_att(response.serv_handler, static_cast<uint16_t>(s + 3), kTxProperties,
                                         static_cast<uint16_t>(s + 4), tx);
    ble_usart_echo_app_add_char_val_att(response.serv_handler, static_cast<uint16_t>(s + 4), tx, kTxProperties, 0);
    app->ble_att2_val_hndl = static_cast<uint16_t>(s + 4);
}

// Every callback registered here only copies its event and raises a flag; the worker makes all
// follow-up radio calls.
void ble_usart_echo_app_register_callbacks() {
    rsi_ble_gap_callbacks_t gap{};
    gap.connect = ble_usart_echo_app_on_connect_event;
    gap.disconnect = ble_usart_echo_app_on_disconnect_event;
    gap.phy_update = ble_usart_echo_app_phy_update_complete_event;
    gap.data_length_update = ble_usart_echo_app_data_length_change_event;
    gap.enhance_connect = ble_usart_echo_app_on_enhance_conn_status_event;
    gap.conn_update_complete = ble_usart_echo_app_on_conn_update_complete_event;
    rsi_ble_gap_register_callbacks(&gap);
    rsi_ble_gap_extended_callbacks_t extended{};
    extended.remote_features = ble_usart_echo_app_simple_peripheral_on_remote_features_event;
    rsi_ble_gap_extended_register_callbacks(&extended);
    rsi_ble_gatt_callbacks_t gatt{};
    gatt.write = ble_usart_echo_app_on_gatt_write_event;
    gatt.mtu = ble_usart_echo_app_on_mtu_event;
    rsi_ble_gatt_register_callbacks(&gatt);
}

// Called at the end of setup and again after each disconnection; a failure is only reported and
// nothing retries it.
void ble_usart_echo_app_advertise(BLEUsartEchoApp* app) {
    const int32_t status = rsi_ble_start_advertising();
    if(status != 0) {
        tool_app_worker_notify(app, "\033[31mFailed to start advertising, error code : 0x%08lx\033[0m",
                               static_cast<unsigned long>(status));
    } else {
        tool_app_worker_notify(app, "Start advertising ... Local Name : %s", kName);
    }
}

// Steps 1 to 7; false when the echo cannot serve (nothing is advertised).
bool ble_usart_echo_app_setup(BLEUsartEchoApp* app, bool* radio_up) {
    // radio_up records what the hold did. The same flag goes to tool_app_nwp_release when the
    // worker ends, whether or not setup succeeded.
    sl_status_t status = tool_app_nwp_hold(&kConfiguration, radio_up);
    if(status != SL_STATUS_OK) {
        tool_app_worker_notify(app, "\033[31mWi-Fi Initialization Failed, Error Code : 0x0x%08lx\033[0m",
                               static_cast<unsigned long>(status));
        return false;
    }
    tool_app_worker_notify(app, "Wireless Initialization Success");

    sl_wifi_firmware_version_t version{};
    // A failed version read is only reported; the address, service, name and advertising steps
    // still run.
    status = sl_wifi_get_firmware_version(&version);
    if(status != SL_STATUS_OK) {
        tool_app_worker_notify(app, "\033[31mFirmware version Failed, Error Code : 0x0x%08lx\033[0m",
                               static_cast<unsigned long>(status));
    } else {
        tool_app_worker_notify(app, BLE_TOOL_VERSION_FORMAT, BLE_TOOL_VERSION_ARGS(version));
    }

    static uint8_t local_address[RSI_DEV_ADDR_LEN];
    int32_t result = rsi_bt_get_local_device_address(local_address);
    if(result != 0) {
        tool_app_worker_notify(
            app, "\033[31mGet local device address failed = 0x%08lx\033[0m", static_cast<unsigned long>(result));
        return false;
    }
    uint8_t text[18] = {};
    rsi_6byte_dev_address_to_ascii(text, local_address);
    tool_app_worker_notify(app, "Local device address %s", reinterpret_cast<const char*>(text));

    // Handlers and the service are put in place before the name is set and advertising begins.
    ble_usart_echo_app_register_callbacks();
    ble_usart_echo_app_add_simple_chat_serv(app);

    result = rsi_bt_set_local_name(reinterpret_cast<const uint8_t*>(kName));
    if(result != 0) {
        tool_app_worker_notify(
            app, "\033[31mFailed to set local name, error code : 0x%08lx\033[0m", static_cast<unsigned long>(result));
        return false;
    }
    (void)rsi_ble_set_advertise_data(kAdvertiseData, sizeof(kAdvertiseData));
    ble_usart_echo_app_advertise(app);
    return true;
}

// Waits out a retry's pause; false when a disconnection or stop came first
// (their flags stay set for the loop) and the retry is dropped.
bool ble_usart_echo_app_retry_pause(BLEUsartEchoApp* app) {
    // MivoFlagNoClear leaves a Disconnected or Stop flag set for the main loop's next wait. The
    // result is true only when the wait returned with MivoFlagError, which this code treats as the
    // pause running out, and no stop was asked for meanwhile.
    const uint32_t flags = mivo_thread_flags_wait(
        BLEUsartEchoFlagDisconnected | BLEUsartEchoFlagStop, MivoFlagWaitAny | MivoFlagNoClear, kRetryTicks);
    return (flags & MivoFlagError) && !app->exit;
}

// Counts a failure; true while the request is still to be repeated.
bool ble_usart_echo_app_retry(BLEUsartEchoApp* app, uint32_t* failures, const char* what) {
    (*failures)++;
    // Example: the first failure makes the count 1 and gives true, so the request is retried. The
    // fifth failure makes it 5, which logs the warning, tells the shell and returns false.
    if(*failures < kMaxFailures) return true;
    mivo_log_print_format(MivoLogLevelWarn, kTag, "Giving up on %s after %lu failures", what,
                          static_cast<unsigned long>(*failures));
    tool_app_worker_notify(app, "\033[31mGiving up on %s after %lu failures\033[0m", what,
                           static_cast<unsigned long>(*failures));
    return false;
}

// Bit 0 of the peer's second feature byte is what this code treats as 2M PHY support. The byte
// comes from the last remote-features event and is not cleared on a new connection.
bool ble_usart_echo_app_peer_has_2m_phy(const BLEUsartEchoApp* app) {
    return app->remote_dev_feature.remote_features[1] & 0x01;
}

// Asks for the 2M PHY in both directions. A zero status ends it, and SL_STATUS_BLE_PHY_ACCEPTED is
// reported and not retried. Any other failure is counted and, under the limit, retried by raising
// DataLength, whose handler pauses and then calls back here.
void ble_usart_echo_app_request_phy(BLEUsartEchoApp* app) {
    const int32_t status =
        rsi_ble_setphy(reinterpret_cast<const int8_t*>(app->remote_dev_address), kPhy2M, kPhy2M, 0);
    if(status == 0) return;
    if(static_cast<sl_status_t>(status) == SL_STATUS_BLE_PHY_ACCEPTED) {
        tool_app_worker_notify(
            app, "\033[31mFailed to set phy, error code : 0x%08lx\033[0m", static_cast<unsigned long>(status));
        return;
    }
    if(ble_usart_echo_app_retry(app, &app->phy_failures, "the 2M PHY")) raise(BLEUsartEchoFlagDataLength);
}

// Resets the per-connection state first. The MTU falls back to 23 until the exchange answers, and
// both failure counts restart so each connection gets its own five attempts. Failures of the MTU
// exchange and the parameter update are only reported.
void ble_usart_echo_app_on_connected(BLEUsartEchoApp* app) {
    app->connected = true;
    app->att_mtu = kDefaultAttMtu;
    app->data_length_failures = 0;
    app->phy_failures = 0;
    tool_app_worker_notify(
        app, "Connected, str_remote_address : %s", reinterpret_cast<const char*>(app->str_remote_address));
    int32_t status = rsi_ble_mtu_exchange_event(app->remote_dev_address, kMtu);
    if(status != 0) {
        tool_app_worker_notify(app, "\033[31mMTU request cmd failed with error code = 0x%08lx\033[0m",
                               static_cast<unsigned long>(status));
    }
    status = rsi_ble_conn_params_update(app->remote_dev_address, kConnInterval, kConnInterval, kConnLatency,
                                        kConnTimeout);
    if(status != 0) {
        tool_app_worker_notify(app, "\033[31mFailed to update connection parameters, error code : 0x%08lx\033[0m",
                               static_cast<unsigned long>(status));
    }
}

// Restarts advertising; with connected now false, the loop skips the feature and data-length work
// still pending from the old connection.
void ble_usart_echo_app_on_disconnected(BLEUsartEchoApp* app) {
    app->connected = false;
    tool_app_worker_notify(
        app, "Disconnected, str_remote_address : %s", reinterpret_cast<const char*>(app->str_remote_address));
    ble_usart_echo_app_advertise(app);
}

// Data length comes first when the peer supports it, and the 2M PHY then follows from
// on_data_length. A first attempt runs at once; a retry, marked by a non-zero failure count, waits
// out the pause and is dropped if a disconnection or stop cuts it short. A refused request raises
// RemoteFeatures again, so a later pass comes back here. Without the data-length bit, a 2M-capable
// peer is asked for the PHY directly.
void ble_usart_echo_app_on_remote_features(BLEUsartEchoApp* app) {
    const uint8_t* features = app->remote_dev_feature.remote_features;
    tool_app_worker_notify(app, "Feature received is 0x%x", static_cast<unsigned>(features[0]));
    if(features[0] & 0x20) {
        if(app->data_length_failures > 0 && !ble_usart_echo_app_retry_pause(app)) return;
        const int32_t status = rsi_ble_set_data_len(app->remote_dev_address, kDataLengthOctets, kDataLengthTime);
        if(status == 0) return;
        tool_app_worker_notify(
            app, "\033[31mFailed to set data length, error code : 0x%08lx\033[0m", static_cast<unsigned long>(status));
        if(ble_usart_echo_app_retry(app, &app->data_length_failures, "the data length")) {
            raise(BLEUsartEchoFlagRemoteFeatures);
        }
    } else if(ble_usart_echo_app_peer_has_2m_phy(app)) {
        ble_usart_echo_app_request_phy(app);
    }
}

// Reached after a real data-length event and also after a PHY retry raises this flag; in the
// latter case the printed values are those of the last event. The PHY request always waits out the
// pause first, even on its first attempt.
void ble_usart_echo_app_on_data_length(BLEUsartEchoApp* app) {
    const rsi_ble_event_data_length_update_t& d = app->data_length_update;
    tool_app_worker_notify(app, "Max_tx_octets: %d\r\nMax_tx_time: %d\r\nMax_rx_octets: %d\r\nMax_rx_time: %d",
                           d.MaxTxOctets, d.MaxTxTime, d.MaxRxOctets, d.MaxRxTime);
    if(!ble_usart_echo_app_peer_has_2m_phy(app)) return;
    if(!ble_usart_echo_app_retry_pause(app)) return;
    ble_usart_echo_app_request_phy(app);
}

// A peer answering below 23 is held at 23; the notify buffer setup is repeated on every MTU event.
void ble_usart_echo_app_on_mtu(BLEUsartEchoApp* app) {
    tool_app_worker_notify(app, "MTU size received from remote device(%s) is %u",
                           reinterpret_cast<const char*>(app->str_remote_address),
                           static_cast<unsigned>(app->app_ble_mtu_event.mtu_size));
    app->att_mtu = std::max(app->app_ble_mtu_event.mtu_size, kDefaultAttMtu);
    const int32_t status = rsi_ble_set_wo_resp_notify_buf_info(app->remote_dev_address, kBufMode, kBufCount);
    if(status != 0) {
        tool_app_worker_notify(app, "\033[31mFailed to set the buffer configuration mode, error: 0x%08lx\033[0m",
                               static_cast<unsigned long>(status));
    } else {
        tool_app_worker_notify(
            app, "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff count =%d", kBufMode,
            kBufCount);
    }
}

// The peer's length byte can claim more than the event carries.
void ble_usart_echo_app_on_write(BLEUsartEchoApp* app) {
    const rsi_ble_event_write_t& w = app->app_ble_write_event;
    tool_app_worker_notify(app, "Received packet type = %u", static_cast<unsigned>(w.pkt_type));
    // The handle arrives as two bytes, low byte first: {0x0C, 0x00} gives 12. A write to any other
    // handle, such as the TX descriptor, gets a success response and no echo.
    const uint16_t handle = static_cast<uint16_t>(w.handle[0] | w.handle[1] << 8);
    if(handle != app->ble_att1_val_hndl) {
        (void)rsi_ble_gatt_write_response(app->remote_dev_address, 0);
        return;
    }
    // The cap at RSI_BLE_WRITE_VALUE_MAX keeps both the print and the echo inside att_value. The
    // print also stops at the first NUL byte; the echo does not.
    const uint16_t length = std::min<uint16_t>(w.length, RSI_BLE_WRITE_VALUE_MAX);
    const auto* text = reinterpret_cast<const char*>(w.att_value);
    tool_app_worker_notify(app, "Received data: %.*s", static_cast<int>(strnlen(text, length)), text);
    (void)rsi_ble_gatt_write_response(app->remote_dev_address, 0);
    // The radio refuses a notification longer than the MTU allows: the echo
    // is what fits.
    const uint16_t mtu = std::max(app->att_mtu, kDefaultAttMtu);
    // Example: at the default MTU of 23, a 100-byte write echoes its first 20 bytes; at 240 it
    // echoes up to 237. The max above keeps mtu - 3 from wrapping.
    const uint16_t echoed = std::min<uint16_t>(length, static_cast<uint16_t>(mtu - kNotifyHeader));
    const int32_t status = rsi_ble_notify_value(app->remote_dev_address, app->ble_att2_val_hndl, echoed, w.att_value);
    if(status != 0) {
        tool_app_worker_notify(
            app, "\033[31mFailed to send the echo, error code : 0x%08lx\033[0m", static_cast<unsigned long>(status));
    }
}

// Setup runs on this thread before the loop. If it fails, the loop ignores every flag except Stop.
int32_t ble_usart_echo_app_thread_callback(void* context) {
    auto* app = static_cast<BLEUsartEchoApp*>(context);
    bool radio_up = false;
    const bool serving = ble_usart_echo_app_setup(app, &radio_up);
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Worker Start");
    while(!app->exit) {
        // The wait has no timeout, so an error bit here is unexpected and is checked rather than
        // handled.
        const uint32_t flags = mivo_thread_flags_wait(BLEUsartEchoFlagAll, MivoFlagWaitAny, MivoWaitForever);
        mivo_check(!(flags & MivoFlagError));
        if(!serving) {
            if(flags & BLEUsartEchoFlagStop) break;
            continue;
        }
        // Flags are handled in this fixed order on each wake. If Connected and Disconnected arrive
        // together, connecting runs first and disconnecting then leaves connected false, so that
        // wake's feature and data-length work is skipped.
        if(flags & BLEUsartEchoFlagConnected) ble_usart_echo_app_on_connected(app);
        if(flags & BLEUsartEchoFlagDisconnected) ble_usart_echo_app_on_disconnected(app);
        // A disconnection drops what the old connection still had pending.
        if(app->connected && (flags & BLEUsartEchoFlagRemoteFeatures)) ble_usart_echo_app_on_remote_features(app);
        if(app->connected && (flags & BLEUsartEchoFlagDataLength)) ble_usart_echo_app_on_data_length(app);
        // PHY and parameter updates are printed whether or not a connection is up.
        if(flags & BLEUsartEchoFlagPhyUpdate) {
            tool_app_worker_notify(app, "Tx Phy rate = 0x%x  and Rx Phy rate = 0x%x",
                                   static_cast<unsigned>(app->app_phy_update_complete.TxPhy),
                                   static_cast<unsigned>(app->app_phy_update_complete.RxPhy));
        }
        if(flags & BLEUsartEchoFlagConnUpdate) {
            const rsi_ble_event_conn_update_t& u = app->event_conn_update_complete;
            tool_app_worker_notify(app,
                                   "Connection parameters update completed \r\n Connection interval = %d, Latency = %d, "
                                   "Supervision Timeout = %d",
                                   u.conn_interval, u.conn_latency, u.timeout);
        }
        if(flags & BLEUsartEchoFlagMtu) ble_usart_echo_app_on_mtu(app);
        if(flags & BLEUsartEchoFlagWrite) ble_usart_echo_app_on_write(app);
        // Stop is acted on last, after this wake's other flags; exit also ends the loop when a
        // stop came while a handler was pausing.
        if(flags & BLEUsartEchoFlagStop) break;
    }
    (void)tool_app_nwp_release(&radio_up);
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Worker Stop");
    return 0;
}

// The entry tool_app_run works from: the prompt, the banner and the start and stop hooks below,
// with no subcommands.
constexpr ToolAppRow kRow = {
    .prompt = "ble_usart",
    .motd = ble_usart_echo_motd,
    .start = ble_usart_echo_app_start,
    .stop = ble_usart_echo_app_stop,
    .subcommands = {},
    .sequence = ToolAppSequenceShellFirst,
    .start_failed = nullptr,
};

} // namespace

void ble_usart_echo_motd(void* context) {
    (void)context;
    puts("\r\n+-----------------------------+\r");
    puts("| Welcome to BLE USART shell! |\r");
    puts("+-----------------------------+\r\n\r");
    printf("This application emulates an BLE USART named \"%s\" with the ability to connect to it.\r\n", kName);
}

// The instance is published before the worker starts so raise and the callbacks find the app, and
// exit is cleared before the thread can test it.
void* ble_usart_echo_app_start(CliShell* shell) {
    BLEUsartEchoApp* app = tool_app_alloc<BLEUsartEchoApp>(kTag, shell);
    ble_usart_echo_app_instance = app;
    app->exit = false;
    app->thread = tool_app_worker_start("BLEUssartEchoAppWorker", ble_usart_echo_app_thread_callback, app);
    app->state = BLEUsartEchoStateIdle;
    return app;
}

// Sets exit and Stop together: the flag wakes the loop or a retry pause, and exit makes the pause
// drop its retry. The instance is cleared after the worker stop and before the app is freed.
void ble_usart_echo_app_stop(void* app_handle) {
    tool_app_stop_begin(kTag, app_handle);
    auto* app = static_cast<BLEUsartEchoApp*>(app_handle);
    app->exit = true;
    mivo_thread_flags_set(mivo_thread_get_id(app->thread), BLEUsartEchoFlagStop);
    tool_app_worker_stop(app);
    ble_usart_echo_app_instance = nullptr;
    tool_app_free(app);
}

// Arguments are ignored; tool_app_run drives the nested shell from kRow.
void ble_usart_echo_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    tool_app_run(kRow, pipe);
}
