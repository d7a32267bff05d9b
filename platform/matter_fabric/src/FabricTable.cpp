/*
 * Keeps the node's fabrics in a fixed in-memory array and in persistent storage, where each fabric
 * is a set of records under its index: root certificate, optional intermediate, NOC, operational
 * key and metadata. Init reads the last-known-good time and the index list, finishes any committed
 * credential update still waiting to be written, loads each listed fabric, and then restores the
 * uncommitted-fabric marker. A new fabric takes AllocatePendingOperationalKey,
 * AddNewPendingTrustedRootCert and AddNewFabric in that order, and an update takes the pending key
 * with UpdatePendingFabric. CommitPendingFabricData or RevertPendingFabricData ends either one,
 * and registered delegates are told of adds, updates, commits and removals.
 */
#include <credentials/FabricTable.h>

#include "Records.h"

#include <access/AccessControl.h>
#include <credentials/GroupKeyStore.h>
#include <lib/core/TLV.h>
#include <lib/support/ScopedBuffer.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConfigurationManager.h>

#include <algorithm>
#include <cstring>

namespace chip {

namespace {

using fabric_records::FabricKey;
using fabric_records::KeepFirst;
using fabric_records::StorageKey;

// The index list record is a structure {0: next index to try, 1: [index, ...]}, read by
// ReadIndexList and written by StoreIndexList.
constexpr TLV::Tag kNextIndexTag = TLV::ContextTag(0);
constexpr TLV::Tag kIndicesTag = TLV::ContextTag(1);
// Room for the structure with kMaxFabrics indices.
constexpr uint16_t kIndexInfoMaxSize = 32;
// Bounds the metadata record {0: vendor id, 1: label}. A label that would not fit makes the TLV
// writer fail, so the record is not stored.
constexpr size_t kMetadataMaxSize = 48;
// The operational key record is a structure holding one byte string of the serialized key pair.
// The size counts the serialized capacity plus the structure and element headers and the end
// marker.
constexpr size_t kOpKeyRecordSize = 2 + 2 + Crypto::P256SerializedKeypair::kCapacity + 1;
// The structure, the index, the key and two certificates with their headers.
constexpr size_t kUpdateRecordMaxSize =
    2 + 3 + (2 + Crypto::P256SerializedKeypair::kCapacity) + 2 * (4 + Credentials::kMaxCHIPCertLength);

// FabricKey appends these suffixes to a fabric index to name each record. ReadCert compares suffix
// pointers rather than contents, so callers must pass these very constants.
constexpr const char* kRootSuffix = "r";
constexpr const char* kIcaSuffix = "i";
constexpr const char* kNocSuffix = "n";
constexpr const char* kOpKeySuffix = "o";
constexpr const char* kMetadataSuffix = "m";

// Wipes what held a private key when it goes.
template <size_t N>
struct SecretBuffer {
    uint8_t bytes[N] = {};
    ~SecretBuffer() { Crypto::ClearSecretData(bytes, N); }
};

// The value's length is narrowed to the storage API's 16-bit size. Every caller passes a buffer
// bounded by a certificate or record maximum.
CHIP_ERROR Store(PersistentStorageDelegate& storage, const StorageKey& key, ByteSpan value) {
    return storage.SyncSetKeyValue(key.c_str(), value.data(), static_cast<uint16_t>(value.size()));
}

// length is set to what the writer produced even on failure. Callers use it only when the result
// is CHIP_NO_ERROR.
CHIP_ERROR EncodeMetadata(VendorId vendorId, CharSpan label, uint8_t* buf, size_t size, size_t& length) {
    TLV::TLVWriter w;
    w.Init(buf, size);
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), vendorId);
    if(err == CHIP_NO_ERROR) err = w.PutString(TLV::ContextTag(1), label.data(), static_cast<uint32_t>(label.size()));
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    length = w.GetLengthWritten();
    return err;
}

// Encodes on the stack and writes under the index with the "m" suffix. AddNewFabric calls it with
// an empty label and SetFabricLabel with the new one.
CHIP_ERROR StoreMetadata(PersistentStorageDelegate& storage, FabricIndex index, VendorId vendorId, CharSpan label) {
    uint8_t buf[kMetadataMaxSize];
    size_t length = 0;
    const CHIP_ERROR err = EncodeMetadata(vendorId, label, buf, sizeof buf, length);
    if(err != CHIP_NO_ERROR) return err;
    return Store(storage, FabricKey(index, kMetadataSuffix), ByteSpan(buf, length));
}

// `serialized`: the key pair as P256Keypair::Serialize gives it.
CHIP_ERROR StoreOpKey(PersistentStorageDelegate& storage, FabricIndex index, ByteSpan serialized) {
    // The record holds the private key, so the encoding buffer is wiped when the function returns
    // on any path.
    SecretBuffer<kOpKeyRecordSize> buf;
    TLV::TLVWriter w;
    w.Init(buf.bytes, sizeof buf.bytes);
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.PutBytes(TLV::ContextTag(0), serialized.data(), static_cast<uint32_t>(serialized.size()));
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    return Store(storage, FabricKey(index, kOpKeySuffix), ByteSpan(buf.bytes, w.GetLengthWritten()));
}

// A key pair serialized, wiped when it goes.
struct SerializedKey {
    Crypto::P256SerializedKeypair v;
    // Wipes the whole capacity, not just Length(), so no key bytes survive anywhere in the fixed
    // array.
    ~SerializedKey() { Crypto::ClearSecretData(v.Bytes(), v.kCapacity); }
    ByteSpan Span() const { return ByteSpan(v.ConstBytes(), v.Length()); }
};

// Serializes into a wiping holder and stores the bytes as a {0: bytes} record; the serialized copy
// is cleared on return.
CHIP_ERROR StoreOpKey(PersistentStorageDelegate& storage, FabricIndex index, const Crypto::P256Keypair& key) {
    SerializedKey serialized;
    const CHIP_ERROR err = key.Serialize(serialized.v);
    return err == CHIP_NO_ERROR ? StoreOpKey(storage, index, serialized.Span()) : err;
}

// Accepts only a byte string of exactly the serialized capacity, the length both stored forms are
// checked against. Any other size is refused as a malformed element before anything is copied.
CHIP_ERROR KeyFromBytes(ByteSpan bytes, Crypto::P256Keypair& key) {
    SerializedKey serialized;
    if(bytes.size() != serialized.v.kCapacity) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    memcpy(serialized.v.Bytes(), bytes.data(), bytes.size());
    CHIP_ERROR err = serialized.v.SetLength(bytes.size());
    if(err == CHIP_NO_ERROR) err = key.Deserialize(serialized.v);
    return err;
}

// Reads the record into a wiped buffer and parses {0: bytes}. The span bytes points into buf, so
// KeyFromBytes must run before buf goes out of scope, as it does here.
CHIP_ERROR LoadOpKey(PersistentStorageDelegate& storage, FabricIndex index, Crypto::P256Keypair& key) {
    SecretBuffer<kOpKeyRecordSize> buf;
    size_t length = 0;
    CHIP_ERROR err = fabric_records::ReadRecord(storage, FabricKey(index, kOpKeySuffix), buf.bytes, sizeof buf.bytes, length);
    if(err != CHIP_NO_ERROR) return err;
    TLV::TLVReader r;
    r.Init(buf.bytes, length);
    TLV::TLVType outer;
    ByteSpan bytes;
    err = r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag());
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(outer);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(0));
    if(err == CHIP_NO_ERROR) err = r.Get(bytes);
    return err == CHIP_NO_ERROR ? KeyFromBytes(bytes, key) : err;
}

