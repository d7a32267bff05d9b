// The fabric table on the booted core: what commissioning stores and a
// start loads again, the checks of a new fabric, commit, revert and removal
// down to the last record, labels, the last-known-good time and the IPK.
#include "fabric_storage.h"
#include "matter_test.h"
#include "test_fabric.h"

#include <access/AccessControl.h>
#include <credentials/CHIPCert.h>
#include <credentials/FabricTable.h>
#include <credentials/GroupKeyStore.h>
#include <lib/core/TLV.h>
#include <crypto_support.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace {

using namespace matter_test;
using namespace fabric_test;
using chip::ByteSpan;
using chip::FabricIndex;
using chip::FabricTable;
using chip::MutableByteSpan;
using chip::NodeOperationalCertStatus;
using Seconds = chip::System::Clock::Seconds32;

// The table's default last-known-good time. The tests place certificate validity windows relative
// to it, and a fresh table reports exactly this value until a later time is set.
constexpr uint32_t kBuildTime = FabricTable::kDefaultLastKnownGoodTime;
// 365 days in seconds, 31,536,000, with no leap day. It is used only as an offset for validity
// windows, so `kYear / 2` is 15,768,000 seconds.
constexpr uint32_t kYear = 365 * 86400;

// A non-owning view over the vector's bytes, so `b` must outlive every use of the returned span.
ByteSpan Span(const Bytes& b) { return ByteSpan(b.data(), b.size()); }

// Runs `body` on the booted core with the stack started and locked.
void on_core(const std::function<void()>& body) {
    // The store is erased before each run, so no test sees records from an earlier one. `body`
    // runs inside `run` after `start_stack`, with `StackLock` held for its whole length.
    // `ASSERT_TRUE` fails the test if `run` reports failure.
    erase_store();
    ASSERT_TRUE(run([&] {
        start_stack();
        StackLock lock;
        body();
    }));
}

// Calls one of the table's const fetch methods through a member-function pointer, writing into a
// stack buffer sized for the largest CHIP certificate. The returned vector is a copy, so it stays
// valid after `buf` goes out of scope. A failing fetch is recorded as a test failure, but the
// function still returns what `out` holds.
Bytes Fetch(const FabricTable& table, FabricIndex index, CHIP_ERROR (FabricTable::*fetch)(FabricIndex, MutableByteSpan&) const) {
    uint8_t buf[chip::Credentials::kMaxCHIPCertLength];
    MutableByteSpan out(buf);
    // The fetch narrows `out` to the certificate's length. A fabric stored without an ICAC yields
    // an empty span, and so an empty vector.
    EXPECT_EQ((table.*fetch)(index, out), CHIP_NO_ERROR);
    return Bytes(out.data(), out.data() + out.size());
}

// A delegate that appends one string per callback, such as "added 1". A test can then compare the
// whole ordered sequence of add, commit and remove notifications in a single comparison.
struct Recorder : FabricTable::Delegate {
    std::vector<std::string> events;
    void OnFabricAdded(const FabricTable&, FabricIndex i) override { events.push_back("added " + std::to_string(i)); }
    void OnFabricCommitted(const FabricTable&, FabricIndex i) override { events.push_back("committed " + std::to_string(i)); }
    void OnFabricRemoved(const FabricTable&, FabricIndex i) override { events.push_back("removed " + std::to_string(i)); }
};

// What a fabric's signature is checked with: the public key in its NOC.
bool SignatureVerifies(const FabricTable& table, FabricIndex index) {
    // Ties the stored operational key to the stored NOC: the table signs with its keypair for
    // `index`, and the signature must validate under the public key decoded from that fabric's
    // NOC. The function returns false if decoding, signing or validation fails.
    const Bytes noc = Fetch(table, index, &FabricTable::FetchNOCCert);
    chip::Credentials::ChipCertificateData data;
    if(chip::Credentials::DecodeChipCert(Span(noc), data) != CHIP_NO_ERROR) return false;
    // `sizeof message` counts the terminating NUL. Signing and validation both use that same
    // length, so they cover identical bytes.
    const uint8_t message[] = "the message a CASE responder signs";
    chip::Crypto::P256ECDSASignature signature;
    if(table.SignWithOpKeypair(index, ByteSpan(message, sizeof message), signature) != CHIP_NO_ERROR) return false;
    chip::Crypto::P256PublicKey key;
    // Copies exactly `key.Length()` bytes of the decoded certificate's public key into the P256
    // key object.
    memcpy(key.Bytes(), data.publicKey.data(), key.Length());
    return key.ECDSA_validate_msg_signature(message, sizeof message, signature) == CHIP_NO_ERROR;
}

