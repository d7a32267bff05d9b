// The platform manager on the core runtime: stack start, stack lock, event
// queue and loop, chip timer, event handlers, operational hours and the
// crypto layer's random source.
#include <platform/zyn/PlatformManagerImpl.h>

#include <platform/zyn/ConfigurationManagerImpl.h>
#include <platform/zyn/ConnectivityManagerImpl.h>
#include <platform/zyn/KeyValueStoreManagerImpl.h>
#include <platform/zyn/SystemLayerImplMivo.h>
#include <platform/zyn/SystemTimeSupport.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log_limit.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/mutex.h"
#include "mivo/core/thread.h"

namespace chip::DeviceLayer {

namespace {

// Capacity of the stack's event queue in events; when it is full, a post gives up after a one-tick
// wait instead of blocking.
constexpr uint32_t kEventQueueLength = 25;
// One hour in milliseconds: the period of the operational-hours timer.
constexpr uint32_t kOperationalHoursPeriodMs = 3600u * 1000u;
constexpr uint32_t kPostTimeoutTicks = 1;

} // namespace

PlatformManagerImpl PlatformManagerImpl::sInstance;
// Created in _InitChipStack before the random source is registered, and null until then.
MivoMutex* rngMutexHandle = nullptr;

// Random source handed to the crypto layer. The mutex keeps concurrent callers off the DRBG at the
// same time. The result is the byte count on success and 0 on failure, so a request for 32 bytes
// returns 32 or 0.
int uECC_RNG_Function(uint8_t* dest, unsigned size) {
    mivo_check(mivo_mutex_acquire(rngMutexHandle, MivoWaitForever) == MivoStatusOk);
    const CHIP_ERROR err = Crypto::DRBG_get_bytes(dest, size);
    mivo_check(mivo_mutex_release(rngMutexHandle) == MivoStatusOk);
    return err == CHIP_NO_ERROR ? static_cast<int>(size) : 0;
}

CHIP_ERROR PlatformManagerImpl::_InitChipStack() {
    // The store's cleanup thread takes the stack lock: it must exist first.
    if(!mChipStackLock) mChipStackLock = mivo_mutex_alloc(MivoMutexTypeNormal);
    if(!mChipEventQueue) mChipEventQueue = mivo_message_queue_alloc(kEventQueueLength, sizeof(ChipDeviceEvent));

    CHIP_ERROR err = PersistedStorage::KeyValueStoreMgrImpl().Init();
    if(err != CHIP_NO_ERROR) return err;
    err = System::Clock::InitClock_RealTime();
    if(err != CHIP_NO_ERROR) return err;
    // Created before SetRandomSource so that the registered callback always finds a mutex to take.
    if(!rngMutexHandle) rngMutexHandle = mivo_mutex_alloc(MivoMutexTypeNormal);
    Crypto::SetRandomSource(uECC_RNG_Function);

    // The generic start keeps the lock and queue made above and only resets the queue.
    err = Internal::GenericPlatformManagerImpl_Mivo<PlatformManagerImpl>::_InitChipStack();
    if(err != CHIP_NO_ERROR) return err;

    // The timer is started with the stack lock held, as the event loop holds it when it handles
    // timers.
    _LockChipStack();
    (void)SystemLayer().StartTimer(System::Clock::Timeout(kOperationalHoursPeriodMs), UpdateOperationalHours, nullptr);
    _UnlockChipStack();
    return CHIP_NO_ERROR;
}

// Runs every hour on the event loop and adds one to the stored total, so 41 becomes 42. It re-arms
// itself even when the read fails, so one failure only skips that hour.
void PlatformManagerImpl::UpdateOperationalHours(System::Layer* systemLayer, void*) {
    uint32_t hours = 0;
    if(ConfigurationMgrImpl().GetTotalOperationalHours(hours) == CHIP_NO_ERROR) {
        (void)ConfigurationMgrImpl().StoreTotalOperationalHours(hours + 1);
    } else {
        ChipLogError(DeviceLayer, "Failed to get total operational hours of the Node");
    }
    (void)systemLayer->StartTimer(System::Clock::Timeout(kOperationalHoursPeriodMs), UpdateOperationalHours, nullptr);
}

namespace Internal {

template<class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Mivo<ImplClass>::_InitChipStack() {
    // Marks the chip timer's start time. Because mChipTimerActive is false, the loop ignores it
    // until _StartChipTimer arms the timer.
    vTaskSetTimeOutState(&mNextTimerBaseTime);
    mNextTimerDurationTicks = 0;
    mChipTimerActive = false;
    // The thread that runs init is taken as the event-loop thread, and _StartChipTimer compares
    // against it to decide whether the loop must be woken.
    mEventLoopTask = mivo_thread_get_current();
    if(!mChipStackLock) mChipStackLock = mivo_mutex_alloc(MivoMutexTypeNormal);
    // A queue left from an earlier start is emptied, which drops any events posted before this
    // init.
    if(!mChipEventQueue) {
        mChipEventQueue = mivo_message_queue_alloc(kEventQueueLength, sizeof(ChipDeviceEvent));
    } else {
        (void)mivo_message_queue_reset(mChipEventQueue);
    }
    // Left false so that the first _RunEventLoop call can claim it.
    mShouldRunEventLoop.store(false);
    return GenericPlatformManagerImpl<ImplClass>::_InitChipStack();
}

template<class ImplClass>
void GenericPlatformManagerImpl_Mivo<ImplClass>::_LockChipStack() {
    mivo_check(mivo_mutex_acquire(mChipStackLock, MivoWaitForever) == MivoStatusOk);
}

template<class ImplClass>
void GenericPlatformManagerImpl_Mivo<ImplClass>::_UnlockChipStack() {
    mivo_check(mivo_mutex_release(mChipStackLock) == MivoStatusOk);
}

template<class ImplClass>
bool GenericPlatformManagerImpl_Mivo<ImplClass>::_IsChipStackLockedByCurrentThread() const {
    // Until init has set both the loop thread and the lock, the check reports the lock as held, so
    // early callers pass.
    if(!mEventLoopTask || !mChipStackLock) return true;
    return mivo_mutex_get_owner(mChipStackLock) == mivo_thread_get_current_id();
}

template<class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Mivo<ImplClass>::_PostEvent(const ChipDeviceEvent* event) {
    if(!mChipEventQueue) return CHIP_ERROR_INTERNAL;
    // Waits at most one tick for room, so a full queue does not block the caller.
    const MivoStatus status = mivo_message_queue_put(mChipEventQueue, event, kPostTimeoutTicks);
    if(status != MivoStatusOk) {
        // A datagram flood fills the queue: one line, then a count.
        static MivoLogLimit repeat;
        // The limiter is a single static shared by every failing post, so its count covers all of
        // them.
        uint32_t count = 0;
        if(mivo_log_limit_take(&repeat, &count)) {
            ChipLogError(DeviceLayer, "Failed to post event to CHIP Platform event queue (%lu so far)",
                         static_cast<unsigned long>(count));
        }
        return ChipErrorFromOs(status);
    }
    return CHIP_NO_ERROR;
}

template<class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Mivo<ImplClass>::_PostBackgroundEvent(const ChipDeviceEvent* event) {
    // Background events use the same queue and are handled on the same loop as other events.
    return _PostEvent(event);
}

template<class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Mivo<ImplClass>::_ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) {
    // The work function travels as a kCallWorkFunct event and runs on the loop thread, under the
    // stack lock, through _DispatchEvent.
    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kCallWorkFunct;
    event.CallWorkFunct.WorkFunct = workFunct;
    event.CallWorkFunct.Arg = arg;
    const CHIP_ERROR err = _PostEvent(&event);
    // This limiter is separate from the one in _PostEvent, so one failure can log both messages.
    static MivoLogLimit repeat;
    uint32_t count = 0;
    if(err != CHIP_NO_ERROR && mivo_log_limit_take(&repeat, &count)) {
        ChipLogError(DeviceLayer, "Failed to schedule work: %lx (%lu so far)", static_cast<unsigned long>(err),
                     static_cast<unsigned long>(count));
    }
    return err;
}

template<class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Mivo<ImplClass>::_ScheduleBackgroundWork(AsyncWorkFunct workFunct,
                                                                              intptr_t arg) {
    // Built like the event in _ScheduleWork, but posted through _PostBackgroundEvent and
    // rate-limited by its own static.
    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kCallWorkFunct;
    event.CallWorkFunct.WorkFunct = workFunct;
    event.CallWorkFunct.Arg = arg;
    const CHIP_ERROR err = _PostBackgroundEvent(&event);
    static MivoLogLimit repeat;
    uint32_t count = 0;
    if(err != CHIP_NO_ERROR && mivo_log_limit_take(&repeat, &count)) {
        ChipLogError(DeviceLayer, "Failed to schedule background work: %lx (%lu so far)",
                     static_cast<unsigned long>(err), static_cast<unsigned long>(count));
    }
    return err;
}

template<class ImplClass>
void GenericPlatformManagerImpl_Mivo<ImplClass>::_RunEventLoop() {
    _LockChipStack();
    bool expected = false;
    // Only one caller can move the flag from false to true; a second caller logs an error and
    // returns without running the loop.
    if(!mShouldRunEventLoop.compare_exchange_strong(expected, true)) {
        ChipLogError(DeviceLayer, "Error trying to run the event loop while it is already running");
        _UnlockChipStack();
        return;
    }
    while(mShouldRunEventLoop.load()) {
        // With no chip timer armed, the loop blocks on the queue until an event arrives.
        uint32_t wait = MivoWaitForever;
        if(mChipTimerActive) {
            // Counts the remaining ticks down against the base time set in _StartChipTimer. On
            // expiry the timer is disarmed before the handlers run, so a timer they arm is kept.
            if(xTaskCheckForTimeOut(&mNextTimerBaseTime, &mNextTimerDurationTicks) == pdTRUE) {
                mChipTimerActive = false;
                const CHIP_ERROR err = SystemLayerImpl().HandlePlatformTimer();
                if(err != CHIP_NO_ERROR) {
                    ChipLogError(DeviceLayer, "Error handling CHIP timers: %lx", static_cast<unsigned long>(err));
                }
                // After timers have run, the queue is only polled, so the loop comes straight back
                // to any timer they armed.
                wait = 0;
            } else {
                wait = mNextTimerDurationTicks;
            }
        }
        ChipDeviceEvent event;
        // The lock is released only while blocking, which lets other threads take the stack lock
        // to post events or schedule work.
        _UnlockChipStack();
        MivoStatus got = mivo_message_queue_get(mChipEventQueue, &event, wait);
        _LockChipStack();
        // After the first event, the rest are drained without waiting, all under one hold of the
        // lock.
        while(got == MivoStatusOk) {
            _DispatchEvent(&event);
            got = mivo_message_queue_get(mChipEventQueue, &event, 0);
        }
    }
    _UnlockChipStack();
}

template<class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Mivo<ImplClass>::_StartChipTimer(uint32_t durationMs) {
    mChipTimerActive = true;
    vTaskSetTimeOutState(&mNextTimerBaseTime);
    // In 64 bits: a long delay must not wrap into a short one.
    const uint64_t ticks = static_cast<uint64_t>(durationMs) * mivo_kernel_get_tick_frequency() / 1000u;
    // Clamped to 0xFFFFFFFE. At 1000 ticks a second, 5000 ms gives 5000 ticks.
    mNextTimerDurationTicks = ticks > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(ticks);
    // On the loop thread no wake is needed, because the loop works out its wait again on its next
    // pass.
    if(mivo_thread_get_current() != mEventLoopTask) {
        // Wake a loop blocked on the queue so that it waits for the new deadline.
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kNoOp;
        return _PostEvent(&event);
    }
    return CHIP_NO_ERROR;
}

template<class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Mivo<ImplClass>::_AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
    // A handler already registered with the same argument is not added again, and the call still
    // reports success.
    for(AppEventHandler* h = this->mAppEventHandlerList; h; h = h->Next) {
        if(h->Handler == handler && h->Arg == arg) return CHIP_NO_ERROR;
    }
    auto* node = static_cast<AppEventHandler*>(Platform::MemoryAlloc(sizeof(AppEventHandler)));
    if(!node) return CHIP_ERROR_NO_MEMORY;
    // New handlers go to the head of the list, so the latest one runs first, and one added during
    // a dispatch pass is not reached by that pass.
    node->Next = this->mAppEventHandlerList;
    node->Handler = handler;
    node->Arg = arg;
    this->mAppEventHandlerList = node;
    return CHIP_NO_ERROR;
}

