// Time Synchronization: SetUTCTime and the node's own synchronisation
// (TimeSyncClient) set the platform's real-time clock; UTCTime, Granularity
// and TimeSource are read back from it. The trusted time source, the default
// NTP server, the time zones and the DST offsets are kept in storage and read
// back as attributes; LocalTime applies them.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>
#include <app/im/Messages.h>

#include <app/clients/TimeSyncClient.h>
#include "TimeSynchronization.h"

#include <app-common/zap-generated/callbacks.h>
#include <app/ServedAttributes.h>
#include <app/EventLogging.h>
#include <app/im/EventLog.h>
#include <app/reporting/reporting.h>
#include <app/util/attribute-storage.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/support/logging/CHIPLogging.h>
#include <system/SystemClock.h>

#include <array>
#include <cstring>
#include <string_view>

namespace chip::app::im {

namespace {

using Protocols::InteractionModel::Status;

// The Matter epoch (2000-01-01) on the clock's Unix epoch, in microseconds.
constexpr uint64_t kMatterEpochUnixUS = 946684800000000ull;
// A granularity of zero means the clock holds no time. UtcTimeUS and PosixTimeMs then read null.
constexpr uint8_t kNoTimeGranularity = 0;
constexpr uint8_t kMaxGranularity = 4; // MicrosecondsGranularity

constexpr ClusterId kTimeSynchronization = Clusters::TimeSynchronization::Id;
constexpr size_t kTimeZoneListMaxSize = 2;
constexpr size_t kDstOffsetListMaxSize = 2;
constexpr size_t kMaxTimeZoneName = 64;
constexpr size_t kMaxDefaultNtp = 128;
constexpr int32_t kMinOffset = -43200; // seconds: UTC-12
constexpr int32_t kMaxOffset = 50400;  // UTC+14

constexpr AttributeId kUtcTimeId = Clusters::TimeSynchronization::Attributes::UTCTime::Id;
constexpr AttributeId kGranularityId = Clusters::TimeSynchronization::Attributes::Granularity::Id;
constexpr AttributeId kTimeSourceId = Clusters::TimeSynchronization::Attributes::TimeSource::Id;
constexpr AttributeId kTrustedTimeSourceId = Clusters::TimeSynchronization::Attributes::TrustedTimeSource::Id;
constexpr AttributeId kDefaultNtpId = Clusters::TimeSynchronization::Attributes::DefaultNTP::Id;
constexpr AttributeId kTimeZoneId = Clusters::TimeSynchronization::Attributes::TimeZone::Id;
constexpr AttributeId kDstOffsetId = Clusters::TimeSynchronization::Attributes::DSTOffset::Id;
constexpr AttributeId kLocalTimeId = Clusters::TimeSynchronization::Attributes::LocalTime::Id;
constexpr AttributeId kSupportsDnsResolveId = Clusters::TimeSynchronization::Attributes::SupportsDNSResolve::Id;

constexpr EventId kDstTableEmpty = Clusters::TimeSynchronization::Events::DSTTableEmpty::Id;
constexpr EventId kDstStatus = Clusters::TimeSynchronization::Events::DSTStatus::Id;
constexpr EventId kTimeZoneStatus = Clusters::TimeSynchronization::Events::TimeZoneStatus::Id;
constexpr EventId kMissingTrustedTimeSource = Clusters::TimeSynchronization::Events::MissingTrustedTimeSource::Id;

// Where the values stay over a restart, each as its attribute's TLV.
constexpr const char* kStorageKeys[] = {"g/ts/tts", "g/ts/dntp", "g/ts/tz", "g/ts/dsto"};
// Pairs index for index with kStorageKeys. Changed and Load both depend on the two arrays keeping
// the same order.
constexpr AttributeId kStoredAttributes[] = {kTrustedTimeSourceId, kDefaultNtpId, kTimeZoneId, kDstOffsetId};

struct TrustedTimeSource {
    FabricIndex fabric = kUndefinedFabricIndex;
    NodeId node = 0;
    EndpointId endpoint = 0;
};

struct TimeZone {
    int32_t offset = 0;
    uint64_t validAt = 0;
    // The name is kept without a terminator. nameLength gives its size and is meaningful only
    // while name holds a value.
    std::optional<std::array<char, kMaxTimeZoneName>> name;
    uint8_t nameLength = 0;
};

struct DstOffset {
    int32_t offset = 0;
    uint64_t validStarting = 0;
    std::optional<uint64_t> validUntil;
};

struct State {
    uint8_t granularity = kNoTimeGranularity; // until the clock is set the device holds no time
    uint8_t timeSource = kTimeSourceNone;     // what set it
    std::optional<TrustedTimeSource> trusted;
    std::optional<std::array<char, kMaxDefaultNtp>> ntp;
    uint8_t ntpLength = 0;
    // One zone at UTC from the start until one is set.
    std::array<TimeZone, kTimeZoneListMaxSize> zones{};
    // Zone 0 is default-initialised to offset 0 and ValidAt 0, so LocalTime equals UTC until
    // SetTimeZone is used.
    size_t zoneCount = 1;
    std::array<DstOffset, kDstOffsetListMaxSize> dst{};
    size_t dstCount = 0;
    // The DST state last announced, so DSTStatus is emitted only when it flips.
    bool dstActive = false;
    PersistentStorageDelegate* storage = nullptr;
};
// The single state that every function here reads and changes.
State g;

// The clock's Unix milliseconds are scaled to microseconds and moved to the Matter epoch. For
// example, 946684801000 ms becomes 1,000,000 µs. Times before 2000 read as null.
std::optional<uint64_t> UtcTimeUS() {
    System::Clock::Milliseconds64 now;
    if(g.granularity == kNoTimeGranularity || System::SystemClock().GetClock_RealTimeMS(now) != CHIP_NO_ERROR ||
        now.count() * 1000u < kMatterEpochUnixUS)
        return std::nullopt;
    return static_cast<uint64_t>(now.count() * 1000u - kMatterEpochUnixUS);
}

// The zone in force: the last whose ValidAt has come (the first without a time).
const TimeZone& ActiveZone() {
    // Only zones whose ValidAt has passed qualify, and ties go to the later entry. For example,
    // with zones {ValidAt 0, +3600} and {ValidAt 5e14, +7200}, a time of 6e14 selects the second.
    // With no time, zone 0 is used.
    const std::optional<uint64_t> now = UtcTimeUS();
    const TimeZone* active = &g.zones[0];
    for(size_t i = 1; now && i < g.zoneCount; i++) {
        if(g.zones[i].validAt <= *now && g.zones[i].validAt >= active->validAt) active = &g.zones[i];
    }
    return *active;
}

// Returns the first offset in list order whose window holds now. ValidUntil is exclusive, and an
// absent ValidUntil never ends.
const DstOffset* ActiveDst() {
    const std::optional<uint64_t> now = UtcTimeUS();
    for(size_t i = 0; now && i < g.dstCount; i++) {
        const DstOffset& d = g.dst[i];
        if(d.validStarting <= *now && (!d.validUntil || *now < *d.validUntil)) return &d;
    }
    return nullptr;
}

// Every event here is emitted at Info priority on endpoint 0.
void Log(EventId event, const char* name, auto fields) {
    EmitEvent(EventOptions{0, kTimeSynchronization, event, PriorityLevel::Info}, name, fields);
}

// Used both for attribute reads and for the bytes that Changed writes to storage, so the stored
// form matches the attribute's TLV.
CHIP_ERROR EncodeAttribute(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag) {
    switch(id) {
    case kTrustedTimeSourceId: {
        if(!g.trusted) return w.PutNull(tag);
        TLV::TLVType outer;
        CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Structure, outer);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), g.trusted->fabric);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), g.trusted->node);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), g.trusted->endpoint);
        return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
    }
    case kDefaultNtpId:
        // When no server is set, DefaultNTP reads null.
        return g.ntp ? w.PutString(tag, g.ntp->data(), g.ntpLength) : w.PutNull(tag);
    case kTimeZoneId:
        return EncodeArray(w, tag, [&] {
            for(size_t i = 0; i < g.zoneCount; i++) {
                const TimeZone& z = g.zones[i];
                TLV::TLVType outer;
                CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
                if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), z.offset);
                if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), z.validAt);
                if(err == CHIP_NO_ERROR && z.name) err = w.PutString(TLV::ContextTag(2), z.name->data(), z.nameLength);
                if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
                if(err != CHIP_NO_ERROR) return err;
            }
            return CHIP_NO_ERROR;
        });
    case kDstOffsetId:
        return EncodeArray(w, tag, [&] {
            for(size_t i = 0; i < g.dstCount; i++) {
                const DstOffset& d = g.dst[i];
                TLV::TLVType outer;
                CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
                if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), d.offset);
                if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), d.validStarting);
                // An open-ended offset is written with a null ValidUntil instead of leaving the
                // field out.
                if(err == CHIP_NO_ERROR) err = d.validUntil ? w.Put(TLV::ContextTag(2), *d.validUntil) : w.PutNull(TLV::ContextTag(2));
                if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
                if(err != CHIP_NO_ERROR) return err;
            }
            return CHIP_NO_ERROR;
        });
    case kLocalTimeId: {
        const std::optional<uint64_t> utc = UtcTimeUS();
        if(!utc) return w.PutNull(tag);
        const DstOffset* dst = ActiveDst();
        // Offsets are in seconds and applied in microseconds. For example, a zone at +3600 with
        // DST +3600 adds 7,200,000,000 µs to UTC.
        const int64_t offset = int64_t{ActiveZone().offset} + (dst ? dst->offset : 0);
        return w.Put(tag, static_cast<uint64_t>(static_cast<int64_t>(*utc) + offset * 1'000'000));
    }
    default:
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
}

