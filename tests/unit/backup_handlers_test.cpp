// The backup endpoints' refusals and list replies, called directly with a settings
// object whose installation root is a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/handler.h"

namespace fs = std::filesystem;

namespace {

// Each test runs inside a fresh mkdtemp folder that is also the working directory, with log and
// conf already made there; the installation root dir_/opt is left absent, so the handlers must
// create what they need.
class BackupHandlersTest : public ::testing::Test {
protected:
    // DOCKER_HOST is pointed at a socket path that is never created, so every engine call the
    // handlers make fails with a connection error instead of reaching a daemon.
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/bkhand-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        fs::create_directories(dir_ + "/log");
        fs::create_directories(dir_ + "/conf");
        fs::current_path(dir_);
        config::Config c;
        c.InstallRoot = dir_ + "/opt";
        sc_.setting = std::make_shared<config::Setting>(c, config::Property{"1.0.0", ""});
        ::setenv("DOCKER_HOST", ("unix://" + dir_ + "/no-docker.sock").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DOCKER_HOST");
        // The old directory is restored before remove_all, since the working directory is
        // process-wide and the next test starts from it.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    // Every endpoint is expected to answer HTTP 200 even when it refuses; the outcome lives in
    // resCode and data of the JSON body, which must parse to an object or the test throws.
    boost::json::object call(api::Reply (*h)(const api::ServerContext&, const api::HttpRequest&),
                             const std::string& body = "") {
        api::HttpRequest req{api::http::verb::post, "/tpupgrade/x", 11};
        req.body() = body;
        auto reply = h(sc_, req);
        EXPECT_EQ(reply.status, 200u);
        return boost::json::parse(reply.body).as_object();
    }
    // at() throws when data or reason is absent, which fails the calling test.
    static std::string reason(const boost::json::object& o) {
        return std::string(o.at("data").as_object().at("reason").as_string());
    }
    std::string dir_;
    fs::path old_;
    api::ServerContext sc_;
};

TEST_F(BackupHandlersTest, RestoreRefusalsTouchNothing) {
    std::string bk = dir_ + "/opt/backup/";
    fs::create_directories(dir_ + "/opt/backup");
    // A real file just outside the backup folder: a name that climbs out with ../ must still get
    // the not-found reason.
    std::ofstream(dir_ + "/secret.tar.gz") << "x";
    // Three reasons are checked: unparsable or non-object bodies and a non-string fileName share
    // one; an empty, null or absent name another; any other name a third that echoes the backup
    // folder joined to the raw name, so the field name matches in any letter case and ../ is not
    // stripped.
    struct Case {
        std::string body, reason;
    } cases[] = {
        {"not json", "req json解析错误"},
        {"", "req json解析错误"},
        {"[1]", "req json解析错误"},
        {R"({"fileName":7})", "req json解析错误"},
        {R"({"fileName":""})", "请选择备份文件"},
        {"null", "请选择备份文件"},
        {R"({"other":"a.tar.gz"})", "请选择备份文件"},
        {R"({"FILENAME":"../secret.tar.gz"})", "文件不存在,文件路径:" + bk + "../secret.tar.gz"},
        {R"({"fileName":".."})", "文件不存在,文件路径:" + bk + ".."},
        {R"({"fileName":"userData_1_2.tar.gz"})", "文件不存在,文件路径:" + bk + "userData_1_2.tar.gz"},
    };
    for (const auto& c : cases) {
        auto r = call(api::handleRestore, c.body);
        EXPECT_EQ(r.at("resCode").as_int64(), 10001) << c.body;
        EXPECT_EQ(reason(r), c.reason) << c.body;
    }
    // After every refusal nothing was extracted and the backup folder gained no file.
    EXPECT_FALSE(fs::exists(dir_ + "/opt/restore"));
    EXPECT_TRUE(fs::is_empty(dir_ + "/opt/backup"));
}

TEST_F(BackupHandlersTest, BackupListCreatesTheFolderAndListsNewestFirst) {
    auto empty = call(api::handleBackupList);
    EXPECT_EQ(empty.at("resCode").as_int64(), 10000);
    EXPECT_TRUE(empty.at("data").as_array().empty());
    struct stat st;
    // The first list call must have created the backup folder with mode 0755; masking with 07777
    // keeps only the permission and special bits.
    ASSERT_EQ(::stat((dir_ + "/opt/backup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    std::ofstream(dir_ + "/opt/backup/userData_1_a.tar.gz") << "a";
    std::ofstream(dir_ + "/opt/backup/userData_1_b.tar.gz") << "bb";
    std::ofstream(dir_ + "/opt/backup/data.zip") << "z";
    // Both access and modification times are set to an old value, so a sorts after b, which keeps
    // its fresh write time.
    struct timeval old[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes((dir_ + "/opt/backup/userData_1_a.tar.gz").c_str(), old);
    // data.zip is left out; b comes first as the newer file, and fileSize is its byte count, 2 for
    // bb.
    auto list = call(api::handleBackupList).at("data").as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].as_object().at("fileName").as_string(), "userData_1_b.tar.gz");
    EXPECT_EQ(list[0].as_object().at("fileSize").as_int64(), 2);
    EXPECT_EQ(list[1].as_object().at("unixTime").as_int64(), 1700000000);
}

TEST_F(BackupHandlersTest, BackupWithoutAnEngineFailsWithTheReasonAndLeavesNoArchive) {
    // With no reachable engine the backup fails at its container listing and must not leave a
    // partial archive.
    auto r = call(api::handleBackup);
    EXPECT_EQ(r.at("resCode").as_int64(), 10001);
    EXPECT_EQ(reason(r).rfind("List containers failed: ", 0), 0u) << reason(r);
    EXPECT_TRUE(fs::is_empty(dir_ + "/opt/backup"));

    // A restore first archives the current data: that failure ends it before the
    // restore folder is made.
    std::ofstream(dir_ + "/opt/backup/userData_1_a.tar.gz") << "a";
    auto rr = call(api::handleRestore, R"({"fileName":"userData_1_a.tar.gz"})");
    EXPECT_EQ(reason(rr).rfind("List containers failed: ", 0), 0u) << reason(rr);
    EXPECT_FALSE(fs::exists(dir_ + "/opt/restore"));
}

}  // namespace
