/*
 * Runs the node's mDNS responder and its one-at-a-time operational lookup on a single UDP
 * endpoint, which Init binds to [::]:5353 and joins to ff02::fb. Advertise and Add build a Service
 * in a local copy, store it in mCommissionable or a mOperational slot, and announce it through a
 * shared one-second timer; Remove sends goodbyes. Incoming messages arrive through OnMessage.
 * Queries are matched against the records ForEachRecord lists in a fixed order, indexed into
 * bitsets. Responses feed the running lookup, whose state lives in mLookup; while its done
 * callback is set, a lookup is running.
 */
#include <lib/dnssd/Advertiser.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/dnssd/MdnsPacket.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>
#include <messaging/ReliableMessageProtocolConfig.h>
#include <system/SystemLayer.h>

#include <sim_reset.h>

#include <bitset>
#include <cstdio>
#include <cstring>
#include <new>

namespace chip::Dnssd {

namespace {

using namespace Mdns;

// ff02::fb, the group every announcement, lookup query and multicast answer is sent to.
constexpr Inet::IPAddress kMdnsGroup{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}};
constexpr const char* kCommissionableType = "_matterc._udp.local";
constexpr const char* kOperationalType = "_matter._tcp.local";
constexpr const char* kServicesName = "_services._dns-sd._udp.local";
// RFC 6762 10: host records 120 s, the rest 75 minutes; legacy unicast
// answers at most 10 s (6.7).
constexpr uint32_t kHostTtl = 120;
constexpr uint32_t kOtherTtl = 4500;
constexpr uint32_t kLegacyTtl = 10;
// Caps the record indexes a query tracks. ForEachRecord lists at most 36 records: 2 type PTRs, 6
// for the commissionable service with three subtypes, 4 for each of the 5 operational services and
// 8 AAAA. So every record fits.
constexpr size_t kMaxRecords = 64;
constexpr size_t kMaxAddresses = 8;
constexpr size_t kMaxEchoedQuestions = 4;
// Bounds one announcement or answer. An announcement that does not fit is not sent on that
// interface, and an answer carries only the records that fit.
constexpr size_t kMaxResponseLength = 1232;

// One record of the node's, as the responder enumerates them.
struct Record {
    // Only the fields for its type are filled: target for PTR, service for SRV and TXT, and
    // address (set after construction) for AAAA.
    Record(std::string_view n, uint16_t t, std::string_view ptrTarget = {},
           const ServiceAdvertiser::Service* s = nullptr)
        : name(n), type(t), target(ptrTarget), service(s) {}
    std::string_view name;
    uint16_t type;
    std::string_view target; // PTR
    // Points at the advertiser's own Service slot, so a Record is only meaningful during the walk
    // that produced it.
    const ServiceAdvertiser::Service* service = nullptr; // SRV, TXT
    Inet::IPAddress address{}; // AAAA
};

// Appends one TXT string as a length byte followed by its bytes; for example, "D=3840" takes 7 of
// the 96 bytes. An entry over 255 bytes, or one that would overflow the buffer, returns false with
// nothing written.
bool AppendTxt(ServiceAdvertiser::Service& s, const char* entry) {
    const size_t length = std::strlen(entry);
    if(length > 255 || s.txtLength + 1 + length > sizeof s.txt) return false;
    s.txt[s.txtLength++] = static_cast<uint8_t>(length);
    std::memcpy(s.txt + s.txtLength, entry, length);
    s.txtLength += length;
    return true;
}

// The session intervals every service carries (Matter Core Specification
// 4.3.4).
bool AppendSessionTxt(ServiceAdvertiser::Service& s) {
    const ReliableMessageProtocolConfig& mrp = GetLocalMRPConfig();
    char entry[24];
    // SII and SAI carry the local MRP idle and active retransmission timeouts as plain decimal
    // numbers.
    std::snprintf(entry, sizeof entry, "SII=%lu", static_cast<unsigned long>(mrp.mIdleRetransTimeout.count()));
    if(!AppendTxt(s, entry)) return false;
    std::snprintf(entry, sizeof entry, "SAI=%lu", static_cast<unsigned long>(mrp.mActiveRetransTimeout.count()));
    return AppendTxt(s, entry);
}

// Calls `visit(index, record)` for each record in a fixed order.
template<class Visit>
void ForEachRecord(const ServiceAdvertiser::Service& commissionable,
                   const ServiceAdvertiser::Service (&operational)[kMaxOperationalServices], std::string_view host,
                   const Inet::IPAddress* addresses, size_t addressCount, Visit&& visit) {
    // Each record's index depends only on which services are active and how many addresses are
    // passed. Repeated walks over the same state therefore give every record the same index, which
    // QueryState's bitsets rely on.
    size_t index = 0;
    bool anyOperational = false;
    for(const auto& s : operational) anyOperational = anyOperational || s.active;
    // The _services PTR names each type once, however many operational services share it.
    if(commissionable.active) visit(index++, Record{kServicesName, kTypePtr, kCommissionableType});
    if(anyOperational) visit(index++, Record{kServicesName, kTypePtr, kOperationalType});
    // For each service: its type PTR, one PTR per subtype, then SRV and TXT under the instance
    // name.
    auto service = [&](const ServiceAdvertiser::Service& s) {
        if(!s.active) return;
        visit(index++, Record{s.type, kTypePtr, s.instance});
        for(uint8_t i = 0; i < s.subtypeCount; ++i) visit(index++, Record{s.subtypes[i], kTypePtr, s.instance});
        visit(index++, Record{s.instance, kTypeSrv, {}, &s});
        visit(index++, Record{s.instance, kTypeTxt, {}, &s});
    };
    service(commissionable);
    for(const auto& s : operational) service(s);
    // AAAA records come last, one per address the caller gathered, all under the host name.
    for(size_t i = 0; i < addressCount; ++i) {
        Record r{host, kTypeAaaa};
        r.address = addresses[i];
        visit(index++, r);
    }
}

// Type 255 (ANY) matches every record type.
bool TypeMatches(uint16_t asked, uint16_t type) { return asked == kTypeAny || asked == type; }

} // namespace

