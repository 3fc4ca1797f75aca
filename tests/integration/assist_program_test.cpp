// The assist program, run for real in a temporary installation folder. The old agent
// is played by a plain process and the new agent by a small script, so each case can
// set up exactly the situation it checks (the whole hand-over with the real agent is
// in assist_handover_test).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "integration/support/proc.h"

namespace {

using namespace std::chrono_literals;
using proc::Process;
using proc::TempInstall;

constexpr const char* kProperty = "localVersion: 1.2.0\nagentVersion: 1.0.0\n";
constexpr const char* kVersionJson =
    R"({"latestVersion":"1.3.0","downloadUrl":"http://127.0.0.1:1/p.tar.gz","agentVersion":"1.1.0"})";
// The new agent: notes its pid and arguments in the folder it was started in, then
// stays up like a service.
constexpr const char* kNewAgent =
    "#!/bin/sh\n"
    "echo \"$# $*\" > started.args\n"
    "echo $$ > started.tmp && mv started.tmp started.pid\n"
    "exec sleep 120\n";

// The old process waited for runs for 20 s in all (10 checks, 2 s apart).
constexpr auto kAssistBudget = 45s;

struct Release {
    bool assistDir = true;
    bool agent = true;
    bool versionJson = true;
    std::string agentContent = kNewAgent;
};

class AssistProgram : public ::testing::Test {
protected:
    void SetUp() override { proc::becomeSubreaper(); }

    void TearDown() override {
        // The new agent (started detached by assist) came to us as an orphan.
        if (auto pid = startedPid()) {
            ::kill(*pid, SIGKILL);
            proc::waitPid(*pid, 5s);
        }
    }

    void makeRelease(const Release& r) {
        inst.mkdir("work/decompress");
        if (r.versionJson) inst.write("work/decompress/version.json", kVersionJson);
        if (r.assistDir) inst.mkdir("work/decompress/assist");
        // As unpacked from the packet: not executable.
        if (r.agent) inst.write("work/decompress/assist/agent", r.agentContent, 0644);
        if (r.assistDir) inst.write("work/decompress/assist/assist", "stand-in\n", 0644);
    }

    Process runAssist(std::vector<std::string> args, const std::string& cwd = {}) {
        args.insert(args.begin(), ASSIST_BIN);
        return Process::spawn(args, cwd.empty() ? inst.path() : cwd);
    }

    std::string log(const std::string& dir = {}) const {
        return proc::readFile((dir.empty() ? inst.path() : dir) + "/log/assist.log").value_or("");
    }

    std::optional<pid_t> startedPid() const {
        auto s = proc::readFile(inst.at("started.pid"));
        if (!s || s->empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(*s));
    }

    // Nothing of the installation changed: no agent, the release as it was, the
    // property file untouched, nothing started.
    void expectUntouched(bool agentInRelease) {
        EXPECT_FALSE(inst.exists("agent"));
        if (agentInRelease) {
            EXPECT_EQ(inst.mode("work/decompress/assist/agent"), 0644u);
        }
        EXPECT_EQ(inst.read("conf/property.yml"), kProperty);
        EXPECT_FALSE(inst.exists("started.pid"));
    }

