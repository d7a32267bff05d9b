/*
 * Hands out one of four attestation items as raw bytes copied into a caller's buffer, and
 * device_mode() picks the source. Outside device mode the bytes come from an override stored by
 * set_memory, or else from the item's built-in table. In device mode they come from the item's
 * file under device_run_dir(), and a missing file is first created from the built-in bytes. kFiles
 * pairs each Item value with its file name and built-in bytes.
 */
#include "credentials/attestation_settings.h"

#include "attestation_material.h"
#include "device_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace attestation_settings {

namespace {

struct ItemFile {
    const char* name;
    const uint8_t* builtIn;
    size_t builtInLength;
};
const ItemFile kFiles[kItemCount] = {
    {"matter_dac_key.der", attestation_material::kDacKey, sizeof(attestation_material::kDacKey)},
    {"matter_dac.der", attestation_material::kDac, sizeof(attestation_material::kDac)},
    {"matter_pai.der", attestation_material::kPai, sizeof(attestation_material::kPai)},
    {"matter_cd.der", attestation_material::kCd, sizeof(attestation_material::kCd)},
};

// Larger than any certificate or declaration the device hands out.
constexpr size_t kFileLimit = 4096;

std::string g_memory[kItemCount];
bool g_memory_set[kItemCount] = {};

// *length always gets the full size, even when it does not fit, so a caller learns what it needs;
// e.g. size 600 into capacity 512 sets 600, copies nothing and returns false.
bool copy_out(const void* data, size_t size, uint8_t* out, size_t capacity, size_t* length) {
    *length = size;
    if(size > capacity) return false;
    memcpy(out, data, size);
    return true;
}

bool write_built_in(const std::string& path, const ItemFile& file) {
    // O_EXCL makes the create fail if the file already exists, so an existing file is never
    // overwritten; fchmod repeats 0600 because open's mode is masked by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if(fd < 0) return false;
    (void)fchmod(fd, 0600);
    const bool written = ::write(fd, file.builtIn, file.builtInLength) == static_cast<ssize_t>(file.builtInLength);
    ::close(fd);
    return written;
}

} // namespace

bool read(Item item, uint8_t* out, size_t capacity, size_t* length) {
    if(item >= kItemCount) return false;
    const ItemFile& file = kFiles[item];
    if(!device_mode()) {
        if(g_memory_set[item]) return copy_out(g_memory[item].data(), g_memory[item].size(), out, capacity, length);
        return copy_out(file.builtIn, file.builtInLength, out, capacity, length);
    }
    const std::string path = std::string(device_run_dir()) + "/" + file.name;
    std::string content;
    std::string why;
    // Refused gives false with no fallback to the built-in bytes.
    switch(read_run_file(path, kFileLimit, &content, &why)) {
    case RunFile::Read:
        return copy_out(content.data(), content.size(), out, capacity, length);
    case RunFile::Missing:
        // The built-in bytes are returned only if the file could be created and fully written.
        return write_built_in(path, file) && copy_out(file.builtIn, file.builtInLength, out, capacity, length);
    case RunFile::Refused:
        break;
    }
    return false;
}

void set_memory(Item item, const uint8_t* data, size_t length) {
    if(item >= kItemCount) return;
    // A null pointer drops the override, so read falls back to the built-in table; a non-null
    // pointer with length 0 stores an empty override that reads back as 0 bytes.
    g_memory_set[item] = data != nullptr;
    g_memory[item] = data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

} // namespace attestation_settings