namespace {

ServiceAdvertiser sAdvertiser;

// A core reset leaves no endpoint and no advertisement behind.
struct Registration {
    Registration() {
        // The hook assigns a default-constructed advertiser, so afterwards mEndPoint is null and
        // no service is active.
        sim_reset_hook_add([](void*) { sAdvertiser = ServiceAdvertiser{}; }, nullptr);
    }
} registration;

} // namespace

ServiceAdvertiser& ServiceAdvertiser::Instance() { return sAdvertiser; }

CHIP_ERROR ServiceAdvertiser::Init(Inet::UDPEndPointManager& endPoints) {
    // mEndPoint doubles as the initialized flag.
    if(mEndPoint != nullptr) return CHIP_ERROR_INCORRECT_STATE;
    Inet::UDPEndPoint* endPoint = nullptr;
    CHIP_ERROR err = endPoints.NewEndPoint(&endPoint);
    if(err != CHIP_NO_ERROR) return err;
    err = endPoint->Bind(Inet::IPAddressType::kIPv6, Inet::kAnyAddress, kMdnsPort, nullptr);
    // `this` becomes the endpoint's app state, which OnMessage reads back to find the advertiser.
    if(err == CHIP_NO_ERROR) err = endPoint->Listen(&OnMessage, nullptr, this);
    // Every interface with multicast listening.
    if(err == CHIP_NO_ERROR) err = endPoint->JoinMulticastGroup(nullptr, kMdnsGroup);
    // On any failure the endpoint is freed and mEndPoint stays null, so Init may be called again.
    if(err != CHIP_NO_ERROR) {
        endPoint->Free();
        return err;
    }
    // This node has no MAC address of its own to name its host after.
    ChipLogError(DeviceLayer, "Failed to get primary mac address of device. Generating a random one.");
    uint8_t mac[6];
    if((err = Crypto::DRBG_get_bytes(mac, sizeof mac)) != CHIP_NO_ERROR) {
        endPoint->Free();
        return err;
    }
    // Six random bytes become 12 upper-case hex digits plus ".local", 18 characters in the 32-byte
    // field.
    std::snprintf(mHost, sizeof mHost, "%02X%02X%02X%02X%02X%02X.local", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    // Set only once every step has succeeded.
    mEndPoint = endPoint;
    ChipLogProgress(DeviceLayer, "mDNS responder on port %u, host %s", static_cast<unsigned>(kMdnsPort), mHost);
    return CHIP_NO_ERROR;
}

void ServiceAdvertiser::Shutdown() {
    if(mEndPoint == nullptr) return;
    // Ends a running lookup without calling its done, and stops the shared announcement timer,
    // before the endpoint they send on is freed.
    CancelResolve();
    DeviceLayer::SystemLayer().CancelTimer(&OnAnnouncementTimer, this);
    (void)mEndPoint->LeaveMulticastGroup(nullptr, kMdnsGroup);
    mEndPoint->Free();
    mEndPoint = nullptr;
    // Services are reset so a later Init starts with nothing advertised.
    mCommissionable = Service{};
    for(auto& s : mOperational) s = Service{};
}

CHIP_ERROR ServiceAdvertiser::AdvertiseCommissionable(const CommissionAdvertisingParameters& params) {
    // The long discriminator has 12 bits, so values run from 0 to 4095.
    if(params.longDiscriminator > 0xFFF) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t random[8];
    const CHIP_ERROR err = Crypto::DRBG_get_bytes(random, sizeof random);
    if(err != CHIP_NO_ERROR) return err;
    // Built in a local copy, so a failure anywhere below leaves the current advertisement as it
    // was.
    Service s;
    s.type = kCommissionableType;
    s.port = params.port;
    size_t n = 0;
    // Eight random bytes give 16 hex digits, followed by the type, so each call yields a new
    // instance name; n tracks where the next digits go.
    for(uint8_t b : random) n += static_cast<size_t>(std::snprintf(s.instance + n, sizeof s.instance - n, "%02X", b));
    std::snprintf(s.instance + n, sizeof s.instance - n, ".%s", kCommissionableType);
    std::snprintf(s.subtypes[0], sizeof s.subtypes[0], "_L%u._sub.%s", static_cast<unsigned>(params.longDiscriminator),
                  kCommissionableType);
    // The short discriminator is the top 4 of the 12 bits: for 3840 (0xF00) the subtypes are
    // _L3840 and _S15.
    std::snprintf(s.subtypes[1], sizeof s.subtypes[1], "_S%u._sub.%s",
                  static_cast<unsigned>(params.longDiscriminator >> 8), kCommissionableType);
    s.subtypeCount = 2;
    // The _CM subtype is listed only when the commissioning mode is non-zero, while the CM= TXT
    // entry is always present.
    if(params.commissioningMode != 0) {
        std::snprintf(s.subtypes[2], sizeof s.subtypes[2], "_CM._sub.%s", kCommissionableType);
        s.subtypeCount = 3;
    }
    char entry[32];
    bool ok = true;
    std::snprintf(entry, sizeof entry, "D=%u", static_cast<unsigned>(params.longDiscriminator));
    ok = ok && AppendTxt(s, entry);
    std::snprintf(entry, sizeof entry, "CM=%u", static_cast<unsigned>(params.commissioningMode));
    ok = ok && AppendTxt(s, entry);
    std::snprintf(entry, sizeof entry, "VP=%u+%u", static_cast<unsigned>(params.vendorId),
                  static_cast<unsigned>(params.productId));
    ok = ok && AppendTxt(s, entry);
    std::snprintf(entry, sizeof entry, "PH=%lu", static_cast<unsigned long>(params.pairingHint));
    ok = ok && AppendTxt(s, entry) && AppendSessionTxt(s);
    // Any TXT entry that does not fit the 96 bytes fails the whole call.
    if(!ok) return CHIP_ERROR_BUFFER_TOO_SMALL;
    s.active = true;
    // The instance of the last window is no longer there.
    RemoveCommissionable();
    mCommissionable = s;
    ChipLogProgress(DeviceLayer, "Advertising commissionable instance %.16s", s.instance);
    // Announces the stored slot, not the local copy, so the timer's countdown applies to what is
    // advertised.
    StartAnnouncing(mCommissionable);
    return CHIP_NO_ERROR;
}

void ServiceAdvertiser::RemoveCommissionable() {
    if(!mCommissionable.active) return;
    SendUnsolicited(mCommissionable, true);
    mCommissionable = Service{};
    ChipLogProgress(DeviceLayer, "Commissionable advertisement withdrawn");
}

CHIP_ERROR ServiceAdvertiser::AddOperational(const OperationalAdvertisingParameters& params) {
    Service* slot = nullptr;
    // The first pass looks for an active slot with the same fabric and node, so that it is
    // replaced in place.
    for(auto& s : mOperational)
        if(s.active && s.compressedFabricId == params.compressedFabricId && s.nodeId == params.nodeId) slot = &s;
    // Otherwise the first free slot is used.
    for(auto& s : mOperational)
        if(slot == nullptr && !s.active) slot = &s;
    if(slot == nullptr) return CHIP_ERROR_NO_MEMORY;
    Service s;
    s.type = kOperationalType;
    s.port = params.port;
    s.compressedFabricId = params.compressedFabricId;
    s.nodeId = params.nodeId;
    // 16 hex digits of fabric, a dash, 16 of node, then the type: 52 characters within the 64-byte
    // name. The log line shows the first 33.
    std::snprintf(s.instance, sizeof s.instance, "%016llX-%016llX.%s",
                  static_cast<unsigned long long>(params.compressedFabricId),
                  static_cast<unsigned long long>(params.nodeId), kOperationalType);
    std::snprintf(s.subtypes[0], sizeof s.subtypes[0], "_I%016llX._sub.%s",
                  static_cast<unsigned long long>(params.compressedFabricId), kOperationalType);
    s.subtypeCount = 1;
    if(!AppendSessionTxt(s)) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // A replaced identity keeps its instance name, so no goodbye is sent; its SRV and TXT go out
    // again with the cache-flush bit.
    s.active = true;
    *slot = s;
    ChipLogProgress(DeviceLayer, "Advertising operational instance %.33s", s.instance);
    StartAnnouncing(*slot);
    return CHIP_NO_ERROR;
}

void ServiceAdvertiser::RemoveOperational(uint64_t compressedFabricId, NodeId nodeId) {
    for(auto& s : mOperational) {
        if(!s.active || s.compressedFabricId != compressedFabricId || s.nodeId != nodeId) continue;
        // Gone from the list first: the goodbye sees whether the type stays.
        const Service withdrawn = s;
        s = Service{};
        SendUnsolicited(withdrawn, true);
    }
}

void ServiceAdvertiser::StartAnnouncing(Service& s) {
    // Without an endpoint nothing is sent and no countdown is set.
    if(mEndPoint == nullptr) return;
    SendUnsolicited(s, false);
    // The first of kAnnouncements goes out now; OnAnnouncementTimer counts down the rest.
    s.announcementsLeft = kAnnouncements - 1;
    if(s.announcementsLeft == 0) return;
    System::Layer& layer = DeviceLayer::SystemLayer();
    // One timer serves all services. If it is already running, this service joins its next tick,
    // which may come sooner than a full interval.
    if(layer.IsTimerActive(&OnAnnouncementTimer, this)) return;
    const CHIP_ERROR err = layer.StartTimer(System::Clock::Timeout(kAnnouncementIntervalMs), &OnAnnouncementTimer, this);
    if(err != CHIP_NO_ERROR) ChipLogError(DeviceLayer, "mDNS announcements not repeated: %lx", static_cast<unsigned long>(err));
}

void ServiceAdvertiser::OnAnnouncementTimer(System::Layer* layer, void* self) {
    auto& advertiser = *static_cast<ServiceAdvertiser*>(self);
    bool more = false;
    // Each active service with announcements left is sent again and counted down.
    auto announce = [&](Service& s) {
        if(!s.active || s.announcementsLeft == 0) return;
        advertiser.SendUnsolicited(s, false);
        more = more || --s.announcementsLeft != 0;
    };
    announce(advertiser.mCommissionable);
    for(auto& s : advertiser.mOperational) announce(s);
    // Re-armed only while some service still has an announcement left. With kAnnouncements at 2,
    // each tick leaves none, so the timer stops after one tick.
    if(more) (void)layer->StartTimer(System::Clock::Timeout(kAnnouncementIntervalMs), &OnAnnouncementTimer, self);
}

bool ServiceAdvertiser::TypeStillAdvertised(const Service& s) const {
    // Compares type pointers, which for active services are always kCommissionableType or
    // kOperationalType. The address test leaves `s` itself out when it is a stored slot.
    if(mCommissionable.active && &mCommissionable != &s && mCommissionable.type == s.type) return true;
    for(const auto& o : mOperational)
        if(o.active && &o != &s && o.type == s.type) return true;
    return false;
}

void ServiceAdvertiser::SendUnsolicited(const Service& s, bool goodbye) {
    // Inactive services have nothing to send; both goodbye callers pass an active service.
    if(mEndPoint == nullptr || !s.active) return;
    // One heap buffer is reused for every interface.
    auto* buffer = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxResponseLength));
    if(buffer == nullptr) return;
    const uint32_t otherTtl = goodbye ? 0 : kOtherTtl;
    const uint32_t hostTtl = goodbye ? 0 : kHostTtl;
    const uint16_t unique = kClassIn | kClassTopBit;
    // On a goodbye, the _services PTR for the type is kept while another service of that type
    // remains.
    const bool typeStays = goodbye && TypeStillAdvertised(s);
    for(Inet::InterfaceIterator it; it.HasCurrent(); it.Next()) {
        char name[Inet::kMaxIfNameLength];
        // Skips interfaces that are down, that have no readable name, or whose names begin with
        // "lo".
        if(!it.IsUp() || it.GetInterfaceName(name, sizeof name) != CHIP_NO_ERROR || std::strncmp(name, "lo", 2) == 0) continue;
        Inet::IPAddress addresses[kMaxAddresses];
        size_t addressCount = 0;
        for(Inet::InterfaceAddressIterator a; a.HasCurrent() && addressCount < kMaxAddresses; a.Next()) {
            // Gathers up to 8 addresses of this interface, which become AAAA records.
            if(a.GetInterfaceId() == it.GetInterfaceId() && a.GetAddress(addresses[addressCount]) == CHIP_NO_ERROR) ++addressCount;
        }
        // Nothing reaches the service over an interface without IPv6.
        if(addressCount == 0) continue;
        MessageWriter writer(MutableByteSpan(buffer, kMaxResponseLength));
        writer.SetHeader(0, kFlagResponse | kFlagAuthoritative);
        bool ok = typeStays || writer.AddPtr(kServicesName, otherTtl, s.type);
        ok = ok && writer.AddPtr(s.type, otherTtl, s.instance);
        for(uint8_t i = 0; ok && i < s.subtypeCount; ++i) ok = writer.AddPtr(s.subtypes[i], otherTtl, s.instance);
        // The SRV takes the host TTL, which is 0 in a goodbye, and points at mHost.
        ok = ok && writer.AddSrv(s.instance, unique, hostTtl, s.port, mHost);
        ok = ok && writer.AddRecord(s.instance, kTypeTxt, unique, otherTtl, ByteSpan(s.txt, s.txtLength));
        // A goodbye carries no AAAA records.
        for(size_t i = 0; ok && !goodbye && i < addressCount; ++i)
            ok = writer.AddRecord(mHost, kTypeAaaa, unique, kHostTtl, ByteSpan(addresses[i].Addr));
        // If any record failed to fit, nothing is sent on this interface.
        if(!ok) continue;
        writer.EndAnswers(); // all of them answers (RFC 6762 8.3)
        const size_t length = writer.Finish();
        const CHIP_ERROR err = mEndPoint->SendTo(kMdnsGroup, kMdnsPort, ByteSpan(buffer, length), it.GetInterfaceId());
        if(err != CHIP_NO_ERROR)
            ChipLogError(DeviceLayer, "mDNS %s not sent on %s: %lx", goodbye ? "goodbye" : "announcement", name,
                         static_cast<unsigned long>(err));
    }
    Platform::MemoryFree(buffer);
    // Logged once per call, whether or not any interface sent it.
    ChipLogProgress(DeviceLayer, "mDNS %s of %.33s", goodbye ? "goodbye" : "announcement", s.instance);
}