// Records of one number: {0: value}.
template <typename T>
CHIP_ERROR StoreNumber(PersistentStorageDelegate& storage, const char* key, T value) {
    // Sixteen bytes hold a structure with one integer of up to 64 bits: control and tag bytes, the
    // value and the end marker.
    uint8_t buf[16];
    TLV::TLVWriter w;
    w.Init(buf, sizeof buf);
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), value);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    return storage.SyncSetKeyValue(key, buf, static_cast<uint16_t>(w.GetLengthWritten()));
}

// CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND when there is none; a
// malformed one is logged.
template <typename T>
CHIP_ERROR LoadNumber(PersistentStorageDelegate& storage, const char* key, T& value) {
    uint8_t buf[16];
    // size goes in as the buffer capacity and comes back as the stored length. A stored record
    // longer than 16 bytes fails with the storage's own error.
    uint16_t size = sizeof buf;
    CHIP_ERROR err = storage.SyncGetKeyValue(key, buf, size);
    if(err != CHIP_NO_ERROR) return err;
    TLV::TLVReader r;
    r.Init(buf, size);
    TLV::TLVType outer;
    err = r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag());
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(outer);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(0));
    if(err == CHIP_NO_ERROR) err = r.Get(value);
    if(err != CHIP_NO_ERROR) ChipLogError(AppServer, "Malformed %s: %lx", key, static_cast<unsigned long>(err));
    return err;
}

// Copies and shrinks out to the copied length: a 300-byte source into a 400-byte out leaves out at
// 300 bytes. When out is too small it is left untouched.
CHIP_ERROR CopyInto(ByteSpan from, MutableByteSpan& out) {
    if(from.size() > out.size()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if(!from.empty()) memcpy(out.data(), from.data(), from.size());
    out.reduce_size(from.size());
    return CHIP_NO_ERROR;
}

// A plain byte comparison after a length check, so a key encoded with a different length never
// matches.
bool SameKey(const Crypto::P256PublicKey& a, ByteSpan b) {
    return b.size() == a.Length() && memcmp(a.ConstBytes(), b.data(), b.size()) == 0;
}

// The firmware build time serves as a floor for the last-known-good time. When the configuration
// manager cannot give it, kDefaultLastKnownGoodTime is used instead.
uint32_t FirmwareBuildTime() {
    System::Clock::Seconds32 build(FabricTable::kDefaultLastKnownGoodTime);
    if(DeviceLayer::ConfigurationMgr().GetFirmwareBuildChipEpochTime(build) != CHIP_NO_ERROR)
        return FabricTable::kDefaultLastKnownGoodTime;
    return build.count();
}

// What a chain check may refuse with; AddNewFabric gives these as they are.
constexpr CHIP_ERROR kChainErrors[] = {CHIP_ERROR_UNSUPPORTED_CERT_FORMAT, CHIP_ERROR_CERT_EXPIRED, CHIP_ERROR_CERT_NOT_VALID_YET,
    CHIP_ERROR_WRONG_CERT_TYPE, CHIP_ERROR_CERT_USAGE_NOT_ALLOWED, CHIP_ERROR_CERT_NOT_TRUSTED, CHIP_ERROR_WRONG_NODE_ID,
    CHIP_ERROR_FABRIC_MISMATCH, CHIP_ERROR_INVALID_SIGNATURE};

// A linear search over the nine refusals above. Errors outside the list are treated by ChainError
// as an unsupported format.
bool IsChainError(CHIP_ERROR err) { return std::find(std::begin(kChainErrors), std::end(kChainErrors), err) != std::end(kChainErrors); }

// Any other decoding error of the chain is a certificate of no known form.
CHIP_ERROR ChainError(CHIP_ERROR err) { return IsChainError(err) ? err : CHIP_ERROR_UNSUPPORTED_CERT_FORMAT; }

// Pairs one error code with the NOC status it is reported as.
struct NocStatusOf {
    CHIP_ERROR error;
    NodeOperationalCertStatus status;
};
// Searched before the chain errors, so an error in both places takes its entry here.
// CHIP_ERROR_WRONG_NODE_ID, for example, maps to kInvalidNodeOpId rather than kInvalidNOC.
constexpr NocStatusOf kNocStatuses[] = {
    {CHIP_NO_ERROR, NodeOperationalCertStatus::kOk},
    {CHIP_ERROR_INVALID_PUBLIC_KEY, NodeOperationalCertStatus::kInvalidPublicKey},
    {CHIP_ERROR_WRONG_NODE_ID, NodeOperationalCertStatus::kInvalidNodeOpId},
    {CHIP_ERROR_MISSING_CSR, NodeOperationalCertStatus::kMissingCsr},
    {CHIP_ERROR_FABRIC_TABLE_FULL, NodeOperationalCertStatus::kTableFull},
    {CHIP_ERROR_INVALID_ADMIN_SUBJECT, NodeOperationalCertStatus::kInvalidAdminSubject},
    {CHIP_ERROR_FABRIC_EXISTS, NodeOperationalCertStatus::kFabricConflict},
    {CHIP_ERROR_FABRIC_LABEL_CONFLICT, NodeOperationalCertStatus::kLabelConflict},
    {CHIP_ERROR_INVALID_FABRIC_INDEX, NodeOperationalCertStatus::kInvalidFabricIndex},
};

} // namespace

// CHIP_ERROR_CERT_EXPIRED misses the table and is a chain error, so it gives kInvalidNOC. An error
// in neither list, such as CHIP_ERROR_NO_MEMORY, gives nullopt.
std::optional<NodeOperationalCertStatus> NocStatusForError(CHIP_ERROR err) {
    for(const NocStatusOf& s : kNocStatuses) {
        if(s.error == err) return s.status;
    }
    // Every other refusal of the chain is about the NOC.
    if(IsChainError(err)) return NodeOperationalCertStatus::kInvalidNOC;
    return std::nullopt;
}

// Wipes the pending key, staged root and staged update. Stored records are left as they are.
FabricTable::~FabricTable() { DropPending(); }

