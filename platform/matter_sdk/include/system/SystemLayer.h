// The stack's system layer: timers and work run soon on the stack's thread.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>
#include <platform/CHIPDeviceEvent.h>
#include <system/SystemClock.h>

#include <cstddef>
#include <cstdint>

namespace chip {

// A layer's life cycle, one byte.
class ObjectLifeCycle {
public:
    enum State : uint8_t { Uninitialized = 0, Initializing = 1, Initialized = 2 };
    bool SetInitializing() { return Transition(Uninitialized, Initializing); }
    bool SetInitialized() { return Transition(Initializing, Initialized); }
    bool ResetFromInitialized() { return Transition(Initialized, Uninitialized); }
    bool IsInitialized() const { return mState == Initialized; }
    State Get() const { return mState; }

private:
    bool Transition(State from, State to) {
        if(mState != from) return false;
        mState = to;
        return true;
    }
    State mState = Uninitialized;
};
static_assert(sizeof(ObjectLifeCycle) == 1);

} // namespace chip

namespace chip::System {

class Layer;
using TimerCompleteCallback = void (*)(Layer* aLayer, void* appState);

class Layer : public Platform::HeapObject {
public:
    virtual ~Layer() = default;
    virtual CHIP_ERROR Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsInitialized() const = 0;
    virtual CHIP_ERROR StartTimer(Clock::Timeout aDelay, TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual CHIP_ERROR ExtendTimerTo(Clock::Timeout aDelay, TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual bool IsTimerActive(TimerCompleteCallback onComplete, void* appState) = 0;
    virtual Clock::Timeout GetRemainingTime(TimerCompleteCallback onComplete, void* appState) = 0;
    virtual void CancelTimer(TimerCompleteCallback aOnComplete, void* aAppState) = 0;
    virtual CHIP_ERROR ScheduleWork(TimerCompleteCallback aComplete, void* aAppState) = 0;

    // Runs the lambda on the stack's thread through the platform manager's queue.
    template<class Lambda>
    CHIP_ERROR ScheduleLambda(const Lambda& lambda) {
        DeviceLayer::LambdaBridge bridge;
        bridge.Initialize(lambda);
        return ScheduleLambdaBridge(bridge);
    }

private:
    CHIP_ERROR ScheduleLambdaBridge(const DeviceLayer::LambdaBridge& bridge);
};

// Timers in use, with their high watermark.
namespace Stats {
enum : uint8_t { kSystemLayer_NumTimers = 0, kNumEntries };
uint32_t GetResourcesInUse(uint8_t entry);
uint32_t GetHighWatermark(uint8_t entry);
void Increment(uint8_t entry);
void Decrement(uint8_t entry);
} // namespace Stats

// Pending timers, earliest first; equal times keep their order of insertion.
class TimerList {
public:
    class Node {
    public:
        Node(Layer& layer, Clock::Timestamp awakenTime, TimerCompleteCallback onComplete, void* appState)
            : mLayer(&layer), mOnComplete(onComplete), mAppState(appState), mAwakenTime(awakenTime) {}
        Clock::Timestamp AwakenTime() const { return mAwakenTime; }
        TimerCompleteCallback GetCallback() const { return mOnComplete; }
        void* GetAppState() const { return mAppState; }
        Layer* GetLayer() const { return mLayer; }

    private:
        friend class TimerList;
        Layer* mLayer;
        TimerCompleteCallback mOnComplete;
        void* mAppState;
        Clock::Timestamp mAwakenTime;
        Node* mNextTimer = nullptr;
    };

    // Inserts the node; returns the new earliest.
    Node* Add(Node* add);
    Node* Remove(Node* remove);
    // Unlinks the node of the pair, if pending.
    Node* Remove(TimerCompleteCallback onComplete, void* appState);
    Node* PopEarliest();
    // Pops the earliest node when it is due before `t`.
    Node* PopIfEarlier(Clock::Timestamp t);
    Node* Earliest() const { return mEarliestTimer; }
    Node* Find(TimerCompleteCallback onComplete, void* appState) const;
    bool Empty() const { return mEarliestTimer == nullptr; }

private:
    Node* mEarliestTimer = nullptr;
};

// A fixed pool of timer nodes (a bitmap of in-use slots).
template<size_t N>
class TimerPool {
public:
    using Node = TimerList::Node;

    Node* Create(Layer& layer, Clock::Timestamp awakenTime, TimerCompleteCallback onComplete, void* appState) {
        for(size_t i = 0; i < N; ++i) {
            if(mUsed[i / 32] & (1u << (i % 32))) continue;
            mUsed[i / 32] |= 1u << (i % 32);
            Stats::Increment(Stats::kSystemLayer_NumTimers);
            return ::new(static_cast<void*>(&mNodes[i])) Node(layer, awakenTime, onComplete, appState);
        }
        return nullptr;
    }
    void Release(Node* node) {
        const size_t i = static_cast<size_t>(reinterpret_cast<Slot*>(node) - mNodes);
        mUsed[i / 32] &= ~(1u << (i % 32));
        Stats::Decrement(Stats::kSystemLayer_NumTimers);
    }
    // Frees the node, then calls its callback: the callback may start timers.
    void Invoke(Node* node) {
        Layer* layer = node->GetLayer();
        TimerCompleteCallback cb = node->GetCallback();
        void* state = node->GetAppState();
        Release(node);
        if(cb) cb(layer, state);
    }
    size_t Allocated() const {
        size_t n = 0;
        for(uint32_t w : mUsed) n += static_cast<size_t>(__builtin_popcount(w));
        return n;
    }

private:
    struct Slot {
        alignas(Node) uint8_t bytes[sizeof(Node)];
    };
    Slot mNodes[N];
    uint32_t mUsed[(N + 31) / 32] = {};
};

// Arms the platform's single timer (the platform manager's chip timer).
namespace PlatformEventing {
CHIP_ERROR StartTimer(Layer& aLayer, Clock::Timeout aTimeout);
} // namespace PlatformEventing

} // namespace chip::System

namespace chip::DeviceLayer {
System::Layer& SystemLayer();
} // namespace chip::DeviceLayer
