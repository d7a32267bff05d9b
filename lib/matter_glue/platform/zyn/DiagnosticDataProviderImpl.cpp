// Diagnostics answers and the connectivity manager.
#include <platform/zyn/ConfigurationManagerImpl.h>
#include <platform/zyn/ConnectivityManagerImpl.h>
#include <platform/zyn/DiagnosticDataProviderImpl.h>

#include <inet/InetInterface.h>
#include <lib/support/logging/CHIPLogging.h>

#include "mivo/core/memmgr.h"
#include "sl_wifi.h"

#include <cstring>
#include <optional>

namespace chip::DeviceLayer {

// This function-local static is built on first use, and because the constructor is private it is
// the only provider.
DiagnosticDataProviderImpl& DiagnosticDataProviderImpl::GetDefaultInstance() {
    static DiagnosticDataProviderImpl sInstance;
    return sInstance;
}

// Reads the stored 32-bit count through the configuration manager and narrows it to 16 bits.
CHIP_ERROR DiagnosticDataProviderImpl::GetRebootCount(uint16_t& rebootCount) {
    uint32_t count = 0;
    const CHIP_ERROR err = ConfigurationMgrImpl().GetRebootCount(count);
    if(err != CHIP_NO_ERROR) return err;
    // A count of 70000 is rejected with CHIP_ERROR_INVALID_INTEGER_VALUE here, where a plain cast
    // would silently wrap it to 4464.
    if(count > 0xFFFF) return CHIP_ERROR_INVALID_INTEGER_VALUE;
    rebootCount = static_cast<uint16_t>(count);
    return CHIP_NO_ERROR;
}

// Uptime is always reported as unavailable.
CHIP_ERROR DiagnosticDataProviderImpl::GetUpTime(uint64_t&) { return CHIP_ERROR_UPTIME_NOT_AVAILABLE; }

CHIP_ERROR DiagnosticDataProviderImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    return ConfigurationMgrImpl().GetTotalOperationalHours(totalOperationalHours);
}

CHIP_ERROR DiagnosticDataProviderImpl::GetBootReason(BootReasonType& bootReason) {
    uint32_t reason = 0;
    const CHIP_ERROR err = ConfigurationMgrImpl().GetBootReason(reason);
    if(err != CHIP_NO_ERROR) return err;
    // Stored reasons from 0 to 255 are cast to BootReasonType as they are; anything larger returns
    // an error instead.
    if(reason > 0xFF) return CHIP_ERROR_INVALID_INTEGER_VALUE;
    bootReason = static_cast<BootReasonType>(reason);
    return CHIP_NO_ERROR;
}

// These three fault getters leave the lists untouched and report success, so no active faults are
// ever listed.
CHIP_ERROR DiagnosticDataProviderImpl::GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>&) { return CHIP_NO_ERROR; }
CHIP_ERROR DiagnosticDataProviderImpl::GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>&) { return CHIP_NO_ERROR; }
CHIP_ERROR DiagnosticDataProviderImpl::GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>&) { return CHIP_NO_ERROR; }