// Two fabrics, one with an ICAC, are commissioned through one table onto `MemoryStorage`. That
// table is then destroyed, and a second table's `Init` on the same storage must return every
// identity, certificate, label, key, ACL entry and IPK.
TEST(FabricTable, WhatCommissioningStoresComesBackAfterARestart) {
    on_core([] {
        MemoryStorage storage;
        const TestCa plain({.fabricId = 0x11});
        const TestCa withIcac({.fabricId = 0x22, .rcacId = 0x77, .withIcac = true});
        FabricIndex first = 0, second = 0;
        {
            // The first table lives in an inner scope, so it is destroyed before the reload. Only
            // what it wrote to `storage` can reach the second table.
            FabricTable table;
            ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
            EXPECT_EQ(table.FabricCount(), 0);
            // On an empty table, indices are handed out in order starting at 1.
            first = CommissionFabric(table, plain, 0x1001);
            // The extra argument 0x3003 becomes the administrator subject of this fabric's ACL
            // entry, which is checked after the reload.
            second = CommissionFabric(table, withIcac, 0x2002, 0x3003);
            EXPECT_EQ(first, 1);
            EXPECT_EQ(second, 2);
            EXPECT_EQ(table.SetFabricLabel(second, chip::CharSpan("kitchen", 7)), CHIP_NO_ERROR);
        }
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        ASSERT_EQ(table.FabricCount(), 2);
        const chip::FabricInfo* a = table.FindFabricWithIndex(first);
        const chip::FabricInfo* b = table.FindFabricWithIndex(second);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->GetFabricId(), 0x11u);
        EXPECT_EQ(a->GetNodeId(), 0x1001u);
        EXPECT_EQ(a->GetVendorId(), kTestVendorId);
        EXPECT_EQ(a->GetFabricLabel().size(), 0u);
        EXPECT_FALSE(a->IsUncommitted());
        EXPECT_EQ(b->GetFabricId(), 0x22u);
        EXPECT_EQ(b->GetNodeId(), 0x2002u);
        EXPECT_EQ(std::string(b->GetFabricLabel().data(), b->GetFabricLabel().size()), "kitchen");
        // 65 bytes is the length of an uncompressed P-256 public key, so the whole root key is
        // compared.
        EXPECT_EQ(0, memcmp(a->GetRootPubkey().ConstBytes(), plain.RootKey().Pubkey().ConstBytes(), 65));
        uint64_t cfid = 0;
        // The compressed fabric id is computed independently from the root public key and fabric
        // id. This checks that the table derives and stores the same value.
        ASSERT_EQ(chip::Credentials::GenerateCompressedFabricId(withIcac.RootKey().Pubkey(), 0x22, cfid), CHIP_NO_ERROR);
        EXPECT_EQ(b->GetCompressedFabricId(), cfid);
        EXPECT_EQ(table.FindFabric(withIcac.RootKey().Pubkey(), 0x22), b);
        // The lookup needs both the root key and the fabric id to match: the same root with the
        // other fabric's id finds nothing.
        EXPECT_EQ(table.FindFabric(withIcac.RootKey().Pubkey(), 0x11), nullptr);

        EXPECT_EQ(Fetch(table, first, &FabricTable::FetchRootCert), plain.Rcac());
        // A fabric commissioned without an intermediate hands back an empty ICAC rather than an
        // error.
        EXPECT_TRUE(Fetch(table, first, &FabricTable::FetchICACert).empty());
        EXPECT_EQ(Fetch(table, second, &FabricTable::FetchRootCert), withIcac.Rcac());
        EXPECT_EQ(Fetch(table, second, &FabricTable::FetchICACert), withIcac.Icac());
        EXPECT_TRUE(SignatureVerifies(table, first));
        EXPECT_TRUE(SignatureVerifies(table, second));

        // The administrator entries came back with their fabrics.
        const chip::Access::AccessControl& acl = chip::Access::GetAccessControl();
        // ACL entries are counted per fabric index. Commissioning gave each fabric exactly one
        // entry: an Administer-privilege, CASE-authenticated entry naming the administrator
        // subject.
        ASSERT_EQ(acl.EntryCount(second), 1u);
        const chip::Access::Entry* e = acl.GetEntry(second, 0);
        EXPECT_EQ(e->privilege, chip::Access::Privilege::kAdminister);
        EXPECT_EQ(e->authMode, chip::Access::AuthMode::kCase);
        ASSERT_EQ(e->subjectCount, 1);
        EXPECT_EQ(e->subjects[0], 0x3003u);
        EXPECT_EQ(acl.EntryCount(first), 1u);

        // Each fabric carries one IPK operational key, derived from its epoch key as the HKDF test
        // shows.
        FabricTable::IpkOperationalKeys keys;
        ASSERT_EQ(table.GetIpkOperationalKeys(second, keys), CHIP_NO_ERROR);
        EXPECT_EQ(keys.count, 1);
    });
}

// One boot of the device with a table on its key-value store, which is
// saved before the boot ends.
void boot_with_table(const std::function<void(FabricTable&)>& body) {
    // Unlike `on_core`, this does not erase the store, so consecutive calls see what earlier boots
    // wrote. The lock, the key-value storage delegate and the table are released in an inner scope
    // before the loop runs again.
    ASSERT_TRUE(run([&] {
        start_stack();
        {
            StackLock lock;
            chip::KvsPersistentStorageDelegate storage;
            FabricTable table;
            ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
            body(table);
        }
        // The loop keeps running after the table is gone, so the deferred save named in the
        // comment completes before the boot ends and the next boot can read it.
        run_loop_for(3000); // the key map's save
    }));
}

TEST(FabricTable, AFabricSurvivesARestartOfTheDeviceOnItsKeyValueStore) {
    erase_store();
    // The root key is copied out because the `TestCa` is local to the first boot and is gone by
    // the second.
    Bytes rootKey;
    boot_with_table([&](FabricTable& table) {
        const TestCa ca;
        EXPECT_EQ(CommissionFabric(table, ca, 0xABC), 1);
        rootKey.assign(ca.RootKey().Pubkey().ConstBytes(), ca.RootKey().Pubkey().ConstBytes() + 65);
    });
    boot_with_table([&](FabricTable& table) {
        ASSERT_EQ(table.FabricCount(), 1);
        // With exactly one fabric loaded, `Fabrics()[0]` is that fabric.
        const chip::FabricInfo& f = table.Fabrics()[0];
        EXPECT_EQ(f.GetNodeId(), 0xABCu);
        EXPECT_EQ(Bytes(f.GetRootPubkey().ConstBytes(), f.GetRootPubkey().ConstBytes() + 65), rootKey);
        // Index 1 is the fabric committed in the first boot; its key must still sign for its NOC
        // after the reload.
        EXPECT_TRUE(SignatureVerifies(table, 1));
    });
}

// One AddNewFabric against a prepared table: `prepare` may set up other
// fabrics and the pending key and root (the default does both with `ca`).
struct AddCase {
    // Printed through `SCOPED_TRACE`, so a failure names its case.
    const char* name;
    // Receives the defaults the loop sets up: an empty NOC and ICAC, the test IPK epoch key, and
    // `kTestAdminNodeId`. It may overwrite any of them, and may commission other fabrics first.
    std::function<void(FabricTable&, const TestCa& ca, Bytes& noc, Bytes& icac, Bytes& ipk, chip::NodeId& admin)> prepare;
    // The exact error `AddNewFabric` must return.
    CHIP_ERROR error;
    // What `NocStatusForError(error)` must give. `std::nullopt` for errors that map to no
    // operational-certificate status.
    std::optional<NodeOperationalCertStatus> status;
};

// A pending key; the NOC `issuer` gives it.
Bytes PendKey(FabricTable& table, const TestCa& issuer, const NocOptions& options = {}, uint64_t nodeId = 0x42) {
    // The table writes a CSR for a freshly allocated pending key into `csr`, and `issuer` signs a
    // NOC for that CSR's key with `nodeId`. A later allocation replaces the pending key, so the
    // returned NOC is only good while no other key is allocated.
    uint8_t csr[chip::Crypto::kMIN_CSR_Buffer_Size];
    MutableByteSpan csrSpan(csr);
    // The call narrows `csrSpan` to the CSR's actual length before it is copied.
    EXPECT_EQ(table.AllocatePendingOperationalKey(csrSpan), CHIP_NO_ERROR);
    return issuer.NocForCsr(Bytes(csrSpan.data(), csrSpan.data() + csrSpan.size()), nodeId, options);
}

