// Power cuts under the key store: a scripted provisioning (records of
// several types, a wrapped key, a public key, a certificate request, a wipe
// of one partition) is cut at every flash program or erase in turn, the cut
// one torn. After a restart every acknowledged record reads back intact,
// the torn one is stepped over or refused, and the store takes new records.
#include "crypto_test_support.h"

#include "mivo_hal_crypto_storage.h"

#include "sl_si91x_crypto.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

using namespace crypto_test;

struct Key {
    MivoHalCryptoPartition partition;
    MivoHalCryptoKeyType type;
    uint32_t id;
};

// One step of the script; `writes` lists the records it adds, `wipes` the
// partition it erases.
struct Step {
    std::vector<Key> writes;
    std::optional<MivoHalCryptoPartition> wipes;
};

const Bytes kPriv256 = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
const Bytes kPriv224 = hex("F220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1");

Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for(size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 3 * i);
    return b;
}

MivoHalCryptoStatus put(MivoHalCryptoPartition p, MivoHalCryptoKeyType type, uint32_t id, uint32_t flags, const Bytes& data,
                        MivoHalCryptoStatus (*then)(MivoHalCryptoKey*) = nullptr) {
    MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(p);
    key->header.type = type;
    key->header.id = id;
    key->header.flags = flags;
    key->header.size = static_cast<uint16_t>(data.size());
    std::copy(data.begin(), data.end(), key->data);
    MivoHalCryptoStatus status = then ? then(key) : mivo_hal_crypto_storage_write(key);
    mivo_hal_crypto_storage_free(key);
    return status;
}

const std::vector<Step> kSteps = {
    {{{MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes128, 1}}, {}},
    {{{MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeHmacSha256, 2}}, {}},
    {{{MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeAes256, 3}}, {}},
    {{{MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPriv256, 4}}, {}},
    {{{MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPub256, 4}}, {}},
    {{{MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeCsrDerEcdsa256, 4}}, {}},
    {{{MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeMatterDAC, 5}}, {}},
    {{}, MivoHalCryptoPartitionUser},
    {{{MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeAes128, 6}}, {}},
    {{{MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPriv224, 7}}, {}},
};

bool run_step(size_t i) {
    switch(i) {
    case 0: return put(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes128, 1, 0, fill(16, 1)) == MivoHalCryptoStatusOk;
    case 1:
        return put(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeHmacSha256, 2, MivoHalCryptoKeyFlagWrap, fill(32, 2)) ==
               MivoHalCryptoStatusOk;
    case 2: return put(MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeAes256, 3, 0, fill(32, 3)) == MivoHalCryptoStatusOk;
    case 3: return put(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPriv256, 4, 0, kPriv256) == MivoHalCryptoStatusOk;
    case 4:
        return put(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPriv256, 4, 0, kPriv256,
                   &mivo_hal_crypto_storage_gen_asymmetric_pub_key) == MivoHalCryptoStatusOk;
    case 5:
        return put(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPriv256, 4, 0, kPriv256, [](MivoHalCryptoKey* k) {
            return mivo_hal_crypto_storage_gen_csr_der_ecdsa256(k, "CN=k37 power cut");
        }) == MivoHalCryptoStatusOk;
    case 6: return put(MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeMatterDAC, 5, 0, fill(300, 5)) == MivoHalCryptoStatusOk;
    case 7:
        return sl_si91x_command_to_write_common_flash(0x4000, nullptr, 0x1000, SL_SI91X_COMMON_FLASH_ERASE) == SL_STATUS_OK;
    case 8: return put(MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeAes128, 6, 0, fill(16, 6)) == MivoHalCryptoStatusOk;
    case 9:
        return put(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPriv224, 7, MivoHalCryptoKeyFlagWrap, kPriv224) ==
               MivoHalCryptoStatusOk;
    default: return false;
    }
}

struct ReadBack {
    MivoHalCryptoStatus status;
    Bytes data;
};

ReadBack read_key(const Key& k) {
    MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(k.partition);
    ReadBack out{mivo_hal_crypto_storage_read(key, k.type, k.id), {}};
    out.data.assign(key->data, key->data + std::min<size_t>(key->header.size, key->length));
    mivo_hal_crypto_storage_free(key);
    return out;
}

// What the store should hold after the acknowledged steps.
std::vector<Key> expected_keys(const std::vector<bool>& acked) {
    std::vector<Key> keys;
    for(size_t i = 0; i < kSteps.size(); i++) {
        if(!acked[i]) continue;
        if(kSteps[i].wipes) {
            std::erase_if(keys, [&](const Key& k) { return k.partition == *kSteps[i].wipes; });
        }
        keys.insert(keys.end(), kSteps[i].writes.begin(), kSteps[i].writes.end());
    }
    return keys;
}

