// The user-data archive: entry order and content, the no-partial-archive guarantee,
// unpacking and its refusals, the backup list, and the CR LF conversion.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "backup/archive.h"
#include "backup/backup.h"

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and sets the mode after writing, so the final mode does not
// depend on the umask.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the raw std::system status; 0 means the shell command exited with 0.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

struct TarEntry {
    std::string name;
    int type;
    mode_t perm;
    std::string data;
    std::string link;
};

// Reads every entry of a tar, gzip-compressed or not, in archive order, with each one's data and
// symlink target. Ending with anything but ARCHIVE_EOF fails the test, yet the entries read so far
// are still returned.
std::vector<TarEntry> readArchive(const std::string& path) {
    std::vector<TarEntry> out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK);
    archive_entry* e;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        TarEntry t{archive_entry_pathname(e), static_cast<int>(archive_entry_filetype(e)), archive_entry_perm(e), "",
                   archive_entry_symlink(e) ? archive_entry_symlink(e) : ""};
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.data.append(buf, static_cast<size_t>(n));
        out.push_back(std::move(t));
    }
    EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    return out;
}

// Writes a gzip-compressed tar with the given (name, content) file entries.
void makeTarGz(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
               const std::vector<std::string>& dirs = {}) {
    // All folder entries come before all file entries, whatever the caller's order. Header and
    // data return codes are not checked, so names such as /abs/f or ../escaped go in as given.
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& d : dirs) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, d.c_str());
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        archive_write_header(a, e);
        archive_entry_free(e);
    }
    for (const auto& [name, content] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0600);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

class BackupArchiveTest : public ::testing::Test {
protected:
    // Each test runs with a fresh temporary folder as its current directory, and a log subfolder
    // is created before the switch. TearDown returns to the previous directory before removing the
    // folder.
    void SetUp() override {
        char tmpl[] = "/tmp/bkarch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        fs::create_directories(dir_ + "/log");
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
    // Sorting makes the result independent of directory iteration order.
    std::vector<std::string> filesIn(const std::string& folder) const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir_;
    fs::path old_;
};

// The expected order puts each folder before its contents and compares names byte by byte, so
// "Zeta" precedes "dockerCompose" ('Z' is 0x5A, 'd' 0x64). Entry names start with "backup/", the
// last component of the source folder. In that list, index 7 is the .ldif file, 8 is the link and
// 10 is big.sql.
TEST_F(BackupArchiveTest, PacksFoldersBeforeContentInByteOrderAndGnuToolsReadIt) {
    // Created in an order unlike the expected one; "Z" sorts before "a" in byte order.
    writeText(at("work/backup/postgres/dump_tidepool_1.0_20240307142509.tar"), "dump");
    writeText(at("work/backup/fortress/dump_tidepool_20240307142510.ldif"), "dn: dc=x\n", 0640);
    writeText(at("work/backup/dockerCompose/tidepool-resources.yml"), "r");
    writeText(at("work/backup/dockerCompose/tidepool-compose.yml"), "c");
    writeText(at("work/backup/Zeta/backup.tar"), "z");
    fs::create_symlink("../postgres", at("work/backup/fortress/link"));
    // More than one compression chunk, so the archive is several gzip members.
    std::string big;
    std::mt19937 rng(7);
    const char* words[] = {"INSERT ", "INTO ", "tidepool ", "VALUES ", "(1, 'x');\n", "row "};
    while (big.size() < 10u << 20) big += words[rng() % 6];
    writeText(at("work/backup/postgres/big.sql"), big);

    ASSERT_TRUE(backup::packDirToArchive("work/backup", at("out/userData_1.0_1.tar.gz")));
    auto entries = readArchive(at("out/userData_1.0_1.tar.gz"));
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"backup/", "backup/Zeta/", "backup/Zeta/backup.tar",
                                               "backup/dockerCompose/", "backup/dockerCompose/tidepool-compose.yml",
                                               "backup/dockerCompose/tidepool-resources.yml", "backup/fortress/",
                                               "backup/fortress/dump_tidepool_20240307142510.ldif",
                                               "backup/fortress/link", "backup/postgres/", "backup/postgres/big.sql",
                                               "backup/postgres/dump_tidepool_1.0_20240307142509.tar"}));
    // The .ldif file's 0640 mode is kept in the archive.
    EXPECT_EQ(entries[7].perm, 0640u);
    EXPECT_EQ(entries[7].data, "dn: dc=x\n");
    // The symlink is stored as a link with its relative target, not followed.
    EXPECT_EQ(entries[8].type, AE_IFLNK);
    EXPECT_EQ(entries[8].link, "../postgres");
    EXPECT_EQ(entries[10].data, big);
    struct stat st;
    ASSERT_EQ(::stat(at("out/userData_1.0_1.tar.gz").c_str(), &st), 0);
    // The archive file itself is expected to be 0666.
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // gzip and GNU tar read the multi-member file as one stream.
    std::string q = "'" + at("out/userData_1.0_1.tar.gz") + "'";
    // gzip -t exits 0 only if every member of the file is valid.
    EXPECT_EQ(sh("gzip -t " + q), 0);
    fs::create_directories(at("gnu"));
    ASSERT_EQ(sh("tar -xzf " + q + " -C '" + at("gnu") + "'"), 0);
    EXPECT_EQ(readText(at("gnu/backup/postgres/big.sql")), big);
    // Packing leaves the source as it was and no temporary file behind.
    EXPECT_EQ(filesIn(at("out")), std::vector<std::string>{"userData_1.0_1.tar.gz"});
    EXPECT_EQ(readText(at("work/backup/dockerCompose/tidepool-compose.yml")), "c");
}

