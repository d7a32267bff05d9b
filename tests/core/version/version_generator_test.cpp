// The build-time generator of the version record's values, run as the build
// runs it on scratch checkouts: no git, no commits, no origin, clean and
// dirty trees, credentials in the origin, unchanged output.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using Defines = std::map<std::string, std::string>;

class VersionGenerator : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "version_gen_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        tree = root / "tree";
        fs::create_directories(tree);
        header = root / "out" / "version_build_info.h";
        // Keep git inside the scratch tree and away from the user's settings.
        setenv("GIT_CEILING_DIRECTORIES", root.string().c_str(), 1);
        setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        unsetenv("GIT_DIR");
        unsetenv("GIT_WORK_TREE");
        unsetenv("GIT_INDEX_FILE");
        unsetenv("SOURCE_DATE_EPOCH");
    }
    void TearDown() override { fs::remove_all(root); }

    static bool have_git() { return std::string(MIVO_TEST_GIT) != ""; }

    // Runs a shell command in the scratch tree.
    bool sh(const std::string& command) const {
        const std::string line = "cd '" + tree.string() + "' && " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    bool git(const std::string& args) const {
        return sh(std::string("'") + MIVO_TEST_GIT + "' " + args);
    }
    void init_repo() const {
        ASSERT_TRUE(git("init -q -b trunk"));
    }
    void commit_file(const std::string& name, const std::string& text) const {
        write(name, text);
        ASSERT_TRUE(git("add " + name));
        ASSERT_TRUE(git("-c user.name=Dev -c user.email=dev@example.com -c commit.gpgsign=false "
                        "commit -q -m change"));
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(tree / name) << text;
    }
    std::string head() const {
        const std::string line = "cd '" + tree.string() + "' && '" + MIVO_TEST_GIT + "' rev-parse HEAD";
        FILE* pipe = popen(line.c_str(), "r");
        char buffer[128] = {};
        const bool ok = pipe && std::fgets(buffer, sizeof buffer, pipe);
        if(pipe) pclose(pipe);
        return ok ? std::string(buffer, 40) : std::string();
    }

    // Runs the generator as the build does; `git_path` empty means no git.
    Defines generate(const std::string& git_path = MIVO_TEST_GIT, const std::string& env = "",
                     const std::string& version = "") const {
        std::string line = env + " '" MIVO_TEST_CMAKE "' -DMIVO_VERSION_SOURCE_DIR='" + tree.string() +
                           "' -DMIVO_VERSION_OUTPUT='" + header.string() + "' -DGIT_EXECUTABLE='" +
                           git_path + "'";
        if(!version.empty()) line += " -DMIVO_FIRMWARE_VERSION='" + version + "'";
        line += " -P '" MIVO_TEST_VERSION_SCRIPT "'";
        EXPECT_TRUE(sh(line)) << line;
        return read_defines();
    }

    Defines read_defines() const {
        std::ifstream in(header);
        std::stringstream text;
        text << in.rdbuf();
        Defines defines;
        std::string line;
        const std::string define = "#define ";
        while(std::getline(text, line)) {
            if(line.rfind(define + "VERSION_BUILD_", 0) != 0) continue;
            const size_t space = line.find(' ', define.size());
            if(space == std::string::npos) continue;
            defines[line.substr(define.size(), space - define.size())] = line.substr(space + 1);
        }
        return defines;
    }

    // The origin the generator reports for an origin address.
    std::string origin_for(const std::string& url) {
        EXPECT_TRUE(git("config remote.origin.url '" + url + "'"));
        return generate()["VERSION_BUILD_GIT_ORIGIN"];
    }

    fs::path root;
    fs::path tree;
    fs::path header;
};

#define REQUIRE_GIT()                                                                 \
    do {                                                                              \
        if(!have_git()) GTEST_SKIP() << "git was not found when the build was set up"; \
    } while(0)

// "YYYY-MM-DD" in quotes.
bool is_quoted_date(const std::string& s) {
    if(s.size() != 12 || s.front() != '"' || s.back() != '"') return false;
    for(size_t i = 1; i < 11; i++) {
        const bool dash = i == 5 || i == 8;
        if(dash ? s[i] != '-' : !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

void expect_placeholders(const Defines& d) {
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_HASH"), "\"unknown\"");
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_BRANCH"), "\"unknown\"");
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_ORIGIN"), "\"unknown\"");
    EXPECT_EQ(d.at("VERSION_BUILD_IS_DIRTY"), "false");
    EXPECT_EQ(d.at("VERSION_BUILD_VERSION"), "\"unknown\"");
    EXPECT_EQ(d.at("VERSION_BUILD_FIRMWARE_ORIGIN"), "\"Official\"");
    EXPECT_TRUE(is_quoted_date(d.at("VERSION_BUILD_DATE"))) << d.at("VERSION_BUILD_DATE");
}

TEST_F(VersionGenerator, OutsideAWorkTreeGivesPlaceholders) {
    write("main.c", "int x;\n");
    expect_placeholders(generate());
}

