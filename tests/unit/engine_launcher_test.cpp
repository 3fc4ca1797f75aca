// Launcher rules and fault handling with an engine fake (faults a real engine cannot
// be made to produce on demand); the real-engine paths are in tests/e2e.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "status/status.h"
#include "status/status_handler.h"
#include "upgrade/content.h"
#include "upgrade/launcher.h"

namespace {

namespace fs = std::filesystem;
using common::Result;
using common::Status;
using upgrade::upMapping;

// An engine whose answers the test sets; every call is recorded.
class FakeEngine : public engine::Client {
public:
    // Serializes access to the log and maps below, so recording stays consistent if the launcher
    // calls in from several threads.
    std::mutex mu;
    std::vector<std::string> calls;
    // What ContainerList returns; tests set either a list or an error.
    Result<std::vector<engine::ContainerEntry>> list = std::vector<engine::ContainerEntry>{};
    // Archive out: per container, the bytes to stream, "missing", or "fail-after:<n>".
    std::map<std::string, std::string> archives;
    // Container id to the error CopyToContainer returns after draining the source.
    std::map<std::string, std::string> putFails;  // container -> error text
    // Container id to the bytes an accepted CopyToContainer received.
    std::map<std::string, std::string> received;  // container -> bytes sent in
    // Container id to the error ContainerRestart returns.
    std::map<std::string, std::string> restartFails;

    void note(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
    Result<std::vector<engine::ContainerEntry>> ContainerList(bool runningOnly) override {
        note(runningOnly ? "list running" : "list all");
        return list;
    }
    // The source is drained before putFails is checked, so a refused container still had the whole
    // package read, and only accepted bytes are kept in received.
    Status CopyToContainer(const std::string& id, const std::string& folder, engine::Source body) override {
        note("put " + id + " " + folder);
        std::string all;
        char buf[4096];
        for (;;) {
            auto n = body(buf, sizeof buf);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            all.append(buf, *n);
        }
        std::lock_guard lk(mu);
        if (auto it = putFails.find(id); it != putFails.end()) return common::fail(it->second);
        received[id] = all;
        return {};
    }
    Status CopyFileToContainer(const std::string&, const std::string&, const std::string&) override {
        return common::fail("not used");
    }
    // Built on CopyFromContainerIfExists: an absent folder becomes a daemon-style not-found error.
    Status CopyFromContainer(const std::string& id, const std::string& path, engine::Sink out) override {
        auto r = CopyFromContainerIfExists(id, path, std::move(out));
        if (!r) return std::unexpected(r.error());
        if (!*r) return common::fail("Error response from daemon: Could not find the file " + path);
        return {};
    }
    // An id with no entry reads as an empty string through operator[], so it streams nothing and
    // reports the folder as present.
    Result<bool> CopyFromContainerIfExists(const std::string& id, const std::string& path, engine::Sink out) override {
        note("get " + id + " " + path);
        std::string a;
        {
            std::lock_guard lk(mu);
            a = archives[id];
        }
        if (a == "missing") return false;
        if (a.rfind("fail-after:", 0) == 0) {
            // 11 is the length of the fail-after: prefix; the n bytes reach the sink before the
            // failure.
            std::string part(std::stoul(a.substr(11)), 'p');
            if (auto st = out(part.data(), part.size()); !st) return std::unexpected(st.error());
            return common::fail("unexpected EOF");
        }
        // Data goes out in pieces of at most 1000 bytes, and a sink error stops the stream and is
        // returned.
        for (std::size_t off = 0; off < a.size(); off += 1000) {
            auto n = std::min<std::size_t>(1000, a.size() - off);
            if (auto st = out(a.data() + off, n); !st) return std::unexpected(st.error());
        }
        return true;
    }
    // Exec always fails here; these tests take no path that needs it.
    Result<std::string> ExecCreate(const std::string&, const std::vector<std::string>&) override {
        return common::fail("no");
    }
    Result<std::unique_ptr<engine::ExecStream>> ExecAttach(const std::string&) override { return common::fail("no"); }
    // The timeout is recorded with the id, so tests can check the value passed.
    Status ContainerRestart(const std::string& id, int seconds) override {
        note("restart " + id + " " + std::to_string(seconds));
        std::lock_guard lk(mu);
        if (auto it = restartFails.find(id); it != restartFails.end()) return common::fail(it->second);
        return {};
    }
    Status ImageLoad(const std::string&) override { return {}; }
    Result<std::vector<engine::ImageEntry>> ImageList() override { return std::vector<engine::ImageEntry>{}; }
    Status ImageRemove(const std::string&) override { return {}; }
    Status ContainerRemove(const std::string&) override { return {}; }
    void Close() override {}
};

// Runs each case in a fresh working directory (the launcher works on relative paths).
class LauncherTest : public ::testing::Test {
protected:
    // One folder per process: the main log, opened on first use, stays in it.
    static fs::path processDir() { return fs::temp_directory_path() / ("launcher_unit_" + std::to_string(::getpid())); }
    void SetUp() override {
        old = fs::current_path();
        dir = processDir();
        fs::create_directories(dir);
        fs::current_path(dir);
        // Clears work left by an earlier test in this process; the folder itself is kept.
        fs::remove_all("work");
        // The launcher takes ownership of the engine; fake stays usable until launcher is reset.
        auto f = std::make_unique<FakeEngine>();
        fake = f.get();
        launcher = std::make_unique<upgrade::Launcher>(std::move(f));
    }
    void TearDown() override {
        // The launcher, and the engine it owns, go before work is removed.
        launcher.reset();
        fs::remove_all("work");
        fs::current_path(old);
    }
    static void write(const fs::path& p, const std::string& s) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << s;
    }
    // An absent file reads as an empty string.
    static std::string read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path old, dir;
    FakeEngine* fake = nullptr;
    std::unique_ptr<upgrade::Launcher> launcher;
};

// Removes the per-process folder after every test has run, using the error_code overload so a
// failure does not throw.
struct RemoveProcessDir : ::testing::Environment {
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("launcher_unit_" + std::to_string(::getpid())), ec);
    }
};
// gtest takes ownership of the environment; registering it during static initialization needs no
// custom main.
[[maybe_unused]] const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new RemoveProcessDir);