CHIP_ERROR FabricTable::Init(PersistentStorageDelegate* storage) {
    // A null storage is refused before Shutdown, so a failed call leaves any earlier state intact.
    if(storage == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // Resets all in-memory state, so Init can run again on a table that was already initialised.
    Shutdown();
    // The entries belong to the fabrics loaded here, or to none if that fails.
    Access::GetAccessControl().Shutdown();
    mStorage = storage;

    // Example: stored 100 and build 200 give 200, while stored 300 gives 300. With no stored value
    // the build time is used, and any other read error aborts Init before fabrics are loaded.
    const uint32_t build = FirmwareBuildTime();
    mLastKnownGoodTime = build;
    uint32_t stored = 0;
    CHIP_ERROR err = LoadNumber(*mStorage, kLastKnownGoodTimeKey, stored);
    if(err == CHIP_NO_ERROR) {
        mLastKnownGoodTime = std::max(stored, build);
    } else if(err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
        return err;
    }

    uint8_t buf[kIndexInfoMaxSize];
    uint16_t size = sizeof buf;
    // A missing index list means no fabrics yet. A malformed one makes Init fail and leaves
    // storage untouched.
    err = mStorage->SyncGetKeyValue(kFabricIndexInfoKey, buf, size);
    FabricIndex indices[kMaxFabrics] = {};
    size_t count = 0;
    if(err == CHIP_NO_ERROR) {
        err = ReadIndexList(ByteSpan(buf, size), indices, count);
    } else if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
        err = CHIP_NO_ERROR;
    }
    if(err != CHIP_NO_ERROR) return err;
    // Runs before the fabrics load, so LoadFabric sees either the rewritten records or, when
    // writing failed, mUnappliedUpdate pointing reads at the update record.
    if((err = ResumeStoredUpdate(std::span<const FabricIndex>(indices, count))) != CHIP_NO_ERROR) return err;

    // Fabrics fill mFabrics in list order. Any failure clears every slot and returns, and
    // mFabricCount stays at the 0 that Shutdown left.
    for(size_t i = 0; i < count; i++) {
        err = LoadFabric(indices[i], mFabrics[i]);
        if(err != CHIP_NO_ERROR) {
            ChipLogError(AppServer, "Malformed records of fabric %u: %lx", static_cast<unsigned>(indices[i]),
                static_cast<unsigned long>(err));
            for(FabricInfo& f : mFabrics) f = FabricInfo{};
            return err;
        }
    }
    mFabricCount = static_cast<uint8_t>(count);
    // Access control is started only with the indices that actually loaded.
    err = Access::GetAccessControl().Init(mStorage, std::span<const FabricIndex>(indices, count));
    // The marker is read after loading because it must find the fabric in mFabrics to mark it
    // uncommitted.
    if(err == CHIP_NO_ERROR) err = LoadPendingMarker();
    // On failure the table is emptied, so callers never see fabrics without their access entries
    // or marker state.
    if(err != CHIP_NO_ERROR) {
        for(FabricInfo& f : mFabrics) f = FabricInfo{};
        mFabricCount = 0;
        mUncommitted = kUndefinedFabricIndex;
    }
    return err;
}

// Records which fabric index is added but not yet committed, as a {0: index} record.
CHIP_ERROR FabricTable::StorePendingMarker(FabricIndex index) { return StoreNumber(*mStorage, kPendingFabricKey, index); }

// With no marker there is nothing pending. When the marker names a loaded fabric, that fabric
// comes back uncommitted and Commit or Revert must follow.
CHIP_ERROR FabricTable::LoadPendingMarker() {
    FabricIndex index = kUndefinedFabricIndex;
    CHIP_ERROR err = LoadNumber(*mStorage, kPendingFabricKey, index);
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    if(err != CHIP_NO_ERROR) return err;
    if(FabricInfo* f = FindMutable(index)) {
        f->mUncommitted = true;
        mUncommitted = index;
        ChipLogProgress(AppServer, "Fabric %u was never committed", static_cast<unsigned>(index));
        return CHIP_NO_ERROR;
    }
    // The start stopped while the fabric was being stored: what it left goes.
    if(index >= kMinValidFabricIndex && index <= kMaxValidFabricIndex) err = DeleteRecords(index);
    fabric_records::KeepFirst(err, fabric_records::DeleteRecord(*mStorage, FabricTable::kPendingFabricKey));
    return err;
}

// Fills indices in stored order and sets mNextAvailableFabricIndex directly. An index out of
// range, a repeated index or more than kMaxFabrics entries makes the list malformed.
CHIP_ERROR FabricTable::ReadIndexList(ByteSpan stored, FabricIndex (&indices)[kMaxFabrics], size_t& count) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    TLV::TLVReader reader;
    reader.Init(stored);
    TLV::TLVType outer, array;
    if((err = reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag())) != CHIP_NO_ERROR) return err;
    if((err = reader.EnterContainer(outer)) != CHIP_NO_ERROR) return err;
    if((err = reader.Next(kNextIndexTag)) != CHIP_NO_ERROR) return err;
    if((err = reader.Get(mNextAvailableFabricIndex)) != CHIP_NO_ERROR) return err;
    if((err = reader.Next(TLV::kTLVType_Array, kIndicesTag)) != CHIP_NO_ERROR) return err;
    if((err = reader.EnterContainer(array)) != CHIP_NO_ERROR) return err;
    // The array ends with CHIP_END_OF_TLV, which is the only result that counts as success below.
    while((err = reader.Next()) == CHIP_NO_ERROR) {
        FabricIndex index = kUndefinedFabricIndex;
        if((err = reader.Get(index)) != CHIP_NO_ERROR) break;
        if(index < kMinValidFabricIndex || index > kMaxValidFabricIndex || count == kMaxFabrics ||
            std::find(indices, indices + count, index) != indices + count) {
            err = CHIP_ERROR_INVALID_TLV_ELEMENT;
            break;
        }
        indices[count++] = index;
    }
    if(err != CHIP_END_OF_TLV) {
        ChipLogError(AppServer, "Malformed fabric index list: %lx", static_cast<unsigned long>(err));
        return err;
    }
    // A stored next index outside the valid range, for example 0, is replaced by
    // kMinValidFabricIndex rather than refused.
    if(mNextAvailableFabricIndex < kMinValidFabricIndex || mNextAvailableFabricIndex > kMaxValidFabricIndex)
        mNextAvailableFabricIndex = kMinValidFabricIndex;

    return CHIP_NO_ERROR;
}

// Clears the pending state, fabrics, times and storage pointer, but leaves delegates registered.
// Nothing in storage is changed.
void FabricTable::Shutdown() {
    DropPending();
    mUncommitted = kUndefinedFabricIndex;
    mUnappliedUpdate = kUndefinedFabricIndex;
    for(FabricInfo& f : mFabrics) f = FabricInfo{};
    mFabricCount = 0;
    mNextAvailableFabricIndex = kMinValidFabricIndex;
    mLastKnownGoodTime = kDefaultLastKnownGoodTime;
    mCurrentTime.reset();
    mStorage = nullptr;
}

