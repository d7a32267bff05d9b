#pragma once
// The device attestation material as a setting: the DAC's key (SEC1 DER),
// the DAC, the PAI and the Certification Declaration (DER). In the device
// program they are matter_dac_key.der, matter_dac.der, matter_pai.der and
// matter_cd.der of the run directory, created from the built-in test
// material (mode 0600) when missing; in tests they are in memory, the
// built-in material until a test sets one.
#include <cstddef>
#include <cstdint>

namespace attestation_settings {

enum Item : uint8_t { kDacKey, kDac, kPai, kCd, kItemCount };

// Copies the item into `out`; false when it is missing, unreadable or does
// not fit (then `length` is its size, more than `capacity`).
bool read(Item item, uint8_t* out, size_t capacity, size_t* length);

// Tests: the item in memory; a null `data` gives the built-in one back.
void set_memory(Item item, const uint8_t* data, size_t length);

} // namespace attestation_settings