// The module is the text after the last underscore, cut at the first colon after it:
// tidepool_web:2.1.0 gives web; with no underscore, tidepool:1.0 gives tidepool; a registry port
// before the name, as in registry:5000/tidepool_fortress, does not interfere.
TEST(ModuleName, FromImageName) {
    const std::pair<const char*, const char*> cases[] = {
        {"tidepool_web:2.1.0", "web"},
        {"tidepool_community_postgres:12", "postgres"},
        {"registry:5000/tidepool_fortress", "fortress"},
        {"tidepool_api", "api"},
        {"tidepool:1.0", "tidepool"},
        {"web", "web"},
        {"tidepool_", ""},
        {"repo/tidepool_web:", "web"},
        {"host:5000/tidepool_web:v_2", "2"},  // the last "_" lies in the tag: no ":" after it
        {"", ""},
    };
    for (const auto& [image, want] : cases) EXPECT_EQ(upgrade::moduleName(image), want) << image;
}

TEST(ModuleName, ApplicationFolder) {
    // web and webadmin map to the nginx folder; api and jobs to /opt/tidepool/.
    EXPECT_EQ(upgrade::appFolder("web"), "/usr/share/nginx/html/.");
    EXPECT_EQ(upgrade::appFolder("webadmin"), "/usr/share/nginx/html/.");
    EXPECT_EQ(upgrade::appFolder("api"), "/opt/tidepool/.");
    EXPECT_EQ(upgrade::appFolder("jobs"), "/opt/tidepool/.");
}