// The pending key and root of `ca`; the NOC for the pending key.
void PendPlain(FabricTable& table, const TestCa& ca, Bytes& noc, const NocOptions& options = {}, uint64_t nodeId = 0x42) {
    // Pends both the key and `ca`'s root. The NOC is issued directly by the root, so the add that
    // follows passes an empty ICAC.
    noc = PendKey(table, ca, options, nodeId);
    ASSERT_EQ(table.AddNewPendingTrustedRootCert(Span(ca.Rcac())), CHIP_NO_ERROR);
}

// Each case gets a fresh table on its own `MemoryStorage`, runs its `prepare`, then calls
// `AddNewFabric`. A refused add must set the index to `kUndefinedFabricIndex`, keep the fabric
// count, and leave exactly the set of stored keys it found.
TEST(FabricTable, ANewFabricIsRefusedWithItsStatusAndLeavesNothingStored) {
    using S = NodeOperationalCertStatus;
    const std::vector<AddCase> cases = {
        {"no pending key",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // A root is pending but no key was ever allocated. The NOC is for a key the table
                // never generated, which is reported as a missing CSR.
                ASSERT_EQ(t.AddNewPendingTrustedRootCert(Span(ca.Rcac())), CHIP_NO_ERROR);
                chip::Crypto::P256Keypair other;
                other.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
                noc = ca.NocFor(other.Pubkey(), 0x42);
            },
            CHIP_ERROR_MISSING_CSR, S::kMissingCsr},
        {"no pending root",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) { noc = PendKey(t, ca); },
            CHIP_ERROR_CERT_NOT_TRUSTED, S::kInvalidNOC},
        {"NOC for another key",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // Here a key is pending, but the NOC carries a fresh keypair's public key instead.
                // The mismatch is reported as an invalid public key, not a missing CSR.
                PendPlain(t, ca, noc);
                chip::Crypto::P256Keypair other;
                other.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
                noc = ca.NocFor(other.Pubkey(), 0x42);
            },
            CHIP_ERROR_INVALID_PUBLIC_KEY, S::kInvalidPublicKey},
        {"NOC with a wrong signature",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // The NOC is issued for the right key, but its signature is corrupted by the test
                // CA.
                PendPlain(t, ca, noc, {.corruptSignature = true});
            },
            CHIP_ERROR_INVALID_SIGNATURE, S::kInvalidNOC},
        {"NOC of another root",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // A CA with a different root id signs the NOC, while `ca`'s root is the pending
                // one, so the chain does not reach the trusted root.
                const TestCa stranger({.rcacId = 0x99});
                noc = PendKey(t, stranger);
                ASSERT_EQ(t.AddNewPendingTrustedRootCert(Span(ca.Rcac())), CHIP_NO_ERROR);
            },
            CHIP_ERROR_CERT_NOT_TRUSTED, S::kInvalidNOC},
        {"NOC expired before the time an administrator set",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // The current time comes from a source at `kBuildTime`, and the NOC ends one
                // second earlier, at `kBuildTime - 1`.
                ASSERT_EQ(t.SetCurrentChipEpochTime(Seconds(kBuildTime)), CHIP_NO_ERROR);
                PendPlain(t, ca, noc, {.notAfter = kBuildTime - 1});
            },
            CHIP_ERROR_CERT_EXPIRED, S::kInvalidNOC},
        {"NOC valid from a time ahead of the clock",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // The NOC starts a year after `kBuildTime`, and no time from a source is set. The
                // add succeeds, leaving an uncommitted fabric.
                PendPlain(t, ca, noc, {.notBefore = kBuildTime + kYear, .notAfter = kBuildTime + 2 * kYear});
            },
            CHIP_NO_ERROR, S::kOk},
        {"NOC of an intermediate given without it",
            [](FabricTable& t, const TestCa&, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // The NOC is signed by this CA's intermediate, but the loop passes the default
                // empty ICAC, so there is no link from the NOC to the pending root.
                const TestCa withIcac({.withIcac = true});
                noc = PendKey(t, withIcac);
                ASSERT_EQ(t.AddNewPendingTrustedRootCert(Span(withIcac.Rcac())), CHIP_NO_ERROR);
            },
            CHIP_ERROR_CERT_NOT_TRUSTED, S::kInvalidNOC},
        {"node id outside the operational range",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                PendPlain(t, ca, noc, {}, 0xFFFFFFFB00000001ull);
            },
            CHIP_ERROR_WRONG_NODE_ID, S::kInvalidNodeOpId},
        {"administrator subject 0",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId& admin) {
                PendPlain(t, ca, noc);
                admin = 0;
            },
            CHIP_ERROR_INVALID_ADMIN_SUBJECT, S::kInvalidAdminSubject},
        {"administrator subject a CAT of version 0",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId& admin) {
                PendPlain(t, ca, noc);
                admin = 0xFFFFFFFD00010000ull;
            },
            CHIP_ERROR_INVALID_ADMIN_SUBJECT, S::kInvalidAdminSubject},
        {"same root and fabric id as a stored fabric",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // A fabric of the same `ca`, and so the same root and default fabric id, is
                // committed first. The second add under them conflicts.
                CommissionFabric(t, ca, 0x41);
                PendPlain(t, ca, noc);
            },
            CHIP_ERROR_FABRIC_EXISTS, S::kFabricConflict},
        {"table full",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                // Fills all `kMaxFabrics` slots, one per iteration, with fabric ids 0x101, 0x102
                // and so on. None of them clashes with `ca`'s, so the only reason to refuse the
                // next add is that the table is full.
                for(uint64_t f = 1; f <= FabricTable::kMaxFabrics; f++) {
                    const TestCa other({.fabricId = 0x100 + f});
                    CommissionFabric(t, other, 0x41);
                }
                PendPlain(t, ca, noc);
            },
            CHIP_ERROR_FABRIC_TABLE_FULL, S::kTableFull},
        {"IPK of 8 bytes",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes& ipk, chip::NodeId&) {
                PendPlain(t, ca, noc);
                // The IPK is cut to 8 bytes. The resulting error maps to no NOC status.
                ipk.resize(8);
            },
            CHIP_ERROR_INVALID_ARGUMENT, std::nullopt},
        {"an uncommitted fabric already",
            [](FabricTable& t, const TestCa& ca, Bytes& noc, Bytes&, Bytes&, chip::NodeId&) {
                const TestCa other({.fabricId = 0x77});
                // With the last argument false, this fabric stays uncommitted. A key can still be
                // allocated, but a second pending root is refused with an incorrect-state error,
                // and so is the add.
                CommissionFabric(t, other, 0x41, kTestAdminNodeId, false);
                noc = PendKey(t, ca);
                EXPECT_EQ(t.AddNewPendingTrustedRootCert(Span(ca.Rcac())), CHIP_ERROR_INCORRECT_STATE);
            },
            CHIP_ERROR_INCORRECT_STATE, std::nullopt},
    };
    on_core([&] {
        const TestCa ca;
        for(const AddCase& c : cases) {
            SCOPED_TRACE(c.name);
            MemoryStorage storage;
            FabricTable table;
            ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
            Bytes noc, icac;
            // The default IPK is the test epoch key, and the default administrator is
            // `kTestAdminNodeId`. `prepare` may change either.
            Bytes ipk(std::begin(kTestIpkEpochKey), std::end(kTestIpkEpochKey));
            chip::NodeId admin = kTestAdminNodeId;
            c.prepare(table, ca, noc, icac, ipk, admin);
            // The snapshot is taken after `prepare`, so fabrics it committed are part of the
            // baseline. Only what the add itself might leave would differ.
            const auto before = storage.Keys();
            const uint8_t countBefore = table.FabricCount();
            // 0xAA is a sentinel: a refused add must overwrite it with `kUndefinedFabricIndex`.
            FabricIndex index = 0xAA;
            EXPECT_EQ(table.AddNewFabric(Span(noc), Span(icac), kTestVendorId, Span(ipk), admin, index), c.error);
            EXPECT_EQ(chip::NocStatusForError(c.error), c.status);
            // The only accepted case adds one fabric, left uncommitted, whose index
            // `UncommittedFabricIndex` reports.
            if(c.error == CHIP_NO_ERROR) {
                EXPECT_EQ(table.FabricCount(), countBefore + 1);
                EXPECT_EQ(table.UncommittedFabricIndex(), index);
                continue;
            }
            EXPECT_EQ(index, chip::kUndefinedFabricIndex);
            EXPECT_EQ(table.FabricCount(), countBefore);
            EXPECT_EQ(storage.Keys(), before);
        }
    });
}