// The value stored again and reported to subscribers.
void Changed(AttributeId id) {
    // Reports are always made on endpoint 0. LocalTime depends on the zone and DST lists, so
    // changing either also reports LocalTime.
    MatterReportingAttributeChangeCallback(ConcreteAttributePath(0, kTimeSynchronization, id));
    if(id == kTrustedTimeSourceId || id == kDefaultNtpId) TimeSyncSettingsChanged();
    if(id == kTimeZoneId || id == kDstOffsetId) MatterReportingAttributeChangeCallback(ConcreteAttributePath(0, kTimeSynchronization, kLocalTimeId));
    // Without storage, values are still reported but only last until the next init.
    if(g.storage == nullptr) return;
    for(size_t i = 0; i < std::size(kStoredAttributes); i++) {
        if(kStoredAttributes[i] != id) continue;
        // The attribute is encoded into 300 bytes. If encoding or writing fails, the error is
        // logged and the key keeps its earlier value.
        uint8_t buffer[300];
        TLV::TLVWriter w;
        w.Init(buffer, sizeof(buffer));
        CHIP_ERROR err = EncodeAttribute(id, w, TLV::AnonymousTag());
        if(err == CHIP_NO_ERROR)
            err = g.storage->SyncSetKeyValue(kStorageKeys[i], buffer, static_cast<uint16_t>(w.GetLengthWritten()));
        if(err != CHIP_NO_ERROR) ChipLogError(Zcl, "Time setting %s not stored: %lx", kStorageKeys[i], static_cast<unsigned long>(err));
    }
}

