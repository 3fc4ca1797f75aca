// The pieces of the self-update hand-over that both programs rely on: the process id
// argument, the work root, version.json and the safe installation of an executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "upgrade/self_update.h"

namespace {

namespace fs = std::filesystem;

// Only plain decimal digits with a value from 1 to 4194304 parse, and leading zeros are allowed
// ("007" gives 7). Signs, spaces, hex, 0, the empty string and anything above 4194304 give
// nothing, including values too large for 64 bits.
TEST(AssistContract, ParsePid) {
    struct Case {
        const char* arg;
        std::optional<pid_t> want;
    };
    const Case cases[] = {
        {"1234", 1234}, {"1", 1},     {"007", 7},      {"4194304", 4194304}, {"", {}},
        {"0", {}},      {"-1", {}},   {"+5", {}},      {" 5", {}},           {"5 ", {}},
        {"5x", {}},     {"0x10", {}}, {"4194305", {}}, {"99999999999", {}},  {"12345678901234567890", {}},
    };
    // The argument is quoted in the failure message so leading or trailing spaces stay visible.
    for (const auto& c : cases) EXPECT_EQ(upgrade::parsePid(c.arg), c.want) << '"' << c.arg << '"';
}

// The root is everything before the last whole path component named work, and a trailing slash is
// ignored. A top-level /work gives "/" and a relative "work/..." gives ".". Paths with no such
// component, or with work only inside a longer name, give nothing.
TEST(AssistContract, WorkRootOf) {
    struct Case {
        const char* cwd;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/opt/tidepool/work/decompress/assist", "/opt/tidepool"},
        {"/opt/tidepool/work", "/opt/tidepool"},
        {"/opt/tidepool/work/", "/opt/tidepool"},
        {"/work/decompress/assist", "/"},
        // The last folder named work counts, and only whole names.
        {"/srv/work/tp/work/decompress/assist", "/srv/work/tp"},
        {"/srv/network/tp/work/tmp", "/srv/network/tp"},
        {"/srv/network/tp", std::nullopt},
        {"/srv/homework", std::nullopt},
        {"/opt/tidepool", std::nullopt},
        {"work/decompress", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(upgrade::workRootOf(c.cwd), c.want) << c.cwd;
}

// The key matches without regard to case. A missing key or null gives an empty string. A
// non-string value, a top-level array, cut-off JSON or empty input is an error.
TEST(AssistContract, DecodeAgentVersion) {
    struct Case {
        const char* json;
        const char* want;  // nullptr: an error
    };
    const Case cases[] = {
        {R"({"latestVersion":"1.3.0","downloadUrl":"","agentVersion":"1.1.0"})", "1.1.0"},
        {R"({"AgentVersion":"2.0"})", "2.0"},
        {R"({"AGENTVERSION":"2.1","extra":[1,2]})", "2.1"},
        {R"({"latestVersion":"1.3.0"})", ""},
        {R"({"agentVersion":null})", ""},
        {R"({"agentVersion":1.1})", nullptr},
        {R"(["agentVersion"])", nullptr},
        {R"({"agentVersion":"1.1")", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = upgrade::decodeAgentVersion(c.json);
        if (c.want) {
            // ASSERT rather than EXPECT, so *r is never read from an error result.
            ASSERT_TRUE(r) << c.json << ": " << r.error().msg;
            EXPECT_EQ(*r, c.want) << c.json;
        } else {
            EXPECT_FALSE(r) << c.json;
        }
    }
}

// Each test gets its own mkdtemp folder, removed with everything in it afterwards.
class InstallFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tpunit-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string put(const std::string& name, const std::string& content, mode_t mode) {
        std::string p = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // runs.
        std::ofstream(p) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st;
        // Keeps the permission bits including setuid, setgid and sticky. lstat reports a link's
        // own mode, and 0 means the path does not exist.
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir;
};

// A regular file goes from 0600 to 0755. A link is refused with "symbolic link" in the message and
// its target keeps 0600. A folder or a missing path fails too.
TEST_F(InstallFiles, MakeExecutableSetsTheModeOfARegularFileOnly) {
    auto f = put("agent", "x", 0600);
    ASSERT_TRUE(upgrade::makeExecutable(f));
    EXPECT_EQ(modeOf(f), 0755u);

    // A link in a release must not make the program change another file's mode.
    auto victim = put("secret", "s", 0600);
    fs::create_symlink(victim, dir + "/link");
    auto r = upgrade::makeExecutable(dir + "/link");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg.find("symbolic link"), std::string::npos) << r.error().msg;
    EXPECT_EQ(modeOf(victim), 0600u);

    fs::create_directory(dir + "/folder");
    EXPECT_FALSE(upgrade::makeExecutable(dir + "/folder"));
    auto missing = upgrade::makeExecutable(dir + "/missing");
    ASSERT_FALSE(missing);
    // Errors follow the form "open <path>: <system message>".
    EXPECT_EQ(missing.error().msg, "open " + dir + "/missing: No such file or directory");
}

TEST_F(InstallFiles, MoveReplacingSwapsTheWholeFile) {
    auto from = put("new", "new program", 0755);
    auto to = put("agent", "old program", 0755);
    ASSERT_TRUE(upgrade::moveReplacing(from, to));
    EXPECT_EQ(read(to), "new program");
    EXPECT_FALSE(fs::exists(from));

    auto r = upgrade::moveReplacing(dir + "/missing", to);
    ASSERT_FALSE(r);
    // A failed move reports "rename <from> <to>: <system message>" and leaves the target's content
    // as it was.
    EXPECT_EQ(r.error().msg, "rename " + dir + "/missing " + to + ": No such file or directory");
    EXPECT_EQ(read(to), "new program");
}

TEST_F(InstallFiles, MoveReplacingAcrossFileSystemsCopiesThenRenames) {
    // /dev/shm is a tmpfs of its own; skip where it is the same file system as /tmp.
    struct stat a, b;
    // Different st_dev values put the two paths on separate devices, where a plain rename cannot
    // work, so the copy path is taken.
    if (::stat("/dev/shm", &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    std::string from = "/dev/shm/tpunit-agent-" + std::to_string(::getpid());
    std::ofstream(from) << std::string(300000, 'a');
    ::chmod(from.c_str(), 0644);
    auto to = put("agent", "old", 0700);
    ASSERT_TRUE(upgrade::moveReplacing(from, to));
    EXPECT_EQ(read(to), std::string(300000, 'a'));
    EXPECT_EQ(modeOf(to), 0755u);
    EXPECT_FALSE(fs::exists(from));
    // No temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
