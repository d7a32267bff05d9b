// The NWP's crypto engines, key wrapping, random generator and common flash,
// on Mbed TLS's plain APIs (host side: the firmware's PSA is not involved).
#include "crypto_model.h"

#include "nwp_model.h"
#include "sim_fatal.h"
#include "sim_reset.h"

#include "device_env.h"

#include <mbedtls/aes.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/platform.h>
#include <mbedtls/platform_util.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One call counter and one failure slot for each NwpSimCryptoCall value before Count.
constexpr size_t kCalls = static_cast<size_t>(NwpSimCryptoCall::Count);
constexpr size_t kWrapKeySize = 32;
constexpr size_t kAesBlock = 16;
constexpr size_t kMaxAesMessage = 1400;

// An armed status answered for the next `times` calls of one kind; armed() counts it down.
struct Failure {
    sl_status_t status = SL_STATUS_OK;
    uint32_t times = 0;
};

// While armed, fails every flash call whose range covers `address`; it is not consumed.
struct AddressFailure {
    bool armed = false;
    uint32_t address = 0;
    sl_status_t status = SL_STATUS_OK;
};

// Reset clears the arming, counters and failures; the memory flash, memory key and corrupt_offset
// live on for the process.
struct Model {
    std::array<uint32_t, kCalls> counts{};
    std::array<Failure, kCalls> failures{};
    AddressFailure flash_failure;
    uint64_t write_delay_ns = 0;
    bool corrupt_armed = false;
    size_t corrupt_offset = 0;
    uint32_t oversize_wrap = 0;
    uint32_t cut_at = 0; // program/erase number that is torn; 0 none
    size_t cut_prefix = 0;
    bool power_cut = false;
    uint32_t programs = 0;
    // Set to 1 at each reset outside device mode and to host randomness in it.
    uint64_t trng_state = 1;
    uint32_t trng_keys = 0;
    // Without a state directory: the NWP's memory, kept for the process.
    bool memory_ready = false;
    std::array<uint8_t, kNwpSimFlashSize> memory_flash{};
    bool key_ready = false;
    std::array<uint8_t, kWrapKeySize> memory_key{};
};

Model& model() {
    static Model instance;
    return instance;
}

// ---------------------------------------------------------------------------
// Host allocation for the model's own Mbed TLS calls. The firmware installs
// the core heap as Mbed TLS's allocator; the model runs between the core's
// instructions and must not touch that heap, so it swaps in the host's for
// the duration of a command. The firmware's choice is seen through a linker
// wrap of the setter.
using CallocFn = void* (*)(size_t, size_t);
using FreeFn = void (*)(void*);
// Stay null until the firmware sets its allocator; HostAllocation restores them afterwards.
CallocFn g_firmware_calloc = nullptr;
FreeFn g_firmware_free = nullptr;

} // namespace

extern "C" int __real_mbedtls_platform_set_calloc_free(CallocFn calloc_func, FreeFn free_func);
extern "C" int __wrap_mbedtls_platform_set_calloc_free(CallocFn calloc_func, FreeFn free_func) {
    // Records the firmware's pair before forwarding. The model's own swaps call the __real setter,
    // so they are never recorded here.
    g_firmware_calloc = calloc_func;
    g_firmware_free = free_func;
    return __real_mbedtls_platform_set_calloc_free(calloc_func, free_func);
}

