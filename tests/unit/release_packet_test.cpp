// Release packets: the description they carry, unpacking, and refusal of anything
// that is not a gzip tar or that would write outside the unpack folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "release/host_latest.h"
#include "release/packet.h"
#include "release_support/packet_builder.h"

namespace {

namespace fs = std::filesystem;
using release_test::Entry;
using release_test::Format;
using release_test::readAll;
using release_test::writeArchive;

// Each test gets a fresh folder under /tmp holding the unpack target dest (work/decompress), a
// sibling outside folder that escaping entries aim at, and the packets themselves.
class PacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/release-packet-XXXXXX";
        // mkdtemp replaces the XXXXXX in place and creates the folder, so tmpl then holds the real
        // path; dest is not created here, so decompress has to make it.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dest = root + "/work/decompress";
        outside = root + "/outside";
        fs::create_directories(outside);
    }
    void TearDown() override { fs::remove_all(root); }

    // Each call writes a new numbered file, so earlier packets of the same test stay intact, and
    // the /packet- prefix lets strayFiles skip them.
    std::string packet(const std::vector<Entry>& entries, Format f = Format::Pax, bool gzip = true) {
        std::string p = root + "/packet-" + std::to_string(n++) + ".tar.gz";
        writeArchive(p, entries, f, gzip);
        return p;
    }
    // Every path below root that is not inside dest and not a packet.
    std::vector<std::string> strayFiles() {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root)) {
            std::string p = e.path().string();
            // rfind(dest, 0) == 0 is a prefix test: anything under dest is expected output.
            if (p.rfind(dest, 0) == 0 || p.find("/packet-") != std::string::npos) continue;
            // The work folder holding dest, outside and its keep file are expected, so any other
            // path, such as outside/evil.txt, counts as a stray.
            if (p == root + "/work" || p == outside || p == outside + "/keep") continue;
            out.push_back(p);
        }
        return out;
    }

    std::string root, dest, outside;
    int n = 0;
};

TEST(HostLatest, Decoding) {
    struct Case {
        const char* json;
        bool ok;
        release::HostLatest want;
    };
    // Keys match whatever their case and unknown keys are ignored; a JSON null document or value
    // leaves fields empty, while a non-string value, a non-object top level, empty input or
    // trailing text is refused.
    const Case cases[] = {
        {R"({"latestVersion":"2.1.0","downloadUrl":"http://h/p.tar.gz","agentVersion":"1.2"})",
         true,
         {"2.1.0", "http://h/p.tar.gz", "1.2"}},
        {R"({"LATESTVERSION":"3.0","DownloadURL":"u","extra":[1,2],"agentversion":null})", true, {"3.0", "u", ""}},
        {"null", true, {}},
        {"{}", true, {}},
        {" {\"latestVersion\":\"1.0\"}\n", true, {"1.0", "", ""}},
        {R"({"latestVersion":2.1})", false, {}},
        {R"(["2.1"])", false, {}},
        {R"("2.1")", false, {}},
        {"", false, {}},
        {"not json", false, {}},
        {R"({"latestVersion":"1.0"} trailing)", false, {}},
    };
    for (const auto& c : cases) {
        auto h = release::MakeHostLatest(std::string_view(c.json));
        EXPECT_EQ(h.has_value(), c.ok) << c.json;
        if (h && c.ok) {
            EXPECT_EQ(*h, c.want) << c.json;
        }
        if (!h) {
            EXPECT_FALSE(h.error().msg.empty());
        }
    }
}

// A zip, an uncompressed tar and a text file all fail at the gzip header, and a missing file
// reports the system's error text; checkValidate and decompress must each refuse them the same
// way.
TEST_F(PacketTest, RefusesWhatIsNotAGzipTar) {
    std::string zip = packet(release_test::releaseEntries("2.0.0"), Format::Zip);
    std::string plainTar = packet(release_test::releaseEntries("2.0.0"), Format::Pax, false);
    std::string text = root + "/packet-text.txt";
    release_test::writeText(text, "just a note\n");
    std::string missing = root + "/packet-missing.tar.gz";
    struct Case {
        std::string path;
        std::string err;
    };
    for (const auto& c : {Case{zip, "gzip: invalid header"}, Case{plainTar, "gzip: invalid header"},
                          Case{text, "gzip: invalid header"}, Case{missing, "No such file or directory"}}) {
        auto v = release::checkValidate(c.path);
        ASSERT_FALSE(v) << c.path;
        EXPECT_NE(v.error().msg.find(c.err), std::string::npos) << v.error().msg;
        auto d = release::decompress(c.path, dest);
        ASSERT_FALSE(d) << c.path;
        EXPECT_NE(d.error().msg.find(c.err), std::string::npos) << d.error().msg;
    }
}

