// Whose a run directory and the files in it are. What another local user
// can write or owns there is not this user's: a socket planted in it would
// take what this user's programs send, a file planted there would be used.
// The device and k37_peer refuse such a place, as ssh and tmux do.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace run_dir_check {

// "" when `dir` is a directory this user owns that no other user can write
// (a group may write it only when it is this user's own private group);
// else one line naming it, its owner and its mode, ending
// "; PROGRAM does not use it". A directory that cannot be looked at is
// left to the caller's own use of it, which says why.
std::string refusal(const std::string& dir, const char* program);

// "" when `path` (looked at without following a link) is this user's; else
// "PATH (owner NAME, mode M) belongs to another user; PROGRAM does not use
// it".
std::string foreign_file(const std::string& path, const char* program);
// The same for what `st` says of `path` (an open file's fstat).
std::string foreign(const std::string& path, const struct stat& st, const char* program);

// A user as a refusal names it: its name, or "uid N".
std::string user_name(uid_t uid);

} // namespace run_dir_check
