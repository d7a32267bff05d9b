// A node's administrators, from the in-process initiator on virtual time:
// Administrator Commissioning's enhanced window and its revocation, a second
// fabric added over it beside the first, UpdateNOC under the fail-safe, and
// the CloseSession a commissioner gets when its fail-safe runs out.
#include "commissioner.h"
#include "test_fabric.h"

#include <access/AccessControl.h>
#include <app/server/Server.h>
#include <credentials/FabricTable.h>
#include <crypto/chip_crypto.h>
#include <lib/dnssd/Advertiser.h>

#include <algorithm>
#include <string>

namespace {

using namespace commissioner;

// Cluster ids passed to env.invoke and env.read; kPlug is the endpoint the On/Off reads and Toggle
// commands go to.
constexpr uint32_t kAdminCommissioning = 0x003C;
constexpr uint32_t kOnOff = 0x0006;
constexpr uint16_t kPlug = 1;
// Interaction Model status values as an answer's status byte carries them; Outcome compares
// against them, with kFailure paired with a cluster status from the list below.
constexpr uint8_t kFailure = 0x01;
constexpr uint8_t kConstraintError = 0x87;
constexpr uint8_t kUnsupportedAccess = 0x7E;
constexpr uint8_t kNeedsTimed = 0xC6;
constexpr uint8_t kFailsafeRequired = 0xCA;
// Administrator Commissioning's own statuses.
constexpr uint8_t kBusy = 2;
// Every refused verifier, iteration count or salt is expected to give this one; revoking with no
// window open gives kWindowNotOpen.
constexpr uint8_t kPakeParameterError = 3;
constexpr uint8_t kWindowNotOpen = 4;

constexpr chip::NodeId kOperatorNodeId = 0x0000'0000'0001'0CE0;
// The five-fabric test adds n (3 to 5) to this id, so each administrator it commissions has its
// own node id.
constexpr chip::NodeId kSecondAdminNodeId = 0x0000'0000'0002'ADD0;

// The enhanced window a commissioner asks for: its passcode gives the verifier.
struct Window {
    // Seconds the window stays open: the table expects 179 and 901 to be refused with a constraint
    // error, and the expiry check waits a little past this 300.
    uint16_t timeout = 300;
    // The same passcode opens PASE as the second commissioner (EstablishPase(Window{}.passcode)),
    // so that handshake only works when the device holds the verifier made from it.
    uint32_t passcode = 34567890;
    // Read back through the commissioning window manager as 0x123 once the window opens; 4096 is
    // expected to be refused.
    uint16_t discriminator = 0x123;
    // Sent as given; the rows with 999 and 100001 are expected to be refused, while verifier_of
    // still builds its verifier from an in-range count.
    uint32_t iterations = 2000;
    // 24 bytes of 0x5A; the rows that resize it to 15 or 33 bytes are expected to be refused.
    Bytes salt = Bytes(24, 0x5A);
    std::optional<Bytes> verifier; // instead of the passcode's
};

// Gives the explicit verifier when one is set, otherwise one generated from the passcode, so only
// the field under test is out of range.
Bytes verifier_of(const Window& w) {
    if(w.verifier) return *w.verifier;
    // A sound verifier also where the iterations or the salt are refused.
    const uint32_t iterations = std::clamp(w.iterations, chip::Crypto::kSpake2p_Min_PBKDF_Iterations,
        chip::Crypto::kSpake2p_Max_PBKDF_Iterations);
    // The verifier's salt is all 0x5A at a clamped length, so it equals the salt sent only when
    // w.salt is the default; a 33-byte row sends 24 bytes of 0x5A plus 9 zeros but signs with the
    // longest allowed salt of 0x5A.
    const Bytes salt(std::clamp(w.salt.size(), chip::Crypto::kSpake2p_Min_PBKDF_Salt_Length,
                         chip::Crypto::kSpake2p_Max_PBKDF_Salt_Length),
        0x5A);
    // EXPECT_EQ only records a failure, so a failed Generate or Serialize still returns the
    // buffer, filled or not.
    chip::Crypto::Spake2pVerifier v;
    EXPECT_EQ(v.Generate(iterations, chip::ByteSpan(salt.data(), salt.size()), w.passcode), CHIP_NO_ERROR);
    // Sized to the serialized length before Serialize writes into it through the span.
    Bytes out(chip::Crypto::kSpake2p_VerifierSerialized_Length);
    chip::MutableByteSpan span(out.data(), out.size());
    EXPECT_EQ(v.Serialize(span), CHIP_NO_ERROR);
    return out;
}

// The lambda captures w and the verifier by value, so the writer stays valid after a temporary
// Window{} passed in has gone; tags 0 to 4 carry timeout, verifier, discriminator, iterations and
// salt.
FieldWriter open_window(const Window& w) {
    const Bytes verifier = verifier_of(w);
    return [=](TLVWriter& t) {
        t.Put(ContextTag(0), w.timeout);
        t.PutBytes(ContextTag(1), verifier.data(), static_cast<uint32_t>(verifier.size()));
        t.Put(ContextTag(2), w.discriminator);
        t.Put(ContextTag(3), w.iterations);
        t.PutBytes(ContextTag(4), w.salt.data(), static_cast<uint32_t>(w.salt.size()));
    };
}

// Status and cluster status of an answer; a response command is none.
struct Outcome {
    std::optional<uint8_t> status;
    std::optional<uint8_t> clusterStatus;
    // The defaulted equality compares both optionals, so an absent cluster status differs from any
    // present one.
    bool operator==(const Outcome&) const = default;
};
// With no answer at all the status becomes 0xFF, which no expected row holds, so a lost answer
// fails every comparison.
Outcome outcome(const std::optional<InvokeAnswer>& a) {
    if(!a) return {0xFF, std::nullopt};
    return {a->status, a->clusterStatus};
}
// Lets gtest print both sides of a mismatched Outcome; a missing field shows as "-".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "status " << (o.status ? std::to_string(*o.status) : "-") << " cluster "
              << (o.clusterStatus ? std::to_string(*o.clusterStatus) : "-");
}

