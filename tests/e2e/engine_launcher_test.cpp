// The Launcher on the rig: module mapping from the running containers, the module
// scan, content replacement of real application folders and restarts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/rig.h"
#include "upgrade/content.h"
#include "upgrade/launcher.h"

namespace {

namespace fs = std::filesystem;
using upgrade::upMapping;

// Returns inspect's raw output, trailing newline included; callers only compare two readings, and
// an unchanged StartedAt means the container was not restarted.
std::string startedAt(const std::string& id) {
    return rig::run({"docker", "inspect", "--format", "{{.State.StartedAt}}", id}).output;
}

// Each case works in its own folder (the launcher's paths are relative).
class LauncherE2E : public ::testing::Test {
protected:
    // Keyed by pid so concurrent test programs do not share a working folder; CleanDir removes the
    // same path at program end.
    static fs::path processDir() { return fs::temp_directory_path() / ("launcher_e2e_" + std::to_string(::getpid())); }
    // The old working folder is saved before the chdir so TearDown can go back; an empty old means
    // SetUp stopped earlier.
    void SetUp() override {
        r = rig::Rig::Get();
        ASSERT_NE(r, nullptr) << rig::Rig::lastError();
        old = fs::current_path();
        fs::create_directories(processDir());
        fs::current_path(processDir());
        // Clears packages and backups left under work by a previous case of the same program.
        fs::remove_all("work");
        launcher = upgrade::NewLauncher();
        // NewLauncher can return a launcher without an engine client; clientError gives the
        // reason.
        ASSERT_NE(launcher->dockerCli(), nullptr) << launcher->clientError();
    }
    // The error_code overloads keep cleanup from throwing when the folder is already gone.
    void TearDown() override {
        if (launcher) launcher->Close();
        std::error_code ec;
        fs::remove_all("work", ec);
        if (!old.empty()) fs::current_path(old, ec);
    }
    // A tar (gzip when gz) of the files under a fresh folder, at path.
    static void makeTar(const fs::path& path, const std::map<std::string, std::string>& files, bool gz = false) {
        // Sources are staged under work/src/<package name>, and the folder is emptied first so no
        // file from an earlier package of the same name leaks in.
        const fs::path src = fs::path("work/src") / path.filename();
        fs::remove_all(src);
        for (const auto& [name, content] : files) {
            fs::create_directories((src / name).parent_path());
            std::ofstream(src / name) << content;
        }
        fs::create_directories(path.parent_path());
        // Archiving "." from the staging folder gives entries such as "./VERSION". The gz flag
        // alone picks the format, so web.zip here is a gzip tar.
        auto t = rig::run({"tar", gz ? "-czf" : "-cf", path.string(), "-C", src.string(), "."});
        ASSERT_TRUE(t.ok()) << t.output;
    }
    rig::Rig* r = nullptr;
    fs::path old;
    std::unique_ptr<upgrade::Launcher> launcher;
};

// Repeats processDir's path because that helper is a protected member of the fixture.
struct CleanDir : ::testing::Environment {
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("launcher_e2e_" + std::to_string(::getpid())), ec);
    }
};
// gtest takes ownership of the environment, and its TearDown runs once after all cases.
[[maybe_unused]] const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new CleanDir);

TEST_F(LauncherE2E, MapsRunningContainersToModules) {
    // Maps a module name to its container; the four rig services must each appear once with the
    // rig's id.
    auto m = launcher->candidateContainers();
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    for (const char* svc : {"postgres", "fortress", "web", "api"}) {
        ASSERT_EQ(m->count(svc), 1u) << svc;
        EXPECT_EQ(m->at(svc).Id, r->containerId(svc)) << svc;
    }
    EXPECT_EQ(launcher->GetPostgresContainerId().value_or(""), r->containerId("postgres"));
    EXPECT_EQ(launcher->GetFortressContainerId().value_or(""), r->containerId("fortress"));

    // A second web container: the one later in the engine's list wins.
    auto web2 = r->runExtra("web2", "web");
    ASSERT_TRUE(web2.has_value()) << web2.error().msg;
    // A stopped container of another module, and a running one whose image lacks "tidepool".
    const std::string jobsImage = r->project() + "_tidepool_jobs:rig";
    const std::string plainImage = r->project() + "_plain_misc:rig";
    // Both tags point at the api image, so only the tag's name differs between the jobs and misc
    // containers.
    ASSERT_TRUE(rig::run({"docker", "tag", r->image("api"), jobsImage}).ok());
    ASSERT_TRUE(rig::run({"docker", "tag", r->image("api"), plainImage}).ok());
    auto jobs = r->runExtra("jobs", jobsImage);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().msg;
    // A one-second stop timeout; the container stays listed by a list that includes stopped
    // containers.
    ASSERT_TRUE(rig::run({"docker", "stop", "-t", "1", *jobs}).ok());
    auto misc = r->runExtra("misc", plainImage);
    ASSERT_TRUE(misc.has_value()) << misc.error().msg;

    // The expected winner is taken from the engine's own list order, not assumed: the last of web
    // and web2 in it.
    auto list = launcher->dockerCli()->ContainerList(true);
    ASSERT_TRUE(list.has_value());
    std::string lastWeb;
    for (const auto& c : *list)
        if (c.Id == *web2 || c.Id == r->containerId("web")) lastWeb = c.Id;
    m = launcher->candidateContainers();
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    EXPECT_EQ(m->at("web").Id, lastWeb);
    EXPECT_EQ(m->count("jobs"), 0u) << "a stopped container is not a candidate";
    EXPECT_EQ(m->count("misc"), 0u) << "an image without tidepool is never one";

    // The extras are removed so later cases see only the rig's four services.
    for (const char* n : {"web2", "jobs", "misc"}) EXPECT_TRUE(r->removeExtra(n).has_value());
}