size_t ServiceAdvertiser::OperationalCount() const {
    size_t n = 0;
    for(const auto& s : mOperational) n += s.active ? 1 : 0;
    return n;
}

void ServiceAdvertiser::OnMessage(Inet::UDPEndPoint* endPoint, ByteSpan message, const Inet::IPPacketInfo& info) {
    // mAppState is the `this` that Init passed to Listen.
    auto* self = static_cast<ServiceAdvertiser*>(endPoint->mAppState);
    Header header;
    if(ReadHeader(message, header) != CHIP_NO_ERROR) return;
    // The QR bit separates responses, which serve the lookup, from queries, which the responder
    // answers.
    if(header.flags & kFlagResponse) {
        self->HandleResponse(message, info);
    } else {
        self->HandleQuery(message, info);
    }
}

CHIP_ERROR ServiceAdvertiser::ResolveOperational(uint64_t compressedFabricId, NodeId nodeId, ResolveDone done) {
    // A missing callback is refused too, because an empty done is what marks no lookup as running.
    if(mEndPoint == nullptr || !done) return CHIP_ERROR_INCORRECT_STATE;
    if(mLookup.done) return CHIP_ERROR_BUSY;
    // Clears any host and port left over from an earlier lookup.
    mLookup = Lookup{};
    // The same instance name that AddOperational advertises for this fabric and node.
    std::snprintf(mLookup.instance, sizeof mLookup.instance, "%016llX-%016llX.%s",
                  static_cast<unsigned long long>(compressedFabricId), static_cast<unsigned long long>(nodeId),
                  kOperationalType);
    mLookup.done = std::move(done);
    // Asks at once; SendLookupQuery arms the timer for the next try.
    SendLookupQuery();
    return CHIP_NO_ERROR;
}

