// The fabrics this node belongs to, with their certificates, operational
// keys, identity protection keys and administrator entries, all kept in the
// key-value store. Commissioning adds one fabric at a time: a pending key
// pair and root, then the fabric, stored at once but uncommitted until the
// fail-safe ends it (commit or revert).
#pragma once

#include <access/SubjectDescriptor.h>
#include <credentials/CHIPCert.h>
#include <crypto/chip_crypto.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/support/Span.h>
#include <system/SystemClock.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Errors of the table beside the certificate ones (credentials/CHIPCert.h).
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_PUBLIC_KEY = 0x57;
inline constexpr CHIP_ERROR CHIP_ERROR_FABRIC_TABLE_FULL = 0x58;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_ADMIN_SUBJECT = 0x59;
inline constexpr CHIP_ERROR CHIP_ERROR_FABRIC_EXISTS = 0x5A;
inline constexpr CHIP_ERROR CHIP_ERROR_FABRIC_LABEL_CONFLICT = 0x5B;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_FABRIC_INDEX = 0x5C;
inline constexpr CHIP_ERROR CHIP_ERROR_MISSING_CSR = 0x5D;

namespace chip {

using FabricId = uint64_t;
using CompressedFabricId = uint64_t;
using VendorId = uint16_t;

inline constexpr FabricIndex kMinValidFabricIndex = 1;
inline constexpr FabricIndex kMaxValidFabricIndex = 254;
inline constexpr size_t kFabricLabelMaxLengthInBytes = 32;

// Operational Credentials' NOCResponse status codes.
enum class NodeOperationalCertStatus : uint8_t {
    kOk = 0,
    kInvalidPublicKey = 1,
    kInvalidNodeOpId = 2,
    kInvalidNOC = 3,
    kMissingCsr = 4,
    kTableFull = 5,
    kInvalidAdminSubject = 6,
    kFabricConflict = 9,
    kLabelConflict = 10,
    kInvalidFabricIndex = 11,
};

// The NOCResponse status of a table error; none for errors that are not
// about the request (storage, memory): answer those with a Failure status.
std::optional<NodeOperationalCertStatus> NocStatusForError(CHIP_ERROR err);

// A fabric's public data.
class FabricInfo {
public:
    FabricIndex GetFabricIndex() const { return mFabricIndex; }
    FabricId GetFabricId() const { return mFabricId; }
    NodeId GetNodeId() const { return mNodeId; }
    VendorId GetVendorId() const { return mVendorId; }
    CharSpan GetFabricLabel() const { return CharSpan(mLabel, mLabelLength); }
    CompressedFabricId GetCompressedFabricId() const { return mCompressedFabricId; }
    const Crypto::P256PublicKey& GetRootPubkey() const { return mRootPublicKey; }
    // Stored but not yet committed (the fail-safe may still revert it).
    bool IsUncommitted() const { return mUncommitted; }

private:
    friend class FabricTable;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    FabricId mFabricId = 0;
    NodeId mNodeId = kUndefinedNodeId;
    VendorId mVendorId = 0;
    CompressedFabricId mCompressedFabricId = 0;
    Crypto::P256PublicKey mRootPublicKey;
    char mLabel[kFabricLabelMaxLengthInBytes] = {};
    uint8_t mLabelLength = 0;
    bool mUncommitted = false;
};

class FabricTable {
public:
    static constexpr size_t kMaxFabrics = 5;
    // The firmware's build time, the last-known-good time of a new node
    // (seconds since 2000-01-01, 2023-10-10 16:28:52 UTC).
    static constexpr uint32_t kDefaultLastKnownGoodTime = 750270532;

