// The whole self-update with the real binaries: the agent answers update_agent,
// moves assist into place, starts it and ends; assist installs the release's agent
// and starts it; the new agent serves on the agent's fixed port 9900.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "integration/support/proc.h"

namespace {

using namespace std::chrono_literals;
using proc::Process;
using proc::TempInstall;

constexpr int kPort = 9900;  // the agent's port is fixed by its options
constexpr const char* kProperty = "localVersion: 1.2.0\nagentVersion: 1.0.0\n";
constexpr const char* kVersionJson =
    R"({"latestVersion":"1.3.0","downloadUrl":"http://127.0.0.1:1/p.tar.gz","agentVersion":"1.1.0"})";
// Appended to the release's agent so the installed file can be told from the old one
// (bytes after the end of an ELF file change nothing when it runs).
constexpr const char* kNewMarker = "\n#release-agent-1.1.0\n";

std::string msg(const std::string& text) { return "msg=" + common::logQuote(text) + "\n"; }

boost::json::value parse(const std::optional<proc::HttpResponse>& r) {
    if (!r) return nullptr;
    boost::system::error_code ec;
    auto v = boost::json::parse(r->body, ec);
    return ec ? boost::json::value(nullptr) : v;
}

// A child of ours (we reap orphans) running the executable at path, if any.
std::optional<pid_t> childRunning(const std::string& path) {
    for (pid_t p : proc::childPids())
        if (proc::exePath(p) == path && proc::pidAlive(p)) return p;
    return std::nullopt;
}

bool holdsSocket(pid_t pid) {
    for (int fd : proc::openFds(pid)) {
        std::error_code ec;
        auto t = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
        if (!ec && t.string().rfind("socket:", 0) == 0) return true;
    }
    return false;
}

class AgentHandover : public ::testing::Test {
protected:
    void SetUp() override {
        proc::becomeSubreaper();
        // Port 9900 is shared with every other program that runs an agent here.
        ASSERT_TRUE(proc::waitPortFree(kPort, 120s)) << "port 9900 stays busy";
        inst.copyIn(AGENT_BIN, "agent", 0755);
    }

    void TearDown() override {
        // Whatever of ours still runs from this installation: end it by pid.
        for (pid_t p : proc::childPids()) {
            auto exe = proc::exePath(p);
            if (exe.rfind(inst.path() + "/", 0) != 0) continue;
            ::kill(p, SIGKILL);
            proc::waitPid(p, 5s);
        }
    }

    // Starts the installed agent and waits until it (not another program) listens.
    Process startAgent() {
        auto p = Process::spawn({inst.at("agent")}, inst.path());
        if (!proc::waitListening(p.pid(), kPort, 20s)) ADD_FAILURE() << "agent does not listen\n" << p.dump();
        return p;
    }

    std::optional<proc::HttpResponse> updateAgent() { return proc::httpGet(kPort, "/tpupgrade/update_agent", 20s); }