// An existing destination is refused, the error names it, and its content stays unchanged.
TEST_F(BackupArchiveTest, AnExistingArchiveIsNeverReplacedAndFailuresLeaveNothing) {
    writeText(at("work/backup/postgres/d.tar"), "new");
    writeText(at("out/userData_1.0_1.tar.gz"), "first archive");
    auto s = backup::packDirToArchive("work/backup", at("out/userData_1.0_1.tar.gz"));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().msg.find("userData_1.0_1.tar.gz"), std::string::npos) << s.error().msg;
    EXPECT_EQ(readText(at("out/userData_1.0_1.tar.gz")), "first archive");

    // A source that cannot be read: no archive and no temporary file.
    auto s2 = backup::packDirToArchive("work/missing", at("out/userData_1.0_2.tar.gz"));
    EXPECT_FALSE(s2);
    EXPECT_EQ(filesIn(at("out")), std::vector<std::string>{"userData_1.0_1.tar.gz"});
}

TEST_F(BackupArchiveTest, DecompressWritesFilesBelowDestAndRefusesEscapes) {
    // Besides a normal file, the tar holds an absolute name and a name with x/.. inside backup.
    // Both land inside dest: /abs/f as restore/abs/f, and backup/x/../top as restore/backup/top.
    makeTarGz(at("a.tar.gz"), {{"backup/postgres/d.tar", "dump"}, {"/abs/f", "x"}, {"backup/x/../top", "t"}},
              {"backup/", "backup/postgres/"});
    writeText(at("restore/backup/old/stale"), "old");
    ASSERT_TRUE(backup::decompress(at("a.tar.gz"), at("restore")));
    EXPECT_EQ(readText(at("restore/backup/postgres/d.tar")), "dump");
    EXPECT_EQ(readText(at("restore/abs/f")), "x");
    EXPECT_EQ(readText(at("restore/backup/top")), "t");
    EXPECT_FALSE(fs::exists(at("restore/backup/old/stale")));  // dest/backup is cleared first
    struct stat st;
    ASSERT_EQ(::stat(at("restore/backup/postgres/d.tar").c_str(), &st), 0);
    // Extracted files are expected as 0666 and folders as 0755, not the 0600 stored in the tar.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(::stat(at("restore/backup/postgres").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // This name would resolve above dest, so decompress fails with "outside" in the message and
    // writes nothing there.
    makeTarGz(at("evil.tar.gz"), {{"../escaped", "x"}});
    auto s = backup::decompress(at("evil.tar.gz"), at("restore2"));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().msg.find("outside"), std::string::npos) << s.error().msg;
    EXPECT_FALSE(fs::exists(at("escaped")));

    // Data that is not gzip and a path that does not exist both fail.
    writeText(at("plain.tar.gz"), "not gzip at all");
    EXPECT_FALSE(backup::decompress(at("plain.tar.gz"), at("restore3")));
    EXPECT_FALSE(backup::decompress(at("missing.tar.gz"), at("restore4")));
}