void ServiceAdvertiser::CancelResolve() {
    DeviceLayer::SystemLayer().CancelTimer(&OnLookupTimer, this);
    // Dropping done without calling it is what ends the lookup.
    mLookup = Lookup{};
}

void ServiceAdvertiser::SendLookupQuery() {
    // Asked after 1 s, then after 2 s more; then the lookup has failed.
    constexpr uint32_t kWaitMs[] = {1000, 2000, kResolveTimeoutMs - 3000};
    // asked is 0, 1 or 2 here, because both OnLookupTimer and HandleResponse resend only below 3.
    // Queries go out at 0 s, 1 s and 3 s, and the third wait of 2000 ms ends at the 5 s timeout.
    const uint8_t asked = mLookup.asked++;
    DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(kWaitMs[asked]), &OnLookupTimer, this);
    // Room for two questions with the longest names allowed: 255 dotted characters encode to 257
    // bytes, plus 4 for type and class, giving 534 bytes with the header.
    uint8_t buffer[2 * (Mdns::kMaxNameLength + 6) + kHeaderLength];
    for(Inet::InterfaceIterator it; it.HasCurrent(); it.Next()) {
        char name[Inet::kMaxIfNameLength];
        if(!it.IsUp() || it.GetInterfaceName(name, sizeof name) != CHIP_NO_ERROR || std::strncmp(name, "lo", 2) == 0) continue;
        MessageWriter writer(MutableByteSpan(buffer, sizeof buffer));
        writer.SetHeader(0, 0);
        bool ok = writer.AddQuestion(mLookup.instance, kTypeSrv, kClassIn);
        // Once an SRV has named a host, each query also asks for that host's AAAA.
        if(ok && mLookup.host[0] != '\0') ok = writer.AddQuestion(mLookup.host, kTypeAaaa, kClassIn);
        if(!ok) continue;
        const size_t length = writer.Finish();
        const CHIP_ERROR err = mEndPoint->SendTo(kMdnsGroup, kMdnsPort, ByteSpan(buffer, length), it.GetInterfaceId());
        if(err != CHIP_NO_ERROR)
            ChipLogError(DeviceLayer, "mDNS query not sent on %s: %lx", name, static_cast<unsigned long>(err));
    }
}