    TempInstall inst{"servurl: http://127.0.0.1:1\ncheckuri: latest\n", kProperty};
};

TEST_F(AgentHandover, WholeSelfUpdate) {
    inst.write("work/decompress/version.json", kVersionJson);
    std::string newAgent = proc::readFile(AGENT_BIN).value() + kNewMarker;
    inst.write("work/decompress/assist/agent", newAgent, 0644);
    inst.copyIn(ASSIST_BIN, "work/decompress/assist/assist", 0644);
    // A stale assist from an earlier hand-over is replaced.
    inst.write("assist", "stale\n", 0700);

    auto old = startAgent();
    ASSERT_FALSE(HasFailure());
    const pid_t oldPid = old.pid();

    auto reply = updateAgent();
    auto replied = std::chrono::steady_clock::now();
    ASSERT_TRUE(reply) << old.dump();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"resCode":10000,"resMsg":"success","success":true,"data":{"data":"agent is update"}})");

    // assist is in place and running with the agent's pid and port.
    EXPECT_EQ(inst.read("assist"), proc::readFile(ASSIST_BIN).value());
    EXPECT_EQ(inst.mode("assist"), 0755u);
    EXPECT_FALSE(inst.exists("work/decompress/assist/assist"));

    // The old agent ends by itself with status 0 about two seconds after its reply.
    auto end = old.wait(15s);
    ASSERT_TRUE(end) << old.dump();
    EXPECT_TRUE(end->exitedWith(0)) << end->describe();
    EXPECT_GE(std::chrono::steady_clock::now() - replied, 1500ms);

    // assist came to us as an orphan: it holds none of the agent's sockets.
    auto assistPid = childRunning(inst.at("assist"));
    ASSERT_TRUE(assistPid);
    auto cmdline = proc::readFile("/proc/" + std::to_string(*assistPid) + "/cmdline").value_or("");
    EXPECT_EQ(cmdline, inst.at("assist") + '\0' + std::to_string(oldPid) + '\0' + "9900" + '\0');
    EXPECT_FALSE(holdsSocket(*assistPid));
    EXPECT_EQ(proc::cwdOf(*assistPid), inst.path());
    auto assistEnd = proc::waitPid(*assistPid, 45s);
    ASSERT_TRUE(assistEnd);
    EXPECT_TRUE(assistEnd->exitedWith(0)) << assistEnd->describe();
    auto handedOver = std::chrono::steady_clock::now() - replied;
    EXPECT_GE(handedOver, 18s);

    // The release's agent is installed, recorded and serving on 9900.
    EXPECT_EQ(inst.read("agent"), newAgent);
    EXPECT_EQ(inst.mode("agent"), 0755u);
    EXPECT_EQ(inst.read("conf/property.yml"), "localVersion: 1.2.0\nagentVersion: 1.1.0\n");
    auto newPid = childRunning(inst.at("agent"));
    ASSERT_TRUE(newPid) << "the new agent does not run";
    EXPECT_NE(*newPid, oldPid);
    ASSERT_TRUE(proc::waitListening(*newPid, kPort, 20s));
    auto status = parse(proc::httpGet(kPort, "/tpupgrade/obtain_status"));
    ASSERT_TRUE(status.is_object()) << boost::json::serialize(status);
    EXPECT_EQ(status.at("success"), true);
    EXPECT_EQ(status.at("data").at("appStatus"), "serving");
    for (int fd : {0, 1, 2})
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*newPid) + "/fd/" + std::to_string(fd)),
                  "/dev/null");

    // The account of both sides.
    std::string agentLog = inst.read("log/update.log");
    for (const std::string& line : std::vector<std::string>{
             "更新agent开始--", "开始更新agent,准备启动assist---", "assist file mode change:0755",
             "mv assist from " + inst.at("work/decompress/assist/assist") + " to " + inst.at("assist"),
             "agentAssist is starting,this agent will exit ,pid=" + std::to_string(oldPid), "退出 exit 0--"})
        EXPECT_NE(agentLog.find(msg(line)), std::string::npos) << line << "\n" << agentLog;
    std::string assistLog = inst.read("log/assist.log");
    for (const char* line :
         {"等待agent结束", "agent进程号不存在-- ", "等待agent已结束", "移动agent", "agentFile file mode change:0755",
          "移动agent结束", "持久化agent版本号 ", "持久化agent版本号结束", "运行agent", "运行agent结"})
        EXPECT_NE(assistLog.find(msg(line)), std::string::npos) << line << "\n" << assistLog;
    EXPECT_EQ(assistLog.find("强制结束"), std::string::npos) << assistLog;

    // The new agent stops on SIGTERM like any agent.
    ::kill(*newPid, SIGTERM);
    auto newEnd = proc::waitPid(*newPid, 15s);
    ASSERT_TRUE(newEnd);
    EXPECT_TRUE(newEnd->exitedWith(0)) << newEnd->describe();
}

TEST_F(AgentHandover, FailedHandOverKeepsTheAgentRunning) {
    auto agent = startAgent();
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string reason;
    };
    const Case cases[] = {
        {"no assist folder in the release", [] {}, "open work/decompress/assist: No such file or directory"},
        {"assist folder without assist", [&] { inst.write("work/decompress/assist/agent", "x", 0644); },
         "assist not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        auto v = parse(updateAgent());
        ASSERT_TRUE(v.is_object());
        EXPECT_EQ(v.at("resCode"), 10001);
        EXPECT_EQ(v.at("success"), false);
        EXPECT_EQ(v.at("data").at("reason"), boost::json::value(c.reason));
        std::string log = inst.read("log/update.log");
        EXPECT_NE(log.find("level=error " + msg("start assist failed:" + c.reason)), std::string::npos) << log;
    }
    // Past the two seconds after which a successful call ends the agent.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(proc::pidListensOn(agent.pid(), kPort));
    EXPECT_FALSE(inst.exists("assist"));
    EXPECT_EQ(inst.read("log/update.log").find("退出 exit 0--"), std::string::npos);
    EXPECT_TRUE(agent.stop(10s).exitedWith(0));
}

}  // namespace