TEST_F(LauncherTest, CandidateContainers) {
    // Only running containers are listed; other_api lacks tidepool and is left out, while id4
    // counts as the postgres candidate, leaving the keys web and postgres.
    fake->list = std::vector<engine::ContainerEntry>{
        {"id1", "tidepool_web:1", {"/a"}, "running"},
        {"id2", "other_api:1", {"/b"}, "running"},
        {"id3", "x/tidepool_web:2", {"/c"}, "running"},
        {"id4", "tidepool_community_postgres:15", {"/d"}, "running"},
    };
    auto m = launcher->candidateContainers();
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(m->at("web").Id, "id3") << "the later entry wins";
    EXPECT_EQ(m->count("api"), 0u) << "an image without tidepool is never a candidate";
    EXPECT_EQ(fake->calls, std::vector<std::string>{"list running"});
    EXPECT_EQ(launcher->GetPostgresContainerId().value_or(""), "id4");
    auto f = launcher->GetFortressContainerId();
    ASSERT_FALSE(f.has_value());
    // Without a fortress image the lookup fails with its own message.
    EXPECT_EQ(f.error().msg, "fortress containers is not running");

    fake->list = std::vector<engine::ContainerEntry>{{"id9", "nginx:1", {"/n"}, "running"}};
    // With no tidepool image at all both lookups report that first; with tidepool images but no
    // postgres, the postgres lookup reports its own absence.
    EXPECT_EQ(launcher->candidateContainers().error().msg, "Tidepool containers is not running");
    EXPECT_EQ(launcher->GetPostgresContainerId().error().msg, "Tidepool containers is not running");
    fake->list = std::vector<engine::ContainerEntry>{{"id9", "tidepool_web:1", {"/n"}, "running"}};
    EXPECT_EQ(launcher->GetPostgresContainerId().error().msg, "postgres containers is not running");

    fake->list = std::unexpected(common::Error{"Cannot connect to the Docker daemon"});
    // A listing failure is wrapped with the List containers failed: prefix.
    EXPECT_EQ(launcher->candidateContainers().error().msg,
              "List containers failed: Cannot connect to the Docker daemon");
}

TEST_F(LauncherTest, WithoutClientEveryOperationFails) {
    ::setenv("DOCKER_HOST", "ftp://nowhere", 1);
    // An invalid DOCKER_HOST makes client creation fail: NewLauncher still returns a launcher,
    // prints the error to stdout and keeps no client; the variable is cleared at once so later
    // tests are unaffected.
    testing::internal::CaptureStdout();
    auto l = upgrade::NewLauncher();
    const std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("DOCKER_HOST");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(out.rfind("create docker client error invalid DOCKER_HOST", 0), 0u) << out;
    EXPECT_EQ(l->dockerCli(), nullptr);
    auto m = l->candidateContainers();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().msg.rfind("List containers failed: docker client is not available", 0), 0u) << m.error().msg;
    // Restart and content replacement need the engine and fail; a restart touching only skipped
    // modules succeeds.
    EXPECT_FALSE(l->doRestart("x").has_value());
    EXPECT_FALSE(l->upgradeContainer({{"c1", "api", "api.tar"}}).has_value());
    EXPECT_TRUE(l->restartServer({{"c1", "web", "web.tar"}}).has_value()) << "skipped modules need no engine";
    l->Close();
}

TEST_F(LauncherTest, ScanModule) {
    // Each folder under the update folder is a module; its package is the first file by name that
    // ends in tar or zip.
    upgrade::ContainerMap running;
    running["api"].Id = "c-api";
    running["web"].Id = "c-web";
    const fs::path up = "work/decompress/update";
    write(up / "api/api.tar", "t");
    write(up / "api/zz.tar", "t");  // only the first match by name is used
    write(up / "web/a.txt", "t");
    write(up / "web/web.zip", "z");
    write(up / "docs/readme.txt", "r");  // no package: skipped, needs no container
    write(up / "jobs/jobstar", "t");     // "tar" ending without a dot still matches: needs a container
    write(up / "loose.tar", "t");        // a file at the top: skipped
    fs::create_directories(up / "empty");
    write(up / "tar/x", "x");

    // api, web and jobs have packages but jobs has no container, so the scan fails naming it;
    // docs, empty, the loose top-level file and tar/x have no package and need none.
    auto m = upgrade::scanModule(running, "work/decompress/update");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().msg, "Please check jobs container is running");

    running["jobs"].Id = "c-jobs";
    m = upgrade::scanModule(running, "work/decompress/update");
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    // Results come in module-name order, each with the container id and the package file name.
    const std::vector<upMapping> want{
        {"c-api", "api", "api.tar"}, {"c-jobs", "jobs", "jobstar"}, {"c-web", "web", "web.zip"}};
    EXPECT_EQ(*m, want);

    // A missing folder is an error; an empty one yields an empty list.
    auto none = upgrade::scanModule(running, "work/decompress/absent");
    EXPECT_FALSE(none.has_value());
    fs::create_directories("work/decompress/blank");
    auto blank = upgrade::scanModule(running, "work/decompress/blank");
    ASSERT_TRUE(blank.has_value());
    EXPECT_TRUE(blank->empty());
}