void ServiceAdvertiser::OnLookupTimer(System::Layer*, void* context) {
    auto* self = static_cast<ServiceAdvertiser*>(context);
    // A timer that fires after the lookup has ended does nothing.
    if(!self->mLookup.done) return;
    // Once three queries have been sent and the last wait is over, the lookup fails.
    if(self->mLookup.asked < 3) {
        self->SendLookupQuery();
        return;
    }
    ChipLogError(DeviceLayer, "mDNS: no answer for %.33s", self->mLookup.instance);
    self->FinishLookup(CHIP_ERROR_TIMEOUT, ResolvedAddress{});
}

void ServiceAdvertiser::FinishLookup(CHIP_ERROR result, const ResolvedAddress& address) {
    DeviceLayer::SystemLayer().CancelTimer(&OnLookupTimer, this);
    // done is taken and mLookup reset before the call, so the callback may start another lookup
    // without getting CHIP_ERROR_BUSY.
    const ResolveDone done = std::move(mLookup.done);
    mLookup = Lookup{};
    if(done) done(result, address);
}

namespace {

// What one response says about the lookup's instance and host.
struct ResponseState {
    ByteSpan message;
    std::string_view instance;
    // host and port point into mLookup, so an SRV read here updates the running lookup directly.
    char* host;
    size_t hostSize;
    uint16_t* port;
    // AAAA records seen, matched against the host once the whole message is read.
    static constexpr size_t kMaxAddresses = 4;
    char addressNames[kMaxAddresses][Mdns::kMaxNameLength + 1];
    Inet::IPAddress addresses[kMaxAddresses];
    size_t addressCount = 0;
};

void OnRecord(void* context, const ResourceRecord& r) {
    auto* state = static_cast<ResponseState*>(context);
    if(r.rclass != kClassIn || r.ttl == 0) return; // goodbyes say nothing of where a node is
    if(r.type == kTypeSrv && NamesEqual(r.name, state->instance)) {
        char target[Mdns::kMaxNameLength + 1];
        uint16_t port = 0;
        // An SRV with port 0, or one that cannot be read, is ignored. A valid one overwrites any
        // host heard before.
        if(ReadSrv(state->message, r, port, target, sizeof target) != CHIP_NO_ERROR || port == 0) return;
        std::snprintf(state->host, state->hostSize, "%s", target);
        *state->port = port;
    } else if(r.type == kTypeAaaa && r.rdata.size() == 16 && state->addressCount < ResponseState::kMaxAddresses) {
        std::snprintf(state->addressNames[state->addressCount], sizeof state->addressNames[0], "%s", r.name);
        std::memcpy(state->addresses[state->addressCount].Addr, r.rdata.data(), 16);
        state->addressCount++;
    }
}

} // namespace

