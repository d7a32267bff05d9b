// The stack's support pieces: log front, error formatter registration, hex
// encoding, random helpers, timer list and statistics.
#include <crypto/CHIPCryptoPAL.h>
#include <lib/core/CHIPError.h>
#include <lib/support/BytesToHex.h>
#include <lib/support/logging/CHIPLogging.h>
#include <system/SystemLayer.h>

#include <sim_reset.h>

#include <cstdlib>
#include <cstring>

namespace chip {

namespace {
// Registration only records a flag. Index 0 is the CHIP layer, 1 the device layer and 2 lwIP.
bool sFormattersRegistered[3];
}

void RegisterCHIPLayerErrorFormatter() { sFormattersRegistered[0] = true; }
void RegisterDeviceLayerErrorFormatter() { sFormattersRegistered[1] = true; }
void RegisterLwIPErrorFormatter() { sFormattersRegistered[2] = true; }

namespace Logging {

namespace {
struct ModuleName {
    uint8_t module;
    const char* name;
};
constexpr ModuleName kModuleNames[] = {
    {kLogModule_NotSpecified, "-"}, {kLogModule_DeviceLayer, "DL"}, {kLogModule_AppServer, "SVR"},
    {kLogModule_Crypto, "CR"},      {kLogModule_Inet, "IN"},        {kLogModule_SystemLayer, "SYS"},
    {kLogModule_Support, "SPT"},    {kLogModule_DataManagement, "DMG"}, {kLogModule_Zcl, "ZCL"},
    {kLogModule_ExchangeManager, "EM"}, {kLogModule_SecureChannel, "SC"},
};
} // namespace

// A linear search of kModuleNames; a module not listed gets "-", the same name as
// kLogModule_NotSpecified.
const char* GetModuleName(LogModule module) {
    for(const auto& m : kModuleNames)
        if(m.module == module) return m.name;
    return "-";
}

void LogV(uint8_t module, uint8_t category, const char* msg, va_list args) {
    Platform::LogV(GetModuleName(static_cast<LogModule>(module)), category, msg, args);
}

void Log(uint8_t module, uint8_t category, const char* msg, ...) {
    va_list v;
    va_start(v, msg);
    LogV(module, category, msg, v);
    va_end(v);
}

} // namespace Logging

namespace Encoding {

// A null src is accepted when srcLen is 0. The size guard keeps srcLen * 2 + 1 from overflowing.
// Example: byte 0xA5 becomes "a5", or "A5" with kUppercase, and kNullTerminate needs one more byte
// of room.
CHIP_ERROR BytesToHex(const uint8_t* src, size_t srcLen, char* dest, size_t destSize, HexFlags flags) {
    const bool upper = static_cast<uint8_t>(flags) & static_cast<uint8_t>(HexFlags::kUppercase);
    const bool nul = static_cast<uint8_t>(flags) & static_cast<uint8_t>(HexFlags::kNullTerminate);
    if((srcLen && !src) || !dest) return CHIP_ERROR_INVALID_ARGUMENT;
    if(srcLen > (SIZE_MAX - 1) / 2 || destSize < srcLen * 2 + (nul ? 1 : 0)) return CHIP_ERROR_BUFFER_TOO_SMALL;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for(size_t i = 0; i < srcLen; ++i) {
        dest[2 * i] = digits[src[i] >> 4];
        dest[2 * i + 1] = digits[src[i] & 0xF];
    }
    if(nul) dest[2 * srcLen] = '\0';
    return CHIP_NO_ERROR;
}

} // namespace Encoding

namespace Crypto {

namespace {
template<class T>
T rand_value() {
    T v = 0;
    if(DRBG_get_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != CHIP_NO_ERROR) return 0;
    return v;
}
} // namespace

uint64_t GetRandU64() { return rand_value<uint64_t>(); }
uint32_t GetRandU32() { return rand_value<uint32_t>(); }
uint16_t GetRandU16() { return rand_value<uint16_t>(); }

} // namespace Crypto

namespace System {

namespace Stats {
namespace {
uint32_t sInUse[kNumEntries];
uint32_t sHigh[kNumEntries];

// The counters start afresh with every core reset, as the pools they count.
void reset_counters(void*) {
    std::memset(sInUse, 0, sizeof sInUse);
    std::memset(sHigh, 0, sizeof sHigh);
}
struct Registration {
    Registration() { sim_reset_hook_add(&reset_counters, nullptr); }
} registration;
} // namespace
uint32_t GetResourcesInUse(uint8_t entry) { return sInUse[entry]; }
uint32_t GetHighWatermark(uint8_t entry) { return sHigh[entry]; }
// The high watermark rises with the in-use count but is never lowered by Decrement; only a reset
// clears it.
void Increment(uint8_t entry) {
    if(++sInUse[entry] > sHigh[entry]) sHigh[entry] = sInUse[entry];
}
void Decrement(uint8_t entry) { --sInUse[entry]; }
} // namespace Stats

// Keeps the list sorted by wake time, inserting after every timer with an equal time, so timers
// with the same time fire in the order they were added. Returns the head, so the caller can see
// whether the earliest timer changed.
TimerList::Node* TimerList::Add(Node* add) {
    Node** link = &mEarliestTimer;
    while(*link && (*link)->mAwakenTime <= add->mAwakenTime) link = &(*link)->mNextTimer;
    add->mNextTimer = *link;
    *link = add;
    return mEarliestTimer;
}

// Unlinks the node and clears its next pointer. Returns null when the node is not in the list.
TimerList::Node* TimerList::Remove(Node* remove) {
    for(Node** link = &mEarliestTimer; *link; link = &(*link)->mNextTimer) {
        if(*link == remove) {
            *link = remove->mNextTimer;
            remove->mNextTimer = nullptr;
            return remove;
        }
    }
    return nullptr;
}

// Returns the earliest timer whose callback and state both match.
TimerList::Node* TimerList::Find(TimerCompleteCallback onComplete, void* appState) const {
    for(Node* n = mEarliestTimer; n; n = n->mNextTimer)
        if(n->mOnComplete == onComplete && n->mAppState == appState) return n;
    return nullptr;
}

TimerList::Node* TimerList::Remove(TimerCompleteCallback onComplete, void* appState) {
    Node* n = Find(onComplete, appState);
    return n ? Remove(n) : nullptr;
}

TimerList::Node* TimerList::PopEarliest() {
    Node* n = mEarliestTimer;
    if(n) {
        mEarliestTimer = n->mNextTimer;
        n->mNextTimer = nullptr;
    }
    return n;
}

// Pops only a timer due strictly before t; one due exactly at t stays queued.
TimerList::Node* TimerList::PopIfEarlier(Clock::Timestamp t) {
    if(!mEarliestTimer || mEarliestTimer->mAwakenTime >= t) return nullptr;
    return PopEarliest();
}

} // namespace System

} // namespace chip

namespace chip::System::Clock {

// A repeated timestamp is allowed. One earlier than the last returned value aborts the process.
Timestamp ClockBase::GetMonotonicTimestamp() {
    const Timestamp now = GetMonotonicMilliseconds64();
    if(now < mLastTimestamp) abort(); // the tick source went backwards
    mLastTimestamp = now;
    return now;
}

} // namespace chip::System::Clock
