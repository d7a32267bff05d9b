// Time Synchronization: SetUTCTime sets the platform's real-time clock;
// UTCTime and Granularity are read back from it.
#include "Clusters.h"

#include <system/SystemClock.h>

namespace chip::app::im {

namespace {

using Protocols::InteractionModel::Status;

// The Matter epoch (2000-01-01) on the clock's Unix epoch, in microseconds.
constexpr uint64_t kMatterEpochUnixUS = 946684800000000ull;
constexpr uint8_t kNoTimeGranularity = 0;
constexpr uint8_t kMaxGranularity = 4; // MicrosecondsGranularity

// Until a SetUTCTime the device holds no time (UTCTime null).
uint8_t gGranularity = kNoTimeGranularity;

} // namespace

Status SetUtcTime(uint64_t utcTimeUS, uint8_t granularity) {
    if(granularity > kMaxGranularity) return Status::ConstraintError;
    if(System::SystemClock().SetClock_RealTime(System::Clock::Microseconds64(utcTimeUS + kMatterEpochUnixUS)) != CHIP_NO_ERROR)
        return Status::Failure;
    gGranularity = granularity;
    return Status::Success;
}

bool ReadTimeSynchronization(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status& status) {
    switch(id) {
    case 0x0000: {
        System::Clock::Milliseconds64 now;
        if(gGranularity == kNoTimeGranularity || System::SystemClock().GetClock_RealTimeMS(now) != CHIP_NO_ERROR ||
           now.count() * 1000u < kMatterEpochUnixUS) {
            err = w.PutNull(tag);
        } else {
            err = w.Put(tag, static_cast<uint64_t>(now.count() * 1000u - kMatterEpochUnixUS));
        }
        return true;
    }
    case 0x0001:
        err = w.Put(tag, gGranularity);
        return true;
    default:
        (void)status;
        return false;
    }
}

} // namespace chip::app::im