void ServiceAdvertiser::HandleResponse(ByteSpan message, const Inet::IPPacketInfo& info) {
    // Responses are only of use while a lookup runs.
    if(!mLookup.done) return;
    // ResponseState holds four 256-byte names, so it lives on the heap; Release frees it on every
    // return.
    auto* state = static_cast<ResponseState*>(Platform::MemoryAlloc(sizeof(ResponseState)));
    if(state == nullptr) return;
    struct Release {
        void* p;
        ~Release() { Platform::MemoryFree(p); }
    } release{state};
    // Placement new starts its lifetime in the allocated block. The message, the instance, and
    // mLookup's host and port are handed to OnRecord.
    new(state) ResponseState{message, mLookup.instance, mLookup.host, sizeof mLookup.host, &mLookup.port, {}, {}, 0};
    const bool hadHost = mLookup.host[0] != '\0';
    // A malformed record ends the message; what came before it counts.
    (void)ReadRecords(message, &OnRecord, state);
    // With still no host, addresses alone say nothing about this lookup.
    if(mLookup.host[0] == '\0') return;
    for(size_t i = 0; i < state->addressCount; ++i) {
        // The first AAAA from this message whose name matches the SRV target finishes the lookup,
        // along with the interface it arrived on. Addresses from earlier messages are not kept.
        if(!NamesEqual(state->addressNames[i], mLookup.host)) continue;
        ResolvedAddress address;
        address.ip = state->addresses[i];
        address.port = mLookup.port;
        address.interface = info.Interface;
        ChipLogProgress(DeviceLayer, "mDNS: %.33s is at port %u", mLookup.instance, static_cast<unsigned>(address.port));
        FinishLookup(CHIP_NO_ERROR, address);
        return;
    }
    // The host is known now but not its address: ask for it at once.
    if(!hadHost) {
        // Replaces the pending wait. Below three queries, one is sent now with the AAAA question;
        // at three, one more second is allowed before the timeout.
        DeviceLayer::SystemLayer().CancelTimer(&OnLookupTimer, this);
        if(mLookup.asked < 3) SendLookupQuery();
        else DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(1000), &OnLookupTimer, this);
    }
}

