// Scripts in containers and the dump/export steps, against an engine fake used only
// to inject what a real engine cannot be made to do on demand (an exec creation that
// fails, a pg_dump that prints a warning, a refused directory bind).
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "backup/backup.h"
#include "rollback/rollback_info.h"
#include "upgrade/launcher.h"
#include "upgrade/scripts.h"

namespace fs = std::filesystem;
using common::Result;
using common::Status;

namespace {

// Replays a fixed list of output frames, one per next(), then reports the end with an empty
// optional.
class ScriptedStream : public engine::ExecStream {
public:
    explicit ScriptedStream(std::deque<engine::Frame> f) : frames_(std::move(f)) {}
    Result<std::optional<engine::Frame>> next() override {
        if (frames_.empty()) return std::optional<engine::Frame>();
        auto f = frames_.front();
        frames_.pop_front();
        return std::optional<engine::Frame>(f);
    }
    void close() override {}

private:
    std::deque<engine::Frame> frames_;
};

// Records every call; answers from its fields.
class FakeEngine : public engine::Client {
public:
    // What ContainerList returns, whatever the running-only flag.
    std::vector<engine::ContainerEntry> containers;
    // One entry per call in call order, such as list, exec <id>, copy <id> <folder>, copyfile <id>
    // <folder> <base name> or copyout <path>.
    std::vector<std::string> calls;
    // Each command given to ExecCreate, recorded even when the creation fails.
    std::vector<std::vector<std::string>> execs;
    // The full bytes drained from each CopyToContainer source.
    std::vector<std::string> sentBodies;
    bool failExecCreate = false;
    std::deque<engine::Frame> output;  // frames every exec prints

