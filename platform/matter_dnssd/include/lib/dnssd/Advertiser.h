// The node's DNS-SD services over minimal mDNS (RFC 6762/6763; Matter Core
// Specification 4.3): the commissionable service `_matterc._udp` while a
// commissioning window is open and one `_matter._tcp` service per
// operational identity. The responder answers on [ff02::fb]:5353 on every
// interface, announces each service it starts to advertise and says goodbye
// (TTL 0) for each it withdraws (RFC 6762 8.3, 10.1). On the same socket
// it looks up another node's operational service. All calls need the stack
// lock.
#pragma once

#include <access/SubjectDescriptor.h>
#include <inet/UDPEndPointManager.h>
#include <lib/core/CHIPError.h>
#include <system/SystemLayer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace chip::Dnssd {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr size_t kMaxOperationalServices = 5;
// Unsolicited announcements of a new service, one second apart.
inline constexpr uint8_t kAnnouncements = 2;
inline constexpr uint32_t kAnnouncementIntervalMs = 1000;
// A lookup asks three times (after 1 s, then 2 s) and gives up after 5 s.
inline constexpr uint32_t kResolveTimeoutMs = 5000;

struct CommissionAdvertisingParameters {
    uint16_t port = 5540;
    uint16_t longDiscriminator = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t commissioningMode = 1;
    uint32_t pairingHint = 33;
};

struct OperationalAdvertisingParameters {
    uint16_t port = 5540;
    uint64_t compressedFabricId = 0;
    NodeId nodeId = 0;
};

class ServiceAdvertiser {
public:
    static ServiceAdvertiser& Instance();

    // Opens [::]:5353, joins ff02::fb and picks the host name. A second
    // Init is CHIP_ERROR_INCORRECT_STATE.
    CHIP_ERROR Init(Inet::UDPEndPointManager& endPoints);
    void Shutdown();
    bool IsInitialized() const { return mEndPoint != nullptr; }

    // A fresh instance name each time.
    CHIP_ERROR AdvertiseCommissionable(const CommissionAdvertisingParameters& params);
    void RemoveCommissionable();
    bool IsCommissionableAdvertised() const { return mCommissionable.active; }

    // Replaces an advertisement of the same identity; CHIP_ERROR_NO_MEMORY
    // beyond kMaxOperationalServices.
    CHIP_ERROR AddOperational(const OperationalAdvertisingParameters& params);
    void RemoveOperational(uint64_t compressedFabricId, NodeId nodeId);
    size_t OperationalCount() const;

    std::string_view HostName() const { return mHost; }

    // A node's operational address as its `_matter._tcp` service gives it.
    struct ResolvedAddress {
        Inet::IPAddress ip{};
        uint16_t port = 0;
        Inet::InterfaceId interface{};
    };
    using ResolveDone = std::function<void(CHIP_ERROR result, const ResolvedAddress& address)>;
    // Looks up `<compressed fabric id>-<node id>._matter._tcp.local`: its
    // SRV record, then the AAAA record of the SRV's host, from the group;
    // CHIP_ERROR_TIMEOUT after kResolveTimeoutMs. `done` is called once,
    // later. One lookup at a time: CHIP_ERROR_BUSY while one runs.
    CHIP_ERROR ResolveOperational(uint64_t compressedFabricId, NodeId nodeId, ResolveDone done);
    // Ends a running lookup; its `done` is not called.
    void CancelResolve();

    // Records a service owns, its names fully qualified.
    struct Service {
        static constexpr size_t kMaxSubtypes = 3;
        static constexpr size_t kNameSize = 64;
        static constexpr size_t kTxtSize = 96;
        bool active = false;
        const char* type = nullptr; // "_matterc._udp.local"
        char instance[kNameSize] = {};
        char subtypes[kMaxSubtypes][kNameSize] = {};
        uint8_t subtypeCount = 0;
        uint16_t port = 0;
        uint8_t txt[kTxtSize] = {};
        size_t txtLength = 0;
        uint64_t compressedFabricId = 0;
        NodeId nodeId = 0;
        uint8_t announcementsLeft = 0;
    };

private:
    static void OnMessage(Inet::UDPEndPoint* endPoint, ByteSpan message, const Inet::IPPacketInfo& info);
    void HandleQuery(ByteSpan message, const Inet::IPPacketInfo& info);
    void HandleResponse(ByteSpan message, const Inet::IPPacketInfo& info);
    // The lookup's questions, to the group on every interface with IPv6.
    void SendLookupQuery();
    static void OnLookupTimer(System::Layer* layer, void* self);
    void FinishLookup(CHIP_ERROR result, const ResolvedAddress& address);
    // `s` now advertised: announced at once, then again on the timer.
    void StartAnnouncing(Service& s);
    static void OnAnnouncementTimer(System::Layer* layer, void* self);
    // An unsolicited response to [ff02::fb]:5353 on every interface with
    // IPv6: `s`'s records, or for a goodbye the same with TTL 0 (and no
    // host records, which other services still use).
    void SendUnsolicited(const Service& s, bool goodbye);
    // Whether another advertised service is of `s`'s type.
    bool TypeStillAdvertised(const Service& s) const;

    Inet::UDPEndPoint* mEndPoint = nullptr;
    char mHost[32] = {}; // "<12 hex digits>.local"
    Service mCommissionable;
    Service mOperational[kMaxOperationalServices];
    struct Lookup {
        char instance[Service::kNameSize] = {};
        char host[256] = {}; // the SRV's target, once heard
        uint16_t port = 0;
        uint8_t asked = 0;
        ResolveDone done;
    };
    Lookup mLookup;
};

} // namespace chip::Dnssd