// The checks of SetTimeZone's and SetDSTOffset's entries.
Status CheckZone(const Clusters::TimeSynchronization::Structs::TimeZoneStruct::DecodableType& z, size_t index) {
    // Offsets must lie within UTC-12 to UTC+14, that is -43200 to 50400 seconds, and names may be
    // at most 64 bytes.
    if(z.Offset < kMinOffset || z.Offset > kMaxOffset) return Status::ConstraintError;
    if(z.Name.HasValue() && z.Name.Value().size() > kMaxTimeZoneName) return Status::ConstraintError;
    // The first zone holds from the beginning.
    if(index == 0 && z.ValidAt != 0) return Status::ConstraintError;
    return Status::Success;
}

// Copies the name's bytes and records their count. An absent name leaves name empty.
TimeZone ToZone(const Clusters::TimeSynchronization::Structs::TimeZoneStruct::DecodableType& z) {
    TimeZone out;
    out.offset = z.Offset;
    out.validAt = z.ValidAt;
    if(z.Name.HasValue()) {
        out.name.emplace();
        out.nameLength = static_cast<uint8_t>(z.Name.Value().size());
        memcpy(out.name->data(), z.Name.Value().data(), out.nameLength);
    }
    return out;
}

// The event carries the active zone's offset and, when it has one, its name.
void LogTimeZoneStatus() {
    const TimeZone& z = ActiveZone();
    Log(kTimeZoneStatus, "TimeZoneStatus", [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), z.offset);
        if(err == CHIP_NO_ERROR && z.name) err = w.PutString(TLV::ContextTag(1), z.name->data(), z.nameLength);
        return err;
    });
}