// The first administrator's fabric, committed over CASE; the initiator
// stays on that CASE session.
chip::FabricIndex commission(Env& env, const TestFabric& fabric, chip::NodeId admin) {
    // Assigned after csr_and_root succeeds, from the device key it returns, and then given the
    // administrator's node id.
    AddNocFields fields;
    Steps steps = csr_and_root(env, fabric);
    // Each failure returns 0, which callers check with ASSERT_NE against 0.
    if(!steps.deviceKey) return 0;
    fields = noc_for(fabric, *steps.deviceKey);
    fields.admin = admin;
    // AddNOC (command 0x06) must come back as a response command 0x08 whose field 0 is 0; field 1
    // then holds the new fabric's index.
    const auto noc = env.invoke(kOperationalCredentials, 0x06, add_noc(fields));
    if(!noc || noc->command != 0x08u || noc->fields.at(0).u != 0) return 0;
    const auto index = static_cast<chip::FabricIndex>(noc->fields.at(1).u);
    // Moves the initiator onto a CASE session as `admin` before CommissioningComplete, so the
    // commit goes over the new fabric and the caller keeps that session.
    if(env.initiator.EstablishCase(fabric, fabric.Issue(admin), kDeviceNodeId) != CHIP_NO_ERROR) return 0;
    // CommissioningComplete (0x04); error_code reads field 0 of the 0x05 response, and anything
    // but 0 counts as failure.
    if(error_code(env.invoke(kGeneralCommissioning, 0x04), 0x05) != 0u) return 0;
    return index;
}

struct WindowAttributes {
    // 0xFF stays when attribute 0 cannot be read, so a failed read never looks like a closed (0)
    // or enhanced (1) window.
    uint64_t status = 0xFF;
    std::optional<uint64_t> adminFabric; // none: null
    std::optional<uint64_t> adminVendor;
};
// Reads attribute 0 (window status), 1 (admin fabric) and 2 (admin vendor) one by one.
WindowAttributes window_attributes(Env& env) {
    WindowAttributes a;
    if(const auto r = env.read(kAdminCommissioning, 0x0000)) a.status = r->value.u;
    auto nullable = [&](uint32_t attribute) -> std::optional<uint64_t> {
        const auto r = env.read(kAdminCommissioning, attribute);
        // A failed read and a null value both become nullopt, so the closed-window checks also
        // pass when the read fails.
        if(!r || r->value.type == chip::TLV::kTLVType_Null) return std::nullopt;
        return r->value.u;
    };
    a.adminFabric = nullable(0x0001);
    a.adminVendor = nullable(0x0002);
    return a;
}

// nullopt when the read fails or carries a status; otherwise the attribute's boolean.
std::optional<bool> on_off(Env& env) {
    const auto r = env.read(kOnOff, 0x0000, kPlug);
    if(!r || r->status) return std::nullopt;
    return r->value.b;
}

// Toggle (0x02) without a timed request, reduced to its status; no answer gives nullopt.
std::optional<uint8_t> toggle(Env& env) {
    const auto a = env.invoke(kOnOff, 0x02, {}, false, kPlug);
    return a ? a->status : std::nullopt;
}

// Gives `node` of `fabric` Operate on the whole node.
void add_operator(chip::FabricIndex fabric, chip::NodeId node) {
    // Held while the access control list is written directly rather than through the initiator.
    StackLock lock;
    chip::Access::Entry e;
    e.fabricIndex = fabric;
    e.privilege = chip::Access::Privilege::kOperate;
    // A CASE entry whose one subject is `node`, scoped to `fabric`, with no targets, so it covers
    // the whole node.
    e.authMode = chip::Access::AuthMode::kCase;
    e.subjects[0] = node;
    e.subjectCount = 1;
    EXPECT_EQ(chip::Access::GetAccessControl().CreateEntry(e), CHIP_NO_ERROR);
}