    TempInstall inst{"", kProperty};
};

// The end of a log line with this message, as the log writes it.
std::string msg(const std::string& text) { return "msg=" + common::logQuote(text) + "\n"; }

std::size_t indexOf(const std::string& text, const std::string& what) {
    auto p = text.find(what);
    return p == std::string::npos ? text.size() + 1 : p;
}

TEST_F(AssistProgram, StuckAgentIsKilledBeforeTheMoveAndTheNewAgentStarts) {
    makeRelease({});
    auto old = Process::spawn({"/bin/sleep", "1000"});
    auto start = std::chrono::steady_clock::now();
    auto assist = runAssist({std::to_string(old.pid()), "9900"});

    auto oldEnd = old.wait(kAssistBudget);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(oldEnd);
    EXPECT_TRUE(oldEnd->killedBy(SIGKILL)) << oldEnd->describe();
    EXPECT_GE(waited, 18s);  // only after the whole wait
    auto st = assist.wait(kAssistBudget);
    ASSERT_TRUE(st) << assist.dump();
    EXPECT_TRUE(st->exitedWith(0)) << st->describe();

    std::string l = log();
    EXPECT_EQ(proc::countOf(l, msg("agent进程号存在-- 等待agent结束")), 10u) << l;
    EXPECT_LT(indexOf(l, msg("agent进程号存在-- 强制结束")), indexOf(l, msg("移动agent"))) << l;
    EXPECT_EQ(l.find("agent进程号不存在"), std::string::npos) << l;

    // The release's executable is in place, executable, and the version recorded.
    EXPECT_EQ(inst.read("agent"), kNewAgent);
    EXPECT_EQ(inst.mode("agent"), 0755u);
    EXPECT_FALSE(inst.exists("work/decompress/assist/agent"));
    EXPECT_EQ(inst.read("conf/property.yml"), "localVersion: 1.2.0\nagentVersion: 1.1.0\n");
    // The rest of the release stays for the new agent's next run.
    EXPECT_TRUE(inst.exists("work/decompress/version.json"));

    // The new agent runs detached in the installation folder, without arguments, with
    // the null device as its standard streams and nothing else of assist's open.
    ASSERT_TRUE(proc::waitUntil([&] { return startedPid().has_value(); }, 10s));
    pid_t pid = *startedPid();
    // The script has replaced itself with sleep once it has written its notes.
    const std::string sleepExe = std::filesystem::canonical("/bin/sleep").string();
    ASSERT_TRUE(proc::waitUntil([&] { return proc::exePath(pid) == sleepExe; }, 5s));
    EXPECT_TRUE(proc::pidAlive(pid));
    EXPECT_EQ(inst.read("started.args"), "0 \n");
    EXPECT_EQ(proc::cwdOf(pid), inst.path());
    EXPECT_EQ(proc::openFds(pid), (std::vector<int>{0, 1, 2}));
    for (int fd : {0, 1, 2})
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null");
    EXPECT_EQ(::getsid(pid), pid);
}

TEST_F(AssistProgram, StartedFromTheReleaseFolderWorksOnTheInstallation) {
    makeRelease({});
    // The old agent ends by itself after a few seconds (and is reaped at once).
    auto old = Process::spawn({"/bin/sleep", "3"});
    std::string releaseDir = inst.at("work/decompress/assist");
    auto assist = runAssist({std::to_string(old.pid())}, releaseDir);
    auto oldEnd = old.wait(10s);
    ASSERT_TRUE(oldEnd);
    EXPECT_TRUE(oldEnd->exitedWith(0));
    auto st = assist.wait(kAssistBudget);
    ASSERT_TRUE(st) << assist.dump();
    EXPECT_TRUE(st->exitedWith(0));

    // The log is kept where assist was started; the work happened in the installation.
    std::string l = log(releaseDir);
    EXPECT_NE(l.find(msg("pwd:" + releaseDir)), std::string::npos) << l;
    EXPECT_NE(l.find(msg("getWork path:" + releaseDir)), std::string::npos) << l;
    EXPECT_NE(l.find(msg("work path: " + inst.path())), std::string::npos) << l;
    EXPECT_GE(proc::countOf(l, "agent进程号存在-- 等待agent结束"), 1u) << l;
    EXPECT_NE(l.find(msg("agent进程号不存在-- ")), std::string::npos) << l;
    EXPECT_NE(l.find(msg("等待agent已结束")), std::string::npos) << l;
    EXPECT_EQ(l.find("强制结束"), std::string::npos) << l;
    for (const char* line : {"移动agent", "agentFile file mode change:0755", "移动agent结束", "持久化agent版本号结束",
                             "运行agent", "运行agent结"})
        EXPECT_NE(l.find(msg(line)), std::string::npos) << line << "\n" << l;
    EXPECT_NE(l.find("mv agent from " + inst.at("work/decompress/assist/agent") + " to " + inst.at("agent")),
              std::string::npos)
        << l;

    EXPECT_EQ(inst.mode("agent"), 0755u);
    EXPECT_EQ(inst.read("conf/property.yml"), "localVersion: 1.2.0\nagentVersion: 1.1.0\n");
    ASSERT_TRUE(proc::waitUntil([&] { return startedPid().has_value(); }, 10s));
    EXPECT_EQ(proc::cwdOf(*startedPid()), inst.path());
    EXPECT_FALSE(inst.exists("work/decompress/assist/agent"));
    EXPECT_FALSE(inst.exists("work/decompress/assist/started.pid"));
}

TEST_F(AssistProgram, IncompleteReleaseChangesNothing) {
    struct Case {
        const char* name;
        Release release;
        const char* error;
    };
    const Case cases[] = {
        {"no assist folder", {.assistDir = false, .agent = false}, "no such dir : assist"},
        {"no agent in the assist folder", {.agent = false}, "no such file : agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(inst.at("work"));
        std::filesystem::remove_all(inst.at("log"));
        makeRelease(c.release);
        auto old = Process::spawn({"/bin/sleep", "60"});
        auto assist = runAssist({std::to_string(old.pid()), "9900"});
        // It ends at once, without waiting for the old agent, and leaves it alone.
        auto st = assist.wait(5s);
        ASSERT_TRUE(st) << assist.dump();
        EXPECT_TRUE(st->exitedWith(0));
        EXPECT_TRUE(old.running());
        std::string l = log();
        EXPECT_NE(l.find("level=error " + msg(c.error)), std::string::npos) << l;
        EXPECT_EQ(l.find("等待agent结束"), std::string::npos) << l;
        expectUntouched(c.release.agent);
    }
}

TEST_F(AssistProgram, InvalidProcessIdChangesNothing) {
    makeRelease({});
    const std::vector<std::vector<std::string>> argLists = {
        {}, {""}, {"abc"}, {"0"}, {"-1"}, {"+42"}, {" 42"}, {"12abc"}, {"0x10"}, {"99999999999"},
    };
    for (const auto& args : argLists) {
        SCOPED_TRACE(args.empty() ? "(none)" : "\"" + args[0] + "\"");
        std::filesystem::remove_all(inst.at("log"));
        auto assist = runAssist(args);
        auto st = assist.wait(5s);
        ASSERT_TRUE(st) << assist.dump();
        EXPECT_TRUE(st->exitedWith(0));
        std::string l = log();
        EXPECT_NE(l.find("level=error msg=\"invalid agent process id"), std::string::npos) << l;
        EXPECT_EQ(l.find("等待agent结束"), std::string::npos) << l;
        expectUntouched(true);
    }
}

TEST_F(AssistProgram, MissingVersionJsonStopsAfterTheMove) {
    makeRelease({.versionJson = false});
    // An old agent that has already ended.
    auto gone = Process::spawn({"/bin/true"});
    ASSERT_TRUE(gone.wait(5s));
    auto assist = runAssist({std::to_string(gone.pid()), "9900"});
    auto st = assist.wait(kAssistBudget);
    ASSERT_TRUE(st) << assist.dump();
    EXPECT_TRUE(st->exitedWith(0));

    std::string l = log();
    EXPECT_EQ(l.find("agent进程号存在"), std::string::npos) << l;
    EXPECT_NE(l.find(msg("agent进程号不存在-- ")), std::string::npos) << l;
    EXPECT_NE(l.find("msg=\"持久化agent版本号结束,出现异常2: open work/decompress/version.json: "), std::string::npos)
        << l;
    EXPECT_EQ(l.find("运行agent"), std::string::npos) << l;
    // The executable was already moved; the version and the running state were not.
    EXPECT_EQ(inst.mode("agent"), 0755u);
    EXPECT_EQ(inst.read("conf/property.yml"), kProperty);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(inst.exists("started.pid"));
}

TEST_F(AssistProgram, AgentThatCannotStartGetsItsVersionRolledBack) {
    // Not a program the system can run (no interpreter line, not ELF).
    makeRelease({.agentContent = "this is not a program\n"});
    auto gone = Process::spawn({"/bin/true"});
    ASSERT_TRUE(gone.wait(5s));
    auto assist = runAssist({std::to_string(gone.pid()), "9900"});
    auto st = assist.wait(kAssistBudget);
    ASSERT_TRUE(st) << assist.dump();
    EXPECT_TRUE(st->exitedWith(0));

    std::string l = log();
    EXPECT_NE(l.find(msg("运行agent结束,出现异常: fork/exec " + inst.at("agent") + ": Exec format error")),
              std::string::npos)
        << l;
    EXPECT_LT(indexOf(l, "运行agent结束,出现异常"), indexOf(l, msg("回滚版本号"))) << l;
    EXPECT_NE(l.find(msg("回滚版本号结束")), std::string::npos) << l;
    EXPECT_EQ(inst.read("conf/property.yml"), kProperty);
    // The new executable is not put back.
    EXPECT_EQ(inst.read("agent"), "this is not a program\n");
}

}  // namespace