TEST(KeyStorePowerCut, EveryProgramAndEraseCutInTurn) {
    // The uncut run: how many programs, and what each record holds.
    std::vector<ReadBack> reference;
    uint32_t programs = 0;
    std::vector<uint32_t> headers; // the programs that write a record's header
    ASSERT_TRUE(run_booted([&] {
        for(size_t i = 0; i < kSteps.size(); i++) {
            const uint32_t before = nwp_sim_crypto::program_count();
            EXPECT_TRUE(run_step(i)) << i;
            if(!kSteps[i].writes.empty()) headers.push_back(before + 1);
            for(const Key& k : kSteps[i].writes) reference.push_back(read_key(k));
        }
        programs = nwp_sim_crypto::program_count();
    }));
    ASSERT_EQ(programs, 19u); // nine records of two programs each, one erase
    // A header is torn at every length it can have: part of the magic,
    // the magic without its size, the size without the rest. The data and
    // the erase are torn halfway.
    struct Cut {
        uint32_t program;
        size_t landed;
    };
    std::vector<Cut> cuts;
    for(uint32_t program = 1; program <= programs; program++) {
        if(std::find(headers.begin(), headers.end(), program) == headers.end()) {
            cuts.push_back({program, 14});
            continue;
        }
        for(size_t landed = 1; landed < sizeof(MivoHalCryptoKeyHeader); landed++) cuts.push_back({program, landed});
    }
    auto reference_of = [&](const Key& k) -> const ReadBack& {
        size_t n = 0;
        for(size_t i = 0; i < kSteps.size(); i++) {
            for(const Key& w : kSteps[i].writes) {
                if(w.partition == k.partition && w.type == k.type && w.id == k.id) return reference[n];
                n++;
            }
        }
        ADD_FAILURE() << "no reference";
        return reference[0];
    };

    for(const Cut& cut : cuts) {
        SCOPED_TRACE("cut at program " + std::to_string(cut.program) + " after " + std::to_string(cut.landed) +
                     " bytes");
        nwp_sim_crypto::erase_flash();
        std::vector<bool> acked(kSteps.size(), false);
        std::optional<size_t> torn;
        ASSERT_TRUE(run_booted([&] {
            nwp_sim_crypto::cut_power_at(cut.program, cut.landed);
            for(size_t i = 0; i < kSteps.size(); i++) {
                const bool was_cut = nwp_sim_crypto::power_was_cut();
                acked[i] = run_step(i);
                if(!was_cut && nwp_sim_crypto::power_was_cut()) torn = i;
            }
        }));
        ASSERT_TRUE(torn.has_value());
        EXPECT_FALSE(acked[*torn]);
        for(size_t i = *torn + 1; i < kSteps.size(); i++) EXPECT_FALSE(acked[i]) << i;

        // The restart: power is back, the flash as the cut left it.
        std::vector<Key> expected = expected_keys(acked);
        const bool torn_wipe = kSteps[*torn].wipes.has_value();
        // An erase cut short may have taken any record of the partition it
        // was asked to erase.
        if(torn_wipe) std::erase_if(expected, [&](const Key& k) { return k.partition == *kSteps[*torn].wipes; });
        ASSERT_TRUE(run_booted([&] {
            for(const Key& k : expected) {
                const ReadBack got = read_key(k);
                EXPECT_EQ(got.status, MivoHalCryptoStatusOk) << k.type << "/" << k.id;
                EXPECT_EQ(got.data, reference_of(k).data) << k.type << "/" << k.id;
            }
            for(const Key& k : kSteps[*torn].writes) {
                const ReadBack got = read_key(k);
                if(got.status == MivoHalCryptoStatusOk) {
                    ADD_FAILURE() << "the torn record reads as whole: " << k.type << "/" << k.id;
                }
            }
            EXPECT_EQ(put(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeMatterSPAKE2, 99, 0, fill(40, 9)),
                MivoHalCryptoStatusOk);
            EXPECT_EQ(read_key({MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeMatterSPAKE2, 99}).status,
                MivoHalCryptoStatusOk);
            // A walk passes the torn record and reaches the new one.
            MivoHalCryptoKey* walker = mivo_hal_crypto_storage_alloc(MivoHalCryptoPartitionMain);
            MivoHalCryptoStatus walked;
            uint32_t last_id = 0;
            while((walked = mivo_hal_crypto_storage_get_next_key(walker)) == MivoHalCryptoStatusOk) {
                last_id = walker->header.id;
            }
            mivo_hal_crypto_storage_free(walker);
            EXPECT_EQ(walked, MivoHalCryptoStatusNotFound);
            EXPECT_EQ(last_id, 99u);
            // A torn erase leaves a partition that is neither erased nor a
            // store; it takes records again once wiped.
            if(!torn_wipe) {
                EXPECT_EQ(put(MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeMatterSPAKE2, 99, 0, fill(40, 9)),
                    MivoHalCryptoStatusOk);
            }
        }));
    }
}

} // namespace