TEST(FabricTable, AFailedStoreInTheMiddleOfAnAddLeavesNothing) {
    on_core([] {
        const TestCa ca;
        // Each write of the add fails in turn: the marker, the certificates,
        // the key, the metadata, the IPK, the entry, the index list.
        for(int failing = 0; failing <= 8; failing++) {
            // `failing` runs from 0 to 8. The test expects the run with 8 to be the only
            // successful one, because an add makes eight writes.
            SCOPED_TRACE(failing);
            MemoryStorage storage;
            FabricTable table;
            ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
            Bytes noc;
            PendPlain(table, ca, noc);
            // The failure point is set only around `AddNewFabric`, so pending the key and root is
            // unaffected. Setting it to -1 afterwards turns failures off.
            storage.failWritesAfter = failing;
            FabricIndex index = 0;
            const CHIP_ERROR err = table.AddNewFabric(Span(noc), ByteSpan(), kTestVendorId, ByteSpan(kTestIpkEpochKey),
                kTestAdminNodeId, index);
            storage.failWritesAfter = -1;
            if(err == CHIP_NO_ERROR) {
                EXPECT_EQ(failing, 8) << "an add takes eight writes";
                continue;
            }
            // Whichever write failed, the add must undo everything: no fabric, no ACL entry at
            // index 1, and no stored key.
            EXPECT_EQ(table.FabricCount(), 0);
            EXPECT_EQ(chip::Access::GetAccessControl().EntryCount(1), 0u);
            // `KeyList()` is streamed so a failure shows which records were left.
            EXPECT_TRUE(storage.Keys().empty()) << storage.KeyList();
        }
    });
}

// One fabric is committed, a second is added and reverted, and a third is committed and deleted.
// The store must then hold exactly what it held after the first commit, and the delegate must have
// seen the events in order.
TEST(FabricTable, CommitKeepsRevertAndDeleteRemoveEveryRecord) {
    on_core([] {
        MemoryStorage storage;
        FabricTable table;
        Recorder recorder;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        ASSERT_EQ(table.AddFabricDelegate(&recorder), CHIP_NO_ERROR);
        const TestCa kept({.fabricId = 1});
        const TestCa reverted({.fabricId = 2, .withIcac = true});
        const TestCa deleted({.fabricId = 3});
        const FabricIndex k = CommissionFabric(table, kept, 0x10);
        // This snapshot of the first committed fabric's records is the reference for what must be
        // left at the end.
        const auto keptKeys = storage.Keys();

        // Reverted before the commit: gone, with everything it stored.
        const FabricIndex r = CommissionFabric(table, reverted, 0x20, kTestAdminNodeId, false);
        // Before the revert, the uncommitted fabric is listed and has already written records of
        // its own.
        EXPECT_TRUE(table.FindFabricWithIndex(r)->IsUncommitted());
        EXPECT_GT(storage.Keys().size(), keptKeys.size());
        // The revert drops the uncommitted fabric, its records and its ACL entries. The delegate
        // is told "removed" without any "committed".
        table.RevertPendingFabricData();
        EXPECT_FALSE(table.HasFabricIndex(r));
        // `UncommittedFabricIndex` converts to false when no fabric is pending.
        EXPECT_FALSE(table.UncommittedFabricIndex());
        EXPECT_EQ(chip::Access::GetAccessControl().EntryCount(r), 0u);

        // This gets index 3 rather than the reverted 2, as the event list confirms.
        const FabricIndex d = CommissionFabric(table, deleted, 0x30);
        EXPECT_NE(d, r) << "a reverted index is not reused at once";
        EXPECT_EQ(table.Delete(d), CHIP_NO_ERROR);
        // A second delete of the same index fails because the index is no longer in the table.
        EXPECT_EQ(table.Delete(d), CHIP_ERROR_INVALID_FABRIC_INDEX);

        // What is left is the first fabric's, record for record (the index
        // list changed, it names only that one now).
        std::set<std::string> left = storage.Keys();
        // Set equality shows that the revert and the delete together removed every record they had
        // added.
        EXPECT_EQ(left, keptKeys) << storage.KeyList();
        for(const std::string& key : left) {
            // `rfind(prefix, 0) == 0` is a starts-with test. Every remaining key must be under the
            // kept fabric's `f/<index>/` prefix or a global `g/` prefix.
            EXPECT_TRUE(key.rfind("f/" + std::to_string(k) + "/", 0) == 0 || key.rfind("g/", 0) == 0) << key;
        }
        EXPECT_EQ(table.FabricCount(), 1);
        EXPECT_TRUE(SignatureVerifies(table, k));
        // The reverted fabric 2 appears as added then removed, with no commit in between.
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"added 1", "committed 1", "added 2", "removed 2", "added 3",
                                       "committed 3", "removed 3"}));

        // The last one goes too: nothing of any fabric remains.
        EXPECT_EQ(table.Delete(k), CHIP_NO_ERROR);
        // After the last fabric goes, no key starting with `f/` remains. Global `g/` records are
        // not checked.
        for(const std::string& key : storage.Keys()) EXPECT_EQ(key.rfind("f/", 0), std::string::npos) << key;
        // `recorder` is declared after `table`, so it is destroyed first at the end of the lambda.
        // Removing it here keeps the table from holding a pointer to a destroyed delegate.
        table.RemoveFabricDelegate(&recorder);
    });
}