// Each interface gets its own heap node, which is pushed onto the front of the list, so the list
// comes out in reverse iterator order. With no interfaces the result is nullptr and success, and
// the caller must hand the list to ReleaseNetworkInterfaces.
CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface** netifpp) {
    NetworkInterface* head = nullptr;
    for(Inet::InterfaceIterator it; it.HasCurrent(); it.Next()) {
        auto* ifp = new NetworkInterface();
        (void)it.GetInterfaceName(ifp->Name, sizeof ifp->Name);
        // Terminating the last byte keeps the name a valid C string even when the interface name
        // filled the whole buffer.
        ifp->Name[sizeof ifp->Name - 1] = '\0';
        ifp->name = CharSpan(ifp->Name, std::strlen(ifp->Name));
        ifp->isOperational = true;

        Inet::InterfaceType type = Inet::InterfaceType::Unknown;
        const CHIP_ERROR typeErr = it.GetInterfaceType(type);
        if(typeErr == CHIP_NO_ERROR) {
            const auto t = static_cast<uint8_t>(type);
            // Inet values up to kThread's number are cast straight into the cluster enum, which
            // treats the two numberings as equal in that range; any larger value is reported as
            // kWiFi.
            ifp->type = t <= static_cast<uint8_t>(InterfaceTypeEnum::kThread) ? static_cast<InterfaceTypeEnum>(t)
                                                                               : InterfaceTypeEnum::kWiFi;
        } else if(typeErr == CHIP_ERROR_NOT_IMPLEMENTED) {
            // The IP stack does not tell; the Wi-Fi station's interface is "WL".
            if(std::strncmp(ifp->Name, "WL", 2) == 0) ifp->type = InterfaceTypeEnum::kWiFi;
        } else {
            // For any other error the failure is only logged, and the type keeps whatever value
            // the NetworkInterface constructor gave it.
            ChipLogError(DeviceLayer, "Failed to get interface type");
        }

        // Reachability is left unset for both IPv4 and IPv6.
        ifp->offPremiseServicesReachableIPv4.reset();
        ifp->offPremiseServicesReachableIPv6.reset();

        uint8_t macSize = 0;
        // macSize is filled in by the call; if it fails, hardwareAddress keeps its default and the
        // interface is still listed.
        if(it.GetHardwareAddress(ifp->MacAddress, macSize, sizeof ifp->MacAddress) == CHIP_NO_ERROR) {
            ifp->hardwareAddress = ByteSpan(ifp->MacAddress, macSize);
        } else {
            ChipLogError(DeviceLayer, "Failed to get network hardware address");
        }

        size_t count = 0;
        // This walks the addresses of every interface and keeps only those whose id matches this
        // one. Once kMaxIPv6AddrCount have been kept, the loop stops and any further addresses are
        // dropped.
        for(Inet::InterfaceAddressIterator ai; ai.HasCurrent() && count < kMaxIPv6AddrCount; ai.Next()) {
            if(ai.GetInterfaceId() != it.GetInterfaceId()) continue;
            Inet::IPAddress addr;
            if(ai.GetAddress(addr) != CHIP_NO_ERROR) continue;
            // Each address is copied whole into the node's own buffer, so the spans stay valid
            // until the node is deleted.
            std::memcpy(ifp->Ipv6AddressesBuffer[count], addr.Addr, sizeof addr.Addr);
            ifp->Ipv6AddressSpans[count] = ByteSpan(ifp->Ipv6AddressesBuffer[count], sizeof addr.Addr);
            ++count;
        }
        ifp->IPv6Addresses = Span<const ByteSpan>(ifp->Ipv6AddressSpans, count);

        // Prepending means the interface that was iterated first ends up last in the list.
        ifp->Next = head;
        head = ifp;
    }
    *netifpp = head;
    return CHIP_NO_ERROR;
}

// Follows Next and deletes each node in turn; a nullptr list does nothing.
void DiagnosticDataProviderImpl::ReleaseNetworkInterfaces(NetworkInterface* netifp) {
    while(netifp) {
        NetworkInterface* next = netifp->Next;
        delete netifp;
        netifp = next;
    }
}

// Watermarks are reported as supported, but ResetWatermarks always fails.
bool DiagnosticDataProviderImpl::SupportsWatermarks() { return true; }

// The core heap's own figures; its low-water mark cannot be reset.
CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapFree(uint64_t& currentHeapFree) {
    currentHeapFree = memmgr_get_free_heap();
    return CHIP_NO_ERROR;
}
CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapUsed(uint64_t& currentHeapUsed) {
    // Memory in use is the total minus the heap that is free right now.
    currentHeapUsed = memmgr_get_total_heap() - memmgr_get_free_heap();
    return CHIP_NO_ERROR;
}
CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapHighWatermark(uint64_t& currentHeapHighWatermark) {
    // The peak is the total minus the lowest free figure recorded: with 200000 total and 120000
    // minimum free, it is 80000.
    currentHeapHighWatermark = memmgr_get_total_heap() - memmgr_get_minimum_free_heap();
    return CHIP_NO_ERROR;
}
CHIP_ERROR DiagnosticDataProviderImpl::ResetWatermarks() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

