// The build's own version record: layout constants and the getters.

#include "version/version.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

namespace {

bool all_of(std::string_view s, int (*is)(int)) {
    for(char c : s) {
        if(!is(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool is_hash_or_placeholder(std::string_view s) {
    if(s == "unknown") return true;
    if(s.size() != 8) return false;
    for(char c : s) {
        if(!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    }
    return true;
}

bool is_date(std::string_view s) {
    return s.size() == 10 && s[4] == '-' && s[7] == '-' && all_of(s.substr(0, 4), isdigit) &&
           all_of(s.substr(5, 2), isdigit) && all_of(s.substr(8, 2), isdigit);
}

// "scheme://user@host..." : user information left in the authority.
bool has_user_info(std::string_view url) {
    const size_t scheme = url.find("://");
    if(scheme == std::string_view::npos) return false;
    const std::string_view rest = url.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

TEST(VersionRecord, Fields) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(v->target, 37);
    EXPECT_STREQ(v->firmware_origin, "Official");
    EXPECT_TRUE(is_hash_or_placeholder(v->git_hash)) << v->git_hash;
    EXPECT_TRUE(is_date(v->build_date)) << v->build_date;
    EXPECT_STRNE(v->git_branch, "");
    EXPECT_STRNE(v->version, "");
    // No user information may survive in the repository address.
    EXPECT_FALSE(has_user_info(v->git_origin)) << v->git_origin;
}

TEST(VersionRecord, NullGettersGiveTheBuildsOwnValues) {
    const Version* v = version_get();
    using Text = const char* (*)(const Version*);
    const Text texts[] = {
        version_get_githash,
        version_get_gitbranch,
        version_get_builddate,
        version_get_version,
        version_get_firmware_origin,
        version_get_git_origin,
    };
    for(Text get : texts) {
        EXPECT_STREQ(get(nullptr), get(v));
    }
    EXPECT_EQ(version_get_target(nullptr), version_get_target(v));
    EXPECT_EQ(version_get_dirty_flag(nullptr), version_get_dirty_flag(v));
}

// The getters read the record they are given, not the build's.
TEST(VersionRecord, GettersReadTheGivenRecord) {
    const Version other = {
        .magic = 0,
        .major = 9,
        .minor = 9,
        .git_hash = "hash",
        .git_branch = "branch",
        .build_date = "date",
        .version = "version",
        .target = 5,
        .build_is_dirty = !version_get_dirty_flag(nullptr),
        .firmware_origin = "fork",
        .git_origin = "origin",
    };
    EXPECT_STREQ(version_get_githash(&other), "hash");
    EXPECT_STREQ(version_get_gitbranch(&other), "branch");
    EXPECT_STREQ(version_get_builddate(&other), "date");
    EXPECT_STREQ(version_get_version(&other), "version");
    EXPECT_EQ(version_get_target(&other), 5);
    EXPECT_EQ(version_get_dirty_flag(&other), other.build_is_dirty);
    EXPECT_STREQ(version_get_firmware_origin(&other), "fork");
    EXPECT_STREQ(version_get_git_origin(&other), "origin");
}

} // namespace