TEST(FabricTable, AFabricNeverCommittedComesBackUncommittedAndARevertRemovesIt) {
    on_core([] {
        MemoryStorage storage;
        const TestCa ca;
        {
            FabricTable table;
            ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
            // The first table is destroyed with its fabric neither committed nor reverted, as a
            // device stopping mid-commissioning would leave it.
            EXPECT_EQ(CommissionFabric(table, ca, 0x10, kTestAdminNodeId, false), 1);
        }
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        ASSERT_EQ(table.FabricCount(), 1);
        // On reload, the pending fabric is found again and marked uncommitted at its old index.
        EXPECT_EQ(table.UncommittedFabricIndex(), FabricIndex{1});
        EXPECT_TRUE(table.Fabrics()[0].IsUncommitted());
        table.RevertPendingFabricData();
        EXPECT_EQ(table.FabricCount(), 0);
        // After the revert, only the `g/fidx` record is left.
        EXPECT_TRUE(storage.Keys() == std::set<std::string>{"g/fidx"}) << storage.KeyList();

        // A committed one stays committed across the restart.
        EXPECT_EQ(CommissionFabric(table, ca, 0x10), 2);
        // A second table on the same storage reads the committed fabric back with no pending
        // marker.
        FabricTable again;
        ASSERT_EQ(again.Init(&storage), CHIP_NO_ERROR);
        EXPECT_FALSE(again.UncommittedFabricIndex());
        EXPECT_FALSE(again.Fabrics()[0].IsUncommitted());
    });
}

TEST(FabricTable, WhatAnInterruptedAddLeftIsRemovedAtTheNextStart) {
    on_core([] {
        MemoryStorage storage;
        const TestCa ca;
        {
            FabricTable table;
            ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
            Bytes noc;
            PendPlain(table, ca, noc);
            // Seven writes pass and the eighth fails. Per the comment, that eighth write is the
            // index list.
            storage.failWritesAfter = 7; // the index list is not written
            FabricIndex index = 0;
            (void)table.AddNewFabric(Span(noc), ByteSpan(), kTestVendorId, ByteSpan(kTestIpkEpochKey), kTestAdminNodeId,
                index);
        }
        // As if the device had stopped right there: put the records back.
        storage.failWritesAfter = -1;
        // `RestoreDeleted` puts back what the failed add's cleanup removed, so the store holds the
        // records of an add cut short before its index list was written.
        storage.RestoreDeleted();
        ASSERT_FALSE(storage.Keys().empty());
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        // `Init` succeeds with no fabric and leaves an empty store, so it removes the leftover
        // records itself.
        EXPECT_EQ(table.FabricCount(), 0);
        EXPECT_TRUE(storage.Keys().empty()) << storage.KeyList();
    });
}

// Each row damages one record in a store holding a committed fabric 1 and a last-known-good time.
// `Init` must then fail with the row's error and load no fabric.
TEST(FabricTable, MalformedRecordsAreAnErrorAtStart) {
    struct Row {
        const char* name;
        std::function<void(MemoryStorage&)> spoil;
        CHIP_ERROR err;
    };
    const std::vector<Row> rows = {
        {"metadata not TLV", [](MemoryStorage& s) { s.items["f/1/m"] = {0xFF, 0x00}; }, CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"metadata with a 33-byte label",
            [](MemoryStorage& s) {
                Bytes m = {0x15, 0x25, 0x00, 0xF1, 0xFF, 0x2C, 0x01, 33};
                // The 33 'x' characters are one more than the 32 the labels test accepts. The
                // bytes before them are kept exactly as given.
                m.insert(m.end(), 33, 'x');
                m.push_back(0x18);
                s.items["f/1/m"] = m;
            },
            CHIP_ERROR_INVALID_STRING_LENGTH},
        {"operational key missing", [](MemoryStorage& s) { s.items.erase("f/1/o"); },
            CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND},
        {"operational key cut short", [](MemoryStorage& s) { s.items["f/1/o"].resize(40); }, CHIP_ERROR_TLV_UNDERRUN},
        {"NOC not a certificate", [](MemoryStorage& s) { s.items["f/1/n"] = {0x15, 0x18}; },
            CHIP_ERROR_UNSUPPORTED_CERT_FORMAT},
        {"root missing", [](MemoryStorage& s) { s.items.erase("f/1/r"); }, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND},
        {"last-known-good time not TLV", [](MemoryStorage& s) { s.items["g/lkgt"] = {0x07}; }, CHIP_ERROR_TLV_UNDERRUN},
        {"access control entry with privilege 3", [](MemoryStorage& s) { s.items["f/1/ac/0/0"][3] = 3; },
            CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"pending marker not TLV", [](MemoryStorage& s) { s.items[FabricTable::kPendingFabricKey] = {0x01}; },
            CHIP_ERROR_TLV_UNDERRUN},
    };
    on_core([&] {
        const TestCa ca;
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            MemoryStorage storage;
            {
                FabricTable table;
                ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
                CommissionFabric(table, ca, 0x10);
                // Setting the time writes the `g/lkgt` record, so the row that damages it has
                // something to damage.
                ASSERT_EQ(table.SetLastKnownGoodChipEpochTime(Seconds(kBuildTime + 10)), CHIP_NO_ERROR);
            }
            // Confirms the ACL record exists before any row edits it. The privilege row then
            // overwrites byte 3 of a real record instead of touching a newly created, empty one.
            ASSERT_EQ(storage.items.count("f/1/ac/0/0"), 1u);
            row.spoil(storage);
            FabricTable table;
            EXPECT_EQ(table.Init(&storage), row.err);
            // A failed `Init` leaves the table with no fabrics at all, not a partial load.
            EXPECT_EQ(table.FabricCount(), 0);
        }
    });
}