TEST_F(LauncherTest, ContentReplacement) {
    // api and web have content to back up; jobs reports its folder missing.
    fake->archives["c-api"] = std::string(5000, 'A');
    fake->archives["c-web"] = std::string(3000, 'W');
    fake->archives["c-jobs"] = "missing";
    write("work/decompress/update/api/api.tar", "new-api");
    write("work/decompress/update/web/web.zip", "new-web");
    write("work/decompress/update/jobs/jobs.tar", "new-jobs");
    write("work/backup/jobs/stale", "old");

    // postgres and fortress are skipped entirely; each other module has its current folder saved
    // to work/backup/<module>/backup.tar, then receives its package.
    auto st = launcher->upgradeContainer({{"c-api", "api", "api.tar"},
                                          {"c-pg", "postgres", "pg.tar"},
                                          {"c-web", "web", "web.zip"},
                                          {"c-jobs", "jobs", "jobs.tar"},
                                          {"c-fo", "fortress", "f.tar"}});
    ASSERT_TRUE(st.has_value()) << st.error().msg;
    EXPECT_EQ(read("work/backup/api/backup.tar"), std::string(5000, 'A'));
    EXPECT_EQ(read("work/backup/web/backup.tar"), std::string(3000, 'W'));
    EXPECT_FALSE(fs::exists("work/backup/jobs/backup.tar")) << "a missing folder has no backup";
    EXPECT_EQ(fake->received["c-api"], "new-api");
    EXPECT_EQ(fake->received["c-web"], "new-web");
    EXPECT_EQ(fake->received["c-jobs"], "new-jobs") << "and is still replaced";
    // No call names the skipped containers.
    for (const auto& c : fake->calls) {
        EXPECT_EQ(c.find("c-pg"), std::string::npos) << c;
        EXPECT_EQ(c.find("c-fo"), std::string::npos) << c;
    }
    // The web package goes into the nginx folder.
    bool webFolder = false;
    for (const auto& c : fake->calls) webFolder = webFolder || c == "put c-web /usr/share/nginx/html/.";
    EXPECT_TRUE(webFolder);

    // Only the database and the directory: no engine call at all.
    fake->calls.clear();
    ASSERT_TRUE(launcher->upgradeContainer({{"c-pg", "postgres", "x.tar"}, {"c-fo", "fortress", "y.tar"}}).has_value());
    EXPECT_TRUE(fake->calls.empty());
}