namespace {

// While alive, Mbed TLS allocates from the host heap. If the firmware never set an allocator, the
// destructor leaves the host pair installed.
struct HostAllocation {
    HostAllocation() { __real_mbedtls_platform_set_calloc_free(&std::calloc, &std::free); }
    ~HostAllocation() {
        if(g_firmware_calloc && g_firmware_free) {
            __real_mbedtls_platform_set_calloc_free(g_firmware_calloc, g_firmware_free);
        }
    }
    HostAllocation(const HostAllocation&) = delete;
    HostAllocation& operator=(const HostAllocation&) = delete;
};

// Wipes a buffer of key material when it goes out of scope.
template <size_t N> struct Secret {
    std::array<uint8_t, N> bytes{};
    Secret() = default;
    // mbedtls_platform_zeroize is a wipe the compiler does not drop; copies are deleted so key
    // bytes have one owner.
    ~Secret() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    uint8_t* data() { return bytes.data(); }
};

sl_status_t armed(NwpSimCryptoCall call) {
    // Each non-OK answer uses up one of the remaining times: after fail_next(call, status, 2) two
    // calls fail, then the call runs.
    Failure& f = model().failures[static_cast<size_t>(call)];
    if(f.times == 0) return SL_STATUS_OK;
    f.times--;
    return f.status;
}

std::string state_path(const char* name) {
    const std::string dir = nwp_model::files_dir();
    // An empty directory means memory mode for both the key and the flash.
    if(dir.empty()) return "";
    return dir + "/" + name;
}

void fill_random(uint8_t* out, size_t size) {
    size_t done = 0;
    while(done < size) {
        // getrandom may return fewer bytes than asked, so the loop continues; an error or 0 stops
        // the model.
        const ssize_t n = getrandom(out + done, size - done, 0);
        if(n <= 0) {
            std::fprintf(stderr, "nwp: no host randomness\n");
            sim_fatal();
        }
        done += static_cast<size_t>(n);
    }
}

// ---------------------------------------------------------------------------
// The NWP's wrapping key: made on first use, never leaves the model.

// A state file the model cannot take: the device program ends as for its
// other run files (status 1); in tests the model stops.
[[noreturn]] void file_fatal(const std::string& why) {
    if(device_mode()) device_fail("%s", why.c_str());
    std::fprintf(stderr, "nwp: %s\n", why.c_str());
    sim_fatal();
}

bool read_key_file(const std::string& path, uint8_t* key) {
    // Missing returns false so the caller makes the key; a refused or wrong-sized file is fatal,
    // e.g. 31 bytes gives "31 bytes, not 32". The copy is wiped on every path.
    std::string content, why;
    const RunFile read = read_run_file(path, kWrapKeySize, &content, &why);
    if(read == RunFile::Missing) return false;
    if(read == RunFile::Read && content.size() != kWrapKeySize) {
        why = std::to_string(content.size()) + " bytes, not " + std::to_string(kWrapKeySize);
    }
    if(read == RunFile::Refused || content.size() != kWrapKeySize) {
        mbedtls_platform_zeroize(content.data(), content.size());
        file_fatal(path + ": " + why);
    }
    std::memcpy(key, content.data(), kWrapKeySize);
    mbedtls_platform_zeroize(content.data(), content.size());
    return true;
}

void make_key_file(const std::string& path, uint8_t* key) {
    fill_random(key, kWrapKeySize);
    // O_EXCL never replaces an existing file, and fsync comes before the key is used; any failure
    // is fatal.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if(fd < 0 || ::write(fd, key, kWrapKeySize) != static_cast<ssize_t>(kWrapKeySize) || ::fsync(fd) != 0) {
        file_fatal(path + ": cannot be created: " + std::strerror(errno));
    }
    ::close(fd);
}

// Copies the wrapping key into `key` (the caller wipes it).
void wrap_key(uint8_t* key) {
    const std::string path = state_path(kNwpSimWrapKeyFile);
    if(path.empty()) {
        Model& m = model();
        // Made once per process; reset_hook leaves key_ready set, so keys wrapped in tests stay
        // valid across resets.
        if(!m.key_ready) {
            fill_random(m.memory_key.data(), kWrapKeySize);
            m.key_ready = true;
        }
        std::memcpy(key, m.memory_key.data(), kWrapKeySize);
        return;
    }
    if(!read_key_file(path, key)) make_key_file(path, key);
}