TEST(FabricTable, LabelsAreUniqueShortAndKept) {
    on_core([] {
        MemoryStorage storage;
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        const TestCa one({.fabricId = 1});
        const TestCa two({.fabricId = 2});
        const FabricIndex a = CommissionFabric(table, one, 0x10);
        const FabricIndex b = CommissionFabric(table, two, 0x20);
        // 32 characters is the longest label accepted; `max + "x"`, at 33 characters, is refused.
        const std::string max(32, 'l');
        struct Row {
            FabricIndex index;
            std::string label;
            CHIP_ERROR result;
        };
        // The rows run in order, and each depends on the ones before. `b` cannot take "home" while
        // `a` holds it, and `a` may set its own label again. Once both are cleared, `b` takes the
        // 32-character label. `a`'s 33-character attempt fails and leaves `a` empty. Index 77
        // names no fabric.
        const Row rows[] = {
            {a, "home", CHIP_NO_ERROR},
            {b, "home", CHIP_ERROR_FABRIC_LABEL_CONFLICT},
            {a, "home", CHIP_NO_ERROR}, // its own label again
            {b, "", CHIP_NO_ERROR},
            {a, "", CHIP_NO_ERROR}, // empty labels never conflict
            {b, max, CHIP_NO_ERROR},
            {a, max + "x", CHIP_ERROR_INVALID_STRING_LENGTH},
            {77, "x", CHIP_ERROR_INVALID_FABRIC_INDEX},
        };
        for(const Row& row : rows) {
            SCOPED_TRACE(row.label);
            EXPECT_EQ(table.SetFabricLabel(row.index, chip::CharSpan(row.label.data(), row.label.size())), row.result);
        }
        EXPECT_EQ(chip::NocStatusForError(CHIP_ERROR_FABRIC_LABEL_CONFLICT), NodeOperationalCertStatus::kLabelConflict);
        EXPECT_EQ(chip::NocStatusForError(CHIP_ERROR_INVALID_FABRIC_INDEX), NodeOperationalCertStatus::kInvalidFabricIndex);
        // A fresh table on the same storage reads back the last successful labels: `b`'s 32
        // characters and `a`'s empty label.
        FabricTable again;
        ASSERT_EQ(again.Init(&storage), CHIP_NO_ERROR);
        const chip::CharSpan label = again.FindFabricWithIndex(b)->GetFabricLabel();
        EXPECT_EQ(std::string(label.data(), label.size()), max);
        EXPECT_EQ(again.FindFabricWithIndex(a)->GetFabricLabel().size(), 0u);
    });
}

TEST(FabricTable, TheLastKnownGoodTimeOnlyMovesForward) {
    on_core([] {
        MemoryStorage storage;
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        Seconds t;
        ASSERT_EQ(table.GetLastKnownGoodChipEpochTime(t), CHIP_NO_ERROR);
        EXPECT_EQ(t.count(), kBuildTime);
        // The default time is only reported, not written: no `g/lkgt` record exists until a time
        // is set.
        EXPECT_EQ(storage.items.count("g/lkgt"), 0u);

        ASSERT_EQ(table.SetLastKnownGoodChipEpochTime(Seconds(kBuildTime + kYear)), CHIP_NO_ERROR);
        // An earlier value is accepted without error but ignored, so the stored time stays at
        // `kBuildTime + kYear`.
        ASSERT_EQ(table.SetLastKnownGoodChipEpochTime(Seconds(kBuildTime + 5)), CHIP_NO_ERROR);
        ASSERT_EQ(table.GetLastKnownGoodChipEpochTime(t), CHIP_NO_ERROR);
        EXPECT_EQ(t.count(), kBuildTime + kYear);
        // A time from a source moves it forward too, never back.
        ASSERT_EQ(table.SetCurrentChipEpochTime(Seconds(kBuildTime + 2 * kYear)), CHIP_NO_ERROR);
        // The same holds for a time from a source: it raises the last-known-good time to
        // `kBuildTime + 2 * kYear`, and a later earlier time leaves it there.
        ASSERT_EQ(table.SetCurrentChipEpochTime(Seconds(kBuildTime + 1)), CHIP_NO_ERROR);
        ASSERT_EQ(table.GetLastKnownGoodChipEpochTime(t), CHIP_NO_ERROR);
        EXPECT_EQ(t.count(), kBuildTime + 2 * kYear);

        FabricTable again;
        ASSERT_EQ(again.Init(&storage), CHIP_NO_ERROR);
        ASSERT_EQ(again.GetLastKnownGoodChipEpochTime(t), CHIP_NO_ERROR);
        EXPECT_EQ(t.count(), kBuildTime + 2 * kYear);
        // Only the last-known-good time is persisted. A new table starts with no time from a
        // source, so it has no certificate-check time.
        EXPECT_EQ(again.GetCertCheckTime(), std::nullopt) << "a time from a source holds until the table starts again";
    });
}

