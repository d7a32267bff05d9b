#pragma once
// What one subscription keeps between its reports: the request it was made
// with, its intervals, and the attributes that changed since its last report.
#include <app/ConcreteAttributePath.h>
#include <lib/support/Span.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace chip::app::im {

// The longest max interval this device grants unless the subscriber's floor
// asks for more: an hour.
inline constexpr uint16_t kMaxIntervalLimitSeconds = 3600;

// Attributes that changed. Beyond kMaxPaths the whole cluster counts as
// changed, so nothing is lost, only more is reported.
class ChangeSet {
public:
    static constexpr size_t kMaxPaths = 6;

    void Add(const ConcreteAttributePath& path);
    bool Contains(const ConcreteAttributePath& path) const;
    bool Empty() const { return mCount == 0 && mClusters == 0; }
    void Clear() {
        mCount = 0;
        mClusters = 0;
    }

private:
    struct Entry {
        EndpointId endpoint;
        ClusterId cluster;
        AttributeId attribute;
    };
    std::array<Entry, kMaxPaths> mPaths{};
    uint8_t mCount = 0;
    uint64_t mClusters = 0; // by the data model's cluster index
};

struct Subscription {
    uint32_t id = 0;
    uint16_t minIntervalSeconds = 0;
    uint16_t maxIntervalSeconds = 0;
    bool fabricFiltered = false;
    // The SubscribeRequest as received; its paths are expanded at every report.
    uint8_t* request = nullptr;
    size_t requestLength = 0;
    ChangeSet dirty;     // changed since the report in flight started
    ChangeSet reporting; // what the report in flight carries
    uint64_t eventCursor = 0;  // the next event number to look at
    bool urgentEvent = false;  // an event came through an urgent path: report after the min interval

    Subscription() = default;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }

    // Keeps a copy of the request; false when out of memory.
    bool KeepRequest(ByteSpan message);
    ByteSpan Request() const { return ByteSpan(request, requestLength); }
    // Whether one of the request's attribute paths covers `path`.
    bool Covers(const ConcreteAttributePath& path) const;
    // Frees the request and forgets everything.
    void Reset();
};

// The max interval granted for a floor and a ceiling (the floor is never
// above the ceiling): the ceiling up to the limit, never below the floor.
constexpr uint16_t GrantedMaxInterval(uint16_t floor, uint16_t ceiling) {
    const uint16_t capped = ceiling < kMaxIntervalLimitSeconds ? ceiling : kMaxIntervalLimitSeconds;
    return capped > floor ? capped : floor;
}

} // namespace chip::app::im
