// conf/sort.pl against a real OpenLDAP server: an export made with "*" and "+" whose
// entries come children first is sorted, the deleted entries are loaded back with
// ldapadd -c, and the tree reads as it did before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/proc.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Resolved from the SOURCE_DIR build definition, so the tests run the script as it stands in the
// source tree.
const std::string kSortScript = std::string(SOURCE_DIR) + "/conf/sort.pl";

// Blank-line separated blocks of an LDIF text, continuation lines kept in place.
std::vector<std::string> blocks(const std::string& text) {
    // A blank line ends a block, and a block is kept only when it has lines, so runs of blank
    // lines yield no empty blocks. For example, "a\nb\n\n\nc" gives "a\nb\n" and "c\n".
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += line + "\n";
        }
    }
    // The last block needs no trailing blank line to be kept.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The entries of an LDIF text in a comparable form: continuation lines joined, the
// lines of each entry sorted, the entries sorted.
std::vector<std::string> normalized(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& b : blocks(text)) {
        std::vector<std::string> lines;
        std::istringstream in(b);
        std::string line;
        while (std::getline(in, line)) {
            // A line starting with a space continues the previous one: the space is dropped and
            // the rest appended, so a value wrapped by ldapsearch compares equal to the same value
            // unwrapped. Lines starting with '#' are dropped.
            if (!line.empty() && line[0] == ' ' && !lines.empty())
                lines.back() += line.substr(1);
            else if (!line.empty() && line[0] != '#')
                lines.push_back(line);
        }
        // A block of only comment lines adds no entry.
        if (lines.empty()) continue;
        // Sorting the lines, and then the entries, makes the comparison independent of the order
        // in which the server returns attributes and entries.
        std::sort(lines.begin(), lines.end());
        std::string joined;
        for (const auto& l : lines) joined += l + "\n";
        out.push_back(joined);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class SortScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped rather than failed on machines without the OpenLDAP server or its client tools.
        if (!fs::exists("/usr/sbin/slapd") || !fs::exists("/usr/bin/ldapadd")) GTEST_SKIP() << "slapd not installed";
        // mkdtemp fills in the X's in place, so tmpl then holds the path of the created folder.
        char tmpl[] = "/tmp/bksort-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/sys");
        fs::create_directories(dir_ + "/data");
        // Two databases: the administrator with its password under ou=system, and the
        // data tree, which names the same administrator as its root.
        proc::writeFile(dir_ + "/slapd.conf",
                        "include /etc/ldap/schema/core.schema\n"
                        "include /etc/ldap/schema/cosine.schema\n"
                        "include /etc/ldap/schema/nis.schema\n"
                        "include /etc/ldap/schema/inetorgperson.schema\n"
                        "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                        "pidfile " +
                            dir_ +
                            "/slapd.pid\n"
                            "database mdb\nsuffix \"ou=system\"\nrootdn \"uid=admin,ou=system\"\nrootpw k4rvex\n"
                            "directory " +
                            dir_ +
                            "/sys\n"
                            "database mdb\nsuffix \"dc=tidepool,dc=com\"\nrootdn \"uid=admin,ou=system\"\n"
                            "directory " +
                            dir_ + "/data\n");
        port_ = proc::freePort();
        url_ = "ldap://127.0.0.1:" + std::to_string(port_);
        // With -d slapd stays in the foreground, so the spawned process is the server itself and
        // can be stopped in TearDown.
        slapd_ = proc::Process::spawn({"/usr/sbin/slapd", "-d", "0", "-h", url_ + "/", "-f", dir_ + "/slapd.conf"});
        ASSERT_TRUE(proc::waitPort(port_, 20s, &slapd_)) << slapd_.dump();
    }
    void TearDown() override {
        // SetUp may skip or fail before slapd is spawned or the folder is created, so each is
        // cleaned up only if it exists.
        if (slapd_) slapd_.stop(5s);
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // Runs an LDAP client tool bound as the administrator; its standard output.
    std::string ldap(const std::string& tool, std::vector<std::string> args, int* code = nullptr) {
        // Simple bind as the rootdn of both databases, so one set of credentials reads and writes
        // the data tree.
        std::vector<std::string> argv = {"/usr/bin/" + tool,    "-x", "-H",    url_, "-D",
                                         "uid=admin,ou=system", "-w", "k4rvex"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = proc::Process::spawn(argv);
        auto st = p.wait(30s);
        // -1 when the tool did not end within the wait.
        if (code) *code = st ? st->code : -1;
        return p.out();
    }
    std::string run(std::vector<std::string> argv) {
        auto p = proc::Process::spawn(std::move(argv));
        EXPECT_TRUE(p.wait(30s));
        return p.out();
    }
    std::string dir_, url_;
    int port_ = 0;
    proc::Process slapd_;
};

TEST_F(SortScriptTest, SortedExportLoadsDeletedEntriesBack) {
    // 150 characters make ldapsearch wrap the description, which gives the export the continuation
    // line checked below. The base64 value (double colon) checks that such lines survive the sort.
    std::string longText(150, 'w');
    proc::writeFile(
        dir_ + "/seed.ldif",
        "dn: dc=tidepool,dc=com\nobjectClass: dcObject\nobjectClass: organization\ndc: tidepool\no: tp\n\n"
        "dn: ou=people,dc=tidepool,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
        "dn: ou=groups,dc=tidepool,dc=com\nobjectClass: organizationalUnit\nou: groups\n\n"
        "dn: ou=sub,ou=people,dc=tidepool,dc=com\nobjectClass: organizationalUnit\nou: sub\n\n"
        "dn: uid=alice,ou=people,dc=tidepool,dc=com\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\n"
        "sn: A\ndescription: " +
            longText +
            "\ndisplayName:: 5byg5LiJ\n\n"
            "dn: uid=bob,ou=sub,ou=people,dc=tidepool,dc=com\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob\n"
            "sn: B\n\n"
            "dn: cn=admins,ou=groups,dc=tidepool,dc=com\nobjectClass: groupOfNames\ncn: admins\n"
            "member: uid=alice,ou=people,dc=tidepool,dc=com\n\n");
    int code = -1;
    ldap("ldapadd", {"-f", dir_ + "/seed.ldif"}, &code);
    ASSERT_EQ(code, 0);
    // User attributes only and -LLL (no comments or trailer), so this is the reference the tree
    // must match after the restore.
    std::string before = ldap("ldapsearch", {"-LLL", "-b", "dc=tidepool,dc=com", "-s", "sub", "(ObjectClass=*)", "*"});
    // Seven entries: the base, three organizational units, two people and one group.
    ASSERT_EQ(normalized(before).size(), 7u) << before;

    // The export as the agent makes it, with its entries turned around so that
    // children come before their parents.
    std::string exported = ldap("ldapsearch", {"-b", "dc=tidepool,dc=com", "-s", "sub", "(ObjectClass=*)", "*", "+"});
    ASSERT_NE(exported.find("entryUUID:"), std::string::npos);
    ASSERT_NE(exported.find("\n "), std::string::npos);  // a continuation line
    auto parts = blocks(exported);
    // ldapsearch lists parents first, so reversing the blocks puts every child before its parent.
    std::reverse(parts.begin(), parts.end());
    std::string reversed;
    for (const auto& b : parts) reversed += b + "\n";
    proc::writeFile(dir_ + "/unsort.ldif", reversed);

    std::string sorted = run({"/usr/bin/perl", kSortScript, dir_ + "/unsort.ldif"});
    // These attributes are maintained by the server, and ldapadd would refuse entries that carry
    // them.
    for (const char* op : {"entryUUID", "entryCSN", "structuralObjectClass", "creatorsName", "createTimestamp",
                           "modifiersName", "modifyTimestamp", "subschemaSubentry", "hasSubordinates", "entryDN"})
        EXPECT_EQ(sorted.find(std::string("\n") + op + ":"), std::string::npos) << op;
    EXPECT_EQ(sorted.find("# "), std::string::npos);
    EXPECT_EQ(sorted.find("result: "), std::string::npos);
    // Parents first: the base, then depth by depth.
    auto sortedBlocks = blocks(sorted);
    ASSERT_EQ(sortedBlocks.size(), 7u) << sorted;
    // rfind with position 0 is a starts-with test: the base entry must come first and the deepest
    // entry, bob, last.
    EXPECT_EQ(sortedBlocks[0].rfind("dn: dc=tidepool,dc=com\n", 0), 0u) << sortedBlocks[0];
    EXPECT_EQ(sortedBlocks.back().rfind("dn: uid=bob,ou=sub,ou=people", 0), 0u) << sortedBlocks.back();

    // Delete all but the base, then load the sorted export like the restore does.
    ldap("ldapdelete", {"-r", "ou=people,dc=tidepool,dc=com", "ou=groups,dc=tidepool,dc=com"}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(normalized(ldap("ldapsearch", {"-LLL", "-b", "dc=tidepool,dc=com", "(ObjectClass=*)", "*"})).size(), 1u);
    proc::writeFile(dir_ + "/sorted.ldif", sorted);
    // -c keeps adding after errors: the base entry still exists, so its add fails, and the other
    // six must load anyway.
    std::string added = ldap("ldapadd", {"-c", "-f", dir_ + "/sorted.ldif"});
    std::string after = ldap("ldapsearch", {"-LLL", "-b", "dc=tidepool,dc=com", "-s", "sub", "(ObjectClass=*)", "*"});
    // The ldapadd output is shown when the trees differ, to point at the entry that failed.
    EXPECT_EQ(normalized(after), normalized(before)) << added;
}

TEST_F(SortScriptTest, AMissingExportPrintsNoEntry) {
    // For a missing input the script must exit with a failure, print no entry and say on standard
    // error that it cannot open the file.
    auto p = proc::Process::spawn({"/usr/bin/perl", kSortScript, dir_ + "/missing.ldif"});
    auto st = p.wait(30s);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->exitedWith(0));
    EXPECT_EQ(p.out().find("dn:"), std::string::npos);
    EXPECT_NE(p.err().find("cannot open"), std::string::npos);
}

}  // namespace