namespace {

// Everything OnQuestion needs: the advertiser's services and host, the addresses gathered for this
// query, and the bitset of record indexes to answer.
struct QueryState {
    const ServiceAdvertiser::Service* commissionable = nullptr;
    // Points at the advertiser's array, so Each walks the same records HandleQuery sees.
    const ServiceAdvertiser::Service (*operational)[kMaxOperationalServices] = nullptr;
    std::string_view host;
    const Inet::IPAddress* addresses = nullptr;
    size_t addressCount = 0;
    std::bitset<kMaxRecords> answers;
    bool anyQuestion = false;
    // Starts true and stays true only if every accepted question asked for a unicast answer.
    bool allUnicast = true;
    // Kept only for echoing into a legacy unicast answer, at most 4 of them.
    Question echoed[kMaxEchoedQuestions];
    size_t echoedCount = 0;

    template<class Visit>
    void Each(Visit&& visit) const {
        ForEachRecord(*commissionable, *operational, host, addresses, addressCount, visit);
    }
};

void OnQuestion(void* context, const Question& q) {
    auto* state = static_cast<QueryState*>(context);
    // Only class IN or ANY (255) is accepted; other questions are ignored and do not count.
    if(q.qclass != kClassIn && q.qclass != kTypeAny) return;
    state->anyQuestion = true;
    state->allUnicast = state->allUnicast && q.unicastResponse;
    if(state->echoedCount < kMaxEchoedQuestions) state->echoed[state->echoedCount++] = q;
    // Marks every record whose name and type this question asks for, by its ForEachRecord index.
    state->Each([&](size_t i, const Record& r) {
        if(i < kMaxRecords && TypeMatches(q.type, r.type) && NamesEqual(q.name, r.name)) state->answers.set(i);
    });
}

} // namespace

