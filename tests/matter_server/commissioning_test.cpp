// Commissioning against the server as a commissioner drives it, from the
// in-process initiator on virtual time: the fail-safe a PASE session arms,
// General Commissioning's commands and attributes, the device's attestation
// (its signatures checked by openssl with the DAC's key).
#include "cert_builder.h"
#include "im_client.h"
#include "matter_initiator.h"

#include <app/server/Server.h>
#include <credentials/DeviceAttestationCredsProvider.h>
#include <credentials/DeviceAttestationProvider.h>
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
using chip::Server;
using im_test::Bytes;
using im_test::Fields;
using im_test::InvokeAnswer;
using chip::TLV::ContextTag;
using chip::TLV::TLVWriter;
using Seconds = chip::System::Clock::Seconds32;
using MsgType = chip::Protocols::InteractionModel::MsgType;
namespace DL = chip::DeviceLayer;

constexpr uint32_t kPasscode = 24681357; // the default commissioning settings'
constexpr uint16_t kRoot = 0;
constexpr uint32_t kGeneralCommissioning = 0x0030;
constexpr uint32_t kOperationalCredentials = 0x003E;
const std::string kMaterial = MATERIAL_DIR;

// What the test writes into a command's fields (context-tagged members).
using FieldWriter = std::function<void(TLVWriter&)>;

struct Env {
    TestWire wire;
    MatterInitiator initiator{wire};

    std::optional<InvokeAnswer> invoke(uint32_t cluster, uint32_t command, const FieldWriter& fields = {}) {
        const Bytes request = im_test::InvokeRequest(kRoot, cluster, command, false, [&](TLVWriter& w) {
            chip::TLV::TLVType outer;
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
            if(fields) fields(w);
            w.EndContainer(outer);
        });
        std::vector<MatterInitiator::Response> responses;
        if(initiator.SendRequest(MsgType::InvokeCommandRequest, request, responses) != CHIP_NO_ERROR || responses.empty())
            return std::nullopt;
        return im_test::ParseInvokeResponse(responses.back().payload);
    }

    // One attribute of the root endpoint.
    std::optional<im_test::Report> read(uint32_t cluster, uint32_t attribute) {
        std::vector<MatterInitiator::Response> responses;
        const Bytes request = im_test::ReadRequest({{kRoot, cluster, attribute}});
        if(initiator.SendRequest(MsgType::ReadRequest, request, responses) != CHIP_NO_ERROR || responses.empty())
            return std::nullopt;
        const auto report = im_test::ParseReportData(responses.front().payload);
        if(!report || report->reports.size() != 1) return std::nullopt;
        return report->reports[0];
    }

    Bytes challenge() {
        StackLock lock;
        const chip::ByteSpan c = initiator.Session().AsSecureSession()->GetAttestationChallenge();
        return Bytes(c.begin(), c.end());
    }
};

// The IP and Matter stacks, the server with its providers and an open
// window, and a PASE session from the initiator.
std::unique_ptr<Env> start_commissioning() {
    setup_settings::set_memory_text(nullptr); // the defaults
    network_on_system_start();
    start_stack();
    auto env = std::make_unique<Env>();
    env->wire.Init();
    {
        StackLock lock;
        DL::SetCommissionableDataProvider(DL::ZYN::GetCommissionableDataProvider());
        DL::ZYN::GetCommissionableDataProvider()->ReloadSettings();
        DL::SetDeviceInstanceInfoProvider(DL::ZYN::GetDeviceInstanceInfoProvider());
        chip::Credentials::SetDeviceAttestationCredentialsProvider(chip::Credentials::GetSettingDACProvider());
        chip::CommonCaseDeviceServerInitParams params;
        EXPECT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
        EXPECT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
        EXPECT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(Seconds(900)),
            CHIP_NO_ERROR);
    }
    EXPECT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
    EXPECT_EQ(env->initiator.EstablishPase(kPasscode), CHIP_NO_ERROR);
    return env;
}

void stop(Env& env) {
    env.initiator.Shutdown();
    env.wire.Shutdown();
}

struct FailSafeState {
    bool armed = false;
    bool flag = false;
    uint32_t remainingMs = 0;
};

FailSafeState fail_safe() {
    StackLock lock;
    FailSafeState s;
    chip::app::FailSafeContext& context = Server::GetInstance().GetFailSafeContext();
    s.armed = context.IsFailSafeArmed();
    s.remainingMs = context.RemainingTime().count();
    EXPECT_EQ(DL::ConfigurationMgr().GetFailSafeArmed(s.flag), CHIP_NO_ERROR);
    return s;
}

