// The device's answers to the diagnostics clusters.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chip::DeviceLayer {

// The numeric values are fixed explicitly, so they can be stored or compared as raw bytes.
enum class InterfaceTypeEnum : uint8_t { kUnspecified = 0, kWiFi = 1, kEthernet = 2, kCellular = 3, kThread = 4 };
enum class BootReasonType : uint8_t { kUnspecified = 0 };

// The cluster's network interface entry.
struct NetworkInterfaceStruct {
    CharSpan name;
    bool isOperational;
    // Left empty when the platform cannot tell whether off-premise services are reachable over
    // that IP version.
    std::optional<bool> offPremiseServicesReachableIPv4;
    std::optional<bool> offPremiseServicesReachableIPv6;
    ByteSpan hardwareAddress;
    // Each inner ByteSpan is one address: 4 bytes for IPv4, 16 for IPv6.
    Span<const ByteSpan> IPv4Addresses;
    Span<const ByteSpan> IPv6Addresses;
    InterfaceTypeEnum type;
};

// These bound how many addresses one NetworkInterface can hold; the buffers below are sized from
// them.
constexpr size_t kMaxIPv4AddrCount = 4;
constexpr size_t kMaxIPv6AddrCount = 8;

// Heap-allocated list node carrying its own storage: a name buffer, a MAC buffer, room for up to 4
// IPv4 and 8 IPv6 addresses, and one span slot per address. Next links it to the following
// interface.
struct NetworkInterface : NetworkInterfaceStruct, Platform::HeapObject {
    // Thirteen bytes hold a name of up to 12 characters plus its terminating NUL.
    char Name[13];
    // Eight bytes fit both a 6-byte Ethernet or Wi-Fi MAC and an 8-byte IEEE 802.15.4 extended
    // address.
    uint8_t MacAddress[8];
    uint8_t Ipv4AddressesBuffer[kMaxIPv4AddrCount][4];
    uint8_t Ipv6AddressesBuffer[kMaxIPv6AddrCount][16];
    ByteSpan Ipv4AddressSpans[kMaxIPv4AddrCount];
    ByteSpan Ipv6AddressSpans[kMaxIPv6AddrCount];
    NetworkInterface* Next;
};

// Per-thread list node; each stack figure is optional, so a platform can report only the ones it
// knows.
struct ThreadMetrics : Platform::HeapObject {
    uint64_t id;
    const char* name;
    std::optional<uint32_t> stackFreeCurrent;
    std::optional<uint32_t> stackFreeMinimum;
    std::optional<uint32_t> stackSize;
    ThreadMetrics* Next;
};

// Fixed array of N fault codes. values is not initialised, so only the first count entries are
// meaningful; size() returns count, not N.
template<size_t N>
struct GeneralFaults {
    uint8_t values[N];
    size_t count = 0;
    size_t size() const { return count; }
};
constexpr size_t kMaxHardwareFaults = 4;
constexpr size_t kMaxRadioFaults = 4;
constexpr size_t kMaxNetworkFaults = 4;

// Every accessor has a default that returns CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE and leaves its
// out-parameter untouched. A platform overrides only what it can report.
class DiagnosticDataProvider : public Platform::HeapObject {
public:
    virtual CHIP_ERROR GetRebootCount(uint16_t& rebootCount) { return Unsupported(rebootCount); }
    virtual CHIP_ERROR GetUpTime(uint64_t& upTime) { return Unsupported(upTime); }
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) { return Unsupported(hours); }
    virtual CHIP_ERROR GetBootReason(BootReasonType& reason) { return Unsupported(reason); }
    virtual CHIP_ERROR GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>& f) { return Unsupported(f); }
    virtual CHIP_ERROR GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>& f) { return Unsupported(f); }
    virtual CHIP_ERROR GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>& f) { return Unsupported(f); }
    virtual CHIP_ERROR GetAverageWearCount(uint32_t& count) { return Unsupported(count); }
    // The list is returned through the pointer-to-pointer. Because the default release ignores its
    // argument, an override that allocates the list must also override ReleaseNetworkInterfaces to
    // free it.
    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface** netifpp) { return Unsupported(netifpp); }
    virtual void ReleaseNetworkInterfaces(NetworkInterface* netifp) { (void)netifp; }
    // With the default false, the heap getters and ResetWatermarks below all report the feature as
    // unsupported.
    virtual bool SupportsWatermarks() { return false; }
    virtual CHIP_ERROR GetCurrentHeapFree(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetCurrentHeapUsed(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR ResetWatermarks() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // Same pattern as the interface list: a GetThreadMetrics override that allocates must be
    // paired with a ReleaseThreadMetrics override.
    virtual CHIP_ERROR GetThreadMetrics(ThreadMetrics** threadMetricsOut) { return Unsupported(threadMetricsOut); }
    virtual void ReleaseThreadMetrics(ThreadMetrics* threadMetrics) { (void)threadMetrics; }
    virtual CHIP_ERROR GetEthPHYRate(uint8_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetEthFullDuplex(bool& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetEthCarrierDetect(bool& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetEthTimeSinceReset(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetEthPacketRxCount(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetEthPacketTxCount(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetEthTxErrCount(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetEthCollisionCount(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetEthOverrunCount(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR ResetEthNetworkDiagnosticsCounts() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiBssId(MutableByteSpan& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiSecurityType(uint8_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiVersion(uint8_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiChannelNumber(uint16_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiRssi(int8_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiBeaconLostCount(uint32_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiBeaconRxCount(uint32_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiPacketMulticastRxCount(uint32_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiPacketMulticastTxCount(uint32_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiPacketUnicastRxCount(uint32_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiPacketUnicastTxCount(uint32_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiCurrentMaxRate(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR GetWiFiOverrunCount(uint64_t& v) { return Unsupported(v); }
    virtual CHIP_ERROR ResetWiFiNetworkDiagnosticsCounts() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual ~DiagnosticDataProvider() = default;

private:
    // Takes any out-parameter by reference only so each default body can name its argument. It
    // never writes it.
    template<class T>
    static CHIP_ERROR Unsupported(T&) {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
};

DiagnosticDataProvider& GetDiagnosticDataProvider();
DiagnosticDataProvider& GetDiagnosticDataProviderImpl();
// Takes a pointer, while both getters return a reference.
void SetDiagnosticDataProvider(DiagnosticDataProvider* provider);

} // namespace chip::DeviceLayer