void ServiceAdvertiser::HandleQuery(ByteSpan message, const Inet::IPPacketInfo& info) {
    Header header;
    if(ReadHeader(message, header) != CHIP_NO_ERROR) return;
    // Queries only (RFC 6762 18.2, 18.3).
    if((header.flags & kFlagResponse) != 0 || (header.flags & kOpcodeMask) != 0) return;

    // The addresses of the interface the query came in on, else all.
    Inet::IPAddress addresses[kMaxAddresses];
    size_t addressCount = 0;
    // Pass 0 takes the receiving interface's addresses. Pass 1 runs only if that found none, and
    // takes any interface's, up to 8.
    for(int pass = 0; pass < 2 && addressCount == 0; ++pass) {
        for(Inet::InterfaceAddressIterator it; it.HasCurrent() && addressCount < kMaxAddresses; it.Next()) {
            if(pass == 0 && it.GetInterfaceId() != info.Interface) continue;
            if(it.GetAddress(addresses[addressCount]) == CHIP_NO_ERROR) ++addressCount;
        }
    }

    // Release is set up before the null check so that its destructor runs on every return below.
    auto* state = static_cast<QueryState*>(Platform::MemoryAlloc(sizeof(QueryState)));
    auto* buffer = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxResponseLength));
    struct Release {
        void* a;
        void* b;
        ~Release() {
            Platform::MemoryFree(a);
            Platform::MemoryFree(b);
        }
    } release{state, buffer};
    if(state == nullptr || buffer == nullptr) return;
    new(state) QueryState;
    state->commissionable = &mCommissionable;
    state->operational = &mOperational;
    state->host = mHost;
    state->addresses = addresses;
    state->addressCount = addressCount;
    // Nothing is sent for a malformed query, one with no IN or ANY question, or one where no
    // question matches a record. A ReadQuestions failure drops even the questions already matched.
    if(ReadQuestions(message, &OnQuestion, state) != CHIP_NO_ERROR || !state->anyQuestion || state->answers.none())
        return;

    // Additional records (RFC 6763 12): a PTR's service, a service's host.
    std::bitset<kMaxRecords> additionals;
    // Each answered PTR adds the SRV and TXT of the instance it points to. A _services PTR points
    // to a type, which no SRV or TXT is named after, so it adds none.
    state->Each([&](size_t i, const Record& r) {
        if(i >= kMaxRecords || !state->answers.test(i) || r.type != kTypePtr) return;
        state->Each([&](size_t j, const Record& t) {
            if(j < kMaxRecords && t.service != nullptr && NamesEqual(t.name, r.target)) additionals.set(j);
        });
    });
    bool wantHost = false;
    // Any SRV in the response, as answer or additional, brings in every AAAA record.
    state->Each([&](size_t i, const Record& r) {
        wantHost = wantHost || (i < kMaxRecords && r.type == kTypeSrv && (state->answers | additionals).test(i));
    });
    state->Each([&](size_t i, const Record& r) {
        if(i < kMaxRecords && r.type == kTypeAaaa && wantHost) additionals.set(i);
    });
    // A record already among the answers is not repeated as an additional.
    additionals &= ~state->answers;

    // A query from a port other than 5353 is a legacy unicast one (RFC 6762
    // 6.7): answered to its port, with its id and questions.
    const bool legacy = info.SrcPort != kMdnsPort;
    // Unicast when legacy or when every question carried the QU bit; otherwise the answer is
    // multicast.
    const bool unicast = legacy || state->allUnicast;
    MessageWriter writer(MutableByteSpan(buffer, kMaxResponseLength));
    writer.SetHeader(legacy ? header.id : 0, kFlagResponse | kFlagAuthoritative);
    // Echoed questions go back with class IN and no QU bit; any beyond four are left out.
    if(legacy)
        for(size_t i = 0; i < state->echoedCount; ++i)
            (void)writer.AddQuestion(state->echoed[i].name, state->echoed[i].type, kClassIn);
    auto write = [&](const std::bitset<kMaxRecords>& which) {
        state->Each([&](size_t i, const Record& r) {
            if(i >= kMaxRecords || !which.test(i)) return;
            // Only PTR records are shared. SRV, TXT and AAAA get the cache-flush bit, except in
            // legacy answers.
            const bool unique = r.type != kTypePtr;
            const uint16_t rclass = (unique && !legacy) ? (kClassIn | kClassTopBit) : kClassIn;
            // SRV and AAAA last 120 s, PTR and TXT 4500 s. Legacy answers cap both at 10 s, so a
            // legacy SRV gets 10.
            uint32_t ttl = (r.type == kTypeSrv || r.type == kTypeAaaa) ? kHostTtl : kOtherTtl;
            if(legacy && ttl > kLegacyTtl) ttl = kLegacyTtl;
            switch(r.type) {
            // Add failures are ignored: a record that does not fit is left out.
            case kTypePtr: (void)writer.AddPtr(r.name, ttl, r.target); break;
            case kTypeSrv: (void)writer.AddSrv(r.name, rclass, ttl, r.service->port, mHost); break;
            case kTypeTxt:
                (void)writer.AddRecord(r.name, kTypeTxt, rclass, ttl, ByteSpan(r.service->txt, r.service->txtLength));
                break;
            // The default case is AAAA, the only other type ForEachRecord lists.
            default: (void)writer.AddRecord(r.name, kTypeAaaa, rclass, ttl, ByteSpan(r.address.Addr)); break;
            }
        });
    };
    write(state->answers);
    writer.EndAnswers();
    write(additionals);
    // No record fit, so nothing is sent.
    if(writer.RecordCount() == 0) return;
    const size_t length = writer.Finish();
    // Either way the answer leaves on the interface the query came in on; unicast goes to the
    // query's source address and port.
    const CHIP_ERROR err = unicast
        ? mEndPoint->SendTo(info.SrcAddress, info.SrcPort, ByteSpan(buffer, length), info.Interface)
        : mEndPoint->SendTo(kMdnsGroup, kMdnsPort, ByteSpan(buffer, length), info.Interface);
    if(err != CHIP_NO_ERROR) ChipLogError(DeviceLayer, "mDNS answer not sent: %lx", static_cast<unsigned long>(err));
}

} // namespace chip::Dnssd