TEST_F(BackupArchiveTest, DecompressFailsOnATruncatedArchive) {
    // Random letters keep the gzip output large, so cutting it in half ends the stream inside the
    // entry's data. decompress must report that instead of succeeding.
    std::string big(3u << 20, '\0');
    std::mt19937 rng(1);
    for (auto& c : big) c = static_cast<char>('a' + rng() % 26);
    makeTarGz(at("full.tar.gz"), {{"backup/postgres/d.tar", big}});
    std::string whole = readText(at("full.tar.gz"));
    writeText(at("cut.tar.gz"), whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(backup::decompress(at("cut.tar.gz"), at("restore")));
}

// The cases are an empty folder, two files, and one archive with the wrong extension; each expects
// its exact message. A missing folder gives the same message as an empty one.
TEST_F(BackupArchiveTest, RestoreRefusesAnythingButOneArchive) {
    backup::BackupContext ctx;
    struct Case {
        std::vector<std::string> files;
        std::string message;
    } cases[] = {
        {{}, "请将备份文件UserData_*_*.tar.gz放在/opt/tidepool/restore目录下"},
        {{"userData_1_2.tar.gz", "notes.txt"}, "/opt/tidepool/restore目录下存在多个备份文件,请只保留一份"},
        {{"userData_1_2.tgz"}, "/opt/tidepool/restore目录下备份文件格式错误,请将UserData.tar.gz放入"},
    };
    // n gives each case its own folder, r0 to r2, so files from one case never reach the next.
    int n = 0;
    for (const auto& c : cases) {
        std::string folder = at("r" + std::to_string(n++));
        fs::create_directories(folder);
        for (const auto& f : c.files) writeText(folder + "/" + f, "x");
        auto s = backup::Restore(folder, ctx);
        ASSERT_FALSE(s) << folder;
        EXPECT_EQ(s.error().msg, c.message);
    }
    auto missing = backup::Restore(at("nope"), ctx);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, "请将备份文件UserData_*_*.tar.gz放在/opt/tidepool/restore目录下");
}

TEST_F(BackupArchiveTest, RestoreOfAnArchiveWithoutDataSucceedsWithoutTouchingContainers) {
    // No engine client: any container work would fail the restore.
    backup::BackupContext ctx;
    // r1's only file does not follow the userData_*.tar.gz name and holds no backup/ folder, yet
    // Restore succeeds without touching any container.
    fs::create_directories(at("r1"));
    makeTarGz(at("r1/my.tar.gz.old"), {{"other/file", "x"}});
    EXPECT_TRUE(backup::Restore(at("r1"), ctx));
    fs::create_directories(at("r2"));
    makeTarGz(at("r2/userData_1.0_1.tar.gz"),
              {{"backup/readme.txt", "x"}, {"backup/dockerCompose/tidepool-compose.yml", "c"}});
    EXPECT_TRUE(backup::Restore(at("r2"), ctx));
    // The archive unpacks beside itself: backup/ appears inside the restore folder.
    EXPECT_EQ(readText(at("r2/backup/dockerCompose/tidepool-compose.yml")), "c");
    // A postgres folder needs the database container: the lookup's failure is returned.
    fs::create_directories(at("r3"));
    makeTarGz(at("r3/userData_1.0_1.tar.gz"), {{"backup/postgres/d.tar", "x"}});
    // A lookup that always fails shows its error comes back from Restore unchanged.
    ctx.scripts.postgresId = [] {
        return common::Result<std::string>(common::fail("postgres containers is not running"));
    };
    auto s = backup::Restore(at("r3"), ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, "postgres containers is not running");
}

