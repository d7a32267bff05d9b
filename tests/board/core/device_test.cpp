// The device program from outside: start it with a fresh run directory, read
// its log on standard output, stop it; files of its run directory it must
// refuse before the firmware boots.
#include "device_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(Device, BootsIntoTheLauncherInRealTime) {
    // Waits up to 20 s of real time for one "startup hooks" line on the program's output.
    fw_test::DeviceProcess device("device_test");
    ASSERT_TRUE(device.started());
    ASSERT_TRUE(device.wait_log("startup hooks", 1, std::chrono::seconds(20))) << device.log();
    const std::string& out = device.log();
    EXPECT_NE(out.find("SvcStartup"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Starting [0-9]+ services"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Running [0-9]+ startup hooks"))) << out;
    EXPECT_TRUE(std::filesystem::is_directory(device.run_dir()));
    // Made when the program starts, before any scan or first use.
    for(const char* name : {"nvm3.bin", "nwp_wifi_world.txt", "nwp_common_flash.bin", "nwp_identity.txt"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(device.run_dir() + "/" + name)) << name;
    }
    // 40960 bytes is the flash file's size. The refusal cases below expect exactly this number.
    EXPECT_EQ(std::filesystem::file_size(device.run_dir() + "/nvm3.bin"), 40960u);
}

// Misuse is told before anything else is done: the word at fault and the
// usage, exit status 2, and no run directory made or locked (it is the last
// argument, and ./run the default).
TEST(Device, RejectsUnknownArguments) {
    // The directory is named per process and removed first, so its absence afterwards shows the
    // program never made it.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("k37_device_args_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    struct Misuse {
        std::vector<std::string> args;
        std::string problem;
    };
    // The run directory is the last argument in the first two cases. In the third, a stray word
    // follows it.
    for(const Misuse& m : std::vector<Misuse>{
            {{"--bogus", "--run-dir", dir.string()}, "unknown option --bogus"},
            {{"--wifi-wired", "bogus", "--run-dir", dir.string()},
                "--wifi-wired takes none, socket or tap:NAME (NAME 1 to 15 bytes), not bogus"},
            {{"--run-dir", dir.string(), "extra"}, "unexpected word extra"}}) {
        std::vector<std::string> argv = {K37_DEVICE_PATH};
        argv.insert(argv.end(), m.args.begin(), m.args.end());
        // Each case has at least two arguments, so the trace can name the first two.
        SCOPED_TRACE(m.args[0] + " " + m.args[1]);
        const fw_test::CommandOutcome r = fw_test::run_command(argv, "", std::chrono::seconds(30));
        // Misuse exits with 2, unlike the 1 for a bad run file. The output must be exactly the
        // problem line, prefixed with the program name, followed by the usage line.
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out, "k37_device: " + m.problem +
                             "\nusage: k37_device [--run-dir DIR] [--wifi-wired none|socket|tap:NAME]\n");
        EXPECT_FALSE(std::filesystem::exists(dir));
    }
}

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    // Reads the whole file as bytes. A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, const std::string& bytes) {
    // Overwrites the file with exactly these bytes; binary mode avoids any newline translation.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A run-directory file the program must refuse: `make` puts it in place
// (in `dir`), `kept` checks afterwards that it was left as it was.
struct BadRunFile {
    // The case's label, and the run file whose full path the program's message must contain.
    const char* name;
    const char* file;
    std::function<void(const fs::path& dir)> make;
    std::vector<std::string> said;              // in the one line it writes
    // Returns true if the program left the planted file, or a link's target, unchanged.
    std::function<bool(const fs::path& dir)> kept;
    // Null means there is nothing to check. Otherwise this text must not appear in the output.
    const char* secret = nullptr;               // never in what it writes
};

bool same(const fs::path& path, const std::string& bytes) {
    // symlink_status does not follow links, so a symbolic link at the path fails even if its
    // target holds the bytes.
    return fs::is_regular_file(fs::symlink_status(path)) && contents(path) == bytes;
}