    // Key-value store keys (%x: the fabric index in hex).
    // {0: next index (u8), 1: array of the fabric indices in use (u8)}
    static constexpr const char* kFabricIndexInfoKey = "g/fidx";
    // {0: last-known-good time (u32)}
    static constexpr const char* kLastKnownGoodTimeKey = "g/lkgt";
    // {0: the uncommitted fabric's index (u8)}, from AddNewFabric until it is
    // committed or reverted: a start finds the fabric still uncommitted.
    static constexpr const char* kPendingFabricKey = "g/fsf";
    static constexpr const char* kRootCertKeyFormat = "f/%x/r"; // the RCAC's TLV as given
    static constexpr const char* kIcaCertKeyFormat = "f/%x/i"; // the ICAC's, absent without one
    static constexpr const char* kNocKeyFormat = "f/%x/n"; // the NOC's
    static constexpr const char* kOpKeyKeyFormat = "f/%x/o"; // {0: public || private key (97 bytes)}
    static constexpr const char* kMetadataKeyFormat = "f/%x/m"; // {0: vendor id (u16), 1: label (string)}
    // UpdateNOC's committed credentials, {0: fabric index (u8), 1: operational
    // key (public || private, 97 bytes), 2: NOC, 3: ICAC (absent without one)}.
    // Stored in one write, the commit itself; the fabric's own records then
    // take them and it goes. While it is there it holds the fabric's
    // credentials, and a start finishes the work.
    static constexpr const char* kUpdatedCredentialsKey = "g/fun";

    // Told about fabric changes; register with AddFabricDelegate. Called on
    // the Matter thread after the change is stored.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // AddNewFabric stored a fabric (still uncommitted).
        virtual void OnFabricAdded(const FabricTable&, FabricIndex) {}
        // CommitPendingFabricData kept it.
        virtual void OnFabricCommitted(const FabricTable&, FabricIndex) {}
        // Delete, or a revert of an uncommitted fabric, removed it.
        virtual void OnFabricRemoved(const FabricTable&, FabricIndex) {}
        // UpdatePendingFabric gave it new credentials, or a revert gave it
        // back its old ones (its node id may differ).
        virtual void OnFabricUpdated(const FabricTable&, FabricIndex) {}

    private:
        friend class FabricTable;
        Delegate* mNext = nullptr;
    };

    FabricTable() = default;
    FabricTable(const FabricTable&) = delete;
    FabricTable& operator=(const FabricTable&) = delete;
    ~FabricTable();

    // Loads what `storage` holds: the index list, each fabric's records, the
    // last-known-good time, and the access control entries of the fabrics.
    // A fabric added but never committed comes back uncommitted (a revert
    // deletes it); the remains of one that was being added are removed.
    // A missing list is an empty table; a malformed list or record is an
    // error (logged), the table then empty.
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    // Drops anything pending (nothing stored changes) and forgets the storage.
    void Shutdown();

    uint8_t FabricCount() const { return mFabricCount; }
    bool HasFabricIndex(FabricIndex index) const { return FindFabricWithIndex(index) != nullptr; }
    const FabricInfo* FindFabricWithIndex(FabricIndex index) const;
    const FabricInfo* FindFabric(const Crypto::P256PublicKey& rootPublicKey, FabricId fabricId) const;
    // Every fabric, committed or not, in the order they were added. Pointers
    // into it last until the table next changes.
    std::span<const FabricInfo> Fabrics() const { return std::span<const FabricInfo>(mFabrics, mFabricCount); }