TEST_F(VersionGenerator, WithoutGitGivesPlaceholders) {
    REQUIRE_GIT();
    init_repo();
    commit_file("main.c", "int x;\n");
    ASSERT_TRUE(git("remote add origin https://example.com/fw.git"));
    expect_placeholders(generate(""));
}

TEST_F(VersionGenerator, CheckoutWithoutCommitsOrOrigin) {
    REQUIRE_GIT();
    init_repo();
    write("main.c", "int x;\n");
    const Defines d = generate();
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_HASH"), "\"unknown\"");
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_BRANCH"), "\"trunk\"");
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_ORIGIN"), "\"unknown\"");
    EXPECT_EQ(d.at("VERSION_BUILD_IS_DIRTY"), "false");
}

TEST_F(VersionGenerator, HashAndDirtyFlag) {
    REQUIRE_GIT();
    init_repo();
    commit_file("main.c", "int x;\n");
    const std::string hash = head();
    ASSERT_EQ(hash.size(), 40u);

    Defines d = generate();
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_HASH"), "\"" + hash.substr(0, 8) + "\"");
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_BRANCH"), "\"trunk\"");
    EXPECT_EQ(d.at("VERSION_BUILD_IS_DIRTY"), "false");

    write("notes.txt", "untracked\n");
    EXPECT_EQ(generate().at("VERSION_BUILD_IS_DIRTY"), "false") << "untracked files are no change";

    write("main.c", "int y;\n");
    EXPECT_EQ(generate().at("VERSION_BUILD_IS_DIRTY"), "true") << "modified tracked file";

    ASSERT_TRUE(git("checkout -q -- main.c"));
    ASSERT_TRUE(git("add notes.txt"));
    EXPECT_EQ(generate().at("VERSION_BUILD_IS_DIRTY"), "true") << "staged new file";
}

TEST_F(VersionGenerator, DetachedHeadHasNoBranch) {
    REQUIRE_GIT();
    init_repo();
    commit_file("main.c", "int x;\n");
    ASSERT_TRUE(git("checkout -q --detach"));
    const Defines d = generate();
    EXPECT_EQ(d.at("VERSION_BUILD_GIT_BRANCH"), "\"unknown\"");
    EXPECT_NE(d.at("VERSION_BUILD_GIT_HASH"), "\"unknown\"");
}

TEST_F(VersionGenerator, CredentialsAreStrippedFromTheOrigin) {
    REQUIRE_GIT();
    init_repo();
    struct Case {
        const char* url;
        const char* recorded;
    };
    const Case cases[] = {
        {"https://user:s3cret@example.com/team/fw.git", "https://example.com/team/fw.git"},
        {"https://ghp_T0ken@example.com/team/fw.git", "https://example.com/team/fw.git"},
        {"https://user:p%40ss@example.com:8443/fw", "https://example.com:8443/fw"},
        {"ssh://git@example.com:2222/team/fw.git", "ssh://example.com:2222/team/fw.git"},
        {"https://example.com/team/fw.git", "https://example.com/team/fw.git"},
        // An '@' past the authority belongs to the path.
        {"https://example.com/@team/fw.git", "https://example.com/@team/fw.git"},
        {"git@example.com:team/fw.git", "git@example.com:team/fw.git"},
        {"/srv/git/fw.git", "/srv/git/fw.git"},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(origin_for(c.url), std::string("\"") + c.recorded + "\"") << c.url;
    }
}

TEST_F(VersionGenerator, TextsAreEscapedAsCStrings) {
    REQUIRE_GIT();
    init_repo();
    EXPECT_EQ(origin_for(R"(/srv/a"b\c)"), R"("/srv/a\"b\\c")");
}

TEST_F(VersionGenerator, DateAndReleaseVersionFromTheBuild) {
    const Defines d = generate(MIVO_TEST_GIT, "SOURCE_DATE_EPOCH=1756987200", "2.4.0-rc1");
    EXPECT_EQ(d.at("VERSION_BUILD_DATE"), "\"2025-09-04\"");
    EXPECT_EQ(d.at("VERSION_BUILD_VERSION"), "\"2.4.0-rc1\"");
}

// An unchanged header keeps its time stamp, so nothing that includes it is
// rebuilt; a change rewrites it.
TEST_F(VersionGenerator, UnchangedValuesLeaveTheHeaderAlone) {
    REQUIRE_GIT();
    init_repo();
    commit_file("main.c", "int x;\n");
    generate();
    const auto old_time = fs::last_write_time(header) - std::chrono::hours(1);
    fs::last_write_time(header, old_time);

    generate();
    EXPECT_EQ(fs::last_write_time(header), old_time);

    write("main.c", "int y;\n");
    EXPECT_EQ(generate().at("VERSION_BUILD_IS_DIRTY"), "true");
    EXPECT_NE(fs::last_write_time(header), old_time);
}

} // namespace