// Builds a FabricInfo from the root's public key, the NOC subject, the metadata, a check that the
// key loads, and the compressed fabric id. The index is set only after every step succeeds.
CHIP_ERROR FabricTable::LoadFabric(FabricIndex index, FabricInfo& out) {
    out = FabricInfo{};
    uint8_t cert[Credentials::kMaxCHIPCertLength];
    size_t length = 0;
    Credentials::ChipCertificateData data;

    CHIP_ERROR err = fabric_records::ReadRecord(*mStorage, FabricKey(index, kRootSuffix), cert, sizeof cert, length);
    if(err == CHIP_NO_ERROR) err = Credentials::DecodeChipCert(ByteSpan(cert, length), data);
    // Only an uncommitted P-256 key of the expected length is copied into mRootPublicKey.
    if(err == CHIP_NO_ERROR && data.publicKey.size() != Crypto::kP256_PublicKey_Length) err = CHIP_ERROR_INVALID_TLV_ELEMENT;
    if(err != CHIP_NO_ERROR) return err;
    memcpy(out.mRootPublicKey.Bytes(), data.publicKey.data(), Crypto::kP256_PublicKey_Length);

    // Reuses the root buffer for the NOC. ReadCert may take it from the stored update record when
    // one is unapplied.
    MutableByteSpan noc(cert);
    err = ReadCert(index, kNocSuffix, noc, false);
    if(err == CHIP_NO_ERROR) err = Credentials::DecodeChipCert(noc, data);
    if(err != CHIP_NO_ERROR) return err;
    // A NOC whose subject lacks either the node id or the fabric id attribute is refused as the
    // wrong certificate type.
    if(!data.subject.Find(Credentials::kDNAttr_MatterNodeId, out.mNodeId) ||
        !data.subject.Find(Credentials::kDNAttr_MatterFabricId, out.mFabricId))
        return CHIP_ERROR_WRONG_CERT_TYPE;

    uint8_t meta[kMetadataMaxSize];
    err = fabric_records::ReadRecord(*mStorage, FabricKey(index, kMetadataSuffix), meta, sizeof meta, length);
    if(err != CHIP_NO_ERROR) return err;
    TLV::TLVReader r;
    r.Init(meta, length);
    TLV::TLVType outer;
    CharSpan label;
    err = r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag());
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(outer);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(0));
    if(err == CHIP_NO_ERROR) err = r.Get(out.mVendorId);
    if(err == CHIP_NO_ERROR) err = r.Next(TLV::ContextTag(1));
    if(err == CHIP_NO_ERROR) err = r.Get(label);
    // The label is bounded before it is copied into the fixed mLabel.
    if(err == CHIP_NO_ERROR && label.size() > kFabricLabelMaxLengthInBytes) err = CHIP_ERROR_INVALID_STRING_LENGTH;
    if(err != CHIP_NO_ERROR) return err;
    memcpy(out.mLabel, label.data(), label.size());
    out.mLabelLength = static_cast<uint8_t>(label.size());

    // The key must be there for the fabric to be of use.
    Crypto::P256Keypair key;
    // The key itself is discarded; it is only read to make sure it exists. When an update is
    // unapplied, it comes from the update record.
    if((err = LoadKey(index, key)) != CHIP_NO_ERROR) return err;

    // Derived from the root public key and fabric id; GetIpkOperationalKeys uses it later.
    err = Credentials::GenerateCompressedFabricId(out.mRootPublicKey, out.mFabricId, out.mCompressedFabricId);
    if(err != CHIP_NO_ERROR) return err;
    out.mFabricIndex = index;
    return CHIP_NO_ERROR;
}

const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex index) const {
    // The undefined index never matches, even against an empty slot.
    if(index == kUndefinedFabricIndex) return nullptr;
    for(const FabricInfo& f : Fabrics()) {
        if(f.mFabricIndex == index) return &f;
    }
    return nullptr;
}

// mFabrics is not const in a non-const table, so removing const here only undoes the one added by
// sharing the lookup.
FabricInfo* FabricTable::FindMutable(FabricIndex index) { return const_cast<FabricInfo*>(FindFabricWithIndex(index)); }

// Both the fabric id and the root key must match, so the same fabric id under another root counts
// as a separate fabric.
const FabricInfo* FabricTable::FindFabric(const Crypto::P256PublicKey& rootPublicKey, FabricId fabricId) const {
    for(const FabricInfo& f : Fabrics()) {
        if(f.mFabricId == fabricId && SameKey(f.mRootPublicKey, ByteSpan(rootPublicKey.ConstBytes(), rootPublicKey.Length())))
            return &f;
    }
    return nullptr;
}

std::optional<FabricIndex> FabricTable::UncommittedFabricIndex() const {
    if(mUncommitted == kUndefinedFabricIndex) return std::nullopt;
    return mUncommitted;
}

// Writes the next index and every loaded index in array order. Rewriting this record is what makes
// a fabric exist at the next start, or cease to.
CHIP_ERROR FabricTable::StoreIndexList() {
    uint8_t buf[kIndexInfoMaxSize];
    TLV::TLVWriter w;
    w.Init(buf, sizeof buf);
    TLV::TLVType outer, array;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(kNextIndexTag, mNextAvailableFabricIndex);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(kIndicesTag, TLV::kTLVType_Array, array);
    for(const FabricInfo& f : Fabrics()) {
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::AnonymousTag(), f.mFabricIndex);
    }
    if(err == CHIP_NO_ERROR) err = w.EndContainer(array);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    return mStorage->SyncSetKeyValue(kFabricIndexInfoKey, buf, static_cast<uint16_t>(w.GetLengthWritten()));
}

// Tries indices from mNextAvailableFabricIndex, wrapping from kMaxValidFabricIndex to
// kMinValidFabricIndex, and checks at most kMaxValidFabricIndex candidates. Example: when next is
// the maximum and that index is taken, the minimum is tried next.
CHIP_ERROR FabricTable::AllocateIndex(FabricIndex& out) const {
    FabricIndex candidate = mNextAvailableFabricIndex;
    for(unsigned tries = 0; tries < kMaxValidFabricIndex; tries++) {
        if(!HasFabricIndex(candidate)) {
            out = candidate;
            return CHIP_NO_ERROR;
        }
        candidate = candidate == kMaxValidFabricIndex ? kMinValidFabricIndex : static_cast<FabricIndex>(candidate + 1);
    }
    return CHIP_ERROR_FABRIC_TABLE_FULL;
}

// Clears only the staged key, root and update. mUncommitted, node ids and stored records are left
// alone, so Revert restores the node id before calling this.
void FabricTable::DropPending() {
    mPendingKey.Clear();
    mHasPendingKey = false;
    memset(mPendingRoot, 0, sizeof mPendingRoot);
    mPendingRootLength = 0;
    mPendingUpdate = PendingUpdate{};
}

CHIP_ERROR FabricTable::AllocatePendingOperationalKey(MutableByteSpan& csrOut) {
    // The key of a pending update is in use.
    if(mStorage == nullptr || mPendingUpdate.index != kUndefinedFabricIndex) return CHIP_ERROR_INCORRECT_STATE;
    // Any earlier pending key is discarded, so a CSR from an earlier call no longer matches.
    mPendingKey.Clear();
    mHasPendingKey = false;
    CHIP_ERROR err = mPendingKey.Initialize(Crypto::ECPKeyTarget::ECDSA);
    if(err == CHIP_NO_ERROR) err = Crypto::GenerateCertificateSigningRequest(&mPendingKey, csrOut);
    if(err != CHIP_NO_ERROR) {
        mPendingKey.Clear();
        return err;
    }
    mHasPendingKey = true;
    return CHIP_NO_ERROR;
}

// A root is staged once, and only while no fabric is uncommitted. DropPending clears it after a
// successful add. It is validated against GetCertCheckTime, which is nullopt until a current time
// is set.
CHIP_ERROR FabricTable::AddNewPendingTrustedRootCert(ByteSpan rcac) {
    if(mStorage == nullptr || mPendingRootLength != 0 || mUncommitted != kUndefinedFabricIndex)
        return CHIP_ERROR_INCORRECT_STATE;
    if(rcac.empty() || rcac.size() > sizeof mPendingRoot) return CHIP_ERROR_INVALID_ARGUMENT;
    const CHIP_ERROR err = Credentials::ValidateChipRCAC(rcac, GetCertCheckTime());
    if(err != CHIP_NO_ERROR) return err;
    memcpy(mPendingRoot, rcac.data(), rcac.size());
    mPendingRootLength = rcac.size();
    return CHIP_NO_ERROR;
}