// AES-256-CBC under the wrapping key over whole blocks.
sl_status_t wrap_cipher(int mode, const uint8_t* iv_in, const uint8_t* in, size_t size, uint8_t* out) {
    Secret<kWrapKeySize> key;
    wrap_key(key.data());
    uint8_t iv[kAesBlock];
    // mbedtls_aes_crypt_cbc updates the IV in place; the local copy leaves the caller's IV
    // untouched. A size not a multiple of 16 is an Mbed TLS error and gives SL_STATUS_FAIL.
    std::memcpy(iv, iv_in, sizeof(iv));
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, key.data(), 256)
                                         : mbedtls_aes_setkey_dec(&aes, key.data(), 256);
    if(rc == 0) rc = mbedtls_aes_crypt_cbc(&aes, mode, size, iv, in, out);
    mbedtls_aes_free(&aes);
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// A wrapped key as the engines take it: `size` bytes, a multiple of 16.
sl_status_t unwrap(uint32_t wrap_iv_mode, const uint8_t* wrap_iv, const uint8_t* wrapped, size_t size,
                   uint8_t* plain) {
    // Only the CBC IV mode; an empty or partial-block input is rejected before decryption.
    if(wrap_iv_mode != SL_SI91X_WRAP_IV_CBC_MODE || size == 0 || size % kAesBlock != 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    return wrap_cipher(MBEDTLS_AES_DECRYPT, wrap_iv, wrapped, size, plain);
}

size_t round16(size_t n) {
    // 1 gives 16, 16 stays 16, 20 gives 32 and 0 gives 0.
    return (n + kAesBlock - 1) / kAesBlock * kAesBlock;
}

// ---------------------------------------------------------------------------
// Digests

const mbedtls_md_info_t* sha_info(uint8_t mode) {
    // An unknown mode returns null, which callers answer with SL_STATUS_INVALID_PARAMETER.
    switch(mode) {
    case SL_SI91X_SHA_1: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case SL_SI91X_SHA_256: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case SL_SI91X_SHA_384: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case SL_SI91X_SHA_512: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    case SL_SI91X_SHA_224: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
    default: return nullptr;
    }
}

// HMAC modes count like the SHA ones without SHA-224.
const mbedtls_md_info_t* hmac_info(uint8_t mode) {
    return mode >= SL_SI91X_HMAC_SHA_1 && mode <= SL_SI91X_HMAC_SHA_512 ? sha_info(mode) : nullptr;
}

// ---------------------------------------------------------------------------
// Random generator: SplitMix64, seeded at every reset (repeatable in tests).

uint64_t next_random() {
    // The state advances by a fixed step before mixing, so the output depends only on the seed and
    // the number of draws since.
    uint64_t z = (model().trng_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void trng_fill(uint8_t* out, size_t size) {
    // Each draw fills eight bytes low byte first; 10 bytes take two draws, and six bytes of the
    // second are dropped.
    for(size_t i = 0; i < size; i += 8) {
        const uint64_t word = next_random();
        for(size_t j = 0; j < 8 && i + j < size; j++) out[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
}

// Blinding for the signer; the signatures themselves are deterministic.
int blinding_random(void*, unsigned char* out, size_t size) {
    trng_fill(out, size);
    return 0;
}

// ---------------------------------------------------------------------------
// Common flash: the file is opened for every call; nothing is cached. It
// must be a regular file of exactly the flash's size: anything else stops
// the model rather than being read as erased or replaced.

// The whole flash as the file holds it; a missing file is created erased.
std::string flash_file_image(const std::string& path) {
    std::string image, error;
    // A missing file is created as all 0xFF with mode 0600; a failed load stops the model.
    if(!load_run_file(path, kNwpSimFlashSize, std::string(kNwpSimFlashSize, '\xFF'), 0600, &image, &error)) {
        file_fatal(error);
    }
    if(image.size() != kNwpSimFlashSize) {
        file_fatal(path + ": " + std::to_string(image.size()) + " bytes, not " + std::to_string(kNwpSimFlashSize));
    }
    return image;
}

Model& memory_ready() {
    Model& m = model();
    // The memory flash is erased on first use, then kept across resets.
    if(!m.memory_ready) {
        m.memory_flash.fill(0xFF);
        m.memory_ready = true;
    }
    return m;
}

void flash_load(uint32_t address, uint8_t* out, size_t size) {
    const std::string path = state_path(kNwpSimFlashFile);
    if(path.empty()) {
        // address + size must lie inside the flash; the callers in this file check or use that
        // range.
        std::memcpy(out, memory_ready().memory_flash.data() + address, size);
        return;
    }
    std::memcpy(out, flash_file_image(path).data() + address, size);
}

void flash_store(uint32_t address, const uint8_t* bytes, size_t size) {
    const std::string path = state_path(kNwpSimFlashFile);
    if(path.empty()) {
        std::memcpy(memory_ready().memory_flash.data() + address, bytes, size);
        return;
    }
    (void)flash_file_image(path); // checked before it is written
    // The whole-file read above stops on a wrong-sized file instead of letting pwrite grow it;
    // pwrite changes only the given range.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::pwrite(fd, bytes, size, address) == static_cast<ssize_t>(size);
    if(fd >= 0) ::close(fd);
    if(!written) file_fatal(path + ": cannot be written: " + std::strerror(errno));
}

bool covers(uint32_t address, uint32_t size, uint32_t point) {
    // Subtracting avoids overflowing address + size: address 0xFFFFFF00 with size 0x200 covers
    // 0xFFFFFFF0.
    return point >= address && point - address < size;
}

sl_status_t flash_check(NwpSimCryptoCall call, uint32_t address, uint32_t size) {
    Model& m = model();
    // After a cut every flash call fails until a reset. The range and address failure come next,
    // and the per-call arming is used up only by calls that get past them.
    if(m.power_cut) return SL_STATUS_FAIL;
    if(address >= kNwpSimFlashSize || size > kNwpSimFlashSize - address) return SL_STATUS_INVALID_PARAMETER;
    if(m.flash_failure.armed && covers(address, size, m.flash_failure.address)) return m.flash_failure.status;
    return armed(call);
}

// A program or erase: `next` is what the range would hold afterwards; a cut
// leaves only its prefix on the flash, and no answer comes.
sl_status_t flash_commit(uint32_t address, const uint8_t* next, size_t size) {
    Model& m = model();
    // Counts erases and writes alike, including the one that is cut; calls refused by flash_check
    // never reach here.
    m.programs++;
    if(m.cut_at != 0 && m.programs == m.cut_at) {
        flash_store(address, next, std::min(size, m.cut_prefix));
        m.power_cut = true;
        return SL_STATUS_FAIL;
    }
    flash_store(address, next, size);
    return SL_STATUS_OK;
}

void reset_hook(void*) {
    // corrupt_offset, the memory flash and the memory key are left as they are.
    Model& m = model();
    m.counts.fill(0);
    m.failures.fill({});
    m.flash_failure = {};
    m.write_delay_ns = 0;
    m.corrupt_armed = false;
    m.oversize_wrap = 0;
    m.cut_at = 0;
    m.cut_prefix = 0;
    m.power_cut = false;
    m.programs = 0;
    m.trng_keys = 0;
    if(device_mode()) {
        // The device makes its NWP files on its first run, not at first use.
        fill_random(reinterpret_cast<uint8_t*>(&m.trng_state), sizeof(m.trng_state));
        Secret<kWrapKeySize> key;
        wrap_key(key.data());
        uint8_t probe;
        flash_load(0, &probe, 1);
    } else {
        m.trng_state = 1;
    }
}

struct Registration {
    Registration() { sim_reset_hook_add(&reset_hook, nullptr); }
} registration;

} // namespace

namespace crypto_model {

void check_files() {
    // A missing key file is left for wrap_key to make; the flash file goes through
    // flash_file_image, which creates a missing one erased.
    const std::string key_path = state_path(kNwpSimWrapKeyFile);
    if(!key_path.empty()) {
        Secret<kWrapKeySize> key;
        (void)read_key_file(key_path, key.data()); // made at its first use when missing
    }
    const std::string flash_path = state_path(kNwpSimFlashFile);
    if(!flash_path.empty()) (void)flash_file_image(flash_path);
}

void count(NwpSimCryptoCall call) {
    model().counts[static_cast<size_t>(call)]++;
}

uint64_t latency_ns(NwpSimCryptoCall call, uint32_t bytes) {
    constexpr uint64_t kUs = 1000;
    // A 256-byte write costs 200 µs + 512 µs = 712 µs plus the extra delay; an erase costs 20 ms
    // per whole sector plus 20 ms.
    switch(call) {
    case NwpSimCryptoCall::Ecdsa: return 2000 * kUs;
    case NwpSimCryptoCall::FlashRead: return 100 * kUs + bytes * 50ull;
    case NwpSimCryptoCall::FlashWrite: return 200 * kUs + bytes * 2000ull + model().write_delay_ns;
    case NwpSimCryptoCall::FlashErase:
        return (bytes / kNwpSimFlashSector + 1) * 20000 * kUs + model().write_delay_ns;
    default: return 100 * kUs + bytes * 20ull;
    }
}

sl_status_t aes(void* request) {
    const auto& r = *static_cast<AesRequest*>(request);
    const sl_si91x_aes_config_t& c = *r.config;
    // The armed status answers before any check, even for an invalid request.
    if(const sl_status_t status = armed(NwpSimCryptoCall::Aes)) return status;
    const sl_si91x_aes_key_config_t& k = c.key_config;
    if(k.key_size != 16 && k.key_size != 24 && k.key_size != 32) return SL_STATUS_INVALID_PARAMETER;
    if(c.msg_length == 0 || c.msg_length % kAesBlock != 0 || c.msg_length > kMaxAesMessage || !c.msg) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    if(c.encrypt_decrypt != SL_SI91X_AES_ENCRYPT && c.encrypt_decrypt != SL_SI91X_AES_DECRYPT) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    if(c.aes_mode != SL_SI91X_AES_ECB && !c.iv) return SL_STATUS_INVALID_PARAMETER;

    // Zero-filled, and only key_size bytes are set and used.
    Secret<SL_SI91X_AES_KEY_BUFFER_SIZE> key;
    if(k.key_type == SL_SI91X_WRAPPED_KEY) {
        // A wrapped 192-bit key is two blocks long.
        const size_t wrapped = k.key_size == 16 ? 16 : 32;
        if(const sl_status_t s = unwrap(k.wrap_iv_mode, k.wrap_iv, k.key_buffer, wrapped, key.data())) return s;
    } else if(k.key_type == SL_SI91X_TRANSPARENT_KEY) {
        std::memcpy(key.data(), k.key_buffer, k.key_size);
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }

    const bool encrypt = c.encrypt_decrypt == SL_SI91X_AES_ENCRYPT;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // CTR runs the forward cipher both ways.
    const bool forward = encrypt || c.aes_mode == SL_SI91X_AES_CTR;
    int rc = forward ? mbedtls_aes_setkey_enc(&ctx, key.data(), k.key_size * 8)
                     : mbedtls_aes_setkey_dec(&ctx, key.data(), k.key_size * 8);
    uint8_t iv[kAesBlock] = {};
    // ECB has no IV and leaves it zero, unused.
    if(c.iv) std::memcpy(iv, c.iv, sizeof(iv));
    const int dir = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    if(rc == 0) {
        switch(c.aes_mode) {
        case SL_SI91X_AES_CBC: rc = mbedtls_aes_crypt_cbc(&ctx, dir, c.msg_length, iv, c.msg, r.output); break;
        case SL_SI91X_AES_ECB:
            // One block at a time, stopping at the first error.
            for(size_t at = 0; rc == 0 && at < c.msg_length; at += kAesBlock) {
                rc = mbedtls_aes_crypt_ecb(&ctx, dir, c.msg + at, r.output + at);
            }
            break;
        case SL_SI91X_AES_CTR: {
            // A fresh offset and stream for each call; the stream is wiped afterwards.
            size_t offset = 0;
            uint8_t stream[kAesBlock] = {};
            rc = mbedtls_aes_crypt_ctr(&ctx, c.msg_length, &offset, iv, stream, c.msg, r.output);
            mbedtls_platform_zeroize(stream, sizeof(stream));
            break;
        }
        default: rc = -1; break;
        }
    }
    mbedtls_aes_free(&ctx);
    // Every Mbed TLS error and an unknown mode answer SL_STATUS_INVALID_PARAMETER.
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t ecdsa(void* request) {
    const auto& r = *static_cast<EcdsaRequest*>(request);
    sl_si91x_ecdsa_config_t& c = *r.config;
    if(const sl_status_t status = armed(NwpSimCryptoCall::Ecdsa)) return status;
    mbedtls_ecp_group_id curve = MBEDTLS_ECP_DP_NONE;
    size_t key_bytes = 0;
    // key_bytes is the private scalar's size, which also sets the public point's size.
    if(c.curve_id == SL_SI91X_ECC_SECP224R1) {
        curve = MBEDTLS_ECP_DP_SECP224R1;
        key_bytes = 28;
    } else if(c.curve_id == SL_SI91X_ECC_SECP256R1) {
        curve = MBEDTLS_ECP_DP_SECP256R1;
        key_bytes = 32;
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }
    mbedtls_md_type_t md = MBEDTLS_MD_NONE;
    switch(c.sha_mode) {
    case SL_SI91X_ECDSA_SHA_256: md = MBEDTLS_MD_SHA256; break;
    case SL_SI91X_ECDSA_SHA_384: md = MBEDTLS_MD_SHA384; break;
    case SL_SI91X_ECDSA_SHA_512: md = MBEDTLS_MD_SHA512; break;
    default: return SL_STATUS_INVALID_PARAMETER;
    }
    // A null message is allowed only when it is empty.
    if(!c.msg && c.msg_length != 0) return SL_STATUS_INVALID_PARAMETER;

    // Host allocation covers every Mbed TLS call from here to the return.
    HostAllocation host;
    uint8_t hash[MBEDTLS_MD_MAX_SIZE];
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
    if(mbedtls_md(info, c.msg, c.msg_length, hash) != 0) return SL_STATUS_FAIL;
    const size_t hash_size = mbedtls_md_get_size(info);

    mbedtls_ecdsa_context key;
    mbedtls_ecdsa_init(&key);
    sl_status_t status = SL_STATUS_OK;
    if(c.ecdsa_operation == SL_SI91X_ECDSA_SIGN) {
        Secret<32> plain;
        const sl_si91x_ecdsa_key_config_t& k = c.key_config;
        if(!c.private_key) {
            status = SL_STATUS_INVALID_PARAMETER;
        } else if(k.key_type == SL_SI91X_WRAPPED_KEY) {
            // Wrapped keys are one 32-byte unit whatever the curve.
            status = c.private_key_length == 32
                         ? unwrap(k.wrap_iv_mode, k.wrap_iv, c.private_key, 32, plain.data())
                         : SL_STATUS_INVALID_PARAMETER;
        } else if(k.key_type == SL_SI91X_TRANSPARENT_KEY && c.private_key_length == key_bytes) {
            std::memcpy(plain.data(), c.private_key, key_bytes);
        } else {
            status = SL_STATUS_INVALID_PARAMETER;
        }
        // Only the first key_bytes of the unwrapped 32 are read as the key.
        if(status == SL_STATUS_OK && mbedtls_ecp_read_key(curve, &key, plain.data(), key_bytes) != 0) {
            status = SL_STATUS_INVALID_PARAMETER;
        }
        uint8_t der[MBEDTLS_ECDSA_MAX_LEN];
        size_t der_size = 0;
        if(status == SL_STATUS_OK &&
           mbedtls_ecdsa_write_signature(
               &key, md, hash, hash_size, der, sizeof(der), &der_size, &blinding_random, nullptr) != 0) {
            status = SL_STATUS_FAIL;
        }
        if(status == SL_STATUS_OK) {
            // signature_length comes in as the capacity and goes out as the DER length; if it is
            // too small nothing is copied.
            if(der_size > c.signature_length) {
                status = SL_STATUS_INVALID_PARAMETER;
            } else {
                std::memcpy(r.output, der, der_size);
                c.signature_length = static_cast<uint8_t>(der_size);
            }
        }
    } else if(c.ecdsa_operation == SL_SI91X_ECDSA_VERIFY) {
        // An uncompressed point: 65 bytes for P-256, 57 for P-224.
        const size_t point_bytes = 2 * key_bytes + 1;
        if(!c.public_key || c.public_key_length != point_bytes || !c.signature) {
            status = SL_STATUS_INVALID_PARAMETER;
        } else {
            mbedtls_ecp_group group;
            mbedtls_ecp_point point;
            mbedtls_ecp_group_init(&group);
            mbedtls_ecp_point_init(&point);
            if(mbedtls_ecp_group_load(&group, curve) != 0 ||
               mbedtls_ecp_point_read_binary(&group, &point, c.public_key, point_bytes) != 0 ||
               mbedtls_ecp_check_pubkey(&group, &point) != 0 ||
               mbedtls_ecp_set_public_key(curve, &key, &point) != 0) {
                status = SL_STATUS_INVALID_PARAMETER;
            } else {
                const int rc = mbedtls_ecdsa_read_signature(&key, hash, hash_size, c.signature, c.signature_length);
                // A mismatch is not an error: the status stays OK and output[0] is 0.
                r.output[0] = rc == 0 ? 1 : 0;
            }
            mbedtls_ecp_point_free(&point);
            mbedtls_ecp_group_free(&group);
        }
    } else {
        status = SL_STATUS_INVALID_PARAMETER;
    }
    mbedtls_ecdsa_free(&key);
    return status;
}

sl_status_t hmac(void* request) {
    const auto& r = *static_cast<HmacRequest*>(request);
    const sl_si91x_hmac_config_t& c = *r.config;
    if(const sl_status_t status = armed(NwpSimCryptoCall::Hmac)) return status;
    const mbedtls_md_info_t* info = hmac_info(c.hmac_sha_mode);
    const sl_si91x_hmac_key_config_t& k = c.key_config;
    // A wrapped key must also be a nonzero multiple of 16 to pass unwrap; a transparent key may be
    // empty.
    if(!info || k.key_size > SL_SI91X_WRAP_KEY_BUFFER_SIZE || (!k.key && k.key_size) ||
       (!c.msg && c.msg_length)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    Secret<SL_SI91X_WRAP_KEY_BUFFER_SIZE> key;
    if(k.key_type == SL_SI91X_WRAPPED_KEY) {
        if(const sl_status_t s = unwrap(k.wrap_iv_mode, k.wrap_iv, k.key, k.key_size, key.data())) return s;
    } else if(k.key_type == SL_SI91X_TRANSPARENT_KEY) {
        // An empty transparent key gives an HMAC under a zero-length key.
        if(k.key_size) std::memcpy(key.data(), k.key, k.key_size);
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostAllocation host;
    return mbedtls_md_hmac(info, key.data(), k.key_size, c.msg, c.msg_length, r.output) == 0 ? SL_STATUS_OK
                                                                                            : SL_STATUS_FAIL;
}

sl_status_t sha(void* request) {
    const auto& r = *static_cast<ShaRequest*>(request);
    if(const sl_status_t status = armed(NwpSimCryptoCall::Sha)) return status;
    const mbedtls_md_info_t* info = sha_info(r.mode);
    if(!info || (!r.msg && r.length)) return SL_STATUS_INVALID_PARAMETER;
    HostAllocation host;
    return mbedtls_md(info, r.msg, r.length, r.digest) == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

sl_status_t wrap(void* request) {
    const auto& r = *static_cast<WrapRequest*>(request);
    sl_si91x_wrap_config_t& c = *r.config;
    if(const sl_status_t status = armed(NwpSimCryptoCall::Wrap)) return status;
    // Only transparent keys are wrapped, padding is 0 or 1, and padding needs an HMAC mode in
    // range.
    if(c.key_type != SL_SI91X_TRANSPARENT_KEY || c.wrap_iv_mode != SL_SI91X_WRAP_IV_CBC_MODE || c.key_size == 0 ||
       c.key_size > SL_SI91X_WRAP_KEY_BUFFER_SIZE || c.padding > 1) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    if(c.padding && (c.hmac_sha_mode < SL_SI91X_HMAC_SHA_1 || c.hmac_sha_mode > SL_SI91X_HMAC_SHA_512)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // A key_size of 20 encrypts 32 bytes; bytes 20 to 31 are the zero fill of plain.
    const size_t padded = round16(c.key_size);
    Secret<SL_SI91X_WRAP_KEY_BUFFER_SIZE + kAesBlock> plain;
    std::memcpy(plain.data(), c.key_buffer, c.key_size);
    Model& m = model();
    size_t written = padded;
    // One-shot and only with padding: a stored 40 encrypts 48 bytes. It is used up even when the
    // size check below rejects the call.
    if(c.padding && m.oversize_wrap) {
        written = round16(m.oversize_wrap);
        m.oversize_wrap = 0;
    }
    if(written > plain.bytes.size()) return SL_STATUS_INVALID_PARAMETER;
    if(const sl_status_t s = wrap_cipher(MBEDTLS_AES_ENCRYPT, c.wrap_iv, plain.data(), written, r.output)) return s;
    // With padding the caller's key_size reports the encrypted length; without it, it stays as
    // given.
    c.key_size = c.padding ? static_cast<uint32_t>(written) : c.key_size;
    return SL_STATUS_OK;
}

sl_status_t trng_entropy(void*) {
    return armed(NwpSimCryptoCall::TrngEntropy);
}

sl_status_t trng_program_key(void*) {
    if(const sl_status_t status = armed(NwpSimCryptoCall::TrngProgramKey)) return status;
    // Counts only programs that the armed failure let through.
    model().trng_keys++;
    return SL_STATUS_OK;
}

sl_status_t trng_random(void* request) {
    const auto& r = *static_cast<TrngRequest*>(request);
    if(const sl_status_t status = armed(NwpSimCryptoCall::TrngRandom)) return status;
    // The length bound is the flash's largest transfer.
    if(!r.output || r.length == 0 || r.length > kNwpSimFlashMaxTransfer) return SL_STATUS_INVALID_PARAMETER;
    trng_fill(r.output, r.length);
    return SL_STATUS_OK;
}

sl_status_t flash_read(void* request) {
    const auto& r = *static_cast<FlashRequest*>(request);
    // Argument checks run before flash_check, so a bad request neither uses up an arming nor meets
    // the power cut.
    if(r.length == 0 || r.length > kNwpSimFlashMaxTransfer || !r.output) return SL_STATUS_INVALID_PARAMETER;
    if(const sl_status_t status = flash_check(NwpSimCryptoCall::FlashRead, r.address, r.length)) return status;
    flash_load(r.address, r.output, r.length);
    return SL_STATUS_OK;
}

sl_status_t flash_write(void* request) {
    const auto& r = *static_cast<FlashRequest*>(request);
    Model& m = model();
    if(r.mode == SL_SI91X_COMMON_FLASH_ERASE) {
        // Erases are whole aligned sectors; the flash range is checked in flash_check, and the
        // buffer is flash-sized because an erase may cover all of it.
        if(r.address % kNwpSimFlashSector != 0 || r.length == 0 || r.length % kNwpSimFlashSector != 0) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        if(const sl_status_t status = flash_check(NwpSimCryptoCall::FlashErase, r.address, r.length)) return status;
        std::array<uint8_t, kNwpSimFlashSize> erased;
        erased.fill(0xFF);
        return flash_commit(r.address, erased.data(), r.length);
    }
    if(r.mode != SL_SI91X_COMMON_FLASH_WRITE || r.length == 0 || r.length > kNwpSimFlashMaxTransfer || !r.data) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    if(const sl_status_t status = flash_check(NwpSimCryptoCall::FlashWrite, r.address, r.length)) return status;
    // NOR programming only clears bits.
    std::array<uint8_t, kNwpSimFlashMaxTransfer> next;
    flash_load(r.address, next.data(), r.length);
    // Old 0xF0 written with 0x3C leaves 0x30; setting bits again needs an erase.
    for(size_t i = 0; i < r.length; i++) next[i] &= r.data[i];
    if(m.corrupt_armed) {
        m.corrupt_armed = false;
        // Flips every bit of one byte after the AND; an offset past length disarms with no change.
        if(m.corrupt_offset < r.length) next[m.corrupt_offset] = static_cast<uint8_t>(~next[m.corrupt_offset]);
    }
    return flash_commit(r.address, next.data(), r.length);
}

} // namespace crypto_model

namespace nwp_sim_crypto {

uint32_t call_count(NwpSimCryptoCall call) {
    return model().counts[static_cast<size_t>(call)];
}

void fail_next(NwpSimCryptoCall call, sl_status_t status, uint32_t times) {
    // Replaces any earlier arming for this call; times 0 disarms it.
    model().failures[static_cast<size_t>(call)] = {status, times};
}

void fail_flash_at(uint32_t address, sl_status_t status) {
    // Stays armed until the next reset.
    model().flash_failure = {true, address, status};
}

void set_write_delay_ns(uint64_t ns) {
    model().write_delay_ns = ns;
}

void corrupt_next_write(size_t offset) {
    model().corrupt_armed = true;
    model().corrupt_offset = offset;
}

void oversize_next_wrap(uint32_t size) {
    model().oversize_wrap = size;
}

void cut_power_at(uint32_t nth, size_t prefix) {
    Model& m = model();
    // Counted from now: with programs at 5 and nth 2 the cut hits the 7th, and only its first
    // `prefix` bytes land.
    m.cut_at = m.programs + nth;
    m.cut_prefix = prefix;
}

bool power_was_cut() {
    return model().power_cut;
}

uint32_t program_count() {
    return model().programs;
}

void seed_trng(uint64_t seed) {
    model().trng_state = seed;
}

uint32_t trng_keys_programmed() {
    return model().trng_keys;
}

std::vector<uint8_t> flash() {
    std::vector<uint8_t> bytes(kNwpSimFlashSize);
    // Goes through flash_load, so with a state directory it shows the file.
    flash_load(0, bytes.data(), bytes.size());
    return bytes;
}

void set_flash(uint32_t address, std::span<const uint8_t> bytes) {
    // address equal to the size passes only with no bytes; anything past the end stops the model.
    if(address > kNwpSimFlashSize || bytes.size() > kNwpSimFlashSize - address) {
        std::fprintf(stderr, "nwp: flash image out of range\n");
        sim_fatal();
    }
    flash_store(address, bytes.data(), bytes.size());
}

void erase_flash() {
    // Bypasses the power cut, failures and program count, and writes the whole flash at once.
    std::array<uint8_t, kNwpSimFlashSize> erased;
    erased.fill(0xFF);
    flash_store(0, erased.data(), erased.size());
}

} // namespace nwp_sim_crypto