size_t device_sessions() {
    StackLock lock;
    return Server::GetInstance().GetSecureSessionManager().ActiveSecureSessionCount();
}

// {0: ErrorCode, 1: DebugText} of a General Commissioning response.
std::optional<uint64_t> error_code(const std::optional<InvokeAnswer>& answer, uint32_t response) {
    if(!answer || answer->command != response) return std::nullopt;
    return answer->fields.count(0) ? std::optional(answer->fields.at(0).u) : std::nullopt;
}

FieldWriter arm(uint16_t seconds, uint64_t breadcrumb) {
    return [=](TLVWriter& w) {
        w.Put(ContextTag(0), seconds);
        w.Put(ContextTag(1), breadcrumb);
    };
}

uint64_t breadcrumb(Env& env) {
    const auto r = env.read(kGeneralCommissioning, 0x0000);
    return r ? r->value.u : ~0ull;
}

TEST(MatterCommissioning, PaseArmsTheFailSafeWhoseExpiryEndsTheSession) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_commissioning();
        FailSafeState s = fail_safe();
        EXPECT_TRUE(s.armed);
        EXPECT_TRUE(s.flag);
        EXPECT_GT(s.remainingMs, 59'000u);
        EXPECT_LE(s.remainingMs, 60'000u);
        EXPECT_EQ(device_sessions(), 1u);
        run_loop_for(60'500);
        s = fail_safe();
        EXPECT_FALSE(s.armed);
        EXPECT_FALSE(s.flag);
        EXPECT_EQ(device_sessions(), 0u);
        // The commissioner's session is gone with it.
        std::vector<MatterInitiator::Response> responses;
        EXPECT_NE(env->initiator.SendRequest(MsgType::ReadRequest, im_test::ReadRequest({{kRoot, 0x0028, 0x0002}}),
                      responses, {}, 20000),
            CHIP_NO_ERROR);
        stop(*env);
    }, 600 * sim::kNsPerS));
    EXPECT_NE(fw_test::log_text().find("Fail-safe expired"), std::string::npos);
}

TEST(MatterCommissioning, GeneralCommissioningAttributes) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_commissioning();
        const auto info = env->read(kGeneralCommissioning, 0x0001);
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
            const auto r = env->read(kGeneralCommissioning, row.attribute);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->status);
            EXPECT_EQ(r->value.type, row.type);
            EXPECT_EQ(row.type == chip::TLV::kTLVType_Boolean ? uint64_t{r->value.b} : r->value.u, row.value);
        }
        stop(*env);
    }, 600 * sim::kNsPerS));
}

