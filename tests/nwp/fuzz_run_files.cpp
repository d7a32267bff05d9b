// Fuzz target: the device program's run-directory files. The NWP identity
// text is taken whole or refused with its line named, leaving the identity
// as it was; what is taken writes out and reads back the same. A file is
// read whole up to its limit and refused past it.
#include "device_env.h"
#include "nwp_identity.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

void check_identity(const std::string& text) {
    NwpSimIdentity before{};
    before.firmware.major = 7;
    NwpSimIdentity id = before;
    std::string error;
    if(!nwp_identity::parse(text, id, &error)) {
        if(error.rfind("line ", 0) != 0 || nwp_identity::text(id) != nwp_identity::text(before)) abort();
        return;
    }
    NwpSimIdentity again{};
    if(!nwp_identity::parse(nwp_identity::text(id), again, &error)) abort();
    if(nwp_identity::text(again) != nwp_identity::text(id)) abort();
}

void check_read(const std::string& bytes, size_t limit) {
    static const std::string path = "/tmp/fuzz_run_files." + std::to_string(getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if(fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    close(fd);
    std::string content = "left over", why;
    const RunFile result = read_run_file(path, limit, &content, &why);
    unlink(path.c_str());
    if(bytes.size() <= limit ? result != RunFile::Read || content != bytes
                             : result != RunFile::Refused || why.empty()) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    check_identity(rest);
    check_read(rest, static_cast<size_t>(data[0]) * 64);
    return 0;
}
