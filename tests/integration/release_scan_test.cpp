// The packet scan job on a real folder tree, with its schedule shortened in-process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "common/ops_lock.h"
#include "config/config.h"
#include "integration/support/proc.h"
#include "release/scan_job.h"
#include "release_support/packet_builder.h"
#include "release_support/workdir.h"
#include "status/status.h"

namespace {

namespace fs = std::filesystem;
using release_test::Entry;
using release_test::readAll;
using release_test::writeArchive;

// Set up once for all tests in this file, under the name "release-scan".
release_test::Workdir* workdir = release_test::useWorkdir("release-scan");

class ScanTest : public ::testing::Test {
protected:
    // property.yml sets the local version to 2.0.0, which the packet versions below are compared
    // against. The later tests rely on work/external existing after makeWorkDirs. The status must
    // be serving, or a pass does nothing. Log offsets let cronLog and mainLog show only this
    // test's lines.
    void SetUp() override {
        fs::remove_all("work");
        fs::create_directories("conf");
        release_test::writeText("conf/property.yml", "localVersion: 2.0.0\nagentVersion: 1.0.0\n");
        config::makeWorkDirs();
        status::SyncAppStatus(status::kServing);
        mainStart = readAll("log/update.log").size();
        cronStart = readAll("log/cron.log").size();
        job = release::CronWrap::Create();
    }
    void TearDown() override {
        // Stopping alone is not enough: waitIdle lets a scheduled pass that is already running
        // finish, so it cannot touch work after the next SetUp has removed it.
        job->Stop();
        job->waitIdle();
        status::SyncAppStatus(status::kServing);
    }

