// The crypto self-test tool as a developer sees it: typed into the device's
// shell over the simulated link, on virtual time, its transcript checked by
// outside oracles (hashlib, hmac, openssl, python3-cryptography).
#include "crypto_test_support.h"
#include "tool_shell.h"

#include "mivo/core/memmgr.h"
#include "system/crypto_test/crypto_test_vectors.h"

#include <psa/crypto.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace intercom_peer;
using namespace crypto_test;

namespace {

namespace v = crypto_test_vectors;

using tool_shell::kDeadline;
using tool_shell::kMs;
constexpr uint64_t kLineTimeout = 120 * tool_shell::kS;

const std::string R = "\033[31m";
const std::string G = "\033[32m";
const std::string O = "\033[0m";
const std::string kToolPrompt = "\r\ncrypto_test>: ";
const std::string kBanner = "\r\n+-------------------------------+\r\n"
                            "| Welcome to crypto test shell! |\r\n"
                            "+-------------------------------+\r\n\r\n";

std::string hex_of(const uint8_t* bytes, size_t size) {
    return to_hex(bytes, size);
}

std::string hex_of(const char* text) {
    return to_hex(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// As the tool prints it.
std::string upper(std::string text) {
    for(char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The device as it starts the link and its shell, with `crypto_test` and
// `crypto` in the main registry. The NWP is down until a command brings it
// up.
class CryptoTestTool : public tool_shell::ToolShellTest {
protected:
    void SetUp() override {
        // PSA's one-time set-up stays out of the heap figures.
        boot([] { EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS); });
    }

    // A fresh shell with the tool open in it: its banner, then its prompt.
    void enter_tool() {
        const size_t from = enter("crypto_test", "crypto_test");
        EXPECT_EQ(term->text.substr(from, std::string("crypto_test\r\n").size() + kBanner.size() + kToolPrompt.size()),
            "crypto_test\r\n" + kBanner + kToolPrompt);
    }

    // Leaves the tool and closes the shell.
    void close_tool() {
        leave();
        term->disconnect();
        term->run(200 * kMs);
    }

    // A line typed at the main prompt of the open shell: what it printed,
    // from after its echo up to the next main prompt.
    std::string main_line(const std::string& line) {
        const size_t from = term->text.size();
        term->type(line + "\r");
        EXPECT_TRUE(term->wait_for(kShellPrompt, kLineTimeout, from)) << line << "\n" << term->text.substr(from);
        const size_t start = term->text.find(line + "\r\n", from);
        const size_t end = term->text.find(kShellPrompt, from);
        if(start == std::string::npos || end == std::string::npos || end < start) return term->text.substr(from);
        return term->text.substr(start + line.size() + 2, end - start - line.size() - 2);
    }
};

// Runs the transcript checker over `text`; its report.
::testing::AssertionResult transcript_checks(const std::string& text, const std::string& expect) {
    TempDir dir;
    const std::string path = dir.file("transcript.txt");
    write_file(path, Bytes(text.begin(), text.end()));
    char subject[64];
    std::snprintf(subject, sizeof(subject), "CN = Matter Light #1 Mvid:%04X Mpid:%04X",
        static_cast<unsigned>(v::csr_vendor_id), static_cast<unsigned>(v::csr_product_id));
    const Bytes hmac_key(v::hmac_key_size, v::hmac_key_byte);
    const std::string command = std::string("/usr/bin/python3 ") + K37_CHECK_TRANSCRIPT + " " + path +
                                " --aes-key " + hex_of(v::aes_key) + " --aes-iv " + hex_of(v::aes_iv) +
                                " --hmac-key " + to_hex(hmac_key) + " --p256-public " +
                                hex_of(v::p256_public, sizeof(v::p256_public)) + " --p224-public " +
                                hex_of(v::p224_public, sizeof(v::p224_public)) + " --csr-private " +
                                hex_of(v::csr_private, sizeof(v::csr_private)) + " --subject '" + subject +
                                "' --expect " + expect + " 2>&1";
    std::string output;
    const int status = run(command, &output);
    if(status != 0) return ::testing::AssertionFailure() << output;
    return ::testing::AssertionSuccess() << output;
}

struct Series {
    const char* command;
    std::vector<std::string> greens; // each verdict line, with its count
    std::vector<size_t> counts;
    const char* done;
};

std::vector<Series> series() {
    return {
        {"aes", {" mode success\r\n"}, {18}, "Crypto AES Encryption done\r\n"},
        {"ecdsa", {G + " ECDSA signature_test success" + O, G + "ECDSA mode success\r\n" + O,
                      G + " ECDSA mode success" + O},
            {1, 3, 9}, "Crypto ECDSA done\r\n"},
        {"hmac", {"mode success" + O + "\r\n"}, {8}, "Crypto HMAC done\r\n"},
        {"sha", {"mode success" + O + "\r\n"}, {5}, "Crypto SHA done\r\n"},
        {"mbedtls_edsa",
            {G + "PSA crypto library initialization Success\r\n" + O, G + "Import Key success\r\n" + O,
                G + "Export Public Key from Private Key Success\r\n" + O, G + "Destroy Key Success\r\n" + O,
                G + "Public Key generated and Public Key Check match\r\n" + O,
                G + "Sign Message with Private Key Success\r\n" + O, G + "Import Public Key Success\r\n" + O,
                G + "Signature Verification with Public Key Success\r\n" + O},
            {1, 2, 1, 3, 1, 1, 1, 1}, "Crypto MbedTLS ECDSA done\r\n"},
        {"csr",
            {G + "PSA crypto library initialization Success\r\n" + O, G + "Import Key success\r\n" + O,
                G + "Subject name set to: CN=Matter Light #1 Mvid:FFF1 Mpid:8005\r\n" + O,
                G + "Key context setup successful\r\n" + O, G + "CSR in PEM format generated successfully\r\n" + O,
                G + "CSR in DER format generated successfully\r\n" + O},
            {1, 1, 1, 1, 1, 1}, nullptr},
    };
}

TEST_F(CryptoTestTool, EveryVerdictGreenAndTheOraclesAgree) {
    // What a first NWP boot keeps for good is not the tool's.
    enter_tool();
    close_tool();
    const size_t free_before = memmgr_get_free_heap();
    enter_tool();
    EXPECT_TRUE(mivo_hal_nwp_is_initialized());
    std::string transcript;
    for(const Series& s : series()) {
        SCOPED_TRACE(s.command);
        const std::string out = nested(s.command);
        transcript += out;
        EXPECT_EQ(count_of(out, R), 0u) << out;
        for(size_t i = 0; i < s.greens.size(); i++) {
            EXPECT_EQ(count_of(out, s.greens[i]), s.counts[i]) << s.greens[i] << "\n" << out;
        }
        if(s.done) {
            EXPECT_EQ(out.substr(out.size() - std::strlen(s.done)), s.done) << out;
        }
    }
    // The tool brought the NWP up, so its end takes it down; all it took is
    // given back once the shell is closed.
    close_tool();
    EXPECT_FALSE(mivo_hal_nwp_is_initialized());
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
    EXPECT_TRUE(transcript_checks(transcript, "aes=18,ecdsa=12,hmac=8,sha=5,csr=2"));
    // The oracles do look: one changed digit in any checked line fails them.
    for(const char* tag : {"msg ecrypt =\t", "Signature =\t", "Digest =\t\t", "Digest =\t"}) {
        SCOPED_TRACE(tag);
        std::string changed = transcript;
        const size_t at = changed.find(tag);
        ASSERT_NE(at, std::string::npos);
        char& digit = changed[at + std::strlen(tag) + 3];
        digit = digit == '0' ? '1' : '0';
        EXPECT_FALSE(transcript_checks(changed, ""));
    }
}

TEST_F(CryptoTestTool, PrintedShapes) {
    enter_tool();
    const std::string sha = nested("sha");
    // The message with its NUL: 113 bytes, the last one 00.
    const std::string message = "Message =\t\t" + upper(hex_of(v::sha_message)) + "00\r\n";
    EXPECT_EQ(count_of(sha, message), 5u) << sha;
    EXPECT_NE(sha.find("Digest =\t\t09330C33"), std::string::npos) << sha;

    const std::string aes = nested("aes");
    // Past the 32 characters of the text, the 32 zero bytes of the buffer.
    std::string zeros;
    for(int i = 0; i < 32; i++) zeros += "[00]";
    EXPECT_EQ(count_of(aes, "msg decrypt= \t" + std::string(v::aes_message) + zeros + "\r\n"), 18u) << aes;
    EXPECT_EQ(aes.find(upper(hex_of(v::aes_key))), std::string::npos) << "the plain key is shown";

    const std::string csr = nested("csr");
    EXPECT_NE(csr.find("CSR in PEM format:\r\n\r\n-----BEGIN CERTIFICATE REQUEST-----\n"), std::string::npos)
        << csr;
}

// A failing engine call gives its own red verdict, and what follows from it
// only; the series runs to its end.
struct Injection {
    const char* name;
    NwpSimCryptoCall call;
    uint32_t after; // calls of the series that go through first
    const char* command;
    std::string red;
    size_t reds;
};

TEST_F(CryptoTestTool, InjectedFailuresGiveTheirRedVerdict) {
    const Injection cases[] = {
        {"AesEncrypt", NwpSimCryptoCall::Aes, 0, "aes", R + "MivoHalCryptoAesModeECB mode failed\r\n" + O, 1},
        // The decrypt of a later mode must not pass on the earlier mode's result.
        {"AesDecrypt", NwpSimCryptoCall::Aes, 3, "aes", R + "MivoHalCryptoAesModeCTR mode failed\r\n" + O, 1},
        {"HmacDigest", NwpSimCryptoCall::Hmac, 1, "hmac", R + "HMAC_SHA256 mode failed" + O + "\r\n", 1},
        {"ShaDigest", NwpSimCryptoCall::Sha, 4, "sha", R + "SHA224 mode failed" + O + "\r\n", 1},
        {"EcdsaStoredVerify", NwpSimCryptoCall::Ecdsa, 0, "ecdsa", R + " ECDSA signature_test failed" + O, 1},
        {"EcdsaSign", NwpSimCryptoCall::Ecdsa, 1, "ecdsa", R + " ECDSA mode failed" + O, 1},
        // The signature is then missing, so its verification fails too.
        {"PsaWrappedSign", NwpSimCryptoCall::Ecdsa, 0, "mbedtls_edsa",
            R + "Sign Message with Private key Failed with error: 0xFFFFFF6D\r\n" + O, 2},
    };
    enter_tool();
    for(const Injection& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t base = nwp_sim_crypto::call_count(c.call);
        const size_t from = term->text.size();
        if(c.after == 0) nwp_sim_crypto::fail_next(c.call, SL_STATUS_FAIL);
        term->type(std::string(c.command) + "\r");
        if(c.after > 0) {
            // Armed once the call is issued, before the NWP carries it out.
            ASSERT_TRUE(peer->run_until(
                [&] { return nwp_sim_crypto::call_count(c.call) > base + c.after; }, kLineTimeout, 10000));
            ASSERT_EQ(nwp_sim_crypto::call_count(c.call), base + c.after + 1);
            nwp_sim_crypto::fail_next(c.call, SL_STATUS_FAIL);
        }
        ASSERT_TRUE(term->wait_for(kToolPrompt, kLineTimeout, from + std::strlen(c.command) + 2)) << term->text;
        const std::string out = term->text.substr(from);
        EXPECT_EQ(count_of(out, R), c.reds) << out;
        EXPECT_EQ(count_of(out, c.red), 1u) << out;
        EXPECT_EQ(count_of(out, " done\r\n"), 1u) << out;
    }
}

TEST_F(CryptoTestTool, WithoutTheNwpNoShellOpens) {
    ASSERT_TRUE(term->open(kDeadline).has_value());
    nwp_sim::fail_next(NwpSimCall::WifiInit, SL_STATUS_FAIL);
    EXPECT_EQ(main_line("crypto_test"), R + "Failed to start crypto test app" + O + "\r\n");
    EXPECT_FALSE(mivo_hal_nwp_is_initialized());
    // Still the main shell: its commands, not the tool's.
    EXPECT_NE(main_line("sha").find(R + "could not find command `sha`"), std::string::npos);
    EXPECT_EQ(count_of(fw_test::log_text(), "Stopping"), 1u) << fw_test::log_text();
}

TEST_F(CryptoTestTool, NwpHeldElsewhereStaysUp) {
    ASSERT_TRUE(term->open(kDeadline).has_value());
    ASSERT_NE(main_line("crypto init").find("RET: 0"), std::string::npos);
    term->disconnect();
    enter_tool();
    EXPECT_EQ(count_of(nested("sha"), G), 5u);
    leave();
    EXPECT_TRUE(mivo_hal_nwp_is_initialized());
    ASSERT_NE(main_line("crypto deinit").find("RET: 0"), std::string::npos);
    EXPECT_FALSE(mivo_hal_nwp_is_initialized());
}

} // namespace