TEST_F(LauncherE2E, ScanModuleFindsPackagesOfRunningModules) {
    auto m = launcher->candidateContainers();
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    makeTar("work/decompress/update/web/web.zip", {{"VERSION", "2.0.0\n"}}, true);
    makeTar("work/decompress/update/api/api.tar", {{"VERSION", "2.0.0\n"}});
    fs::create_directories("work/decompress/update/docs");
    std::ofstream("work/decompress/update/docs/readme.txt") << "no package here";
    // The expected list holds one {container id, module, package file} per module folder with a
    // package; the docs folder with only a text file gives no entry.
    auto s = upgrade::scanModule(*m, "work/decompress/update");
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    const std::vector<upMapping> want{{r->containerId("api"), "api", "api.tar"},
                                      {r->containerId("web"), "web", "web.zip"}};
    EXPECT_EQ(*s, want);

    // A package for a module with no running container fails the whole scan instead of being
    // skipped.
    makeTar("work/decompress/update/report/report.tar", {{"x", "y"}});
    s = upgrade::scanModule(*m, "work/decompress/update");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, "Please check report container is running");
}

TEST_F(LauncherE2E, ReplacesApplicationFoldersAndKeepsTheOldContent) {
    // Recreating gives fresh image content (VERSION 1.0.0) whatever earlier cases changed; both
    // are recreated again at the end for later cases.
    ASSERT_TRUE(r->recreate("api").has_value());
    ASSERT_TRUE(r->recreate("web").has_value());
    auto m = launcher->candidateContainers();
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    makeTar("work/decompress/update/api/api.tar", {{"VERSION", "2.0.0\n"}, {"lib/extra.jar", "extra\n"}});
    makeTar("work/decompress/update/web/web.zip", {{"VERSION", "2.0.0\n"}, {"index.html", "<html>2</html>\n"}}, true);
    makeTar("work/decompress/update/postgres/pg.tar", {{"evil", "must not arrive\n"}});
    makeTar("work/decompress/update/fortress/fo.tar", {{"evil", "must not arrive\n"}});
    auto mappings = upgrade::scanModule(*m, "work/decompress/update");
    ASSERT_TRUE(mappings.has_value()) << mappings.error().msg;
    // postgres and fortress are mapped too, yet their packages must not be copied in and they get
    // no backup.
    ASSERT_EQ(mappings->size(), 4u);

    auto st = launcher->upgradeContainer(*mappings);
    ASSERT_TRUE(st.has_value()) << st.error().msg;

    // The containers hold the new content; files the package does not carry stay.
    EXPECT_EQ(r->readFile("api", "/opt/tidepool/VERSION").output, "2.0.0\n");
    EXPECT_EQ(r->readFile("api", "/opt/tidepool/lib/extra.jar").output, "extra\n");
    EXPECT_EQ(r->readFile("api", "/opt/tidepool/lib/core.jar").output, "api core 1.0.0\n");
    EXPECT_EQ(r->readFile("web", "/usr/share/nginx/html/VERSION").output, "2.0.0\n");
    EXPECT_EQ(r->readFile("web", "/usr/share/nginx/html/static/app.js").output, "console.log('1.0.0');\n");
    EXPECT_FALSE(r->exec("postgres", {"ls", "/opt/tidepool/evil"}).ok());
    EXPECT_FALSE(r->exec("fortress", {"ls", "/opt/tidepool/evil"}).ok());

    // The saved backup.tar holds the old content.
    for (const auto& [module, file, content] :
         {std::tuple{"api", "./VERSION", "1.0.0\n"}, std::tuple{"web", "./VERSION", "1.0.0\n"}}) {
        // moduleBackupFile gives the tar path; its entries are read as "./VERSION" and
        // "./lib/core.jar".
        const std::string tar = upgrade::moduleBackupFile(module);
        ASSERT_TRUE(fs::exists(tar)) << tar;
        auto x = rig::run({"tar", "-xOf", tar, file});
        EXPECT_EQ(x.output, content) << module;
    }
    EXPECT_NE(rig::run({"tar", "-tf", upgrade::moduleBackupFile("api")}).output.find("./lib/core.jar"),
              std::string::npos);
    EXPECT_FALSE(fs::exists("work/backup/postgres"));
    EXPECT_FALSE(fs::exists("work/backup/fortress"));

    // The rollback's direction: the saved copy goes back in through coverContainer.
    ASSERT_TRUE(launcher->coverContainer(upgrade::moduleBackupFile("api"), "/opt/tidepool/.", r->containerId("api"))
                    .has_value());
    // Extracting the backup over the folder restores VERSION to 1.0.0.
    EXPECT_EQ(r->readFile("api", "/opt/tidepool/VERSION").output, "1.0.0\n");

    ASSERT_TRUE(r->recreate("api").has_value());
    ASSERT_TRUE(r->recreate("web").has_value());
}