    std::string mainLog() { return readAll("log/update.log").substr(mainStart); }
    std::string cronLog() { return readAll("log/cron.log").substr(cronStart); }
    // The archive is written outside the drop folder and then renamed into it. A rename on the
    // same filesystem is atomic, so a pass never sees a half-written packet.
    void drop(const std::string& name, const std::vector<Entry>& entries) {
        writeArchive("work/" + name + ".part", entries);
        fs::rename("work/" + name + ".part", "work/external/" + name);  // appears whole
    }
    // Sorted, so that results can be compared with fixed vectors.
    std::vector<std::string> list(const std::string& dir) {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Runs one scan synchronously on the calling thread, independent of the schedule.
    void pass() { job->scanPacket(); }

    std::size_t mainStart = 0, cronStart = 0;
    std::unique_ptr<release::CronWrap> job;
};

// 3.0.0 is newer than the local 2.0.0, so it is unpacked. The archive then moves to work/tmp under
// its name with a leading run of digits. That number is checked to be a Unix time taken during the
// pass.
TEST_F(ScanTest, NewerPacketIsUnpackedAndSetAside) {
    drop("rel-3.0.0.tar.gz", release_test::releaseEntries("3.0.0"));
    std::time_t before = std::time(nullptr);
    pass();
    EXPECT_EQ(readAll("work/decompress/version.json"), release_test::versionJson("3.0.0"));
    EXPECT_TRUE(list("work/external").empty());
    auto aside = list("work/tmp");
    ASSERT_EQ(aside.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(aside[0], m, std::regex("([0-9]+)rel-3\\.0\\.0\\.tar\\.gz")));
    std::time_t stamp = std::stoll(m[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, std::time(nullptr));
    std::string cron = cronLog();
    EXPECT_NE(cron.find("cron job has started"), std::string::npos);
    EXPECT_NE(cron.find("move external file " + aside[0] + " to packet completion"), std::string::npos) << cron;
}

// Once 3.0.0 is unpacked, 2.0.0 and 1.5.0 do not replace it. Each pass still logs a start and a
// move, so each line appears three times.
TEST_F(ScanTest, OlderOrEqualPacketIsOnlySetAside) {
    drop("rel-3.0.0.tar.gz", release_test::releaseEntries("3.0.0"));
    pass();
    for (const char* v : {"2.0.0", "1.5.0"}) {
        drop(std::string("rel-") + v + ".tar.gz", release_test::releaseEntries(v));
        pass();
        EXPECT_EQ(readAll("work/decompress/version.json"), release_test::versionJson("3.0.0")) << v;
        EXPECT_TRUE(list("work/external").empty()) << v;
    }
    EXPECT_EQ(list("work/tmp").size(), 3u);
    std::string cron = cronLog();
    EXPECT_EQ(proc::countOf(cron, "cron job has started"), 3u);
    EXPECT_EQ(proc::countOf(cron, "to packet completion"), 3u);
}

// Packets that cannot be used are moved to work/tmp under their own name, without a time prefix.
// The moved file is deleted after each case so that the next list holds one name.
TEST_F(ScanTest, PacketsThatAreNotReleases) {
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string mainLine, cronLine;
    };
    const Case cases[] = {
        {"notes.txt", [] { release_test::writeText("work/external/notes.txt", "hello\n"); },
         "move file to work packet errorgzip: invalid header",
         "task error move file to work packet error : gzip: invalid header"},
        {"plain.tar.gz",
         [this] {
             drop("plain.tar.gz", {Entry::file("a.txt", "a"), Entry::file("b/c.txt", "c")});
         },
         "packet file didn't contains version file", "task error packet file didn't contains version file"},
    };
    for (const auto& c : cases) {
        c.make();
        pass();
        EXPECT_EQ(list("work/tmp"), std::vector<std::string>{c.name}) << c.name;
        EXPECT_TRUE(list("work/external").empty()) << c.name;
        EXPECT_NE(mainLog().find(c.mainLine), std::string::npos) << mainLog();
        EXPECT_NE(cronLog().find(c.cronLine), std::string::npos) << cronLog();
        fs::remove("work/tmp/" + c.name);
    }
    EXPECT_FALSE(fs::exists("work/decompress/version.json"));
}

// A newer packet with an entry that climbs out of the target is rejected. The unpack folder is
// left existing but empty, so even the earlier 3.0.0 is gone, and nothing is written outside it.
TEST_F(ScanTest, DamagedNewerPacketLeavesNoHalfRelease) {
    drop("rel-3.0.0.tar.gz", release_test::releaseEntries("3.0.0"));
    pass();
    std::vector<Entry> entries = release_test::releaseEntries("4.0.0");
    entries.push_back(Entry::file("../escape.txt", "x"));
    drop("rel-4.0.0.tar.gz", entries);
    pass();
    EXPECT_TRUE(fs::is_directory("work/decompress"));
    EXPECT_TRUE(fs::is_empty("work/decompress"));
    EXPECT_FALSE(fs::exists("work/escape.txt"));
    EXPECT_TRUE(list("work/external").empty());
    EXPECT_NE(cronLog().find("task error unpack rel-4.0.0.tar.gz: illegal file path"), std::string::npos) << cronLog();
}

TEST_F(ScanTest, NothingHappensUnlessServing) {
    drop("rel-3.0.0.tar.gz", release_test::releaseEntries("3.0.0"));
    // In each non-serving status, a pass leaves the packet and logs nothing.
    for (const char* s : {status::kChecking, status::kUpgrading, status::kUpdateAgent, status::kRollingBack}) {
        status::SyncAppStatus(s);
        pass();
        EXPECT_EQ(list("work/external"), std::vector<std::string>{"rel-3.0.0.tar.gz"}) << s;
    }
    status::SyncAppStatus(status::kServing);
    {
        // A backup or restore holds the operations lock: the pass leaves the packet.
        std::lock_guard busy(common::OperationsLock());
        // The pass runs on another thread, so it meets the lock the way a second holder would.
        std::thread([this] { pass(); }).join();
        EXPECT_EQ(list("work/external"), std::vector<std::string>{"rel-3.0.0.tar.gz"});
    }
    EXPECT_TRUE(list("work/tmp").empty());
    EXPECT_FALSE(fs::exists("work/decompress"));
    EXPECT_EQ(cronLog(), "");
    EXPECT_EQ(mainLog(), "");
    // Back in serving state and with the lock free, the same packet is taken.
    pass();
    EXPECT_TRUE(list("work/external").empty());
}

// An empty drop folder is silent. A missing drop folder is logged as an error in the cron log.
TEST_F(ScanTest, EmptyDropFolderLogsNothing) {
    pass();
    EXPECT_EQ(cronLog(), "");
    EXPECT_EQ(mainLog(), "");
    fs::remove_all("work/external");
    pass();
    EXPECT_NE(cronLog().find("task error open external error : open work/external: No such file"), std::string::npos)
        << cronLog();
}

TEST_F(ScanTest, ScheduledPassesTakeOnePacketEach) {
    // A six-field schedule with a seconds field, so passes run once a second.
    release::scanSchedule() = "* * * * * *";  // every second instead of every minute
    for (int i = 0; i < 3; ++i)
        drop("rel-3.0." + std::to_string(i) + ".tar.gz", release_test::releaseEntries("3.0." + std::to_string(i)));
    job->Start();
    // One packet per pass, passes a second apart: the drop folder shrinks one by one.
    std::set<std::size_t> seen;
    // Polling every 10 ms records every folder size that shows up. Seeing each of 3, 2, 1 and 0
    // shows that each pass took one packet.
    ASSERT_TRUE(proc::waitUntil(
        [&] {
            seen.insert(list("work/external").size());
            return seen.count(0) > 0;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(10)));
    EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2, 3}));
    job->Stop();
    job->waitIdle();
    EXPECT_EQ(list("work/tmp").size(), 3u);
    EXPECT_EQ(proc::countOf(cronLog(), "cron job has started"), 3u);
    // Stopped: a new packet stays.
    drop("rel-9.tar.gz", release_test::releaseEntries("9.0.0"));
    // 1.5 s is longer than one schedule period, so a running job would have taken the packet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(list("work/external"), std::vector<std::string>{"rel-9.tar.gz"});
    // The schedule is global, so it is restored for later tests.
    release::scanSchedule() = "20 * * * * *";
}

TEST_F(ScanTest, AnUpgradeRunWaitsForAPassThatIsUnpacking) {
    // A packet big enough that its unpacking takes a moment.
    std::vector<Entry> entries = release_test::releaseEntries("5.0.0");
    // 40 entries of 4 MiB each make 160 MiB to unpack.
    for (int i = 0; i < 40; ++i)
        entries.push_back(Entry::file("blob/" + std::to_string(i), std::string(4 << 20, 'a' + i % 26)));
    drop("big.tar.gz", entries);
    std::thread p([this] { pass(); });
    ASSERT_TRUE(proc::waitUntil([&] { return fs::exists("work/decompress/version.json"); }, std::chrono::seconds(10),
                                std::chrono::milliseconds(1)));
    // What an upgrade run does before it unpacks: take the operations lock.
    std::lock_guard run(common::OperationsLock());
    // version.json appears during the unpack. The pass holds the operations lock until it is done,
    // so this lock_guard waits, and by then the drop folder is empty and the last blob is whole.
    EXPECT_TRUE(list("work/external").empty()) << "the pass had finished before the run got the lock";
    // 4u << 20 is 4194304 bytes, the full size of each blob.
    EXPECT_EQ(fs::file_size("work/decompress/blob/39"), 4u << 20);
    p.join();
}

}  // namespace
