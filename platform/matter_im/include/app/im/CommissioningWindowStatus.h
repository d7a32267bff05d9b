#pragma once
// What Administrator Commissioning reports of the commissioning window. The
// window belongs to the server: it installs the source and says when the
// window opened or closed.
#include <cstdint>

namespace chip::app::im {

enum class CommissioningWindowStatus : uint8_t {
    kWindowNotOpen = 0,
    kEnhancedWindowOpen = 1,
    kBasicWindowOpen = 2,
};

using CommissioningWindowStatusSource = CommissioningWindowStatus (*)();

// Null: no window is ever open.
void SetCommissioningWindowStatusSource(CommissioningWindowStatusSource source);
// The window opened or closed: readers that filter by data version see it.
void CommissioningWindowStatusChanged();

} // namespace chip::app::im