TEST_F(LauncherE2E, ModuleWithoutItsFolderHasNoBackup) {
    // A container from the api image whose application folder is removed; it is mapped under the
    // module name "jobs".
    auto id = r->runExtra("nofolder", "api");
    ASSERT_TRUE(id.has_value()) << id.error().msg;
    ASSERT_TRUE(rig::run({"docker", "exec", *id, "rm", "-rf", "/opt/tidepool"}).ok());
    makeTar("work/decompress/update/jobs/jobs.tar", {{"VERSION", "2.0.0\n"}});
    fs::create_directories("work/backup");
    // The mapping holds only container, module and file name; the package was put at
    // work/decompress/update/jobs/jobs.tar beforehand.
    auto b = launcher->backupContainer({*id, "jobs", "jobs.tar"});
    ASSERT_TRUE(b.has_value()) << b.error().msg;
    EXPECT_FALSE(fs::exists("work/backup/jobs")) << "no backup folder for a missing application folder";

    // The engine extracts only into an existing folder: make it, and the module is
    // replaced although it had no backup.
    ASSERT_TRUE(rig::run({"docker", "exec", *id, "mkdir", "-p", "/opt/tidepool"}).ok());
    ASSERT_TRUE(launcher->coverContainer("work/decompress/update/jobs/jobs.tar", "/opt/tidepool/.", *id).has_value());
    EXPECT_EQ(rig::run({"docker", "exec", *id, "cat", "/opt/tidepool/VERSION"}).output, "2.0.0\n");

    // Without the folder the whole step fails with the engine's reason.
    ASSERT_TRUE(rig::run({"docker", "exec", *id, "rm", "-rf", "/opt/tidepool"}).ok());
    auto st = launcher->upgradeContainer({{*id, "jobs", "jobs.tar"}});
    ASSERT_FALSE(st.has_value());
    // rfind(prefix, 0) == 0 checks only that the message starts with the prefix, because the
    // daemon's text after it varies.
    EXPECT_EQ(st.error().msg.rfind(
                  "upgrade completion failed: Copy file to container failed: Error response from daemon: ", 0),
              0u)
        << st.error().msg;
    // The failed step also left no backup folder for the module.
    EXPECT_FALSE(fs::exists("work/backup/jobs"));
    EXPECT_TRUE(r->removeExtra("nofolder").has_value());
}

TEST_F(LauncherE2E, RestartsOnlyModulesThatNeedIt) {
    std::map<std::string, std::string> before;
    // Start times are read before the restart, so a change shows which containers restarted.
    for (const char* s : {"web", "postgres", "fortress", "api"}) before[s] = startedAt(r->containerId(s));
    const std::vector<upMapping> m{{r->containerId("web"), "web", "web.zip"},
                                   {r->containerId("postgres"), "postgres", "p.tar"},
                                   {r->containerId("fortress"), "fortress", "f.tar"},
                                   {r->containerId("api"), "api", "api.tar"}};
    // Of the four mappings only api is restarted; web, postgres and fortress keep their start
    // times.
    ASSERT_TRUE(launcher->restartServer(m).has_value());
    EXPECT_NE(startedAt(r->containerId("api")), before["api"]);
    for (const char* s : {"web", "postgres", "fortress"}) EXPECT_EQ(startedAt(r->containerId(s)), before[s]) << s;
    EXPECT_TRUE(r->running("api"));

    // A container that is gone fails the restart and stops the walk.
    auto st = launcher->restartServer({{r->project() + "_gone", "jobs", "j.tar"}, {r->containerId("api"), "api", "a"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg.rfind("Restart container failed: Error response from daemon: No such container", 0), 0u)
        << st.error().msg;
}

TEST_F(LauncherE2E, UnreachableDaemon) {
    engine::Options o;
    // A socket path in the case's folder that nothing listens on.
    o.host = "unix://" + (processDir() / "no-daemon.sock").string();
    auto cli = engine::Client::Open(o);
    // Open succeeds without a daemon, so the connection error shows only on the first request.
    ASSERT_TRUE(cli.has_value());
    upgrade::Launcher l(std::move(*cli));
    auto m = l.candidateContainers();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().msg.rfind("List containers failed: Cannot connect to the Docker daemon at unix://", 0), 0u)
        << m.error().msg;
    // GetPostgresContainerId reports the same error as the listing it depends on.
    EXPECT_EQ(l.GetPostgresContainerId().error().msg, m.error().msg);
}

}  // namespace
