// The stack's timers: a pool of 32 nodes in one list sorted by awaken time;
// the platform manager's chip timer is armed for the earliest.
#include <platform/zyn/SystemLayerImplMivo.h>

#include <platform/PlatformManager.h>

namespace chip::System {

namespace {

// The lock assertions name this unit and a fixed line per operation.
constexpr const char* kSourcePath = __FILE__;
// These constants are passed as the line argument of the lock assertion. They are fixed numbers,
// not __LINE__, so moving code does not change what a failed assertion reports.
constexpr int kLineStartTimer = 58;
constexpr int kLineExtendTimerTo = 87;
constexpr int kLineCancelTimer = 106;
constexpr int kLineScheduleWork = 117;

// Forwards this unit's path and the given line to the stack's lock check, which is run before each
// timer operation that requires the lock.
void assert_locked(int line) { Platform::Internal::AssertChipStackLockedByCurrentThread(kSourcePath, line); }

Clock::Timestamp now() { return SystemClock().GetMonotonicTimestamp(); }

// The single layer instance, which SystemLayerImpl() returns.
LayerImplMivo sLayer;

} // namespace

CHIP_ERROR LayerImplMivo::Init() {
    // SetInitializing fails unless the life cycle is in its uninitialised state. A second Init
    // therefore returns CHIP_ERROR_INCORRECT_STATE without touching anything.
    if(!mLayerState.SetInitializing()) return CHIP_ERROR_INCORRECT_STATE;
    RegisterLwIPErrorFormatter();
    mLayerState.SetInitialized();
    return CHIP_NO_ERROR;
}

void LayerImplMivo::Shutdown() { (void)mLayerState.ResetFromInitialized(); }

CHIP_ERROR LayerImplMivo::StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete, void* appState) {
    assert_locked(kLineStartTimer);
    if(!mLayerState.IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    // Cancelling first gives each (callback, appState) pair at most one node. It also frees the
    // old node before allocating, so restarting a timer needs no spare slot in the 32-node pool.
    CancelTimer(onComplete, appState);
    const Clock::Timestamp awaken = now() + Clock::Timestamp(delay.count());
    TimerList::Node* node = mTimerPool.Create(*this, awaken, onComplete, appState);
    if(!node) return CHIP_ERROR_NO_MEMORY;
    // Add returns the earliest node, so the platform timer is re-armed only when the new timer
    // becomes the head. For example, with a head due in 100 ms, a 50 ms delay re-arms while a 200
    // ms delay does not. During callbacks this is skipped, because HandlePlatformTimer re-arms
    // once after its loop.
    if(mTimerList.Add(node) == node && !mHandlingTimerComplete) (void)StartPlatformTimer(delay);
    return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplMivo::ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete, void* appState) {
    // A zero delay is rejected before the lock assertion. Otherwise the timer is restarted only
    // when it would end sooner: with 300 ms left and a delay of 500 it restarts, and with 700 ms
    // left it is kept. A timer that is not running has 0 left, so it is always started.
    if(delay.count() == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    assert_locked(kLineExtendTimerTo);
    if(GetRemainingTime(onComplete, appState) < delay) return StartTimer(delay, onComplete, appState);
    return CHIP_NO_ERROR;
}

bool LayerImplMivo::IsTimerActive(TimerCompleteCallback onComplete, void* appState) {
    // A timer whose awaken time has passed but which has not fired yet counts as inactive.
    return GetRemainingTime(onComplete, appState).count() > 0;
}

Clock::Timeout LayerImplMivo::GetRemainingTime(TimerCompleteCallback onComplete, void* appState) {
    const TimerList::Node* node = mTimerList.Find(onComplete, appState);
    if(!node) return Clock::Timeout(0);
    const Clock::Timestamp t = now();
    if(node->AwakenTime() <= t) return Clock::Timeout(0);
    return Clock::Timeout(static_cast<uint32_t>((node->AwakenTime() - t).count()));
}

void LayerImplMivo::CancelTimer(TimerCompleteCallback onComplete, void* appState) {
    assert_locked(kLineCancelTimer);
    if(!mLayerState.IsInitialized()) return;
    TimerList::Node* node = mTimerList.Remove(onComplete, appState);
    if(node) mTimerPool.Release(node);
}

CHIP_ERROR LayerImplMivo::ScheduleWork(TimerCompleteCallback onComplete, void* appState) {
    assert_locked(kLineScheduleWork);
    if(!mLayerState.IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    // The node is stamped with the current time but never added to the list. It runs through the
    // event queue, and it is released if queuing fails so it does not stay taken from the pool.
    TimerList::Node* node = mTimerPool.Create(*this, now(), onComplete, appState);
    if(!node) return CHIP_ERROR_NO_MEMORY;
    LayerImplMivo* self = this;
    const CHIP_ERROR err = ScheduleLambda([self, node] { self->mTimerPool.Invoke(node); });
    if(err != CHIP_NO_ERROR) mTimerPool.Release(node);
    return err;
}

CHIP_ERROR LayerImplMivo::HandlePlatformTimer() {
    if(!mLayerState.IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    // The threshold is one unit past now, so timers due at this very instant also fire.
    const Clock::Timestamp threshold = now() + Clock::Timestamp(1);
    // The loop is bounded by the pool size. A callback that restarts itself with a zero delay
    // would otherwise be popped forever.
    for(size_t i = 0; i < kTimerPoolSize; ++i) {
        TimerList::Node* node = mTimerList.PopIfEarlier(threshold);
        if(!node) break;
        mHandlingTimerComplete = true;
        mTimerPool.Invoke(node);
        mHandlingTimerComplete = false;
    }
    if(mTimerList.Empty()) return CHIP_NO_ERROR;
    const Clock::Timestamp t = now();
    const Clock::Timestamp earliest = mTimerList.Earliest()->AwakenTime();
    // A head that is already due yields 0, which fires immediately. Longer waits are clamped to
    // the 32-bit maximum of the timeout.
    const uint64_t ahead = earliest > t ? (earliest - t).count() : 0;
    (void)StartPlatformTimer(Clock::Timeout(ahead > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ahead)));
    return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplMivo::StartPlatformTimer(Clock::Timeout delay) {
    if(!mLayerState.IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    return PlatformEventing::StartTimer(*this, delay);
}

} // namespace chip::System

namespace chip::DeviceLayer {
System::LayerImplMivo& SystemLayerImpl() { return System::sLayer; }
} // namespace chip::DeviceLayer
