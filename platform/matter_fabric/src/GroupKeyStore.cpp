/*
 * Stores, loads and deletes a fabric's group key sets, one TLV record per set under a key built
 * from the fabric and the set id. It also derives group operational keys from epoch keys with
 * HKDF. Buffers that held key bytes are wiped as they go out of scope, and LoadKeySet empties its
 * output on any failure. The identity protection set is written through StoreIpkEpochKey as a set
 * with one key.
 */
#include <credentials/GroupKeyStore.h>

#include "Records.h"

#include <crypto/chip_crypto.h>
#include <lib/core/TLV.h>

#include <cstring>

namespace chip::Credentials {

namespace {

using fabric_records::FabricKey;

// HKDF info for DeriveGroupOperationalKey; sizeof gives its length with no terminating zero.
constexpr uint8_t kGroupKeyInfo[] = {'G', 'r', 'o', 'u', 'p', 'K', 'e', 'y', ' ', 'v', '1', '.', '0'};
// A key set with three epoch keys.
constexpr size_t kKeySetMaxSize = 128;

fabric_records::StorageKey KeySetKey(FabricIndex fabric, uint16_t keySetId) { return FabricKey(fabric, "k/", keySetId); }

// Wipes a record buffer that held keys when it goes.
struct WipedBuffer {
    uint8_t bytes[kKeySetMaxSize] = {};
    ~WipedBuffer() { Crypto::ClearSecretData(bytes, sizeof bytes); }
};

} // namespace

// Writes the set as an anonymous structure: id (0), policy (1) and an array (2) of epoch keys,
// each with a start time (0) and key bytes (1). A set needs 1 to kMaxEpochKeysPerKeySet keys. The
// write replaces any set already stored under that id.
CHIP_ERROR StoreKeySet(PersistentStorageDelegate& storage, FabricIndex fabric, const KeySet& keySet) {
    if(keySet.epochKeyCount == 0 || keySet.epochKeyCount > kMaxEpochKeysPerKeySet) return CHIP_ERROR_INVALID_ARGUMENT;
    WipedBuffer buf;
    TLV::TLVWriter w;
    w.Init(buf.bytes, sizeof buf.bytes);
    TLV::TLVType outer, keys, key;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), keySet.keySetId);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), keySet.policy);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::ContextTag(2), TLV::kTLVType_Array, keys);
    for(uint8_t i = 0; err == CHIP_NO_ERROR && i < keySet.epochKeyCount; i++) {
        const EpochKey& epoch = keySet.epochKeys[i];
        err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, key);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), epoch.startTime);
        // Every key is written at the fixed full length.
        if(err == CHIP_NO_ERROR) err = w.PutBytes(TLV::ContextTag(1), epoch.key, static_cast<uint32_t>(kGroupEpochKeyLength));
        if(err == CHIP_NO_ERROR) err = w.EndContainer(key);
    }
    if(err == CHIP_NO_ERROR) err = w.EndContainer(keys);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    return storage.SyncSetKeyValue(KeySetKey(fabric, keySet.keySetId).c_str(), buf.bytes,
        static_cast<uint16_t>(w.GetLengthWritten()));
}

// Wraps one raw epoch key as the identity protection set with the trust-first policy. It wipes the
// local copy after storing, whether or not the store succeeded.
CHIP_ERROR StoreIpkEpochKey(PersistentStorageDelegate& storage, FabricIndex fabric, ByteSpan epochKey) {
    if(epochKey.size() != kGroupEpochKeyLength) return CHIP_ERROR_INVALID_ARGUMENT;
    KeySet ipk;
    ipk.keySetId = kIdentityProtectionKeySetId;
    ipk.policy = kTrustFirstPolicy;
    ipk.epochKeyCount = 1;
    memcpy(ipk.epochKeys[0].key, epochKey.data(), kGroupEpochKeyLength);
    const CHIP_ERROR err = StoreKeySet(storage, fabric, ipk);
    Crypto::ClearSecretData(ipk.epochKeys[0].key, kGroupEpochKeyLength);
    return err;
}

