// Group key sets per fabric in the key-value store: set 0 is the identity
// protection key (IPK) that AddNOC brings, the others come from Group Key
// Management (credentials/GroupDataProvider.h keeps their list).
#pragma once

#include <access/SubjectDescriptor.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>

namespace chip::Credentials {

inline constexpr uint16_t kIdentityProtectionKeySetId = 0;
inline constexpr size_t kGroupEpochKeyLength = 16;
inline constexpr size_t kGroupOperationalKeyLength = 16;
inline constexpr size_t kMaxEpochKeysPerKeySet = 3;
// What the Group Key Management cluster reports: the key sets count the IPK.
inline constexpr uint16_t kMaxGroupsPerFabric = 4;
inline constexpr uint16_t kMaxGroupKeysPerFabric = 3;
// GroupKeySecurityPolicy.
inline constexpr uint8_t kTrustFirstPolicy = 0;

// "f/%x/k/%x" (fabric index, key set id): {0: key set id (u16), 1: policy
// (u8, 0 trust-first), 2: array of {0: start time (u64), 1: epoch key (16 bytes)}}.
inline constexpr const char* kKeySetKeyFormat = "f/%x/k/%x";

struct EpochKey {
    uint64_t startTime = 0;
    uint8_t key[kGroupEpochKeyLength] = {};
};

struct KeySet {
    uint16_t keySetId = 0;
    uint8_t policy = 0;
    uint8_t epochKeyCount = 0;
    EpochKey epochKeys[kMaxEpochKeysPerKeySet];
};

// Stores group key set 0 of `fabric` with the one epoch key (start time 0).
CHIP_ERROR StoreIpkEpochKey(PersistentStorageDelegate& storage, FabricIndex fabric, ByteSpan epochKey);
// Stores a key set (1 to 3 epoch keys) under its id.
CHIP_ERROR StoreKeySet(PersistentStorageDelegate& storage, FabricIndex fabric, const KeySet& keySet);
// A missing set is no error.
CHIP_ERROR DeleteKeySet(PersistentStorageDelegate& storage, FabricIndex fabric, uint16_t keySetId);
// CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND when the fabric has none.
CHIP_ERROR LoadKeySet(PersistentStorageDelegate& storage, FabricIndex fabric, uint16_t keySetId, KeySet& out);
// Every key set of the fabric (a missing one is no error).
CHIP_ERROR DeleteFabricKeySets(PersistentStorageDelegate& storage, FabricIndex fabric);

// The operational group key: HKDF-SHA256 of the epoch key with the
// compressed fabric id (big-endian, 8 bytes) as salt and "GroupKey v1.0"
// as info, 16 bytes.
CHIP_ERROR DeriveGroupOperationalKey(ByteSpan epochKey, uint64_t compressedFabricId, MutableByteSpan& out);

} // namespace chip::Credentials