template<class ImplClass>
void GenericPlatformManagerImpl_Mivo<ImplClass>::_RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
    // Unlinking during a pass would free a node that the dispatch loop may still step through.
    if(mDispatchDepth > 0) {
        // Mark now, unlink when the pass is over.
        for(AppEventHandler* h = this->mAppEventHandlerList; h; h = h->Next) {
            if(h->Handler == handler && h->Arg == arg) {
                h->Handler = nullptr;
                mRemovalDeferred = true;
            }
        }
        return;
    }
    AppEventHandler** link = &this->mAppEventHandlerList;
    while(*link) {
        AppEventHandler* h = *link;
        // Nodes marked null by a deferred removal are swept along with the requested pair. A call
        // with a null handler sweeps only the marked nodes.
        if((h->Handler == handler && h->Arg == arg) || h->Handler == nullptr) {
            *link = h->Next;
            Platform::MemoryFree(h);
        } else {
            link = &h->Next;
        }
    }
}

template<class ImplClass>
void GenericPlatformManagerImpl_Mivo<ImplClass>::DispatchToAppHandlers(const ChipDeviceEvent* event) {
    // The depth counts nested dispatches, for example a handler that dispatches another event. The
    // deferred sweep runs only when the outermost pass ends.
    ++mDispatchDepth;
    for(AppEventHandler* h = this->mAppEventHandlerList; h;) {
        AppEventHandler* next = h->Next;
        // Nodes marked for removal are skipped.
        if(h->Handler) h->Handler(event, h->Arg);
        h = next;
    }
    if(--mDispatchDepth == 0 && mRemovalDeferred) {
        mRemovalDeferred = false;
        _RemoveEventHandler(nullptr, 0);
    }
}