std::vector<BadRunFile> bad_run_files() {
    const std::string image(40960, '\xFF');
    std::vector<BadRunFile> cases = {
        {"a link to another file", "nvm3.bin",
            [&](const fs::path& d) {
                put(d / "precious", "system file");
                // The link points out of the run directory. kept checks that the target outside
                // was not written.
                fs::create_symlink(d / "precious", d / "run/nvm3.bin");
            },
            {"symbolic link"}, [](const fs::path& d) { return same(d / "precious", "system file"); }},
        {"a link for the lock", "device.lock",
            [](const fs::path& d) {
                put(d / "precious", "system file");
                fs::create_symlink(d / "precious", d / "run/device.lock");
            },
            {"symbolic link"}, [](const fs::path& d) { return same(d / "precious", "system file"); }},
        {"a dangling link", "nvm3.bin", [](const fs::path& d) { fs::create_symlink(d / "absent", d / "run/nvm3.bin"); },
            {"symbolic link"}, [](const fs::path& d) { return !fs::exists(d / "absent"); }},
        {"a directory", "nvm3.bin", [](const fs::path& d) { fs::create_directory(d / "run/nvm3.bin"); },
            {"directory"}, [](const fs::path& d) { return fs::is_directory(d / "run/nvm3.bin"); }},
        {"a link for the staging area", "ota_staging.bin",
            [](const fs::path& d) {
                put(d / "precious", "system file");
                fs::create_symlink(d / "precious", d / "run/ota_staging.bin");
            },
            {"symbolic link"}, [](const fs::path& d) { return same(d / "precious", "system file"); }},
        {"a staging area of another size", "ota_staging.bin",
            [](const fs::path& d) { put(d / "run/ota_staging.bin", std::string(1000, '\x5A')); }, {"1000 bytes, not 524288"},
            [](const fs::path& d) { return same(d / "run/ota_staging.bin", std::string(1000, '\x5A')); }},
        {"a link for another run file", "nwp_identity.txt",
            [](const fs::path& d) {
                put(d / "precious", "system file");
                fs::create_symlink(d / "precious", d / "run/nwp_identity.txt");
            },
            {"symbolic link"}, [](const fs::path& d) { return same(d / "precious", "system file"); }},
        {"a short wrapping key", "nwp_wrap_key.bin",
            [](const fs::path& d) { put(d / "run/nwp_wrap_key.bin", std::string("\x01\x02\x00\x7F\xFE secret", 12)); },
            {"12 bytes, not 32"},
            [](const fs::path& d) { return same(d / "run/nwp_wrap_key.bin", std::string("\x01\x02\x00\x7F\xFE secret", 12)); },
            "secret"},
        {"a short common flash", "nwp_common_flash.bin",
            [](const fs::path& d) { put(d / "run/nwp_common_flash.bin", std::string(100, '\0')); },
            {"100 bytes, not 20480"},
            [](const fs::path& d) { return same(d / "run/nwp_common_flash.bin", std::string(100, '\0')); }},
        {"a binary identity line", "nwp_identity.txt",
            [](const fs::path& d) { put(d / "run/nwp_identity.txt", "wifi_mac=02:4b:37:00:00:01\n\x01\xFE\x02=9\n"); },
            {"line 2"},
            [](const fs::path& d) {
                return same(d / "run/nwp_identity.txt", "wifi_mac=02:4b:37:00:00:01\n\x01\xFE\x02=9\n");
            }},
        {"a settings directory", "matter_setup.txt",
            [](const fs::path& d) { fs::create_directory(d / "run/matter_setup.txt"); }, {"not a regular file"},
            [](const fs::path& d) { return fs::is_directory(d / "run/matter_setup.txt"); }},
        {"a bad world line", "nwp_wifi_world.txt",
            [](const fs::path& d) {
                put(d / "run/nwp_wifi_world.txt", "ssid=Lab security=0\nssid=Mine passphrase=\"hunter two\" rssi=0x1FF\n");
            },
            {"line 2", "rssi"},
            [](const fs::path& d) {
                return same(d / "run/nwp_wifi_world.txt",
                    "ssid=Lab security=0\nssid=Mine passphrase=\"hunter two\" rssi=0x1FF\n");
            },
            "hunter"},
    };
    // Any size but the flash's: refused and kept, never erased.
    for(size_t size : {size_t{0}, size_t{1000}, size_t{20480}, size_t{81920}}) {
        std::string bytes(size, '\xFF');
        if(size > image.size()) bytes.replace(0, image.size(), image);
        cases.push_back({"a flash file of another size", "nvm3.bin",
            [bytes](const fs::path& d) { put(d / "run/nvm3.bin", bytes); },
            {std::to_string(size) + " bytes, not 40960"},
            [bytes](const fs::path& d) { return same(d / "run/nvm3.bin", bytes); }});
    }
    return cases;
}

TEST(Device, RefusesABadRunFileBeforeTheFirmwareBoots) {
    const fs::path base = fs::temp_directory_path() / ("k37_run_files_" + std::to_string(getpid()));
    for(const BadRunFile& c : bad_run_files()) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.file);
        // Cleared for each case, so every case sees only the file it made.
        fs::remove_all(base);
        fs::create_directories(base / "run");
        c.make(base);
        const fw_test::CommandOutcome r = fw_test::run_command(
            {K37_DEVICE_PATH, "--run-dir", (base / "run").string()}, "", std::chrono::seconds(30));
        // A bad run file exits with 1.
        EXPECT_EQ(r.status, 1) << r.out;
        // One line, naming the file, before any of the firmware's log.
        EXPECT_EQ(r.out.rfind("k37_device: ", 0), 0u) << r.out;
        // Exactly one newline means one line and no firmware log after it.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_NE(r.out.find((base / "run" / c.file).string()), std::string::npos) << r.out;
        for(const std::string& text : c.said) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        // Only printable ASCII and newlines are allowed, so bytes of a binary file are never
        // copied into the message.
        EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](char ch) { return ch == '\n' || (ch >= ' ' && ch < 0x7F); }))
            << r.out;
        if(c.secret) {
            EXPECT_EQ(r.out.find(c.secret), std::string::npos) << r.out;
        }
        // Refusing must not erase, truncate or follow the planted file.
        EXPECT_TRUE(c.kept(base)) << "the file was changed";
    }
    // Removes the last case's files.
    fs::remove_all(base);
}

} // namespace
