// The device's answers to the diagnostics clusters.
#pragma once

#include <platform/DiagnosticDataProvider.h>

namespace chip::DeviceLayer {

// Final, with a private constructor, so GetDefaultInstance hands out the only object.
class DiagnosticDataProviderImpl final : public DiagnosticDataProvider {
public:
    static DiagnosticDataProviderImpl& GetDefaultInstance();

    // This is 16-bit, while the configuration manager stores 32 bits; larger counts give an error.
    CHIP_ERROR GetRebootCount(uint16_t& rebootCount) override;
    CHIP_ERROR GetUpTime(uint64_t& upTime) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    CHIP_ERROR GetBootReason(BootReasonType& bootReason) override;
    CHIP_ERROR GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>& hardwareFaults) override;
    CHIP_ERROR GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>& radioFaults) override;
    CHIP_ERROR GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>& networkFaults) override;
    // Returns a heap-allocated list that must be given back to ReleaseNetworkInterfaces.
    CHIP_ERROR GetNetworkInterfaces(NetworkInterface** netifpp) override;
    void ReleaseNetworkInterfaces(NetworkInterface* netifp) override;
    // Watermarks are reported as supported, but ResetWatermarks returns an unsupported-feature
    // error.
    bool SupportsWatermarks() override;
    CHIP_ERROR GetCurrentHeapFree(uint64_t& currentHeapFree) override;
    CHIP_ERROR GetCurrentHeapUsed(uint64_t& currentHeapUsed) override;
    CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t& currentHeapHighWatermark) override;
    CHIP_ERROR ResetWatermarks() override;
    CHIP_ERROR GetThreadMetrics(ThreadMetrics** threadMetricsOut) override;
    void ReleaseThreadMetrics(ThreadMetrics* threadMetrics) override;
    // The station's association, as the network processor reports it.
    CHIP_ERROR GetWiFiBssId(MutableByteSpan& bssid) override;
    // Each Wi-Fi getter returns CHIP_ERROR_INCORRECT_STATE when no association is reported.
    CHIP_ERROR GetWiFiSecurityType(uint8_t& securityType) override;
    CHIP_ERROR GetWiFiVersion(uint8_t& wiFiVersion) override;
    CHIP_ERROR GetWiFiChannelNumber(uint16_t& channelNumber) override;
    CHIP_ERROR GetWiFiRssi(int8_t& rssi) override;

private:
    DiagnosticDataProviderImpl() = default;
};

} // namespace chip::DeviceLayer