// The checks run in this order, which decides the error reported when several apply: state,
// missing CSR, missing root, IPK length, full table, chain, key match, admin subject, then
// duplicate fabric.
CHIP_ERROR FabricTable::AddNewFabric(ByteSpan noc, ByteSpan icac, VendorId adminVendorId, ByteSpan ipkEpochKey,
    NodeId caseAdminSubject, FabricIndex& outIndex) {
    outIndex = kUndefinedFabricIndex;
    if(mStorage == nullptr || mUncommitted != kUndefinedFabricIndex || mPendingUpdate.index != kUndefinedFabricIndex)
        return CHIP_ERROR_INCORRECT_STATE;
    if(!mHasPendingKey) return CHIP_ERROR_MISSING_CSR;
    if(mPendingRootLength == 0) return CHIP_ERROR_CERT_NOT_TRUSTED;
    if(ipkEpochKey.size() != Credentials::kGroupEpochKeyLength) return CHIP_ERROR_INVALID_ARGUMENT;
    if(mFabricCount == kMaxFabrics) return CHIP_ERROR_FABRIC_TABLE_FULL;

    const ByteSpan root(mPendingRoot, mPendingRootLength);
    Credentials::ChainInfo chain;
    CHIP_ERROR err = Credentials::ValidateChipCertChain(noc, icac, root, GetCertCheckTime(), chain);
    // Chain refusals keep their code; any other failure becomes
    // CHIP_ERROR_UNSUPPORTED_CERT_FORMAT.
    if(err != CHIP_NO_ERROR) return ChainError(err);
    // The NOC must certify the key made by AllocatePendingOperationalKey.
    if(!SameKey(mPendingKey.Pubkey(), ByteSpan(chain.nodePublicKey.ConstBytes(), chain.nodePublicKey.Length())))
        return CHIP_ERROR_INVALID_PUBLIC_KEY;
    if(!Access::IsValidCaseSubject(caseAdminSubject)) return CHIP_ERROR_INVALID_ADMIN_SUBJECT;
    if(FindFabric(chain.rootPublicKey, chain.fabricId) != nullptr) return CHIP_ERROR_FABRIC_EXISTS;

    FabricIndex index = kUndefinedFabricIndex;
    if((err = AllocateIndex(index)) != CHIP_NO_ERROR) return err;
    FabricInfo info;
    info.mFabricIndex = index;
    info.mFabricId = chain.fabricId;
    info.mNodeId = chain.nodeId;
    info.mVendorId = adminVendorId;
    info.mRootPublicKey = chain.rootPublicKey;
    info.mUncommitted = true;
    if((err = Credentials::GenerateCompressedFabricId(chain.rootPublicKey, chain.fabricId, info.mCompressedFabricId)) !=
        CHIP_NO_ERROR)
        return err;

    // The admin subject gets an Administer entry authenticated by CASE on the new fabric.
    Access::Entry admin;
    admin.fabricIndex = index;
    admin.privilege = Access::Privilege::kAdminister;
    admin.authMode = Access::AuthMode::kCase;
    admin.subjects[0] = caseAdminSubject;
    admin.subjectCount = 1;

    // The marker first and the index list last: until the list names the
    // fabric nothing else of it is read, and the marker lets a start clear
    // what an interrupted add left.
    err = StorePendingMarker(index);
    if(err == CHIP_NO_ERROR) err = Store(*mStorage, FabricKey(index, kRootSuffix), root);
    // With no ICAC no record is written. ReadCert reads the missing ICAC record as an empty
    // certificate.
    if(err == CHIP_NO_ERROR && !icac.empty()) err = Store(*mStorage, FabricKey(index, kIcaSuffix), icac);
    if(err == CHIP_NO_ERROR) err = Store(*mStorage, FabricKey(index, kNocSuffix), noc);
    if(err == CHIP_NO_ERROR) err = StoreOpKey(*mStorage, index, mPendingKey);
    if(err == CHIP_NO_ERROR) err = StoreMetadata(*mStorage, index, adminVendorId, CharSpan());
    if(err == CHIP_NO_ERROR) err = Credentials::StoreIpkEpochKey(*mStorage, index, ipkEpochKey);
    if(err == CHIP_NO_ERROR) err = Access::GetAccessControl().CreateEntry(admin);
    if(err == CHIP_NO_ERROR) {
        // The fabric enters RAM before the list is written, since StoreIndexList writes what is in
        // mFabrics. A failed write takes it back out and restores the next index.
        mFabrics[mFabricCount++] = info;
        const FabricIndex next = mNextAvailableFabricIndex;
        // Example: index 3 sets the next candidate to 4, and kMaxValidFabricIndex wraps to
        // kMinValidFabricIndex.
        mNextAvailableFabricIndex = index == kMaxValidFabricIndex ? kMinValidFabricIndex : static_cast<FabricIndex>(index + 1);
        err = StoreIndexList();
        if(err != CHIP_NO_ERROR) {
            mFabricCount--;
            mNextAvailableFabricIndex = next;
        }
    }
    // Cleanup deletes the records, key sets, access entries and marker, and ignores its own
    // errors. The pending key and root stay staged.
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Could not store fabric %u: %lx", static_cast<unsigned>(index), static_cast<unsigned long>(err));
        (void)DeleteRecords(index);
        (void)fabric_records::DeleteRecord(*mStorage, FabricTable::kPendingFabricKey);
        return err;
    }

    // A further add needs a new key and root. The fabric stays uncommitted until Commit or Revert.
    DropPending();
    mUncommitted = index;
    outIndex = index;
    ChipLogProgress(AppServer, "Added fabric %u (fabric id 0x%llx, node id 0x%llx)", static_cast<unsigned>(index),
        static_cast<unsigned long long>(info.mFabricId), static_cast<unsigned long long>(info.mNodeId));
    Notify([&](Delegate& d) { d.OnFabricAdded(*this, index); });
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::UpdatePendingFabric(FabricIndex index, ByteSpan noc, ByteSpan icac) {
    // A committed update not yet in its fabric's records holds the one record.
    if(mStorage == nullptr || mUncommitted != kUndefinedFabricIndex || mPendingUpdate.index != kUndefinedFabricIndex ||
        mUnappliedUpdate != kUndefinedFabricIndex)
        return CHIP_ERROR_INCORRECT_STATE;
    // No record is written here: the new certificates stay in mPendingUpdate and only the node id
    // changes in RAM, with the old one kept for Revert.
    FabricInfo* f = FindMutable(index);
    if(f == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    if(!mHasPendingKey) return CHIP_ERROR_MISSING_CSR;
    // Oversized certificates are refused before anything is validated or staged.
    if(noc.size() > sizeof mPendingUpdate.noc || icac.size() > sizeof mPendingUpdate.icac) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    uint8_t root[Credentials::kMaxCHIPCertLength];
    size_t rootLength = 0;
    CHIP_ERROR err = fabric_records::ReadRecord(*mStorage, FabricKey(index, kRootSuffix), root, sizeof root, rootLength);
    if(err != CHIP_NO_ERROR) return err;
    Credentials::ChainInfo chain;
    // The chain is checked against the fabric's stored root, so an update cannot change the root.
    err = Credentials::ValidateChipCertChain(noc, icac, ByteSpan(root, rootLength), GetCertCheckTime(), chain);
    if(err != CHIP_NO_ERROR) return ChainError(err);
    // The new NOC must keep the fabric id, even though its node id may change.
    if(chain.fabricId != f->mFabricId) return CHIP_ERROR_FABRIC_MISMATCH;
    if(!SameKey(mPendingKey.Pubkey(), ByteSpan(chain.nodePublicKey.ConstBytes(), chain.nodePublicKey.Length())))
        return CHIP_ERROR_INVALID_PUBLIC_KEY;
    mPendingUpdate.index = index;
    memcpy(mPendingUpdate.noc, noc.data(), noc.size());
    mPendingUpdate.nocLength = noc.size();
    if(!icac.empty()) memcpy(mPendingUpdate.icac, icac.data(), icac.size());
    mPendingUpdate.icacLength = icac.size();
    mPendingUpdate.previousNodeId = f->mNodeId;
    f->mNodeId = chain.nodeId;
    ChipLogProgress(AppServer, "Fabric %u updated (node id 0x%llx), not yet committed", static_cast<unsigned>(index),
        static_cast<unsigned long long>(chain.nodeId));
    Notify([&](Delegate& d) { d.OnFabricUpdated(*this, index); });
    return CHIP_NO_ERROR;
}

std::optional<FabricIndex> FabricTable::PendingUpdateFabricIndex() const {
    if(mPendingUpdate.index == kUndefinedFabricIndex) return std::nullopt;
    return mPendingUpdate.index;
}

// When Commit fills it, the spans point into mPendingUpdate and a SerializedKey. When
// ReadStoredUpdate fills it, they point into buffer, so the struct must outlive any use of them.
struct FabricTable::StoredUpdate {
    // What the spans point into when read from the store (a private key: wiped).
    std::optional<Platform::ScopedMemoryBuffer> buffer;
    FabricIndex index = kUndefinedFabricIndex;
    ByteSpan key, noc, icac;
};

namespace {

// The update record is {0: fabric index, 1: serialized key, 2: NOC, 3: ICAC}, and field 3 is left
// out when there is no ICAC.
constexpr TLV::Tag kUpdateIndexTag = TLV::ContextTag(0);
constexpr TLV::Tag kUpdateKeyTag = TLV::ContextTag(1);
constexpr TLV::Tag kUpdateNocTag = TLV::ContextTag(2);
constexpr TLV::Tag kUpdateIcacTag = TLV::ContextTag(3);

} // namespace

// Encodes the whole update into one heap buffer and stores it with a single write under
// kUpdatedCredentialsKey.
CHIP_ERROR FabricTable::StoreUpdate(const StoredUpdate& update) {
    Platform::ScopedMemoryBuffer buf(kUpdateRecordMaxSize, true);
    if(buf.empty()) return CHIP_ERROR_NO_MEMORY;
    TLV::TLVWriter w;
    w.Init(buf.data(), buf.size());
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(kUpdateIndexTag, update.index);
    if(err == CHIP_NO_ERROR) err = w.PutBytes(kUpdateKeyTag, update.key.data(), static_cast<uint32_t>(update.key.size()));
    if(err == CHIP_NO_ERROR) err = w.PutBytes(kUpdateNocTag, update.noc.data(), static_cast<uint32_t>(update.noc.size()));
    if(err == CHIP_NO_ERROR && !update.icac.empty())
        err = w.PutBytes(kUpdateIcacTag, update.icac.data(), static_cast<uint32_t>(update.icac.size()));
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    return mStorage->SyncSetKeyValue(kUpdatedCredentialsKey, buf.data(), static_cast<uint16_t>(w.GetLengthWritten()));
}

// Parses the record into out, with icac left empty when field 3 is absent. It then checks the
// index range, the exact key size and the certificate sizes, and logs any failure.
CHIP_ERROR FabricTable::ReadStoredUpdate(StoredUpdate& out) const {
    out.buffer.emplace(kUpdateRecordMaxSize, true);
    if(out.buffer->empty()) return CHIP_ERROR_NO_MEMORY;
    uint16_t size = static_cast<uint16_t>(out.buffer->size());
    CHIP_ERROR err = mStorage->SyncGetKeyValue(kUpdatedCredentialsKey, out.buffer->data(), size);
    if(err != CHIP_NO_ERROR) return err;
    TLV::TLVReader r;
    r.Init(out.buffer->data(), size);
    TLV::TLVType outer;
    err = r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag());
    if(err == CHIP_NO_ERROR) err = r.EnterContainer(outer);
    if(err == CHIP_NO_ERROR) err = r.Next(kUpdateIndexTag);
    if(err == CHIP_NO_ERROR) err = r.Get(out.index);
    if(err == CHIP_NO_ERROR) err = r.Next(kUpdateKeyTag);
    if(err == CHIP_NO_ERROR) err = r.Get(out.key);
    if(err == CHIP_NO_ERROR) err = r.Next(kUpdateNocTag);
    if(err == CHIP_NO_ERROR) err = r.Get(out.noc);
    if(err == CHIP_NO_ERROR) {
        err = r.Next(kUpdateIcacTag);
        if(err == CHIP_NO_ERROR) err = r.Get(out.icac);
        else if(err == CHIP_END_OF_TLV) err = CHIP_NO_ERROR;
    }
    // An empty NOC or a key of the wrong size is malformed here, rather than failing later in
    // ApplyUpdate or KeyFromBytes.
    if(err == CHIP_NO_ERROR && (out.index < kMinValidFabricIndex || out.index > kMaxValidFabricIndex ||
                                   out.key.size() != Crypto::P256SerializedKeypair::kCapacity || out.noc.empty() ||
                                   out.noc.size() > Credentials::kMaxCHIPCertLength ||
                                   out.icac.size() > Credentials::kMaxCHIPCertLength))
        err = CHIP_ERROR_INVALID_TLV_ELEMENT;
    if(err != CHIP_NO_ERROR)
        ChipLogError(AppServer, "Malformed %s: %lx", kUpdatedCredentialsKey, static_cast<unsigned long>(err));
    return err;
}