// checkValidate gives an error when the chosen entry is not a valid description, an empty optional
// when no entry matches, and otherwise the parsed description.
TEST_F(PacketTest, CheckValidateFindsTheFirstVersionEntry) {
    struct Case {
        std::vector<Entry> entries;
        bool ok;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {release_test::releaseEntries("2.3.0"), true, "2.3.0"},
        // An enclosing top folder: still found by its base name.
        {{Entry::dir("rel/"), Entry::file("rel/a.txt", "a"),
          Entry::file("rel/version.json", release_test::versionJson("4.0"))},
         true,
         "4.0"},
        // A folder named like the file does not count; the file after it does.
        {{Entry::dir("version/"), Entry::file("version/version.json", release_test::versionJson("5.1"))}, true, "5.1"},
        // The first matching entry is taken even when it is not a description.
        {{Entry::file("docs/old-version.txt", "not json"), Entry::file("version.json", release_test::versionJson("1"))},
         false,
         std::nullopt},
        {{Entry::file("a.txt", "a"), Entry::file("b/c.txt", "c")}, true, std::nullopt},
        {{}, true, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto v = release::checkValidate(packet(cases[i].entries));
        ASSERT_EQ(v.has_value(), cases[i].ok) << "case " << i << ": " << (v ? "" : v.error().msg);
        if (!v) continue;
        ASSERT_EQ(v->has_value(), cases[i].version.has_value()) << "case " << i;
        if (*v) {
            EXPECT_EQ((*v)->LatestVersion, *cases[i].version) << "case " << i;
        }
    }
}

// Both tar flavours are unpacked: entry names and file bytes must arrive exactly, while link
// targets and stored mode bits are not carried over.
TEST_F(PacketTest, UnpacksNamesAndContentButNotModes) {
    for (Format f : {Format::Pax, Format::Gnu}) {
        std::vector<Entry> entries = release_test::releaseEntries("2.0.0");
        entries.push_back(Entry::file("中文目录/子目录/说明.txt", "内容"));
        entries.push_back(Entry::symlink("assist/agent-link", "/etc/passwd"));
        // 3 << 20 is 3145728 bytes of 'x', compared in full after unpacking.
        entries.push_back(Entry::file("assist/agent", std::string(3 << 20, 'x')));
        entries.push_back(Entry::hardlink("assist/agent-hard", "assist/agent"));
        entries.push_back(Entry::dir("empty/"));
        ASSERT_TRUE(release::decompress(packet(entries, f), dest));

        EXPECT_EQ(readAll(dest + "/version.json"), release_test::versionJson("2.0.0"));
        EXPECT_EQ(readAll(dest + "/update/web.tar"), "web-2.0.0");
        EXPECT_EQ(readAll(dest + "/中文目录/子目录/说明.txt"), "内容");
        EXPECT_EQ(readAll(dest + "/assist/agent"), std::string(3 << 20, 'x'));
        // Links arrive as plain empty files.
        for (const char* l : {"/assist/agent-link", "/assist/agent-hard"}) {
            // symlink_status does not follow links, so a symlink left on disk would fail this
            // check even though its target exists.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest + l))) << l;
            EXPECT_EQ(fs::file_size(dest + l), 0u) << l;
        }
        // A folder entry with no files below it leaves no folder.
        EXPECT_FALSE(fs::exists(dest + "/empty"));
        // umask can only be read by setting it, so it is set to 0 and put straight back.
        mode_t mask = ::umask(0);
        ::umask(mask);
        struct stat st;
        ASSERT_EQ(::stat((dest + "/update/web.tar").c_str(), &st), 0);
        // Modes come from the process mask, not the archive: with a mask of 022 this is 0644 for
        // files, 0755 for folders inside and 0755 for dest itself.
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        ASSERT_EQ(::stat((dest + "/中文目录/子目录").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
    }
}

// Packets as the usual tools make them in a UTF-8 locale, with Chinese path names.
TEST_F(PacketTest, ToolMadePacketsWithChineseNames) {
    std::string tree = root + "/tree";
    fs::create_directories(tree + "/中文目录/子目录");
    release_test::writeText(tree + "/version.json", release_test::versionJson("6.0"));
    release_test::writeText(tree + "/中文目录/子目录/说明.txt", "内容");
    const std::string tools[] = {"tar --format=gnu -czf", "tar --format=posix -czf", "bsdtar -czf"};
    for (const auto& tool : tools) {
        std::string p = root + "/packet-tool.tar.gz";
        // LC_ALL=C.UTF-8 makes the tools store the Chinese names as UTF-8; each tool overwrites
        // the same packet path and unpacks into the same dest.
        std::string cmd = "cd " + tree + " && LC_ALL=C.UTF-8 " + tool + " " + p + " version.json 中文目录";
        // std::system returns 0 only when the shell command succeeds, so a tool absent from the
        // machine fails here.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        auto v = release::checkValidate(p);
        ASSERT_TRUE(v && *v) << tool;
        EXPECT_EQ((*v)->LatestVersion, "6.0");
        ASSERT_TRUE(release::decompress(p, dest)) << tool;
        EXPECT_EQ(readAll(dest + "/中文目录/子目录/说明.txt"), "内容") << tool;
    }
}

TEST_F(PacketTest, UnpackingReplacesAnOlderRelease) {
    ASSERT_TRUE(release::decompress(packet(release_test::releaseEntries("1.0.0")), dest));
    ASSERT_TRUE(fs::exists(dest + "/add/1.0.0/sql/1.sql"));
    release_test::writeText(dest + "/operator-note.txt", "left behind");
    ASSERT_TRUE(release::decompress(packet(release_test::releaseEntries("2.0.0")), dest));
    // dest is emptied before the new release is written, so nothing of 1.0.0 or added by hand
    // survives.
    EXPECT_FALSE(fs::exists(dest + "/add/1.0.0"));
    EXPECT_FALSE(fs::exists(dest + "/operator-note.txt"));
    EXPECT_EQ(readAll(dest + "/update/web.tar"), "web-2.0.0");
}

TEST_F(PacketTest, EnclosingTopFolderUnpacksBelowIt) {
    ASSERT_TRUE(release::decompress(
        packet({Entry::file("rel-2.0/version.json", release_test::versionJson("2.0")), Entry::file("rel-2.0/a", "a")}),
        dest));
    // No top folder is stripped: entries keep their full path below dest.
    EXPECT_FALSE(fs::exists(dest + "/version.json"));
    EXPECT_TRUE(fs::exists(dest + "/rel-2.0/version.json"));
}

// Every case must fail, leave no stray path below root and leave outside/keep untouched; entries
// written before the failing one may stay inside dest.
TEST_F(PacketTest, NothingIsWrittenOutsideTheUnpackFolder) {
    release_test::writeText(outside + "/keep", "original");
    const std::string abs = outside + "/abs.txt";
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    // The link cases reach outside through a name made by an earlier entry of the same packet: an
    // absolute and a relative symlink, and a hard link naming the outside folder.
    const Case cases[] = {
        {"dot-dot", {Entry::file("version.json", "{}"), Entry::file("../outside/evil.txt", "x")}},
        {"dot-dot deeper", {Entry::file("a/b/../../../outside/evil.txt", "x")}},
        {"dot-dot folder", {Entry::dir("../outside/evil/")}},
        {"absolute", {Entry::file(abs, "x")}},
        // A link to the outside, then a file through it.
        {"folder link", {Entry::symlink("lnk", outside), Entry::file("lnk/evil.txt", "x")}},
        {"relative folder link", {Entry::symlink("up", "../../outside"), Entry::file("up/evil.txt", "x")}},
        // A hard link to an outside file, then a folder through the same name.
        {"hard link folder", {Entry::hardlink("hl", outside), Entry::file("hl/evil.txt", "x")}},
    };
    for (const auto& c : cases) {
        auto r = release::decompress(packet(c.entries), dest);
        EXPECT_FALSE(r) << c.what;
        EXPECT_TRUE(strayFiles().empty()) << c.what << ": " << (strayFiles().empty() ? "" : strayFiles()[0]);
        EXPECT_EQ(readAll(outside + "/keep"), "original") << c.what;
    }
    // Overwriting a name that an earlier entry made a link writes the plain file inside.
    ASSERT_TRUE(release::decompress(packet({Entry::symlink("f", outside + "/keep"), Entry::file("f", "inside"),
                                            Entry::hardlink("g", outside + "/keep"), Entry::file("g", "inside too")}),
                                    dest));
    // Links unpack as empty files, so the later entry of the same name replaces that file and
    // never writes through to outside/keep.
    EXPECT_EQ(readAll(dest + "/f"), "inside");
    EXPECT_EQ(readAll(dest + "/g"), "inside too");
    EXPECT_EQ(readAll(outside + "/keep"), "original");
    EXPECT_TRUE(strayFiles().empty());
}

TEST(PacketPaths, Clean) {
    struct Case {
        const char* in;
        const char* want;  // nullptr: refused
    };
    // Cleaning drops . segments, empty segments and a trailing slash and resolves .. against
    // earlier segments; . alone becomes empty, while climbing above the top or an absolute path is
    // refused.
    const Case cases[] = {{"a/b", "a/b"},  {"./a//b/", "a/b"},     {"a/../b", "b"},     {".", ""},
                          {"..", nullptr}, {"a/../../b", nullptr}, {"/etc/x", nullptr}, {"a/./c/..", "a"}};
    for (const auto& c : cases) {
        auto r = release::cleanEntryPath(c.in);
        if (!c.want) {
            EXPECT_FALSE(r) << c.in;
            continue;
        }
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.want) << c.in;
    }
}

TEST_F(PacketTest, DamagedStreamsFail) {
    std::vector<Entry> entries = release_test::releaseEntries("2.0.0");
    std::string big;
    // 200000 comma-separated numbers give a large entry placed after the release entries;
    // data.size() / 2 then cuts the compressed file partway through.
    for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
    entries.push_back(Entry::file("data/big.csv", big));
    std::string good = packet(entries);
    std::string data = readAll(good);

    std::string truncated = root + "/packet-trunc.tar.gz";
    release_test::writeText(truncated, data.substr(0, data.size() / 2));
    std::string badCrc = root + "/packet-crc.tar.gz";
    std::string flipped = data;
    // A gzip trailer ends with four CRC-32 bytes then four length bytes, so size - 6 lands in the
    // CRC and the stream fails its final check.
    flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC of the trailer
    release_test::writeText(badCrc, flipped);
    std::string corrupt = root + "/packet-corrupt.tar.gz";
    std::string mangled = data;
    // Bytes 200 to 259 are overwritten with 0xff, breaking the compressed data near the start of
    // the file.
    for (std::size_t i = 200; i < 260; ++i) mangled[i] = static_cast<char>(0xff);
    release_test::writeText(corrupt, mangled);

    for (const auto& p : {truncated, badCrc, corrupt}) {
        auto r = release::decompress(p, dest);
        EXPECT_FALSE(r) << p;
    }
    // The version file comes first, so the check reads only that far.
    EXPECT_TRUE(release::checkValidate(truncated)) << "check stops at the version file";
}

TEST_F(PacketTest, ConcatenatedGzipMembers) {
    // A gzip file of two members holding one tar stream (as `cat a.gz b.gz` gives).
    std::string tarPath = root + "/packet-plain.tar";
    writeArchive(tarPath, release_test::releaseEntries("3.0.0"), Format::Pax, false);
    std::string tar = readAll(tarPath);
    // The split at byte 1000 falls inside the second 512-byte tar block, so one block spans both
    // gzip members and the decoder must keep reading after the first member ends.
    std::string half1 = root + "/h1", half2 = root + "/h2";
    release_test::writeText(half1, tar.substr(0, 1000));
    release_test::writeText(half2, tar.substr(1000));
    std::string gz = root + "/packet-multi.tar.gz";
    // gzip -c writes to standard output; > starts the file with the first member and >> appends
    // the second.
    ASSERT_EQ(std::system(("gzip -c " + half1 + " > " + gz + " && gzip -c " + half2 + " >> " + gz).c_str()), 0);
    ASSERT_TRUE(release::decompress(gz, dest));
    EXPECT_EQ(readAll(dest + "/update/web.tar"), "web-3.0.0");
}

}  // namespace