template<class ImplClass>
void GenericPlatformManagerImpl_Mivo<ImplClass>::_DispatchEvent(const ChipDeviceEvent* event) {
    switch(event->Type) {
    // Work and lambda events run directly and reach neither the connectivity manager nor the app
    // handlers. kNoOp only wakes the loop.
    case DeviceEventType::kCallWorkFunct: event->CallWorkFunct.WorkFunct(event->CallWorkFunct.Arg); break;
    case DeviceEventType::kChipLambdaEvent: event->LambdaEvent(); break;
    case DeviceEventType::kNoOp: break;
    default:
        // Every other event goes to the connectivity manager, and only public event types also go
        // to the app handlers.
        ConnectivityMgrImpl()._OnPlatformEvent(event);
        if(DeviceEventType::IsPublic(event->Type)) DispatchToAppHandlers(event);
        break;
    }
}

template<class ImplClass>
void GenericPlatformManagerImpl_Mivo<ImplClass>::_HandleServerStarted() {
    // If there is no delegate, or the software version cannot be read, OnStartup is not called.
    PlatformManagerDelegate* delegate = Impl()->GetDelegate();
    if(!delegate) return;
    uint32_t softwareVersion = 0;
    if(ConfigurationMgrImpl().GetSoftwareVersion(softwareVersion) == CHIP_NO_ERROR) delegate->OnStartup(softwareVersion);
}

// Explicit instantiation, so the template definitions in this file are compiled for
// PlatformManagerImpl.
template class GenericPlatformManagerImpl_Mivo<PlatformManagerImpl>;

} // namespace Internal

} // namespace chip::DeviceLayer
