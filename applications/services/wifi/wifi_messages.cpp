/*
 * Checks a raw channel 1 message before the service acts on it. Size and type come first. For
 * Connect only, the enum bytes and the passphrase's terminator are then read straight from the
 * buffer, so a value outside an enum's range is seen as the wire holds it.
 */
#include "services/wifi/wifi_messages.h"

#include <cstring>

WifiRequestCheck wifi_request_check(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The type comes from the first byte whenever there is one, so even a rejected message can be
    // answered with its own type.
    WifiRequestCheck check{size > 0 && bytes ? bytes[0] : uint8_t{0}, false};
    if(size != sizeof(WifiRequest) || !bytes) return check;
    if(check.type >= WifiRequestTypeMax) return check;
    if(check.type != WifiRequestTypeConnect) {
        check.valid = true;
        return check;
    }
    WifiRequest request;
    std::memcpy(&request, bytes, sizeof(request));
    // Compared as bytes: the wire may hold any value.
    const WifiConnectRequest& c = request.connect_request;
    const uint8_t security = bytes[offsetof(WifiRequest, connect_request.credentials.security_mode)];
    const uint8_t mgmt = bytes[offsetof(WifiRequest, connect_request.ip.mgmt)];
    const uint8_t ip_type = bytes[offsetof(WifiRequest, connect_request.ip.type)];
    if(security >= WifiSecurityModeMax || mgmt > WifiIpManagementDynamic || ip_type > WifiIpTypeV6) return check;
    if(security != WifiSecurityModeOpen &&
       std::memchr(c.credentials.passphrase, '\0', sizeof(c.credentials.passphrase)) == nullptr) {
        return check;
    }
    check.valid = true;
    return check;
}