// Only a CR directly followed by LF is collapsed, and lone CRs stay. "\r\r\n\r" becomes "\r\n\r":
// the first CR is kept, the CR LF pair turns into LF, and the last CR is kept. The file's 0600
// mode must survive each rewrite, and a missing file fails.
TEST_F(BackupArchiveTest, ReplaceCRinFileTurnsOnlyCrLfIntoLf) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"dn: a\r\ncn: b\r\n", "dn: a\ncn: b\n"},
        {"a\rb\r\n", "a\rb\n"},
        {"\r\r\n\r", "\r\n\r"},
        {"plain\n", "plain\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        writeText(at("f.ldif"), c.in, 0600);
        ASSERT_TRUE(backup::replaceCRinFile(at("f.ldif")));
        EXPECT_EQ(readText(at("f.ldif")), c.out);
        struct stat st;
        ::stat(at("f.ldif").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_FALSE(backup::replaceCRinFile(at("missing.ldif")));
}

TEST_F(BackupArchiveTest, BackupListTakesTarGzNamesNewestFirst) {
    // Sets both access and modification time to t.
    auto setTime = [&](const std::string& rel, std::time_t t) {
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimes(at(rel).c_str(), tv), 0);
    };
    // 09:00 local time on 2024-03-07 (tm_mon counts from 0, so 2 is March). tm_isdst -1 lets
    // mktime decide daylight saving, and the expected UpdatedTime strings are in the same local
    // time.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_isdst = -1;
    std::time_t nine = std::mktime(&tm);
    // 90 minutes after nine, so UpdatedTime reads 10:30:00.
    std::time_t tenThirty = nine + 90 * 60;
    writeText(at("bk/userData_1.0_a.tar.gz"), "12345");
    writeText(at("bk/data.zip"), "z");
    // A folder whose name contains .tar.gz is listed, while data.zip is not.
    fs::create_directories(at("bk/folder.tar.gz.d"));
    writeText(at("bk/userData_1.0_b.tar.gz"), "1");
    setTime("bk/userData_1.0_a.tar.gz", nine);
    setTime("bk/userData_1.0_b.tar.gz", tenThirty);
    setTime("bk/folder.tar.gz.d", nine - 3600);

    // After sort the newest modification time is first: b (10:30), then a (09:00), then the folder
    // (08:00). Less(0, 1) being true means Less orders newer before older.
    auto list = backup::listBackupFiles(at("bk"));
    list.sort();
    ASSERT_EQ(list.Len(), 3u);
    EXPECT_EQ(list.items[0].FileName, "userData_1.0_b.tar.gz");
    EXPECT_EQ(list.items[0].UpdatedTime, "2024-03-07 10:30:00");
    EXPECT_EQ(list.items[0].UnixTime, tenThirty);
    EXPECT_EQ(list.items[1].FileName, "userData_1.0_a.tar.gz");
    EXPECT_EQ(list.items[1].FileSize, 5);
    EXPECT_EQ(list.items[2].FileName, "folder.tar.gz.d");
    EXPECT_TRUE(list.Less(0, 1));
    EXPECT_FALSE(list.Less(1, 0));
    // The JSON uses camelCase keys and gives unixTime as the raw number of seconds.
    EXPECT_EQ(boost::json::serialize(list.toJson()[1]),
              R"({"fileName":"userData_1.0_a.tar.gz","fileSize":5,"updatedTime":"2024-03-07 09:00:00","unixTime":)" +
                  std::to_string(nine) + "}");
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_EQ(backup::listBackupFiles(at("none")).Len(), 0u);
}

}  // namespace

namespace {

// The compose file from installRoot/tidepool is copied first. The missing resources file then
// fails the call, by which time the stale file in the backup folder is already gone and the copy
// keeps its 0640 mode.
TEST_F(BackupArchiveTest, AMissingResourcesComposeFileFailsAfterTheFirstCopy) {
    backup::BackupContext ctx;
    ctx.installRoot = at("opt");
    writeText(at("opt/tidepool/tidepool-compose.yml"), "services: {}\n", 0640);
    writeText(at("work/backup/dockerCompose/stale.yml"), "old");
    auto s = backup::backupTidepoolDockerComposeFile(ctx);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().msg.find("tidepool-resources.yml"), std::string::npos) << s.error().msg;
    EXPECT_EQ(filesIn(at("work/backup/dockerCompose")), std::vector<std::string>{"tidepool-compose.yml"});
    struct stat st;
    ASSERT_EQ(::stat(at("work/backup/dockerCompose/tidepool-compose.yml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Without the first file the folder is not touched at all.
    backup::BackupContext none;
    none.installRoot = at("nowhere");
    // With no compose file under installRoot, the call fails and the backup folder still holds
    // only the earlier copy.
    EXPECT_FALSE(backup::backupTidepoolDockerComposeFile(none));
    EXPECT_EQ(filesIn(at("work/backup/dockerCompose")), std::vector<std::string>{"tidepool-compose.yml"});
}

}  // namespace
