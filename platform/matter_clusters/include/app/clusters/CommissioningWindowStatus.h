#pragma once
// What Administrator Commissioning reports of the commissioning window. The
// window belongs to the server: it installs the source and says when the
// window opened or closed.
#include <access/SubjectDescriptor.h>

#include <cstdint>
#include <optional>

namespace chip::app::im {

enum class CommissioningWindowStatus : uint8_t {
    kWindowNotOpen = 0,
    kEnhancedWindowOpen = 1,
    kBasicWindowOpen = 2,
};

// WindowStatus, AdminFabricIndex and AdminVendorId (none: null).
struct CommissioningWindowState {
    CommissioningWindowStatus status = CommissioningWindowStatus::kWindowNotOpen;
    std::optional<FabricIndex> adminFabricIndex;
    std::optional<uint16_t> adminVendorId;
};

using CommissioningWindowStatusSource = CommissioningWindowState (*)();

// Null: no window is ever open.
void SetCommissioningWindowStatusSource(CommissioningWindowStatusSource source);
// The window opened, closed or lost its administrator's fabric: readers
// that filter by data version see it.
void CommissioningWindowStatusChanged();

} // namespace chip::app::im