// Writes the key, then the ICAC (deleting its record when the update has none), then the NOC, and
// removes the update record last. Every step overwrites, so repeating it after an interruption
// gives the same records.
CHIP_ERROR FabricTable::ApplyUpdate(const StoredUpdate& update) {
    // Each write is done again by a start that finds the update still there.
    CHIP_ERROR err = StoreOpKey(*mStorage, update.index, update.key);
    if(err == CHIP_NO_ERROR) {
        err = update.icac.empty() ? fabric_records::DeleteRecord(*mStorage, FabricKey(update.index, kIcaSuffix))
                                  : Store(*mStorage, FabricKey(update.index, kIcaSuffix), update.icac);
    }
    if(err == CHIP_NO_ERROR) err = Store(*mStorage, FabricKey(update.index, kNocSuffix), update.noc);
    if(err == CHIP_NO_ERROR) err = fabric_records::DeleteRecord(*mStorage, kUpdatedCredentialsKey);
    // Committed all the same: until a start writes them again, the fabric's
    // credentials are read from the update.
    mUnappliedUpdate = err == CHIP_NO_ERROR ? kUndefinedFabricIndex : update.index;
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "The update of fabric %u is kept for the next start: %lx",
            static_cast<unsigned>(update.index), static_cast<unsigned long>(err));
    }
    return err;
}

// An update for a fabric not in the index list is deleted. A malformed update record makes Init
// fail.
CHIP_ERROR FabricTable::ResumeStoredUpdate(std::span<const FabricIndex> indices) {
    StoredUpdate update;
    const CHIP_ERROR err = ReadStoredUpdate(update);
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    if(err != CHIP_NO_ERROR) return err;
    if(std::find(indices.begin(), indices.end(), update.index) == indices.end())
        return fabric_records::DeleteRecord(*mStorage, kUpdatedCredentialsKey);
    ChipLogProgress(AppServer, "Finishing the update of fabric %u", static_cast<unsigned>(update.index));
    // A failure leaves the update to serve the fabric's credentials.
    (void)ApplyUpdate(update);
    return CHIP_NO_ERROR;
}