namespace {

// The station's association as the network processor reports it; none while
// it is not associated (or the processor is down).
std::optional<sl_wifi_association_info_t> Association() {
    // Zero-initialised and returned by value. Each getter fetches its own snapshot, so two getters
    // can see different associations.
    sl_wifi_association_info_t info{};
    if(sl_wifi_get_association_info(SL_WIFI_CLIENT_INTERFACE, &info) != SL_STATUS_OK) return std::nullopt;
    return info;
}

// The cluster's SecurityTypeEnum.
uint8_t SecurityType(sl_wifi_security_t security) {
    // Enterprise and mixed or transition modes take the value of their base WPA generation; any
    // mode not listed maps to 0.
    switch(security) {
    case SL_WIFI_OPEN:
        return 1; // None
    case SL_WIFI_WEP:
        return 2;
    case SL_WIFI_WPA:
    case SL_WIFI_WPA_ENTERPRISE:
        return 3;
    case SL_WIFI_WPA2:
    case SL_WIFI_WPA2_ENTERPRISE:
    case SL_WIFI_WPA_WPA2_MIXED:
        return 4;
    case SL_WIFI_WPA3:
    case SL_WIFI_WPA3_TRANSITION:
    case SL_WIFI_WPA3_ENTERPRISE:
    case SL_WIFI_WPA3_TRANSITION_ENTERPRISE:
        return 5;
    default:
        return 0; // Unspecified
    }
}

// The cluster's WiFiVersionEnum (a 0, b 1, g 2, n 3, ac 4, ax 5).
std::optional<uint8_t> WiFiVersion(sl_wifi_standard_t standard) {
    // 11AC and any standard not listed give nullopt, which GetWiFiVersion turns into
    // CHIP_ERROR_INCORRECT_STATE.
    switch(standard) {
    case SL_WIFI_STANDARD_11B:
        return 1;
    case SL_WIFI_STANDARD_11G:
        return 2;
    case SL_WIFI_STANDARD_11N:
        return 3;
    case SL_WIFI_STANDARD_11AX:
        return 5;
    default:
        return std::nullopt;
    }
}

} // namespace

CHIP_ERROR DiagnosticDataProviderImpl::GetWiFiBssId(MutableByteSpan& bssid) {
    const auto info = Association();
    if(!info) return CHIP_ERROR_INCORRECT_STATE;
    // The caller's span must hold the whole BSSID, and reduce_size then trims it to exactly the
    // bytes copied.
    if(bssid.size() < sizeof info->bssid) return CHIP_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(bssid.data(), info->bssid, sizeof info->bssid);
    bssid.reduce_size(sizeof info->bssid);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetWiFiSecurityType(uint8_t& securityType) {
    const auto info = Association();
    if(!info) return CHIP_ERROR_INCORRECT_STATE;
    securityType = SecurityType(info->security);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetWiFiVersion(uint8_t& wiFiVersion) {
    const auto info = Association();
    // Having no association and having an unmapped standard both lead to the same error.
    const auto version = info ? WiFiVersion(info->standard) : std::nullopt;
    if(!version) return CHIP_ERROR_INCORRECT_STATE;
    wiFiVersion = *version;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetWiFiChannelNumber(uint16_t& channelNumber) {
    const auto info = Association();
    if(!info) return CHIP_ERROR_INCORRECT_STATE;
    channelNumber = info->channel;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetWiFiRssi(int8_t& rssi) {
    const auto info = Association();
    // An RSSI outside the int8_t range is treated like having no association, rather than being
    // truncated.
    if(!info || info->rssi < INT8_MIN || info->rssi > INT8_MAX) return CHIP_ERROR_INCORRECT_STATE;
    rssi = static_cast<int8_t>(info->rssi);
    return CHIP_NO_ERROR;
}

// There is no Thread interface, so the list is empty (nullptr) and the call succeeds.
CHIP_ERROR DiagnosticDataProviderImpl::GetThreadMetrics(ThreadMetrics** threadMetricsOut) {
    *threadMetricsOut = nullptr;
    return CHIP_NO_ERROR;
}

// Walks and deletes the list node by node; a nullptr list does nothing.
void DiagnosticDataProviderImpl::ReleaseThreadMetrics(ThreadMetrics* threadMetrics) {
    while(threadMetrics) {
        ThreadMetrics* next = threadMetrics->Next;
        delete threadMetrics;
        threadMetrics = next;
    }
}

// The constructor is constexpr, so this single instance can be set up as a constant rather than at
// run time.
ConnectivityManagerImpl ConnectivityManagerImpl::sInstance;

// There is nothing to set up; the Wi-Fi station is run elsewhere.
CHIP_ERROR ConnectivityManagerImpl::_Init() { return CHIP_NO_ERROR; }

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    // Events are only logged here; none of them changes any state.
    ChipLogDetail(DeviceLayer, "Platform event of type %hu", event->Type);
}

} // namespace chip::DeviceLayer
