/*
 * Shared helpers for the crypto tests. A parser turns the RFC 6979 vector text into EcdsaVector
 * cases, and a scratch directory removes itself when destroyed. Whole-file byte I/O and a shell
 * runner capture a command's combined output and exit status. The DER helpers wrap an EC point as
 * a public key and unpack an ECDSA signature into fixed-width r and s. A gtest listener,
 * registered during static initialization, erases the simulated common flash before each test, so
 * no test sees flash left by the one before.
 */
#include "crypto_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <sstream>

namespace crypto_test {

// Reads the file line by line as a small state machine. A banner line (one that also holds
// '=====') sets the curve. A '# RFC 6979' heading starts a new case that carries that curve, its
// hash and the key last seen. An 's' line closes the case and appends it. The key lines (x, Ux,
// Uy) can come before several headings, so they are kept outside `current` and copied into each
// new case.
std::vector<EcdsaVector> rfc6979_vectors() {
    std::ifstream in(K37_VECTORS_DIR "/rfc6979_ecdsa.txt");
    EXPECT_TRUE(in) << "vectors missing";
    std::vector<EcdsaVector> out;
    EcdsaVector current;
    Bytes x, ux, uy;
    int curve = 0;
    std::string line;
    while(std::getline(in, line)) {
        if(line.find("curve NIST P-224") != std::string::npos && line.find("=====") != std::string::npos) curve = 224;
        if(line.find("curve NIST P-256") != std::string::npos && line.find("=====") != std::string::npos) curve = 256;
        if(line.rfind("# RFC 6979", 0) == 0 && line.find("=====") == std::string::npos) {
            current = {};
            current.curve_bits = curve;
            const size_t at = line.find("SHA-");
            // The hash name is the seven characters starting at 'SHA-', e.g. 'SHA-256' or
            // 'SHA-512'.
            current.hash = line.substr(at, 7);
            current.x = x;
            current.ux = ux;
            current.uy = uy;
            continue;
        }
        const size_t eq = line.find(" = ");
        // Lines without ' = ' and lines starting with '#' are skipped; everything after ' = ' is
        // decoded as hex.
        if(eq == std::string::npos || line[0] == '#') continue;
        const std::string key = line.substr(0, eq);
        const Bytes value = hex(line.substr(eq + 3));
        if(key == "x") x = value;
        else if(key == "Ux") ux = value;
        else if(key == "Uy") uy = value;
        else if(key == "msg") current.msg = value;
        else if(key == "r") current.r = value;
        else if(key == "s") {
            current.s = value;
            // A case is pushed only when its s arrives, so a heading followed by no s line adds no
            // vector.
            out.push_back(current);
        }
    }
    return out;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/k37_crypto_XXXXXX";
    // mkdtemp rewrites the XXXXXX in `pattern` in place; on failure `path` stays empty and the
    // destructor removes nothing.
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if(!path.empty()) std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
        static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(const std::string& command, std::string* output) {
    // Stderr is redirected into the pipe, so `output` holds both streams interleaved.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if(!pipe) return -1;
    std::array<char, 256> chunk;
    std::string text;
    while(fgets(chunk.data(), chunk.size(), pipe)) text += chunk.data();
    const int status = pclose(pipe);
    if(output) *output = text;
    // A command that does not exit normally, e.g. one killed by a signal, reports -1, the same as
    // one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The prefix is chosen by point length alone: a 65-byte point takes the first prefix, any other
// length the second; the point follows it unchanged.
Bytes public_key_der(const Bytes& point) {
    Bytes der = point.size() == 65
                    ? hex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
                    : hex("304e301006072a8648ce3d020106052b81040021033a00");
    der.insert(der.end(), point.begin(), point.end());
    return der;
}

namespace {

// Reads one INTEGER at `at`, with a one-byte length only, and advances `at` past it even if the
// value is later refused. It strips leading zero bytes while the value is longer than `size`, then
// left-pads with zeros to exactly `size`. For example, with size 32, a 33-byte value starting 00
// becomes its last 32 bytes, and a 31-byte value gets one zero in front.
bool read_integer(const Bytes& der, size_t& at, size_t size, Bytes* out) {
    if(at + 2 > der.size() || der[at] != 0x02) return false;
    size_t len = der[at + 1];
    at += 2;
    if(at + len > der.size()) return false;
    Bytes value(der.begin() + static_cast<std::ptrdiff_t>(at), der.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    while(value.size() > size && value.front() == 0) value.erase(value.begin());
    if(value.size() > size) return false;
    out->assign(size - value.size(), 0);
    out->insert(out->end(), value.begin(), value.end());
    return true;
}

} // namespace

bool der_signature_rs(const Bytes& der, size_t size, Bytes* r, Bytes* s) {
    // The outer SEQUENCE must have a one-byte length that covers the rest exactly; the final `at
    // == der.size()` rejects bytes left after s.
    if(der.size() < 2 || der[0] != 0x30 || der[1] + 2u != der.size()) return false;
    size_t at = 2;
    return read_integer(der, at, size, r) && read_integer(der, at, size, s) && at == der.size();
}

} // namespace crypto_test

namespace {

// Every test starts on an erased common flash kept in memory.
class FreshFlash : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        nwp_sim::set_state_dir(nullptr);
        nwp_sim_crypto::erase_flash();
    }
};

// The lambda runs once during static initialization and appends the listener for the whole binary;
// gtest owns and deletes it.
[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshFlash);
    return true;
}();

} // namespace
