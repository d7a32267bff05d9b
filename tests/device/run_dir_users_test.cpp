// A second local user against the owner's run directory, as one would try
// it: a directory that user can write or owns is refused by the device and
// by k37_peer, naming it, its owner and its mode, before anything in it is
// read or made; a lock file or a holder's socket of theirs is never used,
// and what a planted holder is sent holds nothing of the owner's.
#include "device_process.h"
#include "second_user.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw_test::CommandOutcome;
using fw_test::SecondUser;

// Long enough for a refusal on a loaded host; a device that runs instead is
// stopped there.
constexpr auto kRefusalLimit = 30s;

std::string user_name(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A directory of this test's own, removed at the end.
class Base {
public:
    explicit Base(const std::string& name)
        : path_(fs::temp_directory_path() / ("k37_" + name + "_" + std::to_string(getpid()))) {
        fw_test::remove_tree(path_);
        fs::create_directories(path_);
        chmod(path_.c_str(), 0755);
    }
    ~Base() { fw_test::remove_tree(path_); }
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    // A run directory of its own, as given.
    std::string dir(const std::string& name, mode_t mode, uid_t owner, gid_t group) const {
        const fs::path d = path_ / name / "run";
        fs::create_directories(d);
        EXPECT_EQ(chown(d.c_str(), owner, group), 0) << d;
        EXPECT_EQ(chmod(d.c_str(), mode), 0) << d;
        return d.string();
    }

private:
    fs::path path_;
};

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for(const fs::directory_entry& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(RunDirectoryUsers, ADirectoryAnotherUserCanWriteOrOwnsIsRefused) {
    SecondUser other("rd");
    if(!other.why_not().empty()) GTEST_SKIP() << other.why_not();
    Base base("run_dir_users");
    const uid_t me = geteuid();
    const gid_t my_group = getegid();
    struct Row {
        const char* name;
        mode_t mode;
        bool others_own; // else this user
        bool others_group;
        const char* why;
    };
    const Row rows[] = {
        {"sticky", 01777, false, false, "can be written by other users"},
        {"world", 0777, false, false, "can be written by other users"},
        {"world_only", 0703, false, false, "can be written by other users"},
        // The other user's group: someone else's, whoever is in it.
        {"group", 0775, false, true, "can be written by other users"},
        {"owned", 0755, true, false, "belongs to another user"},
        {"owned_private", 0700, true, true, "belongs to another user"},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uid_t owner = row.others_own ? other.uid() : me;
        const std::string dir = base.dir(row.name, row.mode, owner, row.others_group ? other.gid() : my_group);
        const std::string said = "run directory " + dir + " (owner " + user_name(owner) + ", mode " +
                                 mode_text(row.mode) + ") " + row.why + "; ";
        const CommandOutcome device = fw_test::run_command({K37_DEVICE_PATH, "--run-dir", dir}, "", kRefusalLimit);
        EXPECT_EQ(device.status, 1) << device.out;
        EXPECT_EQ(device.out, "k37_device: " + said + "k37_device does not use it\n");
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
        const CommandOutcome peer =
            fw_test::run_command({K37_PEER_PATH, "--run-dir", dir, "sync"}, "", kRefusalLimit);
        EXPECT_EQ(peer.status, 1) << peer.out;
        EXPECT_EQ(peer.out, "k37_peer: " + said + "k37_peer does not use it\n");
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }

    // The other user's own directory, group-writable by its own private
    // group, is fit for that user: the call goes on to find no device.
    const std::string theirs = base.dir("theirs", 0775, other.uid(), other.gid());
    const CommandOutcome peer =
        fw_test::run_command(other.as({K37_PEER_PATH, "--run-dir", theirs, "sync"}), "", kRefusalLimit);
    EXPECT_EQ(peer.status, 1) << peer.out;
    EXPECT_EQ(peer.out, "k37_peer: cannot connect: " + theirs + "/link.sock: No such file or directory\n");
}

// A lock file another user made (left unlocked, open to anyone) is not the
// device's: it is refused and left as it is.
TEST(RunDirectoryUsers, ALockFileOfAnotherUserIsRefused) {
    SecondUser other("lk");
    if(!other.why_not().empty()) GTEST_SKIP() << other.why_not();
    Base base("run_dir_lock_user");
    const std::string dir = base.dir("mine", 0755, geteuid(), getegid());
    const std::string lock = dir + "/device.lock";
    { std::ofstream(lock) << "1\n"; }
    ASSERT_EQ(chown(lock.c_str(), other.uid(), other.gid()), 0);
    ASSERT_EQ(chmod(lock.c_str(), 0666), 0);

    const CommandOutcome device = fw_test::run_command({K37_DEVICE_PATH, "--run-dir", dir}, "", kRefusalLimit);
    EXPECT_EQ(device.status, 1) << device.out;
    EXPECT_EQ(device.out, "k37_device: " + lock + " (owner " + other.name() +
                              ", mode 0666) belongs to another user; k37_device does not use it\n");
    std::stringstream text;
    text << std::ifstream(lock).rdbuf();
    EXPECT_EQ(text.str(), "1\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"device.lock"});
}

// Stands where the holder's socket would be, as a planted program: it
// welcomes whoever comes, says the link is ready, grants every channel and
// keeps all it is sent. Bound as root, then chowned to `file_owner`;
// listening as `serve_as` (the credentials a client sees).
class PlantedHolder {
public:
    PlantedHolder(const std::string& path, uid_t file_owner, uid_t serve_as, gid_t serve_group) {
        int ready[2];
        if(pipe(ready) != 0 || pipe(got_) != 0) return;
        pid_ = fork();
        if(pid_ == 0) {
            close(ready[0]);
            close(got_[0]);
            serve(path, file_owner, serve_as, serve_group, ready[1], got_[1]);
        }
        close(ready[1]);
        close(got_[1]);
        char byte = 0;
        ok_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~PlantedHolder() {
        if(pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(got_[0]);
    }
    PlantedHolder(const PlantedHolder&) = delete;
    PlantedHolder& operator=(const PlantedHolder&) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // All it was sent so far.
    std::string received() {
        std::string all;
        pollfd p{got_[0], POLLIN, 0};
        while(poll(&p, 1, 200) > 0) {
            char buf[4096];
            const ssize_t n = read(got_[0], buf, sizeof buf);
            if(n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

private:
    [[noreturn]] static void serve(const std::string& path, uid_t file_owner, uid_t serve_as, gid_t serve_group,
        int ready, int got) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if(fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
        if(lchown(path.c_str(), file_owner, static_cast<gid_t>(-1)) != 0) _exit(1);
        // A socket file of 0666: whoever serves it, anyone may connect.
        chmod(path.c_str(), 0666);
        if(setgroups(0, nullptr) != 0 || setresgid(serve_group, serve_group, serve_group) != 0 ||
            setresuid(serve_as, serve_as, serve_as) != 0) {
            _exit(1);
        }
        if(listen(fd, 4) != 0 || write(ready, "r", 1) != 1) _exit(1);
        signal(SIGPIPE, SIG_IGN);
        for(;;) {
            const int c = accept(fd, nullptr, nullptr);
            if(c < 0) continue;
            std::string in;
            char buf[4096];
            ssize_t n;
            while((n = read(c, buf, sizeof buf)) > 0) {
                if(write(got, buf, static_cast<size_t>(n)) != n) _exit(1);
                in.append(buf, static_cast<size_t>(n));
                // {type, channel, u16 LE size}: Hello is welcomed and told
                // the link is ready, Use is granted.
                while(in.size() >= 4) {
                    const size_t size = static_cast<uint8_t>(in[2]) | static_cast<size_t>(static_cast<uint8_t>(in[3])) << 8;
                    if(in.size() < 4 + size) break;
                    std::string answer;
                    if(in[0] == 1) answer = std::string("\x40\0\0\0\x41\0\0\0", 8);
                    if(in[0] == 2) answer = std::string{'\x43', in[1], '\0', '\0'};
                    if(!answer.empty() && write(c, answer.data(), answer.size()) < 0) break;
                    in.erase(0, 4 + size);
                }
            }
            close(c);
        }
    }

    pid_t pid_ = -1;
    int got_[2] = {-1, -1};
    bool ok_ = false;
};

// The owner's `wifi connect` where another user serves or owns the
// holder's socket: refused, naming them, and the passphrase is not sent.
TEST(RunDirectoryUsers, AHolderSocketOfAnotherUserIsRefused) {
    SecondUser other("hs");
    if(!other.why_not().empty()) GTEST_SKIP() << other.why_not();
    Base base("run_dir_holder_user");
    const uid_t me = geteuid();
    struct Row {
        const char* name;
        bool others_file;
        bool others_server;
    };
    for(const Row row : {Row{"owned", true, false}, Row{"served", false, true}, Row{"both", true, true}}) {
        SCOPED_TRACE(row.name);
        const std::string dir = base.dir(row.name, 0755, me, getegid());
        const std::string path = dir + "/peer.sock";
        PlantedHolder planted(path, row.others_file ? other.uid() : me, row.others_server ? other.uid() : me,
            row.others_server ? other.gid() : getegid());
        ASSERT_TRUE(planted.ok());
        const CommandOutcome peer = fw_test::run_command(
            {K37_PEER_PATH, "--run-dir", dir, "wifi", "connect", "Home 37", "2"}, "correct horse\n", kRefusalLimit);
        const std::string sent = planted.received();
        EXPECT_EQ(sent.find("correct horse"), std::string::npos) << "the passphrase went to the planted program";
        EXPECT_EQ(sent, "") << "the planted program was sent " << sent.size() << " bytes";
        EXPECT_EQ(peer.status, 1) << peer.out;
        const std::string said = row.others_file
            ? path + " (owner " + other.name() + ", mode 0666) belongs to another user; k37_peer does not use it\n"
            : path + " is served by pid " + std::to_string(planted.pid()) + " of another user (" + other.name() +
                  "); k37_peer does not use it\n";
        EXPECT_EQ(peer.out, "k37_peer: " + said);
    }
}

} // namespace