// The certificates of a new fabric (as CASE's are) are checked against a
// time the node has this start from a source; the last known good time is
// only a lower bound of the time and decides neither end of the validity.
TEST(FabricTable, CertificatesAreCheckedAgainstATimeFromASourceNeverTheLastKnownGoodTimeAlone) {
    struct Row {
        const char* name;
        NocOptions noc;
        // Any nonzero value makes the row build a root with this expiry and test only
        // `AddNewPendingTrustedRootCert`.
        uint32_t rootNotAfter; // 0: the NOC is checked, with a root without expiry
        uint32_t lastKnownGood;
        std::optional<uint32_t> now; // a time from a source
        bool restart;                // the table starts again after it
        CHIP_ERROR expected;
    };
    // Worked example: the second row's NOC ends at `kBuildTime + 15,768,000`. A source time of
    // `kBuildTime + 31,536,000` is later, so the add fails. In the third row, the same expiry
    // checked only against a last-known-good time of `kBuildTime + kYear` passes.
    const Row rows[] = {
        {"valid at a time from a source", {.notBefore = kBuildTime - 86400, .notAfter = kBuildTime + kYear}, 0, kBuildTime,
            kBuildTime + 86400, false, CHIP_NO_ERROR},
        {"expired at a time from a source", {.notAfter = kBuildTime + kYear / 2}, 0, kBuildTime, kBuildTime + kYear, false,
            CHIP_ERROR_CERT_EXPIRED},
        {"expired only against the last known good time", {.notAfter = kBuildTime + kYear / 2}, 0, kBuildTime + kYear,
            std::nullopt, false, CHIP_NO_ERROR},
        {"expired at a time set before the table started again", {.notAfter = kBuildTime + kYear / 2}, 0, kBuildTime,
            kBuildTime + kYear, true, CHIP_NO_ERROR},
        {"not yet valid at a time from a source", {.notBefore = kBuildTime + kYear, .notAfter = kBuildTime + 2 * kYear}, 0,
            kBuildTime, kBuildTime + 86400, false, CHIP_ERROR_CERT_NOT_VALID_YET},
        {"valid from after the last known good time, without a time",
            {.notBefore = kBuildTime + kYear, .notAfter = kBuildTime + 2 * kYear}, 0, kBuildTime, std::nullopt, false,
            CHIP_NO_ERROR},
        {"a root expired at a time from a source", {}, kBuildTime + kYear / 2, kBuildTime, kBuildTime + kYear, false,
            CHIP_ERROR_CERT_EXPIRED},
        {"a root expired only against the last known good time", {}, kBuildTime + kYear / 2, kBuildTime + kYear, std::nullopt,
            false, CHIP_NO_ERROR},
    };
    on_core([&] {
        const TestCa ca;
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            MemoryStorage storage;
            auto table = std::make_unique<FabricTable>();
            ASSERT_EQ(table->Init(&storage), CHIP_NO_ERROR);
            // The last-known-good time is set before any source time. Setting a source time can
            // only raise it further.
            ASSERT_EQ(table->SetLastKnownGoodChipEpochTime(Seconds(row.lastKnownGood)), CHIP_NO_ERROR);
            if(row.now) {
                ASSERT_EQ(table->SetCurrentChipEpochTime(Seconds(*row.now)), CHIP_NO_ERROR);
            }
            if(row.restart) {
                // Replacing the pointer destroys the old table before the new one starts. The new
                // table reads the last-known-good time from storage but has no time from a source.
                table = std::make_unique<FabricTable>();
                ASSERT_EQ(table->Init(&storage), CHIP_NO_ERROR);
            }
            // Root rows stop at the pending root, where the root's own validity is checked, and
            // never build a NOC.
            if(row.rootNotAfter != 0) {
                const TestCa root({.notAfter = row.rootNotAfter});
                EXPECT_EQ(table->AddNewPendingTrustedRootCert(Span(root.Rcac())), row.expected);
                continue;
            }
            Bytes noc;
            PendPlain(*table, ca, noc, row.noc);
            FabricIndex index = 0;
            EXPECT_EQ(table->AddNewFabric(Span(noc), ByteSpan(), kTestVendorId, ByteSpan(kTestIpkEpochKey), kTestAdminNodeId, index),
                row.expected);
        }
    });
}

// An update's commit cut after each of its changes in turn, as a power cut
// stops it, and the start after it cut in turn as well: the table serves a
// NOC with the key it carries, the old or the new, and the next start
// finishes what was committed.
TEST(FabricTable, AnUpdateCutAtEveryChangeLeavesTheOldOrTheNewCredentials) {
    on_core([] {
        const TestCa ca({.withIcac = true});
        constexpr chip::NodeId kOld = 0x42, kNew = 0x43;
        // Returns 0 unless the table holds exactly one fabric, so a lost or extra fabric fails
        // both the old and the new node-id checks.
        auto node = [](const FabricTable& table) { return table.FabricCount() == 1 ? table.Fabrics()[0].GetNodeId() : 0; };
        // The pass with `cut == -1` makes no cut and measures how many store changes a commit
        // takes. The loop condition keeps going while that count is unknown, then runs `cut` from
        // 0 to one below it.
        int commitChanges = -1; // learnt from the run without a cut
        for(int cut = -1; cut < commitChanges || commitChanges < 0; cut++) {
            // -1 starts without a cut; 0 to 4 cut the next start after that many store changes.
            for(int startCut = -1; startCut <= 4; startCut++) {
                SCOPED_TRACE("commit cut after " + std::to_string(cut) + " changes, the start after " + std::to_string(startCut));
                MemoryStorage storage;
                CHIP_ERROR committed = CHIP_ERROR_INTERNAL;
                {
                    FabricTable table;
                    ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
                    ASSERT_EQ(CommissionFabric(table, ca, kOld), 1);
                    const Bytes noc = PendKey(table, ca, {}, kNew);
                    // The update keeps the intermediate and the fabric but carries a NOC for a new
                    // pending key, with node id 0x43 instead of 0x42.
                    ASSERT_EQ(table.UpdatePendingFabric(1, Span(noc), Span(ca.Icac())), CHIP_NO_ERROR);
                    // The store's change counter before the commit. The difference after an uncut
                    // commit is the commit's change count.
                    const int before = storage.changes;
                    storage.cutAfter = cut;
                    committed = table.CommitPendingFabricData();
                    storage.cutAfter = -1;
                    if(cut < 0) commitChanges = storage.changes - before;
                    // Committed: the running table has the new credentials,
                    // whatever of them its own records took.
                    if(committed == CHIP_NO_ERROR) {
                        // A commit that reports success must serve the new node id and new key
                        // from the running table, even if the store was cut.
                        EXPECT_EQ(node(table), kNew);
                        EXPECT_TRUE(SignatureVerifies(table, 1));
                    }
                }
                {
                    FabricTable table;
                    storage.cutAfter = startCut;
                    // The start may itself be cut. When it still succeeds, it must serve a
                    // consistent pair: either the old credentials or the new, each with its own
                    // key.
                    const CHIP_ERROR started = table.Init(&storage);
                    storage.cutAfter = -1;
                    if(started == CHIP_NO_ERROR) {
                        EXPECT_TRUE(node(table) == kOld || node(table) == kNew) << node(table);
                        EXPECT_TRUE(SignatureVerifies(table, 1));
                    }
                }
                // A final start with no cut must succeed. It shows the new node only if the commit
                // reported success, and no updated-credentials record may remain.
                FabricTable table;
                ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
                // A commit that failed stored nothing of the update.
                EXPECT_EQ(node(table), committed == CHIP_NO_ERROR ? kNew : kOld);
                EXPECT_TRUE(SignatureVerifies(table, 1));
                EXPECT_EQ(storage.items.count(FabricTable::kUpdatedCredentialsKey), 0u) << storage.KeyList();
            }
        }
        // The uncut commit must make at least four store changes, as the message lists.
        EXPECT_GE(commitChanges, 4) << "the update, the key, the ICAC and the NOC at least";
    });
}

