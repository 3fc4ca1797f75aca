// Backup and restore of the user data on the rig's real PostgreSQL and OpenLDAP
// containers, through the three endpoints called directly.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/handler.h"
#include "backup/backup.h"
#include "support/rig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lists the entry paths of a gzip-compressed tar in archive order. A file that cannot be opened
// gives an empty list, and reading stops at the first header that is not ARCHIVE_OK.
std::vector<std::string> archiveNames(const std::string& path) {
    std::vector<std::string> out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
        archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.push_back(archive_entry_pathname(e));
    }
    archive_read_free(a);
    return out;
}

// The entries of an LDIF text, each as its text, in sorted order (the server's own
// order follows the order in which entries were added).
std::vector<std::string> entries(const std::string& ldif) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < ldif.size()) {
        auto end = ldif.find("\n\n", pos);
        if (end == std::string::npos) end = ldif.size();
        if (end > pos) out.push_back(ldif.substr(pos, end - pos));
        // Entries are separated by a blank line, and pos skips both newlines, so "a\n\nb\n" gives
        // "a" and "b\n"; an empty span between separators adds nothing.
        pos = end + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> out;
    // A folder that does not exist yields an empty list instead of an exception; names are sorted
    // so that comparisons do not depend on directory order.
    if (!fs::exists(folder)) return out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class BackupRestore : public ::testing::Test {
protected:
    void SetUp() override {
        r_ = rig::Rig::Get();
        ASSERT_NE(r_, nullptr) << rig::Rig::lastError();
        // The agent's working directory: conf (property file, sort script), work, log.
        char tmpl[] = "/tmp/bke2e-XXXXXX";
        // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the path of the created
        // folder.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        fs::create_directories(dir_ + "/conf");
        fs::create_directories(dir_ + "/log");
        std::ofstream(dir_ + "/conf/property.yml") << "localVersion: 1.0.0\nagentVersion: 1.0.0\n";
        fs::copy_file(std::string(SOURCE_DIR) + "/conf/sort.pl", dir_ + "/conf/sort.pl");
        // The process moves into the temporary folder because the agent code uses relative paths
        // such as work/backup; TearDown moves back to old_.
        fs::current_path(dir_);
        config::Config c;
        c.InstallRoot = r_->root();
        // The setting carries the rig's install root, under which the backup and restore folders
        // live, and version 1.0.0, which appears in archive names.
        sc_.setting = std::make_shared<config::Setting>(c, config::Property{"1.0.0", "1.0.0"});
        backupDir_ = r_->root() + "/backup";
        // Archives and restore folders left by an earlier run are removed, so the file counts
        // checked in each test start from zero.
        fs::remove_all(backupDir_);
        fs::remove_all(r_->root() + "/restore");
    }
    void TearDown() override {
        fs::current_path(old_);
        // Setting BACKUP_E2E_KEEP keeps the agent's working folder for inspection after a run.
        if (!dir_.empty() && !std::getenv("BACKUP_E2E_KEEP")) fs::remove_all(dir_);
        if (r_) {
            fs::remove_all(backupDir_);
            fs::remove_all(r_->root() + "/restore");
        }
    }
    boost::json::object call(api::Reply (*h)(const api::ServerContext&, const api::HttpRequest&),
                             const std::string& body = "") {
        // Calls a handler directly with a POST carrying the given body; 11 is HTTP/1.1 in the
        // request's numeric form.
        api::HttpRequest req{api::http::verb::post, "/tpupgrade/x", 11};
        req.body() = body;
        auto reply = h(sc_, req);
        // The HTTP status is expected to be 200 even when the operation fails, because the outcome
        // is carried by resCode in the JSON reply.
        EXPECT_EQ(reply.status, 200u);
        return boost::json::parse(reply.body).as_object();
    }
    // Picks the readable part of a reply: data.reason for failures, data.data for messages, or
    // otherwise the whole data serialised.
    static std::string dataText(const boost::json::object& o) {
        const auto& d = o.at("data");
        if (d.is_object() && d.as_object().contains("reason"))
            return std::string(d.as_object().at("reason").as_string());
        if (d.is_object() && d.as_object().contains("data")) return std::string(d.as_object().at("data").as_string());
        return boost::json::serialize(d);
    }
    std::string psql(const std::string& sql) {
        auto res = r_->psql(sql);
        EXPECT_TRUE(res.ok()) << sql << ": " << res.output;
        return res.output;
    }
    rig::Rig* r_ = nullptr;
    std::string dir_, backupDir_;
    fs::path old_;
    api::ServerContext sc_;
};

TEST_F(BackupRestore, RestoreBringsBackRowsAndEntriesAndKeepsThePreRestoreArchive) {
    psql(
        "drop table if exists items; create table items(id int primary key, name text not null);"
        "insert into items values (1,'one'),(2,'two'),(3,'three');");
    // Three entries, one of them a subtree (ou=team holding carol), so the later recursive delete
    // removes more than one entry.
    ASSERT_TRUE(r_->ldapadd("dn: uid=bob,ou=people,dc=tidepool,dc=com\nobjectClass: inetOrgPerson\nuid: bob\n"
                            "cn: Bob\nsn: B\n\n"
                            "dn: ou=team,ou=people,dc=tidepool,dc=com\nobjectClass: organizationalUnit\nou: team\n\n"
                            "dn: uid=carol,ou=team,ou=people,dc=tidepool,dc=com\nobjectClass: inetOrgPerson\n"
                            "uid: carol\ncn: Carol\nsn: C\n")
                    .ok());
    std::string rowsBefore = psql("select id, name from items order by id");
    std::string treeBefore = r_->ldapsearch("dc=tidepool,dc=com").output;

    auto b = call(api::handleBackup);
    ASSERT_EQ(b.at("resCode").as_int64(), 10000) << dataText(b);
    // The message names a fixed path, userData.tar.gz, while the stored archive has a versioned,
    // timestamped name that is checked next.
    EXPECT_EQ(dataText(b), "数据已备份到 " + backupDir_ + "/userData.tar.gz");
    auto archives = filesIn(backupDir_);
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].rfind("userData_1.0.0_", 0), 0u) << archives[0];
    auto names = archiveNames(backupDir_ + "/" + archives[0]);
    // Entry order is checked too: each folder precedes its files, and dockerCompose, fortress and
    // postgres come in that order.
    ASSERT_GE(names.size(), 8u);
    EXPECT_EQ(names[0], "backup/");
    EXPECT_EQ(names[1], "backup/dockerCompose/");
    EXPECT_EQ(names[2], "backup/dockerCompose/tidepool-compose.yml");
    EXPECT_EQ(names[3], "backup/dockerCompose/tidepool-resources.yml");
    EXPECT_EQ(names[4], "backup/fortress/");
    EXPECT_EQ(names[5].rfind("backup/fortress/dump_tidepool_", 0), 0u);
    // The archived directory export is the sorted one, and the _unsort intermediate is not packed.
    EXPECT_EQ(names[5].find("_unsort"), std::string::npos);
    EXPECT_EQ(names[6], "backup/postgres/");
    EXPECT_EQ(names[7].rfind("backup/postgres/dump_tidepool_1.0.0_", 0), 0u);
    // The stored export is sorted, with LF line ends and no operational attributes.
    auto ldif = filesIn("work/backup/fortress");
    ASSERT_EQ(ldif.size(), 1u);
    std::ifstream in("work/backup/fortress/" + ldif[0], std::ios::binary);
    std::string exported((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(exported.rfind("dn: dc=tidepool,dc=com\n", 0), 0u) << exported.substr(0, 200);
    EXPECT_EQ(exported.find('\r'), std::string::npos);
    EXPECT_EQ(exported.find("entryUUID"), std::string::npos);
    EXPECT_NE(exported.find("uid=carol"), std::string::npos);

    // Change the data: rows changed and deleted, entries deleted.
    psql(
        "update items set name='changed' where id=1; delete from items where id=2; insert into items values "
        "(9,'new');");
    // -r deletes ou=team together with carol beneath it, and bob is deleted too; the search below
    // confirms that carol is gone.
    ASSERT_TRUE(r_->exec("fortress", {"ldapdelete", "-x", "-H", "ldap://127.0.0.1:10389", "-D", rig::Rig::kAdminDn,
                                      "-w", rig::Rig::kAdminPassword, "-r", "ou=team,ou=people,dc=tidepool,dc=com",
                                      "uid=bob,ou=people,dc=tidepool,dc=com"})
                    .ok());
    EXPECT_EQ(r_->ldapsearch("dc=tidepool,dc=com", "(uid=carol)").output.find("carol"), std::string::npos);
    std::this_thread::sleep_for(1100ms);  // the pre-restore archive gets a later name

    // Only one archive exists at this point, so list[0] is the backup just made.
    auto list = call(api::handleBackupList).at("data").as_array();
    ASSERT_EQ(list.size(), 1u);
    std::string name(list[0].as_object().at("fileName").as_string());
    auto rr = call(api::handleRestore, R"({"fileName":")" + name + R"("})");
    ASSERT_EQ(rr.at("resCode").as_int64(), 10000) << dataText(rr);
    EXPECT_EQ(dataText(rr), "数据已恢复");

    EXPECT_EQ(psql("select id, name from items order by id"), rowsBefore);
    // Entries are compared as sorted lists because the restored server returns them in the order
    // in which they were re-added.
    EXPECT_EQ(entries(r_->ldapsearch("dc=tidepool,dc=com").output), entries(treeBefore));
    // A restore first archives the current data, so the folder now holds the original archive and
    // the pre-restore one.
    EXPECT_EQ(filesIn(backupDir_).size(), 2u);
    EXPECT_FALSE(fs::exists(r_->root() + "/restore"));
    // The newest archive (the data before the restore) now heads the list.
    auto list2 = call(api::handleBackupList).at("data").as_array();
    ASSERT_EQ(list2.size(), 2u);
    EXPECT_NE(std::string(list2[0].as_object().at("fileName").as_string()), name);

    // An archive whose name lacks "tar.gz": the current data is archived first, then
    // the restore is refused with the format message.
    fs::copy_file(backupDir_ + "/" + name, backupDir_ + "/old.tgz");
    // Another pause, so that the pre-restore archive made by this refused restore does not clash
    // in name with the previous one.
    std::this_thread::sleep_for(1100ms);
    auto bad = call(api::handleRestore, R"({"fileName":"old.tgz"})");
    EXPECT_EQ(dataText(bad), r_->root() + "/restore目录下备份文件格式错误,请将UserData.tar.gz放入");
    EXPECT_EQ(filesIn(backupDir_).size(), 4u);  // two archives, old.tgz and the new pre-restore one
}

TEST_F(BackupRestore, TwoBackupsAtOnceRunOneAfterTheOtherAndEveryArchiveIsWhole) {
    boost::json::object first, second;
    // One backup runs on a second thread while the other runs here, both against the same
    // ServerContext.
    std::thread t([&] { first = call(api::handleBackup); });
    second = call(api::handleBackup);
    t.join();
    // The two runs are serialised. Archives are named to the second, so when the later
    // run packs within the same second as the earlier one it is refused and the earlier
    // archive stays as it was; otherwise both succeed.
    std::size_t succeeded = 0;
    for (const auto* r : {&first, &second}) {
        if (r->at("resCode").as_int64() == 10000) {
            ++succeeded;
            continue;
        }
        const std::string why = dataText(*r);
        EXPECT_EQ(why.rfind("archive " + backupDir_ + "/userData_", 0), 0u) << why;
        EXPECT_NE(why.find(".tar.gz already exists"), std::string::npos) << why;
    }
    ASSERT_GE(succeeded, 1u);
    auto archives = filesIn(backupDir_);
    // Each successful run left exactly one archive, and a refused run left none.
    ASSERT_EQ(archives.size(), succeeded);
    for (const auto& a : archives) {
        auto names = archiveNames(backupDir_ + "/" + a);
        // Each archive holds exactly one database dump and one directory dump, so neither run's
        // files ended up in the other's archive.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.rfind("backup/postgres/dump_", 0) == 0; }),
                  1)
            << a;
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.rfind("backup/fortress/dump_", 0) == 0; }),
                  1)
            << a;
    }
}

TEST_F(BackupRestore, NoRunningDatabaseFailsTheBackupAndKeepsTheEarlierDump) {
    fs::create_directories("work/backup/postgres");
    // A dump from an earlier run, which a failed backup must leave in place.
    std::ofstream("work/backup/postgres/earlier.tar") << "earlier";
    ASSERT_TRUE(r_->stop("postgres"));
    auto b = call(api::handleBackup);
    // The database is restarted before any assertion, so a failing check does not leave later
    // tests without it.
    auto started = r_->start("postgres");
    EXPECT_EQ(dataText(b), "postgres container not found");
    EXPECT_TRUE(filesIn(backupDir_).empty());
    EXPECT_EQ(filesIn("work/backup/postgres"), std::vector<std::string>{"earlier.tar"});
    ASSERT_TRUE(started) << started.error().msg;
    // Waits for the database to accept queries again: at most 50 tries, 200 ms apart, about 10
    // seconds.
    for (int i = 0; i < 50 && !r_->psql("select 1").ok(); ++i) std::this_thread::sleep_for(200ms);
}

}  // namespace