CHIP_ERROR DeleteKeySet(PersistentStorageDelegate& storage, FabricIndex fabric, uint16_t keySetId) {
    return fabric_records::DeleteRecord(storage, KeySetKey(fabric, keySetId));
}

// Reads the fields in the exact order StoreKeySet writes them. A set is accepted only if it parses
// to the end, holds at least one key and carries the requested id; a record stored under id 5 that
// says 6 is rejected.
CHIP_ERROR LoadKeySet(PersistentStorageDelegate& storage, FabricIndex fabric, uint16_t keySetId, KeySet& out) {
    out = KeySet{};
    WipedBuffer buf;
    size_t length = 0;
    CHIP_ERROR err = fabric_records::ReadRecord(storage, KeySetKey(fabric, keySetId), buf.bytes, sizeof buf.bytes, length);
    if(err != CHIP_NO_ERROR) return err;
    TLV::TLVReader r;
    r.Init(buf.bytes, length);
    TLV::TLVType outer, keys, key;
    err = r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag());
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(outer);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(0));
    if(err == CHIP_NO_ERROR) err = r.Get(out.keySetId);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(1));
    if(err == CHIP_NO_ERROR) err = r.Get(out.policy);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::kTLVType_Array, TLV::ContextTag(2));
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(keys);
    while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
        // A key past the limit, or an element that is not a structure, makes the record malformed.
        if(out.epochKeyCount == kMaxEpochKeysPerKeySet || r.GetType() != TLV::kTLVType_Structure) {
            err = CHIP_ERROR_INVALID_TLV_ELEMENT;
            break;
        }
        EpochKey& epoch = out.epochKeys[out.epochKeyCount];
        ByteSpan bytes;
        err = r.EnterContainer(key);
        if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(0));
        if(err == CHIP_NO_ERROR) err = r.Get(epoch.startTime);
        if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(1));
        if(err == CHIP_NO_ERROR) err = r.Get(bytes);
        // A key of any other length is refused rather than cut or padded.
        if(err == CHIP_NO_ERROR && bytes.size() != kGroupEpochKeyLength) err = CHIP_ERROR_INVALID_TLV_ELEMENT;
        if(err == CHIP_NO_ERROR) memcpy(epoch.key, bytes.data(), kGroupEpochKeyLength);
        if(err == CHIP_NO_ERROR) err = r.ExitContainer(key);
        if(err == CHIP_NO_ERROR) out.epochKeyCount++;
    }
    if(err == CHIP_END_OF_TLV && out.epochKeyCount != 0 && out.keySetId == keySetId) return CHIP_NO_ERROR;
    out = KeySet{};
    // A clean parse that fails the checks reports CHIP_ERROR_INVALID_TLV_ELEMENT; read errors such
    // as not found pass through unchanged.
    return err == CHIP_NO_ERROR || err == CHIP_END_OF_TLV ? CHIP_ERROR_INVALID_TLV_ELEMENT : err;
}

// Runs HKDF-SHA256 with the epoch key as input, the compressed fabric id big-endian as an 8-byte
// salt, and the fixed info. `out` must hold at least kGroupOperationalKeyLength bytes and is
// shrunk to exactly that length on success.
CHIP_ERROR DeriveGroupOperationalKey(ByteSpan epochKey, uint64_t compressedFabricId, MutableByteSpan& out) {
    if(epochKey.size() != kGroupEpochKeyLength || out.size() < kGroupOperationalKeyLength) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t salt[8];
    for(size_t i = 0; i < sizeof salt; i++) salt[i] = static_cast<uint8_t>(compressedFabricId >> (56 - 8 * i));
    Crypto::HKDF_sha hkdf;
    const CHIP_ERROR err = hkdf.HKDF_SHA256(epochKey.data(), epochKey.size(), salt, sizeof salt, kGroupKeyInfo,
        sizeof kGroupKeyInfo, out.data(), kGroupOperationalKeyLength);
    if(err == CHIP_NO_ERROR) out.reduce_size(kGroupOperationalKeyLength);
    return err;
}

} // namespace chip::Credentials