// Commits a pending update first, then the uncommitted fabric if any. Without either it only
// clears the staged key and root and returns success.
CHIP_ERROR FabricTable::CommitPendingFabricData() {
    if(mPendingUpdate.index != kUndefinedFabricIndex) {
        const FabricIndex updated = mPendingUpdate.index;
        SerializedKey key;
        StoredUpdate update;
        update.index = updated;
        update.noc = ByteSpan(mPendingUpdate.noc, mPendingUpdate.nocLength);
        update.icac = ByteSpan(mPendingUpdate.icac, mPendingUpdate.icacLength);
        // One write commits: a power cut leaves the old credentials or the
        // whole of the new ones, never the new key beside the old NOC.
        CHIP_ERROR err = mPendingKey.Serialize(key.v);
        update.key = key.Span();
        if(err == CHIP_NO_ERROR) err = StoreUpdate(update);
        // If the update record cannot be stored, the pending state stays as it was, so the caller
        // can still revert.
        if(err != CHIP_NO_ERROR) {
            ChipLogError(AppServer, "Could not store the update of fabric %u: %lx", static_cast<unsigned>(updated),
                static_cast<unsigned long>(err));
            return err;
        }
        (void)ApplyUpdate(update);
        ChipLogProgress(AppServer, "Committed the update of fabric %u", static_cast<unsigned>(updated));
    }
    // DropPending clears mPendingUpdate, so an update is no longer pending once it is stored, even
    // when writing the records failed.
    const FabricIndex index = mUncommitted;
    DropPending();
    FabricInfo* f = FindMutable(index);
    if(f == nullptr) return CHIP_NO_ERROR;
    // If the marker cannot be deleted, the fabric stays uncommitted, but its staged key and root
    // are already gone.
    const CHIP_ERROR err = fabric_records::DeleteRecord(*mStorage, FabricTable::kPendingFabricKey);
    if(err != CHIP_NO_ERROR) return err;
    mUncommitted = kUndefinedFabricIndex;
    f->mUncommitted = false;
    ChipLogProgress(AppServer, "Committed fabric %u", static_cast<unsigned>(index));
    Notify([&](Delegate& d) { d.OnFabricCommitted(*this, index); });
    return CHIP_NO_ERROR;
}

// An update wrote no records, so putting back the old node id undoes it. An uncommitted fabric is
// fully deleted, which also tells delegates of its removal.
void FabricTable::RevertPendingFabricData() {
    const FabricIndex updated = mPendingUpdate.index;
    if(FabricInfo* f = FindMutable(updated)) {
        f->mNodeId = mPendingUpdate.previousNodeId;
        ChipLogProgress(AppServer, "Reverting the update of fabric %u", static_cast<unsigned>(updated));
    }
    const FabricIndex index = mUncommitted;
    DropPending();
    if(updated != kUndefinedFabricIndex && HasFabricIndex(updated))
        Notify([&](Delegate& d) { d.OnFabricUpdated(*this, updated); });
    if(index == kUndefinedFabricIndex) return;
    ChipLogProgress(AppServer, "Reverting fabric %u", static_cast<unsigned>(index));
    const CHIP_ERROR err = Delete(index);
    if(err != CHIP_NO_ERROR)
        ChipLogError(AppServer, "Reverting fabric %u: %lx", static_cast<unsigned>(index), static_cast<unsigned long>(err));
}

// Removes every record of the index and continues past failures. It clears the marker only when
// the index is the uncommitted one, and the update record only when it is unapplied.
CHIP_ERROR FabricTable::DeleteRecords(FabricIndex index) {
    CHIP_ERROR result = CHIP_NO_ERROR;
    for(const char* suffix : {kRootSuffix, kIcaSuffix, kNocSuffix, kOpKeySuffix, kMetadataSuffix})
        KeepFirst(result, fabric_records::DeleteRecord(*mStorage, FabricKey(index, suffix)));
    KeepFirst(result, Credentials::DeleteFabricKeySets(*mStorage, index));
    KeepFirst(result, Access::GetAccessControl().DeleteAllEntriesForFabric(index));
    if(index == mUncommitted) KeepFirst(result, fabric_records::DeleteRecord(*mStorage, FabricTable::kPendingFabricKey));
    if(index == mUnappliedUpdate) {
        KeepFirst(result, fabric_records::DeleteRecord(*mStorage, kUpdatedCredentialsKey));
        mUnappliedUpdate = kUndefinedFabricIndex;
    }
    return result;
}

// Shifts later entries down one slot so loaded fabrics stay packed in order, then resets the freed
// last slot.
void FabricTable::RemoveFromRam(FabricIndex index) {
    FabricInfo* f = FindMutable(index);
    if(f == nullptr) return;
    FabricInfo* end = mFabrics + mFabricCount;
    std::move(f + 1, end, f);
    mFabrics[--mFabricCount] = FabricInfo{};
}

CHIP_ERROR FabricTable::Delete(FabricIndex index) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if(!HasFabricIndex(index)) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    // Nothing of an update of it is left to commit or revert.
    if(index == mPendingUpdate.index) DropPending();
    RemoveFromRam(index);
    // The index first: a fabric half removed is never loaded again.
    CHIP_ERROR result = StoreIndexList();
    // Records are deleted even when the list write failed, and the first error is returned.
    KeepFirst(result, DeleteRecords(index));
    if(index == mUncommitted) mUncommitted = kUndefinedFabricIndex;
    ChipLogProgress(AppServer, "Removed fabric %u", static_cast<unsigned>(index));
    Notify([&](Delegate& d) { d.OnFabricRemoved(*this, index); });
    return result;
}

// Labels must be unique among the other fabrics, and an empty label never conflicts. The
// comparison is byte-exact, so "Home" and "home" do not conflict.
CHIP_ERROR FabricTable::SetFabricLabel(FabricIndex index, CharSpan label) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if(label.size() > kFabricLabelMaxLengthInBytes) return CHIP_ERROR_INVALID_STRING_LENGTH;
    FabricInfo* f = FindMutable(index);
    if(f == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    for(const FabricInfo& other : Fabrics()) {
        if(other.mFabricIndex == index || label.empty() || other.mLabelLength != label.size()) continue;
        if(memcmp(other.mLabel, label.data(), label.size()) == 0) return CHIP_ERROR_FABRIC_LABEL_CONFLICT;
    }
    // Storage is written before RAM, so a failed write leaves the old label in both.
    const CHIP_ERROR err = StoreMetadata(*mStorage, index, f->mVendorId, label);
    if(err != CHIP_NO_ERROR) return err;
    // The label is zeroed before copying, so no bytes of a longer old label remain.
    memset(f->mLabel, 0, sizeof f->mLabel);
    memcpy(f->mLabel, label.data(), label.size());
    f->mLabelLength = static_cast<uint8_t>(label.size());
    return CHIP_NO_ERROR;
}

// For a fabric with an unapplied update, its NOC and ICAC come from the update record; its root
// always comes from its own record. With optional set, a missing record gives an empty out instead
// of an error.
CHIP_ERROR FabricTable::ReadCert(FabricIndex index, const char* suffix, MutableByteSpan& out, bool optional) const {
    if(index != kUndefinedFabricIndex && index == mUnappliedUpdate && suffix != kRootSuffix) {
        StoredUpdate update;
        const CHIP_ERROR err = ReadStoredUpdate(update);
        if(err != CHIP_NO_ERROR) return err;
        return CopyInto(suffix == kNocSuffix ? update.noc : update.icac, out);
    }
    size_t length = 0;
    const CHIP_ERROR err = fabric_records::ReadRecord(*mStorage, FabricKey(index, suffix), out.data(), out.size(), length);
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND && optional) {
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    if(err == CHIP_NO_ERROR) out.reduce_size(length);
    return err;
}