// A node with its first administrator's fabric committed: `body` runs on
// that administrator's CASE session.
void administered(const std::function<void(Env&, const TestFabric&, chip::FabricIndex)>& body, bool withIcac = false) {
    // Each test starts from an empty store, so fabric indices begin at 1 and no window is left
    // over.
    erase_store();
    // The whole scenario runs under a budget of 1800 s of virtual time.
    ASSERT_TRUE(run([&] {
        auto env = start_commissioning();
        const TestFabric fabric(0x0000'0000'0000'A001, withIcac);
        const chip::FabricIndex index = commission(*env, fabric, kAdminNodeId);
        ASSERT_NE(index, 0);
        // A committed commission must leave the window closed, so every body starts with no window
        // open.
        ASSERT_FALSE(window_open());
        body(*env, fabric, index);
        stop(*env);
    }, 1800 * sim::kNsPerS));
}

bool commissionable_advertised() {
    StackLock lock;
    return chip::Dnssd::ServiceAdvertiser::Instance().IsCommissionableAdvertised();
}

// Rows run in order on one administrator session, so each refusal must come before "valid" and
// "again while it is open" must follow it.
TEST(MatterAdministration, OpenCommissioningWindowAnswersAsItsFieldsAndTheWindowAllow) {
    struct Row {
        const char* name;
        Window window;
        bool timed;
        Outcome expected;
    };
    // 96 bytes of 1, one byte shorter than notAPoint's 97; both are expected to be refused with
    // the PAKE parameter error.
    Window shortVerifier;
    shortVerifier.verifier = Bytes(96, 1);
    Window notAPoint;
    notAPoint.verifier = Bytes(97, 1);
    // Copies a default Window and applies one change, so each row differs from the valid one in a
    // single field.
    auto with = [](auto change) {
        Window w;
        change(w);
        return w;
    };
    const Row rows[] = {
        {"not timed", Window{}, false, {kNeedsTimed, {}}},
        {"a verifier of 96 bytes", shortVerifier, true, {kFailure, kPakeParameterError}},
        {"a verifier whose L is no point", notAPoint, true, {kFailure, kPakeParameterError}},
        {"999 iterations", with([](Window& w) { w.iterations = 999; }), true, {kFailure, kPakeParameterError}},
        {"100001 iterations", with([](Window& w) { w.iterations = 100001; }), true, {kFailure, kPakeParameterError}},
        {"a salt of 15 bytes", with([](Window& w) { w.salt.resize(15); }), true, {kFailure, kPakeParameterError}},
        {"a salt of 33 bytes", with([](Window& w) { w.salt.resize(33); }), true, {kFailure, kPakeParameterError}},
        {"179 s", with([](Window& w) { w.timeout = 179; }), true, {kConstraintError, {}}},
        {"901 s", with([](Window& w) { w.timeout = 901; }), true, {kConstraintError, {}}},
        {"discriminator 4096", with([](Window& w) { w.discriminator = 4096; }), true, {kConstraintError, {}}},
        {"valid", Window{}, true, {0x00, {}}},
        {"again while it is open", Window{}, true, {kFailure, kBusy}},
    };
    administered([&](Env& env, const TestFabric&, chip::FabricIndex index) {
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(outcome(env.invoke(kAdminCommissioning, 0x00, open_window(row.window), row.timed)), row.expected);
            // Refused, nothing opened.
            if(row.expected.status != 0x00 && row.expected.clusterStatus != kBusy) {
                EXPECT_FALSE(window_open());
            }
        }
        // The window opened by "valid" is still open here, its attributes naming the opener's
        // fabric and vendor.
        const WindowAttributes open = window_attributes(env);
        EXPECT_EQ(open.status, 1u); // enhanced
        EXPECT_EQ(open.adminFabric, index);
        EXPECT_EQ(open.adminVendor, kAdminVendorId);
        EXPECT_TRUE(commissionable_advertised());
        {
            StackLock lock;
            // Needs the stack lock because the commissioning window manager is read directly.
            EXPECT_EQ(Server::GetInstance().GetCommissioningWindowManager().GetDiscriminator(), 0x123);
        }
        // Its time runs out: closed, nobody named.
        run_loop_for(300'500);
        const WindowAttributes closed = window_attributes(env);
        EXPECT_EQ(closed.status, 0u);
        EXPECT_FALSE(closed.adminFabric);
        EXPECT_FALSE(closed.adminVendor);
        EXPECT_FALSE(commissionable_advertised());
        // A fail-safe armed by the administrator: busy too.
        EXPECT_EQ(error_code(env.invoke(kGeneralCommissioning, 0x00, arm(60, 1)), 0x01), 0u);
        // The window is closed now, yet a valid request is expected to be busy while the fail-safe
        // is armed.
        EXPECT_EQ(outcome(env.invoke(kAdminCommissioning, 0x00, open_window(Window{}), true)), (Outcome{kFailure, kBusy}));
    });
}

TEST(MatterAdministration, RevokeCommissioningClosesTheWindowAndEndsItsCommissioning) {
    struct Step {
        std::string name;
        Outcome got;
    };
    std::vector<Step> steps;
    // Each starts opposite to what is expected, so a step never reached fails its check.
    bool armedBefore = false;
    bool armedAfter = true;
    size_t sessionsBefore = 0;
    size_t sessionsAfter = 0;
    WindowAttributes after;
    administered([&](Env& env, const TestFabric& fabric, chip::FabricIndex) {
        // Outcomes are collected and checked after administered returns, so every step can be
        // checked against its name.
        auto revoke = [&](const std::string& name, bool timed) {
            steps.push_back({name, outcome(env.invoke(kAdminCommissioning, 0x02, {}, timed))});
        };
        revoke("no window open", true);
        ASSERT_EQ(outcome(env.invoke(kAdminCommissioning, 0x00, open_window(Window{}), true)), (Outcome{0x00, {}}));
        // Refused without a timed request, the window stays open for the PASE that follows.
        revoke("not timed", false);
        // A second commissioner comes by PASE on the window's passcode.
        ASSERT_EQ(env.initiator.EstablishPase(Window{}.passcode), CHIP_NO_ERROR);
        // Read while the initiator sits on the PASE session; the test expects the fail-safe armed
        // here.
        armedBefore = fail_safe().armed;
        sessionsBefore = device_sessions();
        // Back on the administrator's CASE session, since the revocation is sent from that fabric.
        ASSERT_EQ(env.initiator.EstablishCase(fabric, fabric.Issue(kAdminNodeId), kDeviceNodeId), CHIP_NO_ERROR);
        revoke("open, its commissioner in PASE", true);
        // Gives the revocation's follow-up work 10 ms to end the PASE session and disarm the
        // fail-safe.
        run_loop_for(10);
        armedAfter = fail_safe().armed;
        sessionsAfter = device_sessions();
        after = window_attributes(env);
        revoke("closed already", true);
        // The window's passcode finds no responder.
        EXPECT_EQ(env.initiator.EstablishPase(Window{}.passcode, 20000), CHIP_ERROR_TIMEOUT);
        // No status report, so the failed PASE is silence from the device, not a refusal.
        EXPECT_FALSE(env.initiator.LastStatusReport().has_value());
    });
    const std::vector<std::pair<std::string, Outcome>> expected = {
        {"no window open", {kFailure, kWindowNotOpen}},
        {"not timed", {kNeedsTimed, {}}},
        {"open, its commissioner in PASE", {0x00, {}}},
        {"closed already", {kFailure, kWindowNotOpen}},
    };
    // Names are compared too, so a skipped or reordered step shows up rather than shifting the
    // results.
    ASSERT_EQ(steps.size(), expected.size());
    for(size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(steps[i].name, expected[i].first);
        EXPECT_EQ(steps[i].got, expected[i].second) << steps[i].name;
    }
    EXPECT_TRUE(armedBefore);
    EXPECT_FALSE(armedAfter);
    EXPECT_EQ(sessionsBefore, 2u); // the administrator's CASE and the PASE
    EXPECT_EQ(sessionsAfter, 2u);  // the PASE went, the new CASE came
    EXPECT_EQ(after.status, 0u);
    EXPECT_FALSE(after.adminFabric);
}

TEST(MatterAdministration, AnOperatorMayNotAdministerTheWindowNorUpdateTheNoc) {
    std::vector<std::pair<const char*, std::optional<uint8_t>>> got;
    administered([&](Env& env, const TestFabric& fabric, chip::FabricIndex index) {
        // Operate on the whole node for the operator, which is enough for Toggle but not for the
        // administration commands.
        add_operator(index, kOperatorNodeId);
        ASSERT_EQ(env.initiator.EstablishCase(fabric, fabric.Issue(kOperatorNodeId), kDeviceNodeId), CHIP_NO_ERROR);
        // Only the IM status matters here; an access refusal comes before any field of the command
        // is looked at.
        auto status = [](const std::optional<InvokeAnswer>& a) { return a ? a->status : std::nullopt; };
        got.push_back({"OpenCommissioningWindow", status(env.invoke(kAdminCommissioning, 0x00, open_window(Window{}), true))});
        got.push_back({"RevokeCommissioning", status(env.invoke(kAdminCommissioning, 0x02, {}, true))});
        // UpdateNOC with 10 bytes of 1 as its NOC; an operator is expected to get no further than
        // the access check.
        got.push_back({"UpdateNOC", status(env.invoke(kOperationalCredentials, 0x07, with_bytes(0, Bytes(10, 1))))});
        got.push_back({"Toggle", toggle(env)});
    });
    const std::vector<std::pair<const char*, std::optional<uint8_t>>> expected = {
        {"OpenCommissioningWindow", kUnsupportedAccess},
        {"RevokeCommissioning", kUnsupportedAccess},
        {"UpdateNOC", kUnsupportedAccess},
        {"Toggle", 0x00},
    };
    ASSERT_EQ(got.size(), expected.size());
    for(size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].second, expected[i].second) << got[i].first;
}