TEST_F(LauncherTest, ContentReplacementFailures) {
    write("work/decompress/update/api/api.tar", "new-api");
    write("work/decompress/update/jobs/jobs.tar", "new-jobs");

    // A read error mid-stream comes back unchanged (wrapped once by the step), and the
    // module is not replaced.
    fake->archives["c-api"] = "fail-after:2000";
    // Both modules fail mid-stream, after 2000 and 10 bytes, yet one error comes back and neither
    // receives its package.
    fake->archives["c-jobs"] = "fail-after:10";
    auto st = launcher->upgradeContainer({{"c-api", "api", "api.tar"}, {"c-jobs", "jobs", "jobs.tar"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg, "upgrade completion failed: unexpected EOF") << "one error for two failing modules";
    EXPECT_TRUE(fake->received.empty());

    // The backup file cannot be made: "Copy file from container failed" and no replacement.
    const std::string longName(300, 'm');
    // A 300-character module name makes a backup folder name longer than common file systems
    // allow, so the backup cannot be written and the package is never sent.
    fake->archives["c-long"] = "tar bytes";
    st = launcher->upgradeContainer({{"c-long", longName, "p.tar"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg.rfind("upgrade completion failed: Copy file from container failed: ", 0), 0u)
        << st.error().msg;
    EXPECT_TRUE(fake->received.empty());

    // A package that is not there.
    fake->archives["c-api"] = "old";
    // The open error names the package path under work/decompress/update/<module>/.
    st = launcher->upgradeContainer({{"c-api", "api", "absent.tar"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg.rfind(
                  "upgrade completion failed: Open file error : open work/decompress/update/api/absent.tar", 0),
              0u)
        << st.error().msg;

    // The engine refuses the archive.
    fake->putFails["c-api"] = "Error response from daemon: boom";
    // The backup is written before the package is sent, so a refused package leaves the old
    // content in backup.tar.
    st = launcher->upgradeContainer({{"c-api", "api", "api.tar"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg,
              "upgrade completion failed: Copy file to container failed: Error response from daemon: boom");
    EXPECT_EQ(read("work/backup/api/backup.tar"), "old") << "the backup was made before";

    // work/backup cannot be made.
    fs::remove_all("work/backup");
    // A plain file where the work/backup folder belongs fails with its own prefix, not the upgrade
    // completion one.
    write("work/backup", "a file");
    st = launcher->upgradeContainer({{"c-api", "api", "api.tar"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg.rfind("Make backup dir error: ", 0), 0u) << st.error().msg;
}

TEST_F(LauncherTest, RestartServer) {
    // Of these only api is restarted, with a 30-second timeout; web, postgres, fortress and webapp
    // are skipped and each skip is written to log/update.log.
    const std::vector<upMapping> m{{"c-web", "web", "w"},
                                   {"c-pg", "postgres", "p"},
                                   {"c-fo", "fortress", "f"},
                                   {"c-api", "api", "a"},
                                   {"c-wa", "webapp", "x"}};
    ASSERT_TRUE(launcher->restartServer(m).has_value());
    EXPECT_EQ(fake->calls, std::vector<std::string>{"restart c-api 30"});
    const std::string log = read("log/update.log");
    for (const char* s : {"Skip web module", "Skip postgres module", "Skip fortress module", "Skip webapp module"})
        EXPECT_NE(log.find(s), std::string::npos) << s;

    fake->calls.clear();
    fake->restartFails["c-api"] = "Error response from daemon: gone";
    // The first failing restart ends the run, so jobs after it is never restarted.
    auto st = launcher->restartServer({{"c-api", "api", "a"}, {"c-jobs", "jobs", "j"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg, "Restart container failed: Error response from daemon: gone");
    EXPECT_EQ(fake->calls, std::vector<std::string>{"restart c-api 30"}) << "jobs is not restarted";

    fake->calls.clear();
    // A skipped module alone makes no engine call.
    ASSERT_TRUE(launcher->restartServer({{"c-web", "web", "w"}}).has_value());
    EXPECT_TRUE(fake->calls.empty());
}

TEST_F(LauncherTest, CheckConditionTakesTheNewerRelease) {
    // The release in version.json, 2.0.0, is newer than the 1.0.0 in the property, so it is
    // returned and the app status becomes checking.
    write("work/decompress/version.json", R"({"latestVersion":"2.0.0","downloadUrl":"","agentVersion":"1.0.0"})");
    config::Setting newer(config::Config{}, config::Property{"1.0.0", "1.0.0"});
    status::StatusHandler sh(nullptr);
    auto r = launcher->checkCondition(newer, sh);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->LatestVersion, "2.0.0");
    EXPECT_EQ(status::ObtainAppStatus(), "checking");
}

}  // namespace
