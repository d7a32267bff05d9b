// The device layer's event: a type and a union, copied by value through the
// platform manager's queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace chip::DeviceLayer {

using AsyncWorkFunct = void (*)(intptr_t arg);

namespace DeviceEventType {
enum InternalEventTypes : uint16_t {
    kNoOp = 1,
    kCallWorkFunct = 2,
    kChipLambdaEvent = 3,
};
// Types from here up are public: the application's handlers see them too.
constexpr uint16_t kRange_Public = 0x8000;
constexpr bool IsPublic(uint16_t type) { return type >= kRange_Public; }
} // namespace DeviceEventType

// A lambda carried by value: a proxy that knows its type, then its body.
struct LambdaBridge {
    static constexpr size_t kMaxBodySize = 24;

    template<class Lambda>
    void Initialize(const Lambda& lambda) {
        static_assert(sizeof(Lambda) <= kMaxBodySize, "lambda body too large for an event");
        static_assert(alignof(Lambda) <= alignof(void*), "lambda body over-aligned");
        static_assert(std::is_trivially_copyable_v<Lambda>, "an event is copied as bytes");
        ::new(static_cast<void*>(mLambdaBody)) Lambda(lambda);
        mLambdaProxy = [](const void* body) { (*static_cast<const Lambda*>(body))(); };
    }
    void operator()() const { mLambdaProxy(mLambdaBody); }

    void (*mLambdaProxy)(const void* body);
    alignas(void*) uint8_t mLambdaBody[kMaxBodySize];
};

struct ChipDeviceEvent {
    uint16_t Type;
    union {
        struct {
            AsyncWorkFunct WorkFunct;
            intptr_t Arg;
        } CallWorkFunct;
        LambdaBridge LambdaEvent;
        uint8_t Raw[32];
    };
};
static_assert(sizeof(ChipDeviceEvent) == 40, "the event queue holds 40-byte messages");
static_assert(std::is_trivially_copyable_v<ChipDeviceEvent>);

} // namespace chip::DeviceLayer