// DSTTableEmpty when no offset is left, DSTStatus when one starts or stops applying.
void DstChanged() {
    // DSTTableEmpty is emitted on every call while the list is empty, even when it already was.
    // The list is then stored and reported.
    if(g.dstCount == 0) Log(kDstTableEmpty, "DSTTableEmpty", [](TLV::TLVWriter&) { return CHIP_NO_ERROR; });
    const bool active = ActiveDst() != nullptr;
    if(active != g.dstActive) {
        g.dstActive = active;
        Log(kDstStatus, "DSTStatus", [&](TLV::TLVWriter& w) { return w.PutBoolean(TLV::ContextTag(0), active); });
    }
    Changed(kDstOffsetId);
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An IPv6 address in text: up to eight groups of one to four hex digits,
// one "::" standing for the groups left out.
bool IsIpv6Address(std::string_view s) {
    // For example, "::", "fe80::1", "1::" and "1:2:3:4:5:6:7:8" pass. "1::2::3", "1:" and any
    // dotted IPv4 tail fail.
    size_t groups = 0;
    bool gap = false;
    size_t i = 0;
    if(s.starts_with("::")) {
        gap = true;
        i = 2;
        if(i == s.size()) return true;
    } else if(s.starts_with(":")) {
        return false;
    }
    while(i < s.size()) {
        size_t digits = 0;
        while(i < s.size() && IsHexDigit(s[i])) {
            digits++;
            i++;
        }
        if(digits == 0 || digits > 4) return false;
        groups++;
        if(i == s.size()) break;
        if(s[i] != ':') return false;
        i++;
        if(i < s.size() && s[i] == ':') {
            if(gap) return false;
            gap = true;
            i++;
            if(i == s.size()) break;
        } else if(i == s.size()) {
            return false;
        }
    }
    // With "::" at least one group is implied, so at most seven may be written. Without it,
    // exactly eight are needed.
    return gap ? groups < 8 : groups == 8;
}

// A host name: dot-separated labels of letters, digits and hyphens.
bool IsDomainName(std::string_view s) {
    // Labels are 1 to 63 characters and the whole name at most 253. A hyphen may not start or end
    // a label, and empty labels are refused. For example, "a-b.example" passes, while "-a", "a."
    // and "a..b" fail.
    if(s.empty() || s.size() > 253) return false;
    size_t label = 0;
    for(size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        if(c == '.') {
            if(label == 0 || s[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if(!letterOrDigit && !(c == '-' && label > 0)) return false;
        if(++label > 63) return false;
    }
    return label > 0 && s.back() != '-';
}

// Reads SupportsDNSResolve on endpoint 0. A failed read leaves v at 0, so it counts as
// unsupported.
bool SupportsDnsResolve() {
    uint8_t v = 0;
    emberAfReadAttribute(0, kTimeSynchronization, kSupportsDnsResolveId, &v, 1);
    return v == 1;
}

// The stored values back into the state; what does not decode is dropped.
void Load() {
    // Each key is handled on its own. A missing or unreadable key leaves that setting at its
    // default.
    for(size_t i = 0; i < std::size(kStorageKeys); i++) {
        uint8_t buffer[300];
        uint16_t size = sizeof(buffer);
        // size goes in as the buffer's capacity and comes back as the stored length.
        if(g.storage->SyncGetKeyValue(kStorageKeys[i], buffer, size) != CHIP_NO_ERROR) continue;
        TLV::TLVReader r;
        r.Init(buffer, size);
        if(r.Next() != CHIP_NO_ERROR) continue;
        CHIP_ERROR err = CHIP_NO_ERROR;
        switch(kStoredAttributes[i]) {
        case kTrustedTimeSourceId: {
            if(r.GetType() == TLV::kTLVType_Null) break;
            TrustedTimeSource t;
            // Tags other than 0, 1 and 2 are ignored. The source is set only if the whole
            // structure decodes.
            err = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
                if(tag == 0) return f.Get(t.fabric);
                if(tag == 1) return f.Get(t.node);
                if(tag == 2) return f.Get(t.endpoint);
                return CHIP_NO_ERROR;
            });
            if(err == CHIP_NO_ERROR) g.trusted = t;
            break;
        }
        case kDefaultNtpId: {
            CharSpan text;
            // A stored server longer than 128 bytes is skipped without setting err, so no log line
            // is written for it.
            if(r.GetType() == TLV::kTLVType_Null || r.Get(text) != CHIP_NO_ERROR || text.size() > kMaxDefaultNtp) break;
            g.ntp.emplace();
            memcpy(g.ntp->data(), text.data(), text.size());
            g.ntpLength = static_cast<uint8_t>(text.size());
            break;
        }
        case kTimeZoneId: {
            Clusters::TimeSynchronization::Commands::SetTimeZone::DecodableType zones;
            size_t n = 0;
            std::array<TimeZone, kTimeZoneListMaxSize> loaded{};
            err = zones.TimeZone.Decode(r);
            // A zone list must hold one or two entries. Otherwise the default single UTC zone
            // stays.
            if(err == CHIP_NO_ERROR && (zones.TimeZone.Count() == 0 || zones.TimeZone.Count() > kTimeZoneListMaxSize))
                err = CHIP_ERROR_INVALID_ARGUMENT;
            if(err == CHIP_NO_ERROR) err = zones.TimeZone.ForEach([&](const auto& z) {
                loaded[n++] = ToZone(z);
                return CHIP_NO_ERROR;
            });
            // The list is decoded into a local array and assigned only after full success, so a
            // partial decode never mixes with the old entries.
            if(err == CHIP_NO_ERROR) {
                g.zones = loaded;
                g.zoneCount = n;
            }
            break;
        }
        case kDstOffsetId: {
            Clusters::TimeSynchronization::Commands::SetDSTOffset::DecodableType offsets;
            size_t n = 0;
            std::array<DstOffset, kDstOffsetListMaxSize> loaded{};
            err = offsets.DSTOffset.Decode(r);
            // Unlike zones, an empty DST list is accepted.
            if(err == CHIP_NO_ERROR && offsets.DSTOffset.Count() > kDstOffsetListMaxSize) err = CHIP_ERROR_INVALID_ARGUMENT;
            if(err == CHIP_NO_ERROR) err = offsets.DSTOffset.ForEach([&](const auto& d) {
                loaded[n].offset = d.Offset;
                loaded[n].validStarting = d.ValidStarting;
                if(!d.ValidUntil.IsNull()) loaded[n].validUntil = d.ValidUntil.Value();
                n++;
                return CHIP_NO_ERROR;
            });
            if(err == CHIP_NO_ERROR) {
                g.dst = loaded;
                g.dstCount = n;
            }
            break;
        }
        default:
            break;
        }
        if(err != CHIP_NO_ERROR) ChipLogError(Zcl, "Time setting %s dropped: %lx", kStorageKeys[i], static_cast<unsigned long>(err));
    }
}

} // namespace

// Clears everything, including granularity, so UTCTime and LocalTime read null until the clock is
// set again.
void InitTimeSynchronization(PersistentStorageDelegate* storage) {
    // The real-time clock starts again with the stack: no time is held.
    g = State{};
    g.storage = storage;
    if(storage != nullptr) Load();
}

// Acts only when the removed fabric owns the trusted source. It then clears, stores and reports
// it, and emits MissingTrustedTimeSource.
void OnTimeSynchronizationFabricRemoved(FabricIndex fabric) {
    if(!g.trusted || g.trusted->fabric != fabric) return;
    g.trusted.reset();
    Changed(kTrustedTimeSourceId);
    Log(kMissingTrustedTimeSource, "MissingTrustedTimeSource", [](TLV::TLVWriter&) { return CHIP_NO_ERROR; });
}

// A granularity above 4, or a time that does not fit epoch seconds, gives ConstraintError. If the
// clock refuses the time, the result is Failure.
Status SetUtcTime(uint64_t utcTimeUS, uint8_t granularity) {
    if(granularity > kMaxGranularity || !FitsChipEpochSeconds(utcTimeUS)) return Status::ConstraintError;
    return SetClockTime(utcTimeUS, granularity, kTimeSourceAdmin) ? Status::Success : Status::Failure;
}

// The Matter-epoch microseconds are moved to the Unix epoch before the clock is set. Nothing
// changes if setting fails.
bool SetClockTime(uint64_t utcTimeUS, uint8_t granularity, uint8_t source) {
    if(System::SystemClock().SetClock_RealTime(System::Clock::Microseconds64(utcTimeUS + kMatterEpochUnixUS)) != CHIP_NO_ERROR)
        return false;
    // Granularity and TimeSource are reported only when they change. UTCTime and LocalTime are
    // reported on every set.
    if(granularity != g.granularity) {
        g.granularity = granularity;
        Changed(kGranularityId);
    }
    if(source != g.timeSource) {
        g.timeSource = source;
        Changed(kTimeSourceId);
    }
    Changed(kUtcTimeId);
    Changed(kLocalTimeId);
    return true;
}

std::optional<TimeSyncPeer> TrustedTimeSourceSetting() {
    if(!g.trusted) return std::nullopt;
    return TimeSyncPeer{g.trusted->fabric, g.trusted->node, g.trusted->endpoint};
}

// The view points into g.ntp, so it is valid only until the next change. It is empty when no
// server is set.
std::string_view DefaultNtpSetting() {
    return g.ntp ? std::string_view(g.ntp->data(), g.ntpLength) : std::string_view();
}

// Unlike UtcTimeUS, this gives Unix milliseconds with no epoch shift. It is null while no time is
// held.
std::optional<uint64_t> PosixTimeMs() {
    System::Clock::Milliseconds64 now;
    if(g.granularity == kNoTimeGranularity || System::SystemClock().GetClock_RealTimeMS(now) != CHIP_NO_ERROR) return std::nullopt;
    return now.count();
}

// Returns true for each attribute handled here, with err holding the encode result. false leaves
// the attribute to other handling.
static bool ReadTimeSynchronization(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status& status) {
    (void)status;
    switch(id) {
    case kUtcTimeId: {
        const std::optional<uint64_t> utc = UtcTimeUS();
        err = utc ? w.Put(tag, *utc) : w.PutNull(tag);
        return true;
    }
    case kGranularityId:
        err = w.Put(tag, g.granularity);
        return true;
    case kTimeSourceId:
        err = w.Put(tag, g.timeSource);
        return true;
    case kTrustedTimeSourceId:
    case kDefaultNtpId:
    case kTimeZoneId:
    case kDstOffsetId:
    case kLocalTimeId:
        err = EncodeAttribute(id, w, tag);
        return true;
    case Clusters::TimeSynchronization::Attributes::TimeZoneListMaxSize::Id:
        err = w.Put(tag, static_cast<uint8_t>(kTimeZoneListMaxSize));
        return true;
    case Clusters::TimeSynchronization::Attributes::DSTOffsetListMaxSize::Id:
        err = w.Put(tag, static_cast<uint8_t>(kDstOffsetListMaxSize));
        return true;
    default:
        return false;
    }
}

} // namespace chip::app::im