TEST(FabricTable, APendingKeyIsReplacedAndRevertDropsWhatIsPending) {
    on_core([] {
        MemoryStorage storage;
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        const TestCa ca;
        uint8_t first[chip::Crypto::kMIN_CSR_Buffer_Size], second[chip::Crypto::kMIN_CSR_Buffer_Size];
        MutableByteSpan a(first), b(second);
        ASSERT_EQ(table.AllocatePendingOperationalKey(a), CHIP_NO_ERROR);
        // The second allocation replaces the first key. A NOC issued from the first CSR is later
        // refused with an invalid public key.
        ASSERT_EQ(table.AllocatePendingOperationalKey(b), CHIP_NO_ERROR);
        // The CSR is a real PKCS#10 request.
        const std::string dir = crypto_test::scratch_dir();
        crypto_test::write_file(dir + "/csr.der", Bytes(b.data(), b.data() + b.size()));
        int status = -1;
        // `openssl req -verify` checks the CSR's self-signature over the DER request. Exit status
        // 0 means the request parsed and verified.
        crypto_test::shell("openssl req -inform DER -in " + dir + "/csr.der -noout -verify 2>&1", &status);
        EXPECT_EQ(status, 0);
        ASSERT_EQ(table.AddNewPendingTrustedRootCert(Span(ca.Rcac())), CHIP_NO_ERROR);
        // A second pending root is refused while one is already pending.
        EXPECT_EQ(table.AddNewPendingTrustedRootCert(Span(ca.Rcac())), CHIP_ERROR_INCORRECT_STATE);
        const Bytes stale = ca.NocForCsr(Bytes(a.data(), a.data() + a.size()), 0x10);
        FabricIndex index = 0;
        EXPECT_EQ(table.AddNewFabric(Span(stale), ByteSpan(), kTestVendorId, ByteSpan(kTestIpkEpochKey), kTestAdminNodeId, index),
            CHIP_ERROR_INVALID_PUBLIC_KEY);
        // After the refused add, the revert clears the pending key and root. The store stays
        // empty, since nothing pending was written to it.
        table.RevertPendingFabricData();
        EXPECT_FALSE(table.HasPendingOperationalKey());
        EXPECT_FALSE(table.HasPendingRootCert());
        EXPECT_TRUE(storage.Keys().empty());
    });
}

TEST(FabricTable, TheIpkOperationalKeyIsTheHkdfOfTheEpochKey) {
    on_core([] {
        // The oracle: openssl's HKDF with the compressed fabric id as salt.
        struct Row {
            Bytes epochKey;
            uint64_t cfid;
        };
        // For each row, openssl's HKDF with SHA-256 is given a 16-byte output, the epoch key as
        // key, the compressed fabric id as salt, and the info string "GroupKey v1.0". The rows
        // include an all-zero key, a salt of 1 and an all-ones salt.
        const Row rows[] = {
            {Bytes(std::begin(kTestIpkEpochKey), std::end(kTestIpkEpochKey)), 0x87E1B004E235A130ull},
            {Bytes(16, 0x00), 0x0000000000000001ull},
            {crypto_test::hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), 0xFFFFFFFFFFFFFFFFull},
        };
        for(const Row& row : rows) {
            char salt[17];
            // The salt is 16 lowercase hex digits, most significant first: a cfid of 1 becomes
            // "0000000000000001", so openssl gets the 8 bytes in big-endian order.
            snprintf(salt, sizeof salt, "%016llx", static_cast<unsigned long long>(row.cfid));
            int status = -1;
            // The pipeline removes colons and newlines from openssl's output and lowercases it, so
            // it compares directly with `to_hex`.
            const std::string expected = crypto_test::shell("openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt hexkey:" +
                    crypto_test::to_hex(row.epochKey) + " -kdfopt hexsalt:" + salt +
                    " -kdfopt 'info:GroupKey v1.0' HKDF | tr -d ':\\n' | tr A-F a-f",
                &status);
            ASSERT_EQ(status, 0);
            uint8_t out[16];
            MutableByteSpan span(out);
            ASSERT_EQ(chip::Credentials::DeriveGroupOperationalKey(Span(row.epochKey), row.cfid, span), CHIP_NO_ERROR);
            EXPECT_EQ(crypto_test::to_hex(out, sizeof out), expected);
        }

        // The table hands CASE the key of its fabric's epoch key.
        MemoryStorage storage;
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        const TestCa ca;
        // The expected key is derived from this fabric's own compressed fabric id, so the check
        // covers only how the table applies the derivation.
        const FabricIndex index = CommissionFabric(table, ca, 0x10);
        FabricTable::IpkOperationalKeys keys;
        ASSERT_EQ(table.GetIpkOperationalKeys(index, keys), CHIP_NO_ERROR);
        ASSERT_EQ(keys.count, 1);
        uint8_t expected[16];
        MutableByteSpan span(expected);
        ASSERT_EQ(chip::Credentials::DeriveGroupOperationalKey(ByteSpan(kTestIpkEpochKey),
                      table.FindFabricWithIndex(index)->GetCompressedFabricId(), span),
            CHIP_NO_ERROR);
        EXPECT_EQ(0, memcmp(keys.keys[0], expected, 16));
        // Index 99 names no fabric, so no keys are returned.
        EXPECT_EQ(table.GetIpkOperationalKeys(99, keys), CHIP_ERROR_INVALID_FABRIC_INDEX);
    });
}

} // namespace