TEST(MatterCommissioning, ArmFailSafeRearmsWithinTheCumulativeLimitAndZeroDisarms) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_commissioning();
        EXPECT_EQ(error_code(env->invoke(kGeneralCommissioning, 0x00, arm(120, 7)), 0x01), 0u);
        EXPECT_EQ(breadcrumb(*env), 7u);
        FailSafeState s = fail_safe();
        EXPECT_GT(s.remainingMs, 119'000u);
        EXPECT_LE(s.remainingMs, 120'000u);
        // Nine hundred seconds after the first arming at the most.
        run_loop_for(100'000);
        EXPECT_EQ(error_code(env->invoke(kGeneralCommissioning, 0x00, arm(1000, 8)), 0x01), 0u);
        s = fail_safe();
        EXPECT_GT(s.remainingMs, 799'000u);
        EXPECT_LE(s.remainingMs, 800'000u);
        // A command without its fields is refused; nothing changes.
        const auto broken = env->invoke(kGeneralCommissioning, 0x00, [](TLVWriter& w) { w.Put(ContextTag(0), uint16_t{5}); });
        ASSERT_TRUE(broken);
        EXPECT_EQ(broken->status, 0x85);
        EXPECT_TRUE(fail_safe().armed);
        // Zero expires it at once: the breadcrumb goes back to zero and the
        // commissioner's PASE session ends.
        const auto disarmed = env->invoke(kGeneralCommissioning, 0x00, arm(0, 9));
        EXPECT_EQ(error_code(disarmed, 0x01), 0u);
        run_loop_for(10);
        s = fail_safe();
        EXPECT_FALSE(s.armed);
        EXPECT_FALSE(s.flag);
        EXPECT_EQ(device_sessions(), 0u);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

TEST(MatterCommissioning, SetRegulatoryConfigAndCommissioningCompleteOverPase) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_commissioning();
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
            const auto answer = env->invoke(kGeneralCommissioning, 0x02, [&](TLVWriter& w) {
                if(row.location) w.Put(ContextTag(0), *row.location);
                w.PutString(ContextTag(1), row.country);
                w.Put(ContextTag(2), uint64_t{3});
            });
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, row.status);
            if(row.errorCode) {
                EXPECT_EQ(error_code(answer, 0x03), row.errorCode);
            }
        }
        {
            StackLock lock;
            char country[3] = {};
            size_t length = 0;
            EXPECT_EQ(DL::ConfigurationMgr().GetCountryCode(country, sizeof country, length), CHIP_NO_ERROR);
            EXPECT_EQ(std::string(country, length), "US");
        }
        EXPECT_EQ(breadcrumb(*env), 3u);
        // The end of commissioning needs the new fabric's CASE session...
        EXPECT_EQ(error_code(env->invoke(kGeneralCommissioning, 0x04), 0x05), 2u);
        EXPECT_TRUE(fail_safe().armed);
        // ...and a fail-safe.
        {
            StackLock lock;
            Server::GetInstance().GetFailSafeContext().DisarmFailSafe();
        }
        EXPECT_EQ(error_code(env->invoke(kGeneralCommissioning, 0x04), 0x05), 3u);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

struct Attestation {
    Bytes challenge;
    Bytes nonce;
    Fields attestation;
    Fields dac;
    Fields pai;
    std::vector<std::optional<uint8_t>> refused;
};

TEST(MatterCommissioning, AttestationSignedByTheDacOverTheSessionChallenge) {
    erase_store();
    Attestation got;
    for(uint8_t i = 0; i < 32; i++) got.nonce.push_back(static_cast<uint8_t>(0xA0 + i));
    ASSERT_TRUE(run([&] {
        auto env = start_commissioning();
        got.challenge = env->challenge();
        const auto attestation = env->invoke(kOperationalCredentials, 0x00, [&](TLVWriter& w) {
            w.PutBytes(ContextTag(0), got.nonce.data(), static_cast<uint32_t>(got.nonce.size()));
        });
        ASSERT_TRUE(attestation);
        EXPECT_EQ(attestation->command, 0x01u);
        got.attestation = attestation->fields;
        for(uint8_t type : {1, 2}) {
            const auto chain = env->invoke(kOperationalCredentials, 0x02, [&](TLVWriter& w) { w.Put(ContextTag(0), type); });
            ASSERT_TRUE(chain);
            EXPECT_EQ(chain->command, 0x03u);
            (type == 1 ? got.dac : got.pai) = chain->fields;
        }
        // A short nonce, an unknown certificate type.
        const auto short_nonce = env->invoke(kOperationalCredentials, 0x00, [&](TLVWriter& w) {
            w.PutBytes(ContextTag(0), got.nonce.data(), 31);
        });
        const auto unknown = env->invoke(kOperationalCredentials, 0x02, [](TLVWriter& w) { w.Put(ContextTag(0), uint8_t{3}); });
        got.refused = {short_nonce ? short_nonce->status : std::nullopt, unknown ? unknown->status : std::nullopt};
        stop(*env);
    }, 600 * sim::kNsPerS));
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
    Bytes signed_message = elements;
    signed_message.insert(signed_message.end(), got.challenge.begin(), got.challenge.end());
    EXPECT_TRUE(creds_test::OpensslVerifies(dac, signed_message, got.attestation[1].bytes));
    // Not over the elements alone.
    EXPECT_FALSE(creds_test::OpensslVerifies(dac, elements, got.attestation[1].bytes));
}

TEST(MatterCommissioning, OperationalCredentialsAttributesBeforeAnyFabric) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_commissioning();
        struct Row {
            uint32_t attribute;
            uint64_t value;
        };
        for(const Row& row : {Row{0x0002, 5}, Row{0x0003, 0}, Row{0x0005, 0}}) {
            SCOPED_TRACE(row.attribute);
            const auto r = env->read(kOperationalCredentials, row.attribute);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->status);
            EXPECT_EQ(r->value.u, row.value);
        }
        stop(*env);
    }, 600 * sim::kNsPerS));
}

} // namespace