namespace chip::app::im {

namespace TimeSync = Clusters::TimeSynchronization;

// A null payload clears the source. Otherwise the fabric is taken from the invoking session, not
// from the payload. The reply is always Success.
bool HandleSetTrustedTimeSource(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const TimeSync::Commands::SetTrustedTimeSource::DecodableType& commandData) {
    if(commandData.TrustedTimeSource.IsNull()) {
        g.trusted.reset();
    } else {
        // The source belongs to the fabric that names it.
        g.trusted = TrustedTimeSource{commandObj->GetSubjectDescriptor().fabricIndex, commandData.TrustedTimeSource.Value().NodeID,
            commandData.TrustedTimeSource.Value().Endpoint};
    }
    Changed(kTrustedTimeSourceId);
    commandObj->AddStatus(commandPath, Status::Success);
    return true;
}

bool HandleSetTimeZone(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const TimeSync::Commands::SetTimeZone::DecodableType& commandData) {
    const size_t count = commandData.TimeZone.Count();
    // A list that is too long is refused before any entry is decoded.
    if(count > kTimeZoneListMaxSize) {
        commandObj->AddStatus(commandPath, Status::ResourceExhausted);
        return true;
    }
    std::array<TimeZone, kTimeZoneListMaxSize> zones{};
    size_t n = 0;
    Status status = count == 0 ? Status::ConstraintError : Status::Success;
    // Only the first failing check is kept in status. For example, an entry with ValidAt 5 at
    // index 0 gives ConstraintError.
    commandData.TimeZone.ForEach([&](const TimeSync::Structs::TimeZoneStruct::DecodableType& z) {
        if(status == Status::Success) status = CheckZone(z, n);
        zones[n++] = ToZone(z);
        return CHIP_NO_ERROR;
    });
    if(status != Status::Success) {
        commandObj->AddStatus(commandPath, status);
        return true;
    }
    // The order is: zones, TimeZoneStatus, then the DST list cleared. DstChanged therefore emits
    // DSTTableEmpty, and DSTStatus false if DST was active.
    g.zones = zones;
    g.zoneCount = n;
    Changed(kTimeZoneId);
    LogTimeZoneStatus();
    // No time zone database here: the DST offsets of the old zone go, new ones must be given.
    g.dstCount = 0;
    DstChanged();
    // field 0 is set to true, since the DST list has just been cleared.
    commandObj->AddResponse(commandPath, 0x03, [](TLV::TLVWriter& w) { return w.PutBoolean(TLV::ContextTag(0), true); });
    return true;
}

// For example, [{100, 200}, {200, null}] is accepted. A second start of 150 fails because 200 >
// 150, and any entry following an open-ended one fails.
bool HandleSetDSTOffset(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const TimeSync::Commands::SetDSTOffset::DecodableType& commandData) {
    if(commandData.DSTOffset.Count() > kDstOffsetListMaxSize) {
        commandObj->AddStatus(commandPath, Status::ResourceExhausted);
        return true;
    }
    std::array<DstOffset, kDstOffsetListMaxSize> offsets{};
    size_t n = 0;
    Status status = Status::Success;
    commandData.DSTOffset.ForEach([&](const TimeSync::Structs::DSTOffsetStruct::DecodableType& d) {
        DstOffset& o = offsets[n];
        o.offset = d.Offset;
        o.validStarting = d.ValidStarting;
        if(!d.ValidUntil.IsNull()) o.validUntil = d.ValidUntil.Value();
        // In order, without overlaps, each ending after it starts; only the last may run on.
        if(o.validUntil && *o.validUntil <= o.validStarting) status = Status::ConstraintError;
        if(n > 0 && (!offsets[n - 1].validUntil || *offsets[n - 1].validUntil > o.validStarting)) status = Status::ConstraintError;
        n++;
        return CHIP_NO_ERROR;
    });
    if(status != Status::Success) {
        commandObj->AddStatus(commandPath, status);
        return true;
    }
    g.dst = offsets;
    g.dstCount = n;
    // An empty list is accepted and clears all offsets, which emits DSTTableEmpty.
    DstChanged();
    commandObj->AddStatus(commandPath, Status::Success);
    return true;
}

bool HandleSetDefaultNTP(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const TimeSync::Commands::SetDefaultNTP::DecodableType& commandData) {
    Status status = Status::Success;
    // Null and an empty string both clear the server.
    if(!commandData.DefaultNTP.IsNull() && !commandData.DefaultNTP.Value().empty()) {
        const std::string_view server(commandData.DefaultNTP.Value().data(), commandData.DefaultNTP.Value().size());
        if(server.size() > kMaxDefaultNtp) {
            status = Status::ConstraintError;
        } else if(!IsIpv6Address(server) && !(IsDomainName(server) && SupportsDnsResolve())) {
            // A name this node cannot resolve, or no address at all.
            status = Status::InvalidCommand;
        } else {
            g.ntp.emplace();
            memcpy(g.ntp->data(), server.data(), server.size());
            g.ntpLength = static_cast<uint8_t>(server.size());
        }
    } else {
        g.ntp.reset();
    }
    // A refused server leaves the previous setting stored and unreported.
    if(status == Status::Success) Changed(kDefaultNtpId);
    commandObj->AddStatus(commandPath, status);
    return true;
}

} // namespace chip::app::im

void emberAfTimeSynchronizationClusterInitCallback(chip::EndpointId) {
    using namespace chip::app::im;
    // A single static served-attributes object that answers reads through ReadTimeSynchronization.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::TimeSynchronization::Id,
        [](auto& path, auto&, auto& w, auto tag, auto& err, auto& status) {
            return ReadTimeSynchronization(path.mAttributeId, w, tag, err, status);
        });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
    // PosixTimeMs becomes the clock for event epoch timestamps.
    chip::app::im::SetEventEpochClock(chip::app::im::PosixTimeMs);
}
