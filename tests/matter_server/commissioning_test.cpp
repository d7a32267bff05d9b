// Commissioning against the server as a commissioner drives it, from the
// in-process initiator on virtual time: the fail-safe a PASE session arms,
// General Commissioning's commands and attributes, the device's attestation
// (its signatures checked by openssl with the DAC's key).
#include "cert_builder.h"
#include "commissioner.h"
#include "im_client.h"
#include "matter_fabric.h"
#include "matter_initiator.h"
#include "server_env.h"
#include "test_fabric.h"

#include <app/server/Server.h>
#include <credentials/DeviceAttestationCredsProvider.h>
#include <credentials/DeviceAttestationProvider.h>
#include <credentials/FabricTable.h>
#include <lib/dnssd/Advertiser.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/ConfigurationManager.h>
#include <platform/zyn/providers/Providers.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <setup_settings.h>

#include "services/network/network.h"

#include <algorithm>
#include <memory>

namespace {

using namespace matter_test;
using namespace commissioner;
using Seconds = chip::System::Clock::Seconds32;
// The folder where dac.der, pai.der and cd.der are read from, to compare against what the device
// sends.
const std::string kMaterial = MATERIAL_DIR;

// A node that never held data, in commissioning: `body` runs with the
// commissioner's PASE session up.
void commissioning(const std::function<void(Env&)>& body) {
    // Each test starts from an empty store, so no fabric or fail-safe mark from an earlier test is
    // still there.
    erase_store();
    // An ASSERT that fails inside `body` only returns from `body`, so stop still runs; run fails
    // the test if the whole thing does not finish within 600 virtual seconds.
    ASSERT_TRUE(run([&] {
        auto env = start_commissioning();
        body(*env);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

uint64_t breadcrumb(Env& env) {
    const auto r = env.read(kGeneralCommissioning, 0x0000);
    // When the read fails, ~0 is returned, a value no expected breadcrumb matches.
    return r ? r->value.u : ~0ull;
}

TEST(MatterCommissioning, PaseArmsTheFailSafeWhoseExpiryEndsTheSession) {
    commissioning([](Env& env) {
        FailSafeState s = fail_safe();
        EXPECT_TRUE(s.armed);
        EXPECT_TRUE(s.flag);
        // On virtual time only PASE's own exchanges have passed since it armed the fail-safe for
        // 60 s, so the remaining time is just under 60 000 ms.
        EXPECT_GT(s.remainingMs, 59'000u);
        EXPECT_LE(s.remainingMs, 60'000u);
        EXPECT_EQ(device_sessions(), 1u);
        // 60.5 s takes the clock past the 60 s expiry, and the expiry's handling has time to run.
        run_loop_for(60'500);
        s = fail_safe();
        EXPECT_FALSE(s.armed);
        EXPECT_FALSE(s.flag);
        EXPECT_EQ(device_sessions(), 0u);
        // The commissioner's session is gone with it.
        std::vector<MatterInitiator::Response> responses;
        // Any read will do here; it must fail within the 20000 given, because the device dropped
        // the session.
        EXPECT_NE(env.initiator.SendRequest(MsgType::ReadRequest, im_test::ReadRequest({{kRoot, 0x0028, 0x0002}}),
                      responses, {}, 20000),
            CHIP_NO_ERROR);
    });
    // The log is checked once run has finished, after the stack has written all its output.
    EXPECT_NE(fw_test::log_text().find("Fail-safe expired"), std::string::npos);
}

TEST(MatterCommissioning, GeneralCommissioningAttributes) {
    commissioning([](Env& env) {
        const auto info = env.read(kGeneralCommissioning, 0x0001);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->value.type, chip::TLV::kTLVType_Structure);
        EXPECT_EQ(info->value.elements, (std::vector<uint64_t>{60, 900}));
        struct Row {
            uint32_t attribute;
            chip::TLV::TLVType type;
            uint64_t value;
        };
        const Row rows[] = {
            {0x0000, chip::TLV::kTLVType_UnsignedInteger, 0}, // Breadcrumb
            {0x0002, chip::TLV::kTLVType_UnsignedInteger, 0}, // RegulatoryConfig: indoor
            {0x0003, chip::TLV::kTLVType_UnsignedInteger, 0}, // LocationCapability: indoor
            {0x0004, chip::TLV::kTLVType_Boolean, 1},         // SupportsConcurrentConnection
        };
        for(const Row& row : rows) {
            SCOPED_TRACE(row.attribute);
            const auto r = env.read(kGeneralCommissioning, row.attribute);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->status);
            EXPECT_EQ(r->value.type, row.type);
            // Booleans are held in `b` and the other values in `u`, so the value is read by its
            // type; true compares as 1.
            EXPECT_EQ(row.type == chip::TLV::kTLVType_Boolean ? uint64_t{r->value.b} : r->value.u, row.value);
        }
    });
}

TEST(MatterCommissioning, ArmFailSafeRearmsWithinTheCumulativeLimitAndZeroDisarms) {
    commissioning([](Env& env) {
        // Field 0 of the response is 0 here, and the 120 s arming replaces the 60 s one PASE made.
        EXPECT_EQ(error_code(env.invoke(kGeneralCommissioning, 0x00, arm(120, 7)), 0x01), 0u);
        EXPECT_EQ(breadcrumb(env), 7u);
        FailSafeState s = fail_safe();
        EXPECT_GT(s.remainingMs, 119'000u);
        EXPECT_LE(s.remainingMs, 120'000u);
        // Nine hundred seconds after the first arming at the most.
        run_loop_for(100'000);
        // Asking for 1000 s at 100 s after the first arming gets only 900 − 100 = 800 s, so the
        // remaining time is just under 800 000 ms.
        EXPECT_EQ(error_code(env.invoke(kGeneralCommissioning, 0x00, arm(1000, 8)), 0x01), 0u);
        s = fail_safe();
        EXPECT_GT(s.remainingMs, 799'000u);
        EXPECT_LE(s.remainingMs, 800'000u);
        // A command without its fields is refused; nothing changes.
        const auto broken = env.invoke(kGeneralCommissioning, 0x00, [](TLVWriter& w) { w.Put(ContextTag(0), uint16_t{5}); });
        ASSERT_TRUE(broken);
        EXPECT_EQ(broken->status, 0x85);
        EXPECT_TRUE(fail_safe().armed);
        // Zero expires it at once: the breadcrumb goes back to zero and the
        // commissioner's PASE session ends.
        const auto disarmed = env.invoke(kGeneralCommissioning, 0x00, arm(0, 9));
        EXPECT_EQ(error_code(disarmed, 0x01), 0u);
        // Disarming answers first and ends the session afterwards; the 10 ms gives those later
        // steps time to run before the state is read.
        run_loop_for(10);
        s = fail_safe();
        EXPECT_FALSE(s.armed);
        EXPECT_FALSE(s.flag);
        EXPECT_EQ(device_sessions(), 0u);
    });
}

TEST(MatterCommissioning, SetRegulatoryConfigAndCommissioningCompleteOverPase) {
    commissioning([](Env& env) {
        struct Row {
            const char* name;
            std::optional<uint8_t> location;
            const char* country;
            std::optional<uint8_t> status;     // an IM status instead of a response
            std::optional<uint64_t> errorCode; // SetRegulatoryConfigResponse's
        };
        const Row rows[] = {
            {"indoor, as the device can", 0, "US", std::nullopt, 0},
            {"outdoor on an indoor device", 1, "US", std::nullopt, 1},
            {"no such location", 3, "US", 0x87, std::nullopt},
            {"a country code of three letters", 0, "USA", 0x87, std::nullopt},
            {"no location", std::nullopt, "US", 0x85, std::nullopt},
        };
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Each row writes its location only when it has one, then the country and breadcrumb 3
            // in field 2; the missing location makes the last row's request incomplete.
            const auto answer = env.invoke(kGeneralCommissioning, 0x02, [&](TLVWriter& w) {
                if(row.location) w.Put(ContextTag(0), *row.location);
                w.PutString(ContextTag(1), row.country);
                w.Put(ContextTag(2), uint64_t{3});
            });
            ASSERT_TRUE(answer);
            // Both sides are optionals: nullopt on each means a response command came instead of
            // an IM status.
            EXPECT_EQ(answer->status, row.status);
            if(row.errorCode) {
                EXPECT_EQ(error_code(answer, 0x03), row.errorCode);
            }
        }
        {
            StackLock lock;
            // Three bytes hold the two letters with one to spare; `length` tells how many were
            // written.
            char country[3] = {};
            size_t length = 0;
            EXPECT_EQ(DL::ConfigurationMgr().GetCountryCode(country, sizeof country, length), CHIP_NO_ERROR);
            // The rows that were refused did not replace the "US" stored by the first row.
            EXPECT_EQ(std::string(country, length), "US");
        }
        // Every row sent breadcrumb 3, and the accepted rows stored it.
        EXPECT_EQ(breadcrumb(env), 3u);
        // The end of commissioning needs the new fabric's CASE session...
        EXPECT_EQ(error_code(env.invoke(kGeneralCommissioning, 0x04), 0x05), 2u);
        EXPECT_TRUE(fail_safe().armed);
        // ...and a fail-safe.
        {
            StackLock lock;
            // Disarming on the context directly, without a command, leaves the PASE session in
            // place for the next invoke.
            Server::GetInstance().GetFailSafeContext().DisarmFailSafe();
        }
        EXPECT_EQ(error_code(env.invoke(kGeneralCommissioning, 0x04), 0x05), 3u);
    });
}

// Everything the checks need is copied out of the body, so that openssl does its checks after run
// has stopped the stack.
struct Attestation {
    Bytes challenge;
    Bytes nonce;
    Fields attestation;
    Fields dac;
    Fields pai;
    std::vector<std::optional<uint8_t>> refused;
};

TEST(MatterCommissioning, AttestationSignedByTheDacOverTheSessionChallenge) {
    Attestation got;
    // A 32-byte nonce, 0xA0 through 0xBF, which the test then looks for inside the attestation
    // elements.
    for(uint8_t i = 0; i < 32; i++) got.nonce.push_back(static_cast<uint8_t>(0xA0 + i));
    commissioning([&](Env& env) {
        got.challenge = env.challenge();
        const auto attestation = env.invoke(kOperationalCredentials, 0x00, [&](TLVWriter& w) {
            w.PutBytes(ContextTag(0), got.nonce.data(), static_cast<uint32_t>(got.nonce.size()));
        });
        ASSERT_TRUE(attestation);
        EXPECT_EQ(attestation->command, 0x01u);
        got.attestation = attestation->fields;
        // Certificate type 1 returns the DAC and 2 the PAI, as the comparisons with dac.der and
        // pai.der below show.
        for(uint8_t type : {1, 2}) {
            const auto chain = env.invoke(kOperationalCredentials, 0x02, [&](TLVWriter& w) { w.Put(ContextTag(0), type); });
            ASSERT_TRUE(chain);
            EXPECT_EQ(chain->command, 0x03u);
            (type == 1 ? got.dac : got.pai) = chain->fields;
        }
        // A short nonce, an unknown certificate type.
        const auto short_nonce = env.invoke(kOperationalCredentials, 0x00, [&](TLVWriter& w) {
            // Only 31 of the 32 nonce bytes are sent, one short of the length required.
            w.PutBytes(ContextTag(0), got.nonce.data(), 31);
        });
        const auto unknown = env.invoke(kOperationalCredentials, 0x02, [](TLVWriter& w) { w.Put(ContextTag(0), uint8_t{3}); });
        // An answer that is missing records nullopt, so it cannot pass as 0x85.
        got.refused = {short_nonce ? short_nonce->status : std::nullopt, unknown ? unknown->status : std::nullopt};
    });
    EXPECT_EQ(got.refused, (std::vector<std::optional<uint8_t>>{0x85, 0x85}));
    const Bytes dac = crypto_test::read_file(kMaterial + "/dac.der");
    EXPECT_EQ(got.dac[0].bytes, dac);
    EXPECT_EQ(got.pai[0].bytes, crypto_test::read_file(kMaterial + "/pai.der"));
    const Bytes& elements = got.attestation[0].bytes;
    ASSERT_FALSE(elements.empty());
    // The elements carry the declaration and the nonce.
    const Bytes cd = crypto_test::read_file(kMaterial + "/cd.der");
    EXPECT_NE(std::search(elements.begin(), elements.end(), cd.begin(), cd.end()), elements.end());
    EXPECT_NE(std::search(elements.begin(), elements.end(), got.nonce.begin(), got.nonce.end()), elements.end());
    ASSERT_EQ(got.challenge.size(), 16u);
    // The DAC signs the elements with the 16-byte session challenge appended: for elements of n
    // bytes, the message is n + 16 bytes.
    Bytes signed_message = elements;
    signed_message.insert(signed_message.end(), got.challenge.begin(), got.challenge.end());
    EXPECT_TRUE(creds_test::OpensslVerifies(dac, signed_message, got.attestation[1].bytes));
    // Not over the elements alone.
    EXPECT_FALSE(creds_test::OpensslVerifies(dac, elements, got.attestation[1].bytes));
}

TEST(MatterCommissioning, OperationalCredentialsAttributesBeforeAnyFabric) {
    commissioning([](Env& env) {
        struct Row {
            uint32_t attribute;
            uint64_t value;
        };
        // Attributes 0x0003 and 0x0005 are read later as the fabric count and the current fabric
        // index, and both are 0 before any fabric exists.
        for(const Row& row : {Row{0x0002, 5}, Row{0x0003, 0}, Row{0x0005, 0}}) {
            SCOPED_TRACE(row.attribute);
            const auto r = env.read(kOperationalCredentials, row.attribute);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->status);
            EXPECT_EQ(r->value.u, row.value);
        }
    });
}

// ---------------------------------------------------------------------------
// Fabrics under the fail-safe

// Records a fabric keeps in the key-value store that are still there.
std::vector<std::string> stored_records(chip::FabricIndex index) {
    // Looks for each fabric's records under "f/<index in hex>/" and for the server's
    // uncommitted-fabric mark; any result other than not-found counts as present.
    StackLock lock;
    std::vector<std::string> found;
    char prefix[16];
    // %x writes the index in hex, so index 1 gives "f/1/" and index 10 gives "f/a/".
    snprintf(prefix, sizeof prefix, "f/%x/", index);
    for(const char* suffix : {"r", "i", "n", "o", "m", "k/0", "ac/0/0"}) {
        const std::string key = std::string(prefix) + suffix;
        uint8_t value[600];
        uint16_t size = sizeof value;
        if(Server::GetInstance().GetPersistentStorage().SyncGetKeyValue(key.c_str(), value, size) !=
            CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
            found.push_back(key);
    }
    uint8_t mark[8];
    uint16_t size = sizeof mark;
    if(Server::GetInstance().GetPersistentStorage().SyncGetKeyValue(Server::kUncommittedFabricKey, mark, size) !=
        CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
        found.push_back(Server::kUncommittedFabricKey);
    return found;
}

struct AddedFabric {
    Steps steps;
    Bytes challenge;
    chip::FabricIndex index = 0;
    im_test::Report fabrics;
    im_test::Report nocs;
    im_test::Report roots;
    uint64_t count = 0;
    uint64_t current = 0;
    size_t services = 0;
    std::vector<std::string> recordsAfterRevert;
    uint8_t countAfterRevert = 0;
    size_t servicesAfterRevert = 0;
};

TEST(MatterCommissioning, AddNocMakesAnUncommittedFabricTheFailSafeExpiryReverts) {
    AddedFabric got;
    commissioning([&](Env& env) {
        const TestFabric fabric(0x0000'0000'0000'F00D, true);
        // The challenge is taken before the fabric is added; the PASE session, and so its
        // challenge, stays the same through the CSR.
        got.challenge = env.challenge();
        got.index = add_fabric(env, fabric, &got.steps);
        ASSERT_NE(got.index, 0);
        EXPECT_EQ(got.steps.root->status, 0x00);
        // Read over the same PASE session, which now speaks for the fabric.
        got.count = env.read(kOperationalCredentials, 0x0003)->value.u;
        got.current = env.read(kOperationalCredentials, 0x0005)->value.u;
        got.fabrics = *env.read(kOperationalCredentials, 0x0001);
        got.nocs = *env.read(kOperationalCredentials, 0x0000);
        got.roots = *env.read(kOperationalCredentials, 0x0004);
        got.services = operational_services();
        EXPECT_EQ(got.fabrics.value.entries.size(), 1u);
        if(!got.fabrics.value.entries.empty()) {
            const Fields& f = got.fabrics.value.entries[0];
            // The root's key is compared as 65 bytes, the size of an uncompressed P-256 public
            // key.
            EXPECT_EQ(f.at(1).bytes, Bytes(fabric.rootPublicKey.ConstBytes(), fabric.rootPublicKey.ConstBytes() + 65));
            EXPECT_EQ(f.at(2).u, kAdminVendorId);
            EXPECT_EQ(f.at(3).u, fabric.fabricId);
            EXPECT_EQ(f.at(4).u, kDeviceNodeId);
            EXPECT_EQ(f.at(5).text, "");
            // Field 0xFE is the fabric index that fabric-scoped list entries carry, and it must
            // match what AddNOC returned.
            EXPECT_EQ(f.at(0xFE).u, got.index);
        }
        // Nobody commits: the fail-safe's 60 s run out.
        run_loop_for(61'000);
        got.countAfterRevert = fabric_count();
        got.servicesAfterRevert = operational_services();
        got.recordsAfterRevert = stored_records(got.index);
        EXPECT_FALSE(fail_safe().flag);
    });
    EXPECT_EQ(got.count, 1u);
    EXPECT_EQ(got.current, got.index);
    ASSERT_EQ(got.nocs.value.entries.size(), 1u);
    EXPECT_FALSE(got.nocs.value.entries[0].at(1).bytes.empty());
    EXPECT_EQ(got.roots.value.count, 1u);
    EXPECT_EQ(got.services, 1u);
    EXPECT_EQ(got.countAfterRevert, 0);
    EXPECT_EQ(got.servicesAfterRevert, 0u);
    // The revert leaves neither the fabric's records nor the mark.
    EXPECT_EQ(got.recordsAfterRevert, std::vector<std::string>{});
    // The request the device signed is one openssl accepts, and its
    // signature covers the elements and the session's challenge.
    ASSERT_FALSE(got.steps.csrDer.empty());
    const std::string dir = crypto_test::scratch_dir();
    crypto_test::write_file(dir + "/csr.der", got.steps.csrDer);
    int status = -1;
    // `openssl req -verify` checks the CSR's own signature and exits with 0 only when it holds.
    crypto_test::shell("openssl req -inform DER -in " + dir + "/csr.der -verify -noout 2>&1", &status);
    EXPECT_EQ(status, 0);
    // Field 0 holds the NOCSR elements and field 1 their signature by the DAC over the elements
    // followed by the challenge, as with attestation.
    Bytes signed_message = got.steps.csr->fields.at(0).bytes;
    signed_message.insert(signed_message.end(), got.challenge.begin(), got.challenge.end());
    EXPECT_TRUE(creds_test::OpensslVerifies(crypto_test::read_file(kMaterial + "/dac.der"), signed_message,
        got.steps.csr->fields.at(1).bytes));
}

TEST(MatterCommissioning, ARestartUnderTheFailSafeRemovesTheUncommittedFabric) {
    chip::FabricIndex index = 0;
    commissioning([&](Env& env) {
        const TestFabric fabric(0x0000'0000'0000'BEEF, false);
        index = add_fabric(env, fabric);
        EXPECT_NE(index, 0);
        // The first run ends with the flag still persisted, so the restart below finds an armed
        // fail-safe in the store.
        EXPECT_TRUE(fail_safe().flag);
    });
    // The node stopped with the fail-safe armed; it starts on the same store.
    uint8_t count = 0xFF;
    std::vector<std::string> records;
    bool flag = true;
    // No erase_store here: the stack and server start again on the store the first run left
    // behind.
    ASSERT_TRUE(run([&] {
        setup_settings::set_memory_text(nullptr);
        network_on_system_start();
        start_stack();
        StackLock lock;
        DL::SetCommissionableDataProvider(DL::ZYN::GetCommissionableDataProvider());
        chip::CommonCaseDeviceServerInitParams params;
        EXPECT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
        EXPECT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
        count = Server::GetInstance().GetFabricTable().FabricCount();
        EXPECT_EQ(DL::ConfigurationMgr().GetFailSafeArmed(flag), CHIP_NO_ERROR);
    }, 600 * sim::kNsPerS));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(flag);
    EXPECT_NE(fw_test::log_text().find("Uncommitted fabric 1 removed"), std::string::npos);
    // A third run reads the store directly, without a server, to show the removal reached storage;
    // index 1 is the index named in the log line above.
    ASSERT_TRUE(run([&] {
        start_stack();
        chip::KvsPersistentStorageDelegate storage;
        for(const char* key : {"f/1/r", "f/1/n", "f/1/o", "f/1/m", chip::FabricTable::kPendingFabricKey}) {
            uint8_t value[600];
            uint16_t size = sizeof value;
            if(storage.SyncGetKeyValue(key, value, size) != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) records.push_back(key);
        }
    }));
    EXPECT_EQ(records, std::vector<std::string>{});
}

TEST(MatterCommissioning, CredentialCommandsInTheirOrderUnderTheFailSafe) {
    struct Outcome {
        std::string name;
        std::optional<InvokeAnswer> answer;
    };
    std::vector<Outcome> got;
    commissioning([&](Env& env) {
        const TestFabric fabric(0x0000'0000'0000'0001, false);
        const TestFabric stranger(0x0000'0000'0000'0002, false);
        // Answers are recorded in the order sent and matched by position against `expected` below,
        // so adding a step means adding a row there too.
        auto note = [&](const std::string& name, std::optional<InvokeAnswer> answer) { got.push_back({name, answer}); };
        // Before any request: AddNOC finds no key.
        AddNocFields early;
        // A NOC from the other fabric, with a 16-byte IPK of 1s, sent before any CSR has been
        // asked for.
        early.noc = stranger.Issue(kDeviceNodeId).noc;
        early.ipk = Bytes(16, 1);
        note("AddNOC before CSRRequest", env.invoke(kOperationalCredentials, 0x06, add_noc(early)));
        note("CSRRequest with a short nonce", env.invoke(kOperationalCredentials, 0x04, with_bytes(0, Bytes(31, 1))));
        const auto csr = env.invoke(kOperationalCredentials, 0x04, with_bytes(0, nonce32()));
        ASSERT_TRUE(csr && csr->command == 0x05u);
        const auto key = csr_public_key(csr_of(csr->fields.at(0).bytes));
        ASSERT_TRUE(key);
        note("AddNOC before the root", env.invoke(kOperationalCredentials, 0x06, add_noc(noc_for(fabric, *key))));
        note("AddTrustedRootCertificate, not a certificate",
            env.invoke(kOperationalCredentials, 0x0B, with_bytes(0, Bytes(40, 0x15))));
        note("AddTrustedRootCertificate", env.invoke(kOperationalCredentials, 0x0B, with_bytes(0, fabric.rcac)));
        note("AddTrustedRootCertificate twice", env.invoke(kOperationalCredentials, 0x0B, with_bytes(0, fabric.rcac)));
        AddNocFields short_ipk = noc_for(fabric, *key);
        // Fifteen bytes, one short of the 16 the other AddNOCs send.
        short_ipk.ipk.resize(15);
        note("AddNOC with a short IPK", env.invoke(kOperationalCredentials, 0x06, add_noc(short_ipk)));
        // A NOC for a fresh key of the fabric's own, not for the key in the device's CSR.
        AddNocFields other_key = noc_for(fabric, fabric.Issue(kDeviceNodeId).key->Pubkey());
        note("AddNOC for another key", env.invoke(kOperationalCredentials, 0x06, add_noc(other_key)));
        AddNocFields foreign = noc_for(stranger, *key);
        note("AddNOC from another root", env.invoke(kOperationalCredentials, 0x06, add_noc(foreign)));
        note("AddNOC", env.invoke(kOperationalCredentials, 0x06, add_noc(noc_for(fabric, *key))));
        // Once AddNOC has succeeded under this fail-safe, a second one, and then a new CSRRequest,
        // are refused.
        note("AddNOC twice", env.invoke(kOperationalCredentials, 0x06, add_noc(noc_for(fabric, *key))));
        note("CSRRequest after AddNOC", env.invoke(kOperationalCredentials, 0x04, with_bytes(0, nonce32())));
        note("UpdateFabricLabel", env.invoke(kOperationalCredentials, 0x09, [](TLVWriter& w) {
            w.PutString(ContextTag(0), "kitchen");
        }));
        note("UpdateFabricLabel too long", env.invoke(kOperationalCredentials, 0x09, [](TLVWriter& w) {
            // Thirty-three characters is refused where "kitchen" is accepted.
            w.PutString(ContextTag(0), std::string(33, 'x').c_str());
        }));
        note("RemoveFabric of no fabric", env.invoke(kOperationalCredentials, 0x0A, [](TLVWriter& w) {
            // No fabric has index 7, so the NOCResponse carries a status of its own instead of an
            // IM status.
            w.Put(ContextTag(0), uint8_t{7});
        }));
        EXPECT_EQ(env.read(kOperationalCredentials, 0x0001)->value.entries.at(0).at(5).text, "kitchen");
        // Without the fail-safe.
        {
            StackLock lock;
            // With the fail-safe disarmed directly, the three commands below are each refused with
            // the same IM status.
            Server::GetInstance().GetFailSafeContext().DisarmFailSafe();
        }
        note("CSRRequest without the fail-safe", env.invoke(kOperationalCredentials, 0x04, with_bytes(0, nonce32())));
        note("AddTrustedRootCertificate without the fail-safe",
            env.invoke(kOperationalCredentials, 0x0B, with_bytes(0, fabric.rcac)));
        note("AddNOC without the fail-safe", env.invoke(kOperationalCredentials, 0x06, add_noc(noc_for(fabric, *key))));
    });
    struct Expect {
        const char* name;
        std::optional<uint8_t> status;      // IM status
        std::optional<uint64_t> nocStatus;  // NOCResponse StatusCode
    };
    const Expect expected[] = {
        {"AddNOC before CSRRequest", std::nullopt, 4},   // MissingCsr
        {"CSRRequest with a short nonce", 0x85, std::nullopt},
        {"AddNOC before the root", std::nullopt, 3},      // InvalidNOC
        {"AddTrustedRootCertificate, not a certificate", 0x85, std::nullopt},
        {"AddTrustedRootCertificate", 0x00, std::nullopt},
        {"AddTrustedRootCertificate twice", 0x87, std::nullopt},
        {"AddNOC with a short IPK", 0x85, std::nullopt},
        {"AddNOC for another key", std::nullopt, 1},      // InvalidPublicKey
        {"AddNOC from another root", std::nullopt, 3},    // InvalidNOC
        {"AddNOC", std::nullopt, 0},
        {"AddNOC twice", 0x87, std::nullopt},
        {"CSRRequest after AddNOC", 0x87, std::nullopt},
        {"UpdateFabricLabel", std::nullopt, 0},
        {"UpdateFabricLabel too long", 0x87, std::nullopt},
        {"RemoveFabric of no fabric", std::nullopt, 11},  // InvalidFabricIndex
        {"CSRRequest without the fail-safe", 0xCA, std::nullopt},
        {"AddTrustedRootCertificate without the fail-safe", 0xCA, std::nullopt},
        {"AddNOC without the fail-safe", 0xCA, std::nullopt},
    };
    // This check stops the loop from reading past either array when a step was missed or added.
    ASSERT_EQ(got.size(), std::size(expected));
    for(size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(got[i].name, expected[i].name);
        ASSERT_TRUE(got[i].answer);
        if(expected[i].status) {
            EXPECT_EQ(got[i].answer->status, expected[i].status);
        } else {
            EXPECT_EQ(got[i].answer->command, 0x08u);
            // A missing field 0 becomes ~0, so it cannot match any expected status.
            EXPECT_EQ(got[i].answer->fields.count(0) ? got[i].answer->fields.at(0).u : ~0ull, *expected[i].nocStatus);
        }
    }
}

// An administrator's time moves the last known good time forward and, to
// correct a wrong one, back, never below the build time.
TEST(MatterCommissioning, SetUtcTimeSetsTheLastKnownGoodTimeNeverBelowTheBuildTime) {
    commissioning([](Env& env) {
        auto set_utc = [&](uint64_t seconds) {
            // Field 0 is the UTC time in microseconds, with seconds counted from 2000-01-01 as
            // k2026's comment gives them, so 820 000 000 s is sent as 820 000 000 000 000.
            return env.invoke(0x0038, 0x00, [=](TLVWriter& w) {
                w.Put(ContextTag(0), uint64_t{seconds * 1'000'000});
                w.Put(ContextTag(1), uint8_t{4});
            });
        };
        auto last_known_good = [] {
            StackLock lock;
            Seconds time{0};
            EXPECT_EQ(Server::GetInstance().GetFabricTable().GetLastKnownGoodChipEpochTime(time), CHIP_NO_ERROR);
            return time.count();
        };
        EXPECT_EQ(last_known_good(), matter_test::kTestLastKnownGood);
        constexpr uint32_t k2026 = 820'000'000; // seconds since 2000-01-01
        EXPECT_EQ(set_utc(k2026)->status, 0x00);
        EXPECT_EQ(last_known_good(), k2026);
        // 1000 s back is still above the floor, so the last known good time follows it down.
        EXPECT_EQ(set_utc(k2026 - 1000)->status, 0x00);
        EXPECT_EQ(last_known_good(), k2026 - 1000);
        // Below the floor the stored value is kTestLastKnownGood, not the time that was sent.
        EXPECT_EQ(set_utc(matter_test::kTestLastKnownGood - 1000)->status, 0x00);
        EXPECT_EQ(last_known_good(), matter_test::kTestLastKnownGood);
    });
}

// The defaults are the opposite of what the checks expect, so if the body stops early, the values
// left behind fail.
struct Completed {
    chip::FabricIndex index = 0;
    std::optional<uint64_t> complete;
    std::optional<uint64_t> rearm;
    bool armed = true;
    bool flag = true;
    bool windowOpen = true;
    bool commissionableAdvertised = true;
    bool uncommitted = true;
    size_t sessions = 0;
    size_t services = 0;
    std::vector<std::string> records;
    std::optional<uint64_t> removed;
    uint8_t countAfterRemoval = 0xFF;
    bool windowAfterRemoval = false;
    size_t servicesAfterRemoval = 1;
    size_t sessionsAfterRemoval = 1;
    std::vector<std::string> recordsAfterRemoval;
};

TEST(MatterCommissioning, CommissioningCompleteOverCaseCommitsAndRemovingTheLastFabricReopensTheWindow) {
    Completed got;
    commissioning([&](Env& env) {
        const TestFabric fabric(0x0000'0000'0000'CAFE, true);
        got.index = add_fabric(env, fabric);
        ASSERT_NE(got.index, 0);
        // The commissioner finds the node on its new fabric and ends there.
        const OperationalIdentity admin = fabric.Issue(kAdminNodeId);
        ASSERT_EQ(env.initiator.EstablishCase(fabric, admin, kDeviceNodeId), CHIP_NO_ERROR);
        // Rearming over CASE from the fabric that holds the fail-safe is accepted.
        got.rearm = error_code(env.invoke(kGeneralCommissioning, 0x00, arm(60, 2)), 0x01);
        got.complete = error_code(env.invoke(kGeneralCommissioning, 0x04), 0x05);
        // Ten virtual ms let the commit's later steps (ending PASE, closing the window) run before
        // the state is read.
        run_loop_for(10);
        const FailSafeState s = fail_safe();
        got.armed = s.armed;
        got.flag = s.flag;
        got.windowOpen = window_open();
        got.sessions = device_sessions();
        got.services = operational_services();
        got.records = stored_records(got.index);
        {
            StackLock lock;
            got.commissionableAdvertised = chip::Dnssd::ServiceAdvertiser::Instance().IsCommissionableAdvertised();
            const chip::FabricInfo* info = Server::GetInstance().GetFabricTable().FindFabricWithIndex(got.index);
            // A fabric that cannot be found also counts as uncommitted, so the check below fails
            // in that case too.
            got.uncommitted = info == nullptr || info->IsUncommitted();
        }
        // The administrator removes the node's only fabric over its own session.
        const auto removed = env.invoke(kOperationalCredentials, 0x0A, [&](TLVWriter& w) { w.Put(ContextTag(0), got.index); });
        if(removed && removed->command == 0x08u) got.removed = removed->fields.at(0).u;
        run_loop_for(10);
        got.countAfterRemoval = fabric_count();
        got.windowAfterRemoval = window_open();
        got.servicesAfterRemoval = operational_services();
        got.sessionsAfterRemoval = device_sessions();
        got.recordsAfterRemoval = stored_records(got.index);
    });
    EXPECT_EQ(got.rearm, 0u);
    EXPECT_EQ(got.complete, 0u);
    EXPECT_FALSE(got.armed);
    EXPECT_FALSE(got.flag);
    EXPECT_FALSE(got.windowOpen);
    EXPECT_FALSE(got.commissionableAdvertised);
    EXPECT_FALSE(got.uncommitted);
    EXPECT_EQ(got.sessions, 1u); // the PASE session ended, CASE stays
    EXPECT_EQ(got.services, 1u);
    // The fabric's records stay; the fail-safe's mark does not.
    EXPECT_EQ(std::count(got.records.begin(), got.records.end(), std::string(Server::kUncommittedFabricKey)), 0);
    // At least five of the seven records looked for must be present; which ones are present
    // depends on the fabric.
    EXPECT_GE(got.records.size(), 5u);
    EXPECT_EQ(got.removed, 0u);
    EXPECT_EQ(got.countAfterRemoval, 0);
    EXPECT_TRUE(got.windowAfterRemoval);
    EXPECT_EQ(got.servicesAfterRemoval, 0u);
    EXPECT_EQ(got.sessionsAfterRemoval, 0u);
    EXPECT_EQ(got.recordsAfterRemoval, std::vector<std::string>{});
}

TEST(MatterCommissioning, ArmFailSafeIsBusyForAnotherAdminAndOverCaseWhileAWindowIsOpen) {
    std::vector<std::optional<uint64_t>> got;
    commissioning([&](Env& env) {
        const TestFabric fabric(0x0000'0000'0000'0B05, false);
        ASSERT_NE(add_fabric(env, fabric), 0);
        auto arm60 = [&] { got.push_back(error_code(env.invoke(kGeneralCommissioning, 0x00, arm(60, 1)), 0x01)); };
        // A second commissioner by PASE: the fail-safe is the new fabric's.
        ASSERT_EQ(env.initiator.EstablishPase(kPasscode), CHIP_NO_ERROR);
        arm60();
        // Over CASE on that fabric, rearming and then CommissioningComplete both give 0.
        ASSERT_EQ(env.initiator.EstablishCase(fabric, fabric.Issue(kAdminNodeId), kDeviceNodeId), CHIP_NO_ERROR);
        arm60();
        got.push_back(error_code(env.invoke(kGeneralCommissioning, 0x04), 0x05));
        // Later, an open window belongs to whoever comes by PASE.
        {
            StackLock lock;
            // While a window is open, arming over CASE gives 4; once the window is closed, it
            // gives 0 again.
            EXPECT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
        }
        arm60();
        {
            StackLock lock;
            Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
        }
        arm60();
    });
    // The answers in the order sent: PASE, CASE arm, complete, arm with the window open, arm after
    // it closed.
    EXPECT_EQ(got, (std::vector<std::optional<uint64_t>>{4, 0, 0, 4, 0}));
}

} // namespace
