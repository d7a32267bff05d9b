/*
 * Decides whether a run directory, or a file in it, may be used: empty text means yes, and one
 * line of text says why not. refusal stats the directory and rejects another owner or write access
 * by others. Group write is allowed only when own_private_group confirms, through the password and
 * group databases, that the group is this user's alone. foreign and foreign_file compare an owner
 * with the effective uid, while described and user_name build the message.
 */
#include "run_dir_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace run_dir_check {

namespace {

std::string mode_text(mode_t mode) {
    char text[8];
    // Only permission, setuid, setgid and sticky bits remain: a directory of mode 040755 prints
    // "0755".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A group of this user alone: named as the user, its primary group, with no
// other member and no other user's primary group.
bool own_private_group(gid_t gid, uid_t uid) {
    const passwd* me = getpwuid(uid);
    if(!me || me->pw_gid != gid) return false;
    const std::string name = me->pw_name;
    const group* g = getgrgid(gid);
    if(!g || name != g->gr_name) return false;
    // Any listed member other than the user itself disqualifies the group.
    for(char* const* member = g->gr_mem; *member; member++) {
        if(name != *member) return false;
    }
    bool alone = true;
    setpwent();
    // The whole password database is scanned, because a user whose primary group is gid belongs to
    // it without being listed as a member.
    while(const passwd* pw = getpwent()) {
        if(pw->pw_gid == gid && pw->pw_uid != uid) alone = false;
    }
    endpwent();
    return alone;
}

std::string described(const std::string& path, const struct stat& st) {
    return path + " (owner " + user_name(st.st_uid) + ", mode " + mode_text(st.st_mode) + ")";
}

} // namespace

std::string user_name(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

std::string refusal(const std::string& dir, const char* program) {
    struct stat st {};
    // A missing path or a non-directory yields "", leaving the caller's own use of it to report
    // the problem.
    if(stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    const uid_t me = geteuid();
    const char* why = nullptr;
    if(st.st_uid != me) {
        why = "belongs to another user";
    } else if((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !own_private_group(st.st_gid, me))) {
        // Sticky or not: a socket or file planted there is not ours.
        why = "can be written by other users";
    }
    if(!why) return "";
    return "run directory " + described(dir, st) + " " + why + "; " + program + " does not use it";
}

std::string foreign(const std::string& path, const struct stat& st, const char* program) {
    // Compared with the effective uid, the same one refusal checks.
    if(st.st_uid == geteuid()) return "";
    return described(path, st) + " belongs to another user; " + program + " does not use it";
}

std::string foreign_file(const std::string& path, const char* program) {
    struct stat st {};
    // lstat judges a symbolic link by its own owner, not its target's. A path that cannot be
    // looked at yields "".
    return lstat(path.c_str(), &st) == 0 ? foreign(path, st, program) : "";
}

} // namespace run_dir_check