struct TwoFabrics {
    chip::FabricIndex first = 0;
    chip::FabricIndex second = 0;
    WindowAttributes afterSecond;
    // Counts taken with both fabrics in place: fabrics in the table and operational services
    // advertised.
    uint8_t fabrics = 0;
    size_t services = 0;
    std::vector<std::optional<uint8_t>> toggles;
    std::vector<std::optional<bool>> readsAfter;
    std::optional<uint64_t> removed;
    uint8_t fabricsAfterRemoval = 0;
    size_t servicesAfterRemoval = 0;
    // True until read, so a removal step that never ran fails the EXPECT_FALSE.
    bool windowAfterRemoval = true;
    // CHIP_NO_ERROR until read, so a CASE attempt that never ran fails the expected
    // INVALID_CASE_PARAMETER.
    CHIP_ERROR firstCaseAfterRemoval = CHIP_NO_ERROR;
    std::optional<uint16_t> firstCaseRefusal; // the status report's protocol code
};

TEST(MatterAdministration, ASecondFabricOverTheEnhancedWindowAndEachAdministratorControlsTheNode) {
    TwoFabrics got;
    administered([&](Env& env, const TestFabric& first, chip::FabricIndex index) {
        got.first = index;
        ASSERT_EQ(outcome(env.invoke(kAdminCommissioning, 0x00, open_window(Window{}), true)), (Outcome{0x00, {}}));
        // The second ecosystem: PASE on the window, its own root and admin.
        const TestFabric second(0x0000'0000'0000'B002, true);
        ASSERT_EQ(env.initiator.EstablishPase(Window{}.passcode), CHIP_NO_ERROR);
        // Runs over the PASE session; it ends on CASE as the second administrator, so the first
        // toggle comes from the second fabric.
        got.second = commission(env, second, kSecondAdminNodeId);
        ASSERT_NE(got.second, 0);
        got.afterSecond = window_attributes(env);
        got.fabrics = fabric_count();
        got.services = operational_services();
        got.toggles.push_back(toggle(env));
        // The second toggle comes from the first administrator, showing each fabric controls the
        // node.
        ASSERT_EQ(env.initiator.EstablishCase(first, first.Issue(kAdminNodeId), kDeviceNodeId), CHIP_NO_ERROR);
        got.toggles.push_back(toggle(env));
        // The first removes its own fabric; the second stays in control.
        const auto removed = env.invoke(kOperationalCredentials, 0x0A, [&](TLVWriter& w) { w.Put(ContextTag(0), got.first); });
        if(removed && removed->command == 0x08u) got.removed = removed->fields.at(0).u;
        // Lets the removal's follow-up work (sessions, advertising) finish before the counts are
        // read.
        run_loop_for(10);
        got.fabricsAfterRemoval = fabric_count();
        got.servicesAfterRemoval = operational_services();
        got.windowAfterRemoval = window_open();
        // The first fabric's CASE attempt fails; the status report, if any, gives its protocol
        // code.
        got.firstCaseAfterRemoval = env.initiator.EstablishCase(first, first.Issue(kAdminNodeId), kDeviceNodeId);
        if(env.initiator.LastStatusReport()) got.firstCaseRefusal = env.initiator.LastStatusReport()->GetProtocolCode();
        // The second administrator takes over for the third toggle and the read.
        ASSERT_EQ(env.initiator.EstablishCase(second, second.Issue(kSecondAdminNodeId), kDeviceNodeId), CHIP_NO_ERROR);
        got.toggles.push_back(toggle(env));
        got.readsAfter.push_back(on_off(env));
    });
    EXPECT_NE(got.second, got.first);
    // Commissioning completed: the window closed.
    EXPECT_EQ(got.afterSecond.status, 0u);
    EXPECT_FALSE(got.afterSecond.adminFabric);
    EXPECT_EQ(got.fabrics, 2);
    EXPECT_EQ(got.services, 2u);
    EXPECT_EQ(got.toggles, (std::vector<std::optional<uint8_t>>{0x00, 0x00, 0x00}));
    EXPECT_EQ(got.removed, 0u);
    EXPECT_EQ(got.fabricsAfterRemoval, 1);
    EXPECT_EQ(got.servicesAfterRemoval, 1u);
    // Another fabric is left: no window opens by itself.
    EXPECT_FALSE(got.windowAfterRemoval);
    // Its fabric is gone: the device knows no root for it.
    EXPECT_EQ(got.firstCaseAfterRemoval, CHIP_ERROR_INVALID_CASE_PARAMETER);
    EXPECT_EQ(got.firstCaseRefusal,
        static_cast<uint16_t>(chip::Protocols::SecureChannel::StatusCode::kNoSharedTrustRoots));
    EXPECT_EQ(got.readsAfter, (std::vector<std::optional<bool>>{true})); // three toggles
}

TEST(MatterAdministration, FabricsAreAddedOverEnhancedWindowsUpToTheFiveSupported) {
    std::vector<chip::FabricIndex> added;
    std::optional<uint64_t> sixth;
    uint8_t count = 0;
    administered([&](Env& env, const TestFabric&, chip::FabricIndex index) {
        added.push_back(index);
        // The first fabric has index 1, so n = 2 to 5 fill indices 2 to 5 and n = 6 tries a sixth.
        for(uint64_t n = 2; n <= 6; n++) {
            SCOPED_TRACE(n);
            // Each new administrator opens the window for the next one.
            ASSERT_EQ(outcome(env.invoke(kAdminCommissioning, 0x00, open_window(Window{}), true)), (Outcome{0x00, {}}));
            // A fresh commissioner each time (the initiator keeps every session it made).
            env.initiator.Shutdown();
            // Init after Shutdown gives the new commissioner an initiator with no sessions of its
            // own.
            ASSERT_EQ(env.initiator.Init(), CHIP_NO_ERROR);
            ASSERT_EQ(env.initiator.EstablishPase(Window{}.passcode), CHIP_NO_ERROR);
            // A distinct root per n, so every fabric is new to the device.
            const TestFabric fabric(0x0000'0000'0000'F000 + n, false);
            if(n < 6) {
                added.push_back(commission(env, fabric, kSecondAdminNodeId + n));
                continue;
            }
            Steps steps;
            // add_fabric is expected to give 0 for the sixth fabric; its NOCResponse status is
            // kept from steps.
            EXPECT_EQ(add_fabric(env, fabric, &steps), 0);
            if(steps.noc && steps.noc->command == 0x08u) sixth = steps.noc->fields.at(0).u;
        }
        count = fabric_count();
    });
    EXPECT_EQ(added, (std::vector<chip::FabricIndex>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sixth, 5u); // TableFull
    EXPECT_EQ(count, 5);
}

TEST(MatterAdministration, RemovingTheOpenersFabricLeavesTheWindowOpenWithoutItsAdministrator) {
    WindowAttributes got;
    administered([&](Env& env, const TestFabric& first, chip::FabricIndex) {
        // The first window, opened by the first administrator, closes when the second fabric's
        // commissioning completes.
        ASSERT_EQ(outcome(env.invoke(kAdminCommissioning, 0x00, open_window(Window{}), true)), (Outcome{0x00, {}}));
        const TestFabric second(0x0000'0000'0000'B003, false);
        ASSERT_EQ(env.initiator.EstablishPase(Window{}.passcode), CHIP_NO_ERROR);
        ASSERT_NE(commission(env, second, kSecondAdminNodeId), 0);
        // A third window, by the second administrator, then its fabric goes
        // by the first one's hand.
        ASSERT_EQ(outcome(env.invoke(kAdminCommissioning, 0x00, open_window(Window{}), true)), (Outcome{0x00, {}}));
        // The second fabric's index, read from the open window's admin fabric attribute.
        const chip::FabricIndex opener = static_cast<chip::FabricIndex>(*window_attributes(env).adminFabric);
        ASSERT_EQ(env.initiator.EstablishCase(first, first.Issue(kAdminNodeId), kDeviceNodeId), CHIP_NO_ERROR);
        // Removes the opener's fabric from the first administrator's session while that window
        // stays open.
        const auto removed = env.invoke(kOperationalCredentials, 0x0A, [&](TLVWriter& w) { w.Put(ContextTag(0), opener); });
        ASSERT_TRUE(removed && removed->command == 0x08u);
        run_loop_for(10);
        got = window_attributes(env);
    });
    // The window is expected still enhanced and open, its admin fabric null but its vendor kept.
    EXPECT_EQ(got.status, 1u);
    EXPECT_FALSE(got.adminFabric);
    EXPECT_EQ(got.adminVendor, kAdminVendorId);
}

// ---------------------------------------------------------------------------
// UpdateNOC

// The fabric's NOC, or its ICAC, as the table gives it.
Bytes stored_cert(chip::FabricIndex index, bool icac) {
    StackLock lock;
    // Sized for the largest certificate; the fetch shrinks the span to the stored certificate's
    // length.
    uint8_t buf[chip::Credentials::kMaxCHIPCertLength];
    chip::MutableByteSpan span(buf);
    const chip::FabricTable& table = Server::GetInstance().GetFabricTable();
    EXPECT_EQ(icac ? table.FetchICACert(index, span) : table.FetchNOCCert(index, span), CHIP_NO_ERROR);
    // Copies only the span the fetch left, not the whole buffer.
    return Bytes(span.begin(), span.end());
}
Bytes stored_noc(chip::FabricIndex index) { return stored_cert(index, false); }
Bytes stored_icac(chip::FabricIndex index) { return stored_cert(index, true); }

// kUndefinedNodeId when the index names no fabric.
chip::NodeId node_id(chip::FabricIndex index) {
    StackLock lock;
    const chip::FabricInfo* f = Server::GetInstance().GetFabricTable().FindFabricWithIndex(index);
    return f ? f->GetNodeId() : chip::kUndefinedNodeId;
}

TEST(MatterAdministration, UpdateNocInItsOrderUnderTheFailSafe) {
    struct Expect {
        const char* name;
        std::optional<uint8_t> status;     // IM status
        std::optional<uint64_t> nocStatus; // NOCResponse StatusCode
    };
    // Answers kept in call order with their names and checked against `expected` after the run.
    std::vector<std::pair<std::string, std::optional<InvokeAnswer>>> got;
    Bytes oldNoc, newNoc, nocAfterCommit, icacAfterCommit, icac;
    chip::NodeId nodeAfterUpdate = 0, nodeAfterCommit = 0;
    // Starts as an error, so a CASE attempt that never ran fails the check.
    CHIP_ERROR caseOnNewId = CHIP_ERROR_INTERNAL;
    administered([&](Env& env, const TestFabric& fabric, chip::FabricIndex index) {
        // A root the device does not know, for the "from another root" step.
        const TestFabric stranger(0x0000'0000'0000'5EED, false);
        auto note = [&](const char* name, std::optional<InvokeAnswer> a) { got.emplace_back(name, a); };
        oldNoc = stored_noc(index);
        // Sent before any fail-safe, with the stored NOC and no ICAC.
        note("without the fail-safe", env.invoke(kOperationalCredentials, 0x07, update_noc(oldNoc, std::nullopt)));
        ASSERT_EQ(error_code(env.invoke(kGeneralCommissioning, 0x00, arm(60, 1)), 0x01), 0u);
        note("before CSRRequest", env.invoke(kOperationalCredentials, 0x07, update_noc(oldNoc, std::nullopt)));
        // A CSR for AddNOC (false); a NOC on its key is expected to be refused by UpdateNOC.
        const auto plainKey = csr_key(env.invoke(kOperationalCredentials, 0x04, csr_request(false)));
        ASSERT_TRUE(plainKey);
        note("after a CSRRequest for AddNOC",
            env.invoke(kOperationalCredentials, 0x07, update_noc(fabric.IssueNOC(kUpdatedNodeId, *plainKey), std::nullopt)));
        // A CSR for UpdateNOC (true); AddNOC is then refused, and only NOCs on this key are taken.
        const auto key = csr_key(env.invoke(kOperationalCredentials, 0x04, csr_request(true)));
        ASSERT_TRUE(key);
        note("AddNOC after a CSRRequest for UpdateNOC", env.invoke(kOperationalCredentials, 0x06, add_noc(noc_for(fabric, *key))));
        note("from another root",
            env.invoke(kOperationalCredentials, 0x07, update_noc(stranger.IssueNOC(kUpdatedNodeId, *key), std::nullopt)));
        // A NOC issued on some other key than the CSR's, with the fabric's ICAC.
        note("for another key", env.invoke(kOperationalCredentials, 0x07,
                                    update_noc(fabric.Issue(kUpdatedNodeId).noc, fabric.icac)));
        newNoc = fabric.IssueNOC(kUpdatedNodeId, *key);
        note("UpdateNOC", env.invoke(kOperationalCredentials, 0x07, update_noc(newNoc, fabric.icac)));
        // The same NOC again after a successful update is expected to be refused with a constraint
        // error.
        note("UpdateNOC twice", env.invoke(kOperationalCredentials, 0x07, update_noc(newNoc, fabric.icac)));
        note("CSRRequest after UpdateNOC", env.invoke(kOperationalCredentials, 0x04, csr_request(true)));
        // Read before CommissioningComplete; the node id is already the updated one.
        nodeAfterUpdate = node_id(index);
        // The new identity serves CASE at once; the old session commits.
        note("CommissioningComplete", env.invoke(kGeneralCommissioning, 0x04));
        nocAfterCommit = stored_noc(index);
        icacAfterCommit = stored_icac(index);
        icac = fabric.icac;
        nodeAfterCommit = node_id(index);
        // CASE as the administrator to kUpdatedNodeId, so the committed identity must answer.
        caseOnNewId = env.initiator.EstablishCase(fabric, fabric.Issue(kAdminNodeId), kUpdatedNodeId);
    }, true);
    const Expect expected[] = {
        {"without the fail-safe", kFailsafeRequired, std::nullopt},
        {"before CSRRequest", std::nullopt, 4},                 // MissingCsr
        {"after a CSRRequest for AddNOC", kConstraintError, std::nullopt},
        {"AddNOC after a CSRRequest for UpdateNOC", kConstraintError, std::nullopt},
        {"from another root", std::nullopt, 3},                 // InvalidNOC
        {"for another key", std::nullopt, 1},                   // InvalidPublicKey
        {"UpdateNOC", std::nullopt, 0},
        {"UpdateNOC twice", kConstraintError, std::nullopt},
        {"CSRRequest after UpdateNOC", kConstraintError, std::nullopt},
        {"CommissioningComplete", std::nullopt, std::nullopt},
    };
    ASSERT_EQ(got.size(), std::size(expected));
    for(size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(got[i].first, expected[i].name);
        ASSERT_TRUE(got[i].second);
        // Each row checks one of three things: an IM status, a NOCResponse status in field 0, or a
        // successful CommissioningComplete.
        if(expected[i].status) {
            EXPECT_EQ(got[i].second->status, expected[i].status);
        } else if(expected[i].nocStatus) {
            EXPECT_EQ(got[i].second->command, 0x08u);
            // ~0ull stands for a missing field 0, so a response without one never equals a status
            // code.
            EXPECT_EQ(got[i].second->fields.count(0) ? got[i].second->fields.at(0).u : ~0ull, *expected[i].nocStatus);
        } else {
            EXPECT_EQ(error_code(got[i].second, 0x05), 0u);
        }
    }
    EXPECT_EQ(nodeAfterUpdate, kUpdatedNodeId);
    EXPECT_EQ(nodeAfterCommit, kUpdatedNodeId);
    EXPECT_EQ(nocAfterCommit, newNoc);
    EXPECT_NE(nocAfterCommit, oldNoc);
    // The ICAC is expected unchanged after an UpdateNOC that sent the fabric's own ICAC again.
    EXPECT_EQ(icacAfterCommit, icac);
    EXPECT_EQ(caseOnNewId, CHIP_NO_ERROR);
}

TEST(MatterAdministration, AnUpdatedNocIsRevertedWhenTheFailSafeRunsOut) {
    Bytes oldNoc, updated, reverted;
    chip::NodeId nodeReverted = 0;
    CHIP_ERROR caseOnOldId = CHIP_ERROR_INTERNAL;
    size_t services = 0;
    administered([&](Env& env, const TestFabric& fabric, chip::FabricIndex index) {
        oldNoc = stored_noc(index);
        ASSERT_EQ(error_code(env.invoke(kGeneralCommissioning, 0x00, arm(60, 1)), 0x01), 0u);
        const auto key = csr_key(env.invoke(kOperationalCredentials, 0x04, csr_request(true)));
        ASSERT_TRUE(key);
        // No ICAC is sent, and this fabric has none (administered without withIcac).
        const auto answer =
            env.invoke(kOperationalCredentials, 0x07, update_noc(fabric.IssueNOC(kUpdatedNodeId, *key), std::nullopt));
        ASSERT_TRUE(answer && answer->command == 0x08u);
        ASSERT_EQ(answer->fields.at(0).u, 0u);
        updated = stored_noc(index);
        // 61'000 ms is one second past the 60 s fail-safe, so it has expired and rolled the update
        // back.
        run_loop_for(61'000);
        reverted = stored_noc(index);
        nodeReverted = node_id(index);
        services = operational_services();
        caseOnOldId = env.initiator.EstablishCase(fabric, fabric.Issue(kAdminNodeId), kDeviceNodeId);
    });
    EXPECT_NE(updated, oldNoc);
    EXPECT_EQ(reverted, oldNoc);
    // The node answers to its old id again, and CASE to kDeviceNodeId succeeds with the old NOC.
    EXPECT_EQ(nodeReverted, kDeviceNodeId);
    EXPECT_EQ(services, 1u);
    EXPECT_EQ(caseOnOldId, CHIP_NO_ERROR);
}

// ---------------------------------------------------------------------------
// The end of a PASE session

TEST(MatterAdministration, TheFailSafesExpiryClosesThePaseSessionWithAStatusReport) {
    bool closed = false;
    uint64_t at = 0;
    size_t mark = 0;
    // No fabric is stored, so the fail-safe under test is the one of the commissioning started
    // below.
    erase_store();
    ASSERT_TRUE(run([&] {
        auto env = start_commissioning();
        // Log offset, so the search below only looks at text written after the session starts.
        mark = fw_test::log_text().size();
        // The initiator's own stack takes the CloseSession and ends its session.
        closed = run_loop_until([&] { return !env->initiator.Session(); }, 61'000);
        at = chip::System::SystemClock().GetMonotonicTimestamp().count();
        EXPECT_EQ(device_sessions(), 0u);
        stop(*env);
    }, 600 * sim::kNsPerS));
    EXPECT_TRUE(closed);
    // Not before the 60 s fail-safe: an earlier close would come from something else.
    EXPECT_GE(at, 60'000u);
    // On failure, prints the log written since the mark.
    EXPECT_NE(fw_test::log_text().find("closed by its peer", mark), std::string::npos) << fw_test::log_text().substr(mark);
}

} // namespace