    // Commissioning, one change at a time. A fresh P-256 key pair (in RAM
    // until AddNewFabric) and its PKCS#10 request; a second call replaces it.
    CHIP_ERROR AllocatePendingOperationalKey(MutableByteSpan& csrOut);
    // A root certificate for the next fabric, validated, in RAM. Refused
    // (INCORRECT_STATE) while one is pending or an uncommitted fabric exists.
    CHIP_ERROR AddNewPendingTrustedRootCert(ByteSpan rcac);
    // Checks NOC <- ICAC (may be empty) <- the pending root at the
    // last-known-good time, that the NOC carries the pending key, that no
    // fabric has the same root and fabric id and that there is room; then
    // stores the fabric (certificates, key, vendor id, empty label), its IPK
    // (`ipkEpochKey`, 16 bytes, group key set 0) and an Administer entry for
    // `caseAdminSubject` (auth mode CASE), and remembers it as uncommitted.
    // Errors: CHIP_ERROR_MISSING_CSR (no pending key), CHIP_ERROR_CERT_NOT_TRUSTED
    // (no pending root), CHIP_ERROR_INCORRECT_STATE (an uncommitted fabric
    // already), the certificate errors (any other decoding error comes as
    // CHIP_ERROR_UNSUPPORTED_CERT_FORMAT), CHIP_ERROR_INVALID_PUBLIC_KEY, CHIP_ERROR_FABRIC_TABLE_FULL,
    // CHIP_ERROR_INVALID_ADMIN_SUBJECT, CHIP_ERROR_FABRIC_EXISTS,
    // CHIP_ERROR_INVALID_ARGUMENT (an IPK not 16 bytes); NocStatusForError
    // maps them. Nothing stays stored when it fails.
    CHIP_ERROR AddNewFabric(ByteSpan noc, ByteSpan icac, VendorId adminVendorId, ByteSpan ipkEpochKey,
        NodeId caseAdminSubject, FabricIndex& outIndex);
    // UpdateNOC: new credentials for the existing fabric `index`, the NOC
    // (and ICAC, may be empty) on the pending key, checked against the
    // fabric's own root and fabric id. They take effect at once (the node
    // id, the certificates fetched, the key CASE signs with) but stay in RAM
    // until a commit stores them; a revert brings back the old ones.
    // Errors: CHIP_ERROR_MISSING_CSR, CHIP_ERROR_INVALID_FABRIC_INDEX,
    // CHIP_ERROR_INCORRECT_STATE (an update or an uncommitted fabric
    // pending, or a committed update not yet written), the certificate errors as AddNewFabric's,
    // CHIP_ERROR_FABRIC_MISMATCH (another fabric id), CHIP_ERROR_INVALID_PUBLIC_KEY.
    CHIP_ERROR UpdatePendingFabric(FabricIndex index, ByteSpan noc, ByteSpan icac);
    // The fabric whose update is pending.
    std::optional<FabricIndex> PendingUpdateFabricIndex() const;
    // The uncommitted fabric stays, a pending update is stored; the pending
    // key and root are dropped. The update is committed by one write
    // (kUpdatedCredentialsKey): its error is returned, and nothing changed;
    // once it is done a failed write after it is logged and left to the
    // next start.
    CHIP_ERROR CommitPendingFabricData();
    // An uncommitted fabric is deleted with all its data, a pending update
    // is undone; the pending key and root are dropped.
    void RevertPendingFabricData();
    bool HasPendingOperationalKey() const { return mHasPendingKey; }
    bool HasPendingRootCert() const { return mPendingRootLength != 0; }
    // The fabric AddNewFabric stored and nothing has committed yet.
    std::optional<FabricIndex> UncommittedFabricIndex() const;

    // Removes every record of the fabric (certificates, key, metadata, IPK,
    // access control entries) and its index. CHIP_ERROR_INVALID_FABRIC_INDEX
    // for an index not in the table.
    CHIP_ERROR Delete(FabricIndex index);

    // A label of at most 32 bytes; CHIP_ERROR_FABRIC_LABEL_CONFLICT when
    // another fabric has it, CHIP_ERROR_INVALID_FABRIC_INDEX, or
    // CHIP_ERROR_INVALID_STRING_LENGTH.
    CHIP_ERROR SetFabricLabel(FabricIndex index, CharSpan label);

    // The stored certificates; `out` shrinks to the certificate (an empty
    // ICAC when the fabric has none). CHIP_ERROR_BUFFER_TOO_SMALL when it
    // does not fit.
    CHIP_ERROR FetchRootCert(FabricIndex index, MutableByteSpan& out) const;
    CHIP_ERROR FetchICACert(FabricIndex index, MutableByteSpan& out) const;
    CHIP_ERROR FetchNOCCert(FabricIndex index, MutableByteSpan& out) const;
    // Signs `message` (ECDSA P-256 SHA-256, raw r || s) with the fabric's
    // operational key, read from the store for this one signature.
    CHIP_ERROR SignWithOpKeypair(FabricIndex index, ByteSpan message, Crypto::P256ECDSASignature& outSignature) const;

    // The fabric's IPK as CASE uses it: the operational group keys of group
    // key set 0 (credentials/GroupKeyStore.h).
    static constexpr size_t kMaxIpkKeys = 3;
    struct IpkOperationalKeys {
        uint8_t keys[kMaxIpkKeys][16] = {};
        uint8_t count = 0;
    };
    CHIP_ERROR GetIpkOperationalKeys(FabricIndex index, IpkOperationalKeys& out) const;