// A fabric with an unapplied update takes its key from the update record, since its own key record
// may be stale.
CHIP_ERROR FabricTable::LoadKey(FabricIndex index, Crypto::P256Keypair& key) const {
    if(index != mUnappliedUpdate) return LoadOpKey(*mStorage, index, key);
    StoredUpdate update;
    const CHIP_ERROR err = ReadStoredUpdate(update);
    return err == CHIP_NO_ERROR ? KeyFromBytes(update.key, key) : err;
}

// Checks state and that the index is loaded before reading. The size of out on entry is the
// capacity available.
CHIP_ERROR FabricTable::FetchCert(FabricIndex index, const char* suffix, MutableByteSpan& out, bool optional) const {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if(!HasFabricIndex(index)) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    return ReadCert(index, suffix, out, optional);
}

CHIP_ERROR FabricTable::FetchRootCert(FabricIndex index, MutableByteSpan& out) const {
    return FetchCert(index, kRootSuffix, out, false);
}

// During an uncommitted update, the staged ICAC is returned, possibly empty, instead of the stored
// one.
CHIP_ERROR FabricTable::FetchICACert(FabricIndex index, MutableByteSpan& out) const {
    if(index != kUndefinedFabricIndex && index == mPendingUpdate.index)
        return CopyInto(ByteSpan(mPendingUpdate.icac, mPendingUpdate.icacLength), out);
    return FetchCert(index, kIcaSuffix, out, true);
}

// During an uncommitted update, the staged NOC is returned, so the new credentials are visible
// before commit.
CHIP_ERROR FabricTable::FetchNOCCert(FabricIndex index, MutableByteSpan& out) const {
    if(index != kUndefinedFabricIndex && index == mPendingUpdate.index)
        return CopyInto(ByteSpan(mPendingUpdate.noc, mPendingUpdate.nocLength), out);
    return FetchCert(index, kNocSuffix, out, false);
}

// A fabric being updated signs with the pending key that matches its staged NOC. Otherwise its
// stored key is loaded for each call and cleared afterwards.
CHIP_ERROR FabricTable::SignWithOpKeypair(FabricIndex index, ByteSpan message, Crypto::P256ECDSASignature& outSignature) const {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if(!HasFabricIndex(index)) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    if(index == mPendingUpdate.index) return mPendingKey.ECDSA_sign_msg(message.data(), message.size(), outSignature);
    Crypto::P256Keypair key;
    CHIP_ERROR err = LoadKey(index, key);
    if(err == CHIP_NO_ERROR) err = key.ECDSA_sign_msg(message.data(), message.size(), outSignature);
    key.Clear();
    return err;
}

// Derives one operational key per epoch key of the IPK key set, up to kMaxIpkKeys, from the
// fabric's compressed id. Any failure clears every key given, and the loaded key set is wiped in
// all cases.
CHIP_ERROR FabricTable::GetIpkOperationalKeys(FabricIndex index, IpkOperationalKeys& out) const {
    out = IpkOperationalKeys{};
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    const FabricInfo* f = FindFabricWithIndex(index);
    if(f == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    Credentials::KeySet set;
    CHIP_ERROR err = Credentials::LoadKeySet(*mStorage, index, Credentials::kIdentityProtectionKeySetId, set);
    for(size_t i = 0; err == CHIP_NO_ERROR && i < set.epochKeyCount && i < kMaxIpkKeys; i++) {
        MutableByteSpan key(out.keys[i]);
        err = Credentials::DeriveGroupOperationalKey(ByteSpan(set.epochKeys[i].key), f->mCompressedFabricId, key);
        if(err == CHIP_NO_ERROR) out.count++;
    }
    Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&set), sizeof set);
    if(err != CHIP_NO_ERROR) out = IpkOperationalKeys{};
    return err;
}

CHIP_ERROR FabricTable::GetLastKnownGoodChipEpochTime(System::Clock::Seconds32& out) const {
    out = System::Clock::Seconds32(mLastKnownGoodTime);
    return CHIP_NO_ERROR;
}

// The time only moves forward: with 1000 stored, 900 or 1000 changes nothing, and 1200 is stored
// before it is taken.
CHIP_ERROR FabricTable::SetLastKnownGoodChipEpochTime(System::Clock::Seconds32 time) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if(time.count() <= mLastKnownGoodTime) return CHIP_NO_ERROR;
    const CHIP_ERROR err = StoreNumber(*mStorage, kLastKnownGoodTimeKey, time.count());
    if(err == CHIP_NO_ERROR) mLastKnownGoodTime = time.count();
    return err;
}

// The time may move back, but never below the firmware build time. With time 500 and build 800,
// 800 is stored.
CHIP_ERROR FabricTable::CorrectLastKnownGoodChipEpochTime(System::Clock::Seconds32 time) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    const uint32_t bound = std::max(time.count(), FirmwareBuildTime());
    if(bound == mLastKnownGoodTime) return CHIP_NO_ERROR;
    const CHIP_ERROR err = StoreNumber(*mStorage, kLastKnownGoodTimeKey, bound);
    if(err == CHIP_NO_ERROR) mLastKnownGoodTime = bound;
    return err;
}

// Records the wall time with a monotonic stamp so GetCertCheckTime can advance it, and raises the
// last-known-good time when it is newer.
CHIP_ERROR FabricTable::SetCurrentChipEpochTime(System::Clock::Seconds32 now) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    mCurrentTime = now.count();
    mCurrentTimeSetMs = System::SystemClock().GetMonotonicMilliseconds64().count();
    return SetLastKnownGoodChipEpochTime(now);
}

// Example: 1,000,000 set at 5,000 ms and read at 12,500 ms gives 1,000,007 seconds, clamped to
// UINT32_MAX. It is nullopt until SetCurrentChipEpochTime has run.
Credentials::CertCheckTime FabricTable::GetCertCheckTime() const {
    if(!mCurrentTime) return std::nullopt;
    const uint64_t since = (System::SystemClock().GetMonotonicMilliseconds64().count() - mCurrentTimeSetMs) / 1000;
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{*mCurrentTime} + since, UINT32_MAX));
}

// Pushes onto the head of an intrusive list through mNext, so the newest delegate is told first.
// Adding one already in the list does nothing.
CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
    if(delegate == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    for(Delegate* d = mDelegates; d != nullptr; d = d->mNext) {
        if(d == delegate) return CHIP_NO_ERROR;
    }
    delegate->mNext = mDelegates;
    mDelegates = delegate;
    return CHIP_NO_ERROR;
}

// Unlinks through a pointer to the previous link, so removing the head needs no special case. A
// delegate not in the list is ignored.
void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
    for(Delegate** d = &mDelegates; *d != nullptr; d = &(*d)->mNext) {
        if(*d == delegate) {
            *d = delegate->mNext;
            delegate->mNext = nullptr;
            return;
        }
    }
}

// Calls each registered delegate once, newest first. Removing the delegate being called is allowed
// because its successor is read beforehand.
template <typename Call>
void FabricTable::Notify(Call call) {
    for(Delegate* d = mDelegates; d != nullptr;) {
        Delegate* next = d->mNext; // a delegate may leave while told
        call(*d);
        d = next;
    }
}

} // namespace chip