    Result<std::vector<engine::ContainerEntry>> ContainerList(bool) override {
        calls.push_back("list");
        return containers;
    }
    // Reads the source in 4096-byte pieces until it returns 0; a read error ends the copy with
    // that error and nothing is stored.
    Status CopyToContainer(const std::string& id, const std::string& folder, engine::Source body) override {
        calls.push_back("copy " + id + " " + folder);
        std::string all;
        char buf[4096];
        for (;;) {
            auto n = body(buf, sizeof buf);
            if (!n) return common::fail(n.error());
            if (*n == 0) break;
            all.append(buf, *n);
        }
        sentBodies.push_back(all);
        return {};
    }
    Status CopyFileToContainer(const std::string& id, const std::string& folder, const std::string& file) override {
        calls.push_back("copyfile " + id + " " + folder + " " + fs::path(file).filename().string());
        return {};
    }
    // Always fails after recording, so a test can check that no step reached a copy out.
    Status CopyFromContainer(const std::string&, const std::string& path, engine::Sink) override {
        calls.push_back("copyout " + path);
        return common::fail("not here");
    }
    Result<std::string> ExecCreate(const std::string& id, const std::vector<std::string>& cmd) override {
        calls.push_back("exec " + id);
        execs.push_back(cmd);
        // The command is already recorded, so tests can inspect what would have run.
        if (failExecCreate) return common::fail("Error response from daemon: container is not running");
        return std::string("exec1");
    }
    Result<std::unique_ptr<engine::ExecStream>> ExecAttach(const std::string&) override {
        // Each attach replays its own copy of output, so every exec sees the same frames.
        return std::unique_ptr<engine::ExecStream>(std::make_unique<ScriptedStream>(output));
    }
    Status ContainerRestart(const std::string&, int) override { return {}; }
    Status ImageLoad(const std::string&) override { return {}; }
    Result<std::vector<engine::ImageEntry>> ImageList() override { return std::vector<engine::ImageEntry>{}; }
    Status ImageRemove(const std::string&) override { return {}; }
    Status ContainerRemove(const std::string&) override { return {}; }
    void Close() override {}
};

// Creates the parent folders first, then writes the text in binary mode.
void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class BackupScriptsTest : public ::testing::Test {
protected:
    // The launcher owns the engine and fake_ reaches it again through dockerCli(); this relies on
    // launcher_ being declared before fake_, so it is built first, and the reference stays valid
    // only while launcher_ lives.
    BackupScriptsTest()
        : launcher_(std::make_unique<upgrade::Launcher>(std::make_unique<FakeEngine>())),
          fake_(*static_cast<FakeEngine*>(launcher_->dockerCli())) {}
    void SetUp() override {
        char tmpl[] = "/tmp/bkscr-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        fs::create_directories(dir_ + "/log");
        fs::create_directories(dir_ + "/conf");
        // localVersion 2.3.0 is the version that appears in the dump file name checked below.
        std::ofstream(dir_ + "/conf/property.yml") << "localVersion: 2.3.0\n";
        fs::current_path(dir_);
        // Rollback records accumulate across calls, so each test starts from an empty record.
        rollback::ResetRollbackInfo();
        ctx_ = backup::backupContextFor(*launcher_, config::Config{});
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    std::string dir_;
    fs::path old_;
    std::unique_ptr<upgrade::Launcher> launcher_;
    FakeEngine& fake_;
    backup::BackupContext ctx_;
};

// A script's rollback twin is rollback/<kind>/<same name> under the step folder; when that file
// does not exist the answer is empty, as for 02.sql and the fortress script.
TEST_F(BackupScriptsTest, RollbackTwinIsTheFileUnderRollbackOfTheStepFolder) {
    writeText(dir_ + "/add/1.1.0/postgres/01.sql", "x");
    writeText(dir_ + "/add/1.1.0/rollback/postgres/01.sql", "x");
    writeText(dir_ + "/add/1.1.0/fortress/01.ldif", "x");
    struct Case {
        std::string path, kind, twin;
    } cases[] = {
        {dir_ + "/add/1.1.0/postgres/01.sql", "postgres", dir_ + "/add/1.1.0/rollback/postgres/01.sql"},
        {dir_ + "/add/1.1.0/postgres/02.sql", "postgres", ""},
        {dir_ + "/add/1.1.0/fortress/01.ldif", "fortress", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(upgrade::getRollbackPathFromScriptAbsolutePath(c.path, c.kind), c.twin);
}

TEST_F(BackupScriptsTest, TarBufferHoldsTheOneFileUnderItsBaseName) {
    // Sizes 0, 512 and 1000 cover an empty file, exactly one tar block and a partial block that
    // must be padded.
    for (std::size_t size : {0u, 512u, 1000u}) {
        std::string content(size, 'q');
        writeText(dir_ + "/sub/data.ldif", content);
        ::chmod((dir_ + "/sub/data.ldif").c_str(), 0640);
        auto tar = upgrade::GetTarBufferFromFilePath(dir_ + "/sub/data.ldif");
        ASSERT_TRUE(tar) << tar.error().msg;
        // The buffer is made only of whole 512-byte tar blocks.
        EXPECT_EQ(tar->size() % 512, 0u);
        archive* a = archive_read_new();
        archive_read_support_format_tar(a);
        ASSERT_EQ(archive_read_open_memory(a, tar->data(), tar->size()), ARCHIVE_OK);
        archive_entry* e;
        ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
        // The entry holds only the base name and keeps the file's permission bits, 0640 as set
        // above.
        EXPECT_STREQ(archive_entry_pathname(e), "data.ldif");
        EXPECT_EQ(archive_entry_perm(e), 0640u);
        // The buffer is 10 bytes larger than the content, so extra payload would show; a negative
        // read result is clamped to 0.
        std::string got(size + 10, '\0');
        got.resize(static_cast<std::size_t>(std::max<la_ssize_t>(0, archive_read_data(a, got.data(), got.size()))));
        EXPECT_EQ(got, content);
        // Exactly one entry is present.
        EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
        archive_read_free(a);
    }
    EXPECT_FALSE(upgrade::GetTarBufferFromFilePath(dir_ + "/missing"));
}

TEST_F(BackupScriptsTest, ScriptsRecordTwinsInOrderAndRunEveryFile) {
    // The image name ends in postgres, so pg1 is taken as the database container.
    fake_.containers = {{"pg1", "tidepool_community_postgres:12", {"/pg"}, "running"}};
    writeText(dir_ + "/add/1.1.0/postgres/a.sql", "x");
    writeText(dir_ + "/add/1.1.0/rollback/postgres/a.sql", "x");
    fs::create_directories(dir_ + "/add/1.1.0/postgres/sub");
    // psql prints an error, yet the folder run below must succeed: printed SQL errors do not fail
    // a postgres script.
    fake_.output = {{1, "ERROR:  relation \"t\" already exists\r\n"}};
    // Only a.sql runs here, since sub is not a script, and its twin is recorded; then b.sql, which
    // has no twin, adds an empty record, so records follow run order.
    ASSERT_TRUE(upgrade::handleOnePostgreDir(dir_ + "/add/1.1.0/postgres", ctx_.scripts));
    writeText(dir_ + "/add/1.1.0/postgres/b.sql", "x");
    ASSERT_TRUE(upgrade::executeOnePostgreSqlFileOnHost(ctx_.scripts, "pg1", dir_ + "/add/1.1.0/postgres/b.sql"));
    auto rec = rollback::RollbackInfo();
    EXPECT_EQ(rec.Postgres, (std::vector<std::string>{dir_ + "/add/1.1.0/rollback/postgres/a.sql", ""}));
    // The script is run from /tmp under its base name.
    EXPECT_EQ(fake_.execs.back(),
              (std::vector<std::string>{"psql", "-U", "postgres", "-d", "postgres", "-f", "/tmp/b.sql"}));

    // A dump ending in .tar is wrapped for the restore, sent as it is otherwise.
    writeText(dir_ + "/r/postgres/dump.tar", "dumpbytes");
    // A single file goes to the engine as a file copy into the given folder, recorded by base
    // name.
    ASSERT_TRUE(upgrade::CopyOneFileToContainer(ctx_.scripts, "pg1", dir_ + "/r/postgres/dump.tar", "/tmp/"));
    EXPECT_EQ(fake_.calls.back(), "copyfile pg1 /tmp/ dump.tar");
    // The restore sends the dump inside a tar body, then runs pg_restore --clean on /tmp/<name>;
    // it also adds one rollback record, making three.
    ASSERT_TRUE(upgrade::handleOnePostgreDirRestore(dir_ + "/r/postgres", ctx_.scripts));
    EXPECT_NE(fake_.sentBodies.back().find("dumpbytes"), std::string::npos);
    EXPECT_EQ(fake_.execs.back(),
              (std::vector<std::string>{"pg_restore", "-U", "postgres", "-d", "postgres", "--clean", "/tmp/dump.tar"}));
    EXPECT_EQ(rollback::RollbackInfo().Postgres.size(), 3u);
    rollback::ResetRollbackInfo();
    EXPECT_TRUE(rollback::RollbackInfo().Postgres.empty());
}

TEST_F(BackupScriptsTest, AFailedExecCreationStillRecordsTheTwinAndEndsTheFolder) {
    fake_.containers = {{"ld1", "reg:5000/tidepool_fortress", {"/ld"}, "running"}};
    // ExecCreate fails only after the command is recorded.
    fake_.failExecCreate = true;
    writeText(dir_ + "/s/fortress/a.ldif", "x");
    // The empty twin is recorded before the exec, and the engine's error comes back unchanged and
    // ends the folder.
    auto s = upgrade::handleOneFortressDir(dir_ + "/s/fortress", ctx_.scripts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, "Error response from daemon: container is not running");
    EXPECT_EQ(rollback::RollbackInfo().Fortress, std::vector<std::string>{""});
    auto cmd = fake_.execs.back();
    EXPECT_EQ(cmd[0], "ldapadd");
    // Argument 4 is the password; commandForLog must leave it out of the logged text.
    EXPECT_EQ(cmd[4], "k4rvex");
    EXPECT_EQ(upgrade::commandForLog(cmd).find("k4rvex"), std::string::npos);
    // No running fortress module: the lookup's error, nothing copied.
    fake_.containers = {{"x", "tidepool_web:1", {"/w"}, "running"}};
    fake_.calls.clear();
    auto s2 = upgrade::handleOneFortressDir(dir_ + "/s/fortress", ctx_.scripts);
    ASSERT_FALSE(s2);
    EXPECT_EQ(s2.error().msg, "fortress containers is not running");
    // Only the listing happened: no copy and no exec.
    EXPECT_EQ(fake_.calls, std::vector<std::string>{"list"});
}

TEST_F(BackupScriptsTest, PgDumpOutputFailsTheDumpAndNothingIsCopied) {
    // pg1 is the first entry whose image ends in community_postgres, so it is chosen over pg2;
    // calls[0] is the listing and calls[1] its exec.
    fake_.containers = {{"other", "nginx", {"/n"}, "running"},
                        {"pg1", "registry:5000/x_community_postgres:12", {"/a"}, "running"},
                        {"pg2", "community_postgres", {"/b"}, "running"}};
    writeText(dir_ + "/work/backup/postgres/earlier.tar", "earlier");
    // Two output frames: any output fails the dump, and the error joins both after dropping each
    // trailing CR LF.
    fake_.output = {{1, "pg_dump: warning: there are circular foreign-key constraints\r\n"}, {1, "on table \"t\"\r\n"}};
    auto s = backup::backupPostgres(ctx_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, "pg_dump: warning: there are circular foreign-key constraintson table \"t\"");
    EXPECT_EQ(fake_.execs.size(), 1u);
    EXPECT_EQ(fake_.calls[1], "exec pg1");
    auto cmd = fake_.execs[0];
    ASSERT_EQ(cmd.size(), 13u);
    // The last argument is the dump path /tmp/dump_tidepool_<localVersion>_<stamp>.tar, with a
    // stamp as long as the sample's.
    EXPECT_EQ(cmd.back().rfind("/tmp/dump_tidepool_2.3.0_", 0), 0u) << cmd.back();
    EXPECT_EQ(cmd.back().size(), std::string("/tmp/dump_tidepool_2.3.0_20240307142509.tar").size());
    // After the failed dump nothing is copied out and the earlier dump stays in place.
    for (const auto& c : fake_.calls) EXPECT_EQ(c.rfind("copyout", 0), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ + "/work/backup/postgres/earlier.tar"));

    fake_.containers = {{"s", "tidepool_web", {"/s"}, "running"}};
    // With no postgres image the step fails before any exec.
    auto s2 = backup::backupPostgres(ctx_);
    ASSERT_FALSE(s2);
    EXPECT_EQ(s2.error().msg, "postgres container not found");
    EXPECT_TRUE(fs::exists(dir_ + "/work/backup/postgres/earlier.tar"));
}

TEST_F(BackupScriptsTest, ARefusedDirectoryBindFailsTheExportInsteadOfStoringTheErrorText) {
    // ldapsearch prints only a bind error, which must fail the export instead of being saved as
    // its content; the message carries the output but not the password.
    fake_.containers = {{"ld1", "tidepool_community_fortress:2", {"/l"}, "running"}};
    fake_.output = {{1, "ldap_bind: Invalid credentials (49)\r\n"}};
    auto s = backup::backupFortress(ctx_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, "fortress export holds no entry: ldap_bind: Invalid credentials (49)");
    EXPECT_EQ(s.error().msg.find("k4rvex"), std::string::npos);
    auto cmd = fake_.execs[0];
    // The search binds as the directory admin and asks for every entry under the base with both
    // user (*) and operational (+) attributes.
    EXPECT_EQ(cmd, (std::vector<std::string>{"ldapsearch", "-D", "uid=admin,ou=system", "-w", "k4rvex", "-p", "10389",
                                             "-h", "127.0.0.1", "-b", "dc=tidepool,dc=com", "-s", "sub",
                                             "(ObjectClass=*)", "*", "+"}));
    fake_.containers = {};
    // With no container at all the lookup fails with not found.
    auto s2 = backup::backupFortress(ctx_);
    ASSERT_FALSE(s2);
    EXPECT_EQ(s2.error().msg, "fortress container not found");
}

}  // namespace