    // The last-known-good time (seconds since 2000-01-01): the stored one,
    // at least the firmware's build time. Set moves it forward only (an
    // earlier time is ignored) and stores it.
    CHIP_ERROR GetLastKnownGoodChipEpochTime(System::Clock::Seconds32& out) const;
    CHIP_ERROR SetLastKnownGoodChipEpochTime(System::Clock::Seconds32 time);
    // An administrator's correction: back as well as forward, never below
    // the build time. A wrong time set before would otherwise keep every
    // source's right time refused for good.
    CHIP_ERROR CorrectLastKnownGoodChipEpochTime(System::Clock::Seconds32 time);
    // The UTC time from a source the node trusts (an administrator, the
    // trusted time source), this start: certificates are checked against it,
    // running on with the monotonic clock, until the table starts again. It
    // moves the last known good time forward too.
    CHIP_ERROR SetCurrentChipEpochTime(System::Clock::Seconds32 now);
    // What certificates are checked against: that time, or none.
    Credentials::CertCheckTime GetCertCheckTime() const;

    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

private:
    FabricInfo* FindMutable(FabricIndex index);
    CHIP_ERROR ReadIndexList(ByteSpan stored, FabricIndex (&indices)[kMaxFabrics], size_t& count);
    CHIP_ERROR StoreIndexList();
    CHIP_ERROR StorePendingMarker(FabricIndex index);
    CHIP_ERROR LoadPendingMarker();
    CHIP_ERROR LoadFabric(FabricIndex index, FabricInfo& out);
    CHIP_ERROR DeleteRecords(FabricIndex index);
    CHIP_ERROR AllocateIndex(FabricIndex& out) const;
    void DropPending();
    void RemoveFromRam(FabricIndex index);
    template <typename Call>
    void Notify(Call call);

    PersistentStorageDelegate* mStorage = nullptr;
    FabricInfo mFabrics[kMaxFabrics];
    uint8_t mFabricCount = 0;
    FabricIndex mNextAvailableFabricIndex = kMinValidFabricIndex;
    uint32_t mLastKnownGoodTime = kDefaultLastKnownGoodTime;
    std::optional<uint32_t> mCurrentTime; // as SetCurrentChipEpochTime was given it
    uint64_t mCurrentTimeSetMs = 0;        // the monotonic clock then
    Crypto::P256Keypair mPendingKey;
    bool mHasPendingKey = false;
    uint8_t mPendingRoot[Credentials::kMaxCHIPCertLength];
    size_t mPendingRootLength = 0;
    FabricIndex mUncommitted = kUndefinedFabricIndex;
    // UpdateNOC's new certificates (the key is mPendingKey) and the
    // fabric's node id before it.
    struct PendingUpdate {
        FabricIndex index = kUndefinedFabricIndex;
        uint8_t noc[Credentials::kMaxCHIPCertLength] = {};
        size_t nocLength = 0;
        uint8_t icac[Credentials::kMaxCHIPCertLength] = {};
        size_t icacLength = 0;
        NodeId previousNodeId = kUndefinedNodeId;
    };
    PendingUpdate mPendingUpdate;
    // An update's credentials as kUpdatedCredentialsKey holds them.
    struct StoredUpdate;
    CHIP_ERROR StoreUpdate(const StoredUpdate& update);
    CHIP_ERROR ReadStoredUpdate(StoredUpdate& out) const;
    // The fabric's own records take the update, then kUpdatedCredentialsKey goes.
    CHIP_ERROR ApplyUpdate(const StoredUpdate& update);
    // At a start: an update committed before the node stopped is finished.
    CHIP_ERROR ResumeStoredUpdate(std::span<const FabricIndex> indices);
    // The fabric's stored certificate (`suffix`: root, ICAC or NOC) and key;
    // FetchCert for a fabric of the table.
    CHIP_ERROR ReadCert(FabricIndex index, const char* suffix, MutableByteSpan& out, bool optional) const;
    CHIP_ERROR FetchCert(FabricIndex index, const char* suffix, MutableByteSpan& out, bool optional) const;
    CHIP_ERROR LoadKey(FabricIndex index, Crypto::P256Keypair& key) const;
    // The fabric whose committed update is not in its own records yet
    // (their writes failed): its credentials are read from the update.
    FabricIndex mUnappliedUpdate = kUndefinedFabricIndex;
    Delegate* mDelegates = nullptr;
};

} // namespace chip
