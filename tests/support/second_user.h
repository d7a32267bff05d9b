// Another local user, as a test that plays one needs: made with useradd
// (with a group of its own) and removed with userdel at the end. Only root
// can make one; why_not() says why there is none. Tests running at once each
// make their own (the name holds the pid); useradd and userdel take turns.
#pragma once

#include "device_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace fw_test {

class SecondUser {
public:
    // `tag`: a few lowercase letters naming the test.
    explicit SecondUser(const std::string& tag) : name_("k37" + tag + std::to_string(getpid())) {
        if(geteuid() != 0) {
            why_not_ = "needs root to make a second local user (useradd)";
            return;
        }
        // One left by an earlier run of a test with this pid goes first.
        if(getpwnam(name_.c_str())) change({"userdel", name_});
        const std::string out = change({"useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
            "--home-dir", "/nonexistent", name_});
        const passwd* pw = getpwnam(name_.c_str());
        if(!pw) {
            why_not_ = "useradd " + name_ + " failed: " + out;
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    ~SecondUser() {
        if(!why_not_.empty()) return;
        change({"userdel", name_});
    }
    SecondUser(const SecondUser&) = delete;
    SecondUser& operator=(const SecondUser&) = delete;

    // "" once the user exists.
    const std::string& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; } // its own group, named as it is

    // `argv` run as this user (its own group only).
    std::vector<std::string> as(const std::vector<std::string>& argv) const {
        std::vector<std::string> a = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
            "--clear-groups", "--"};
        a.insert(a.end(), argv.begin(), argv.end());
        return a;
    }

private:
    // useradd and userdel lock the user database: one at a time on this
    // machine, each tried again while another program holds it.
    static std::string change(const std::vector<std::string>& argv) {
        const int lock = open("/tmp/k37_test_users.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if(lock >= 0) flock(lock, LOCK_EX);
        CommandOutcome r;
        for(int attempt = 0; attempt < 20; attempt++) {
            r = run_command(argv, "", std::chrono::seconds(60));
            if(r.status == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if(lock >= 0) close(lock);
        return r.out;
    }

    std::string name_;
    std::string why_not_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

} // namespace fw_test
