// The update_agent handler called in-process, for what the real agent cannot show
// from outside: the refusal while the operations lock is held, the lock kept after a
// hand-over, and a started assist that inherits none of the caller's descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "api/handler.h"
#include "common/logger.h"
#include "common/ops_lock.h"
#include "common/timing.h"
#include "integration/support/proc.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kStandInAssist =
    "#!/bin/sh\n"
    "echo \"$#:$*\" > assist.args\n"
    "echo $$ > assist.tmp && mv assist.tmp assist.pid\n"
    "exec sleep 60\n";

// Holds the operations lock on a thread of its own until released.
class LockHolder {
public:
    LockHolder() {
        auto f = held_.get_future();
        t_ = std::thread([this] {
            std::unique_lock lk(common::OperationsLock());
            held_.set_value();
            std::unique_lock w(mu_);
            cv_.wait(w, [this] { return done_; });
        });
        f.wait();
    }
    ~LockHolder() {
        {
            std::lock_guard w(mu_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    std::promise<void> held_;
    std::thread t_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

bool lockFreeFromAnotherThread() {
    bool got = false;
    std::thread([&] {
        if (common::OperationsLock().try_lock()) {
            got = true;
            common::OperationsLock().unlock();
        }
    }).join();
    return got;
}

class UpdateAgentHandler : public ::testing::Test {
protected:
    void SetUp() override {
        proc::becomeSubreaper();
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(inst.path());
        inst.write("work/decompress/version.json", R"({"agentVersion":"1.1.0"})");
        inst.write("work/decompress/assist/agent", "agent\n", 0644);
        inst.write("work/decompress/assist/assist", kStandInAssist, 0644);
        // Never end this test program: the exit comes long after the test.
        common::timing().exitAfterAgentUpdate = std::chrono::hours(24);
    }
    void TearDown() override {
        if (auto pid = proc::readFile(inst.at("assist.pid")); pid && !pid->empty()) {
            ::kill(std::stoi(*pid), SIGKILL);
            proc::waitPid(std::stoi(*pid), 5s);
        }
        std::filesystem::current_path(oldCwd_);
    }

    boost::json::value call() {
        api::ServerContext ctx;
        api::HttpRequest req{api::http::verb::get, "/tpupgrade/update_agent", 11};
        auto reply = api::handleUpdateAgent(ctx, req);
        EXPECT_EQ(reply.status, 200u);
        return boost::json::parse(reply.body);
    }

    proc::TempInstall inst{"", "localVersion: 1.2.0\nagentVersion: 1.0.0\n"};
    std::filesystem::path oldCwd_;
};

TEST_F(UpdateAgentHandler, RefusedDuringOtherWorkThenHandsOverAndKeepsTheLock) {
    {
        LockHolder busy;  // an upgrade run, a backup or a restore is under way
        auto v = call();
        EXPECT_EQ(v.at("resCode"), 10001);
        EXPECT_EQ(v.at("success"), false);
        EXPECT_NE(std::string(v.at("data").at("reason").as_string()).find("under way"), std::string::npos)
            << boost::json::serialize(v);
        // Nothing was moved or started.
        EXPECT_FALSE(inst.exists("assist"));
        EXPECT_EQ(inst.mode("work/decompress/assist/assist"), 0644u);
        EXPECT_EQ(inst.read("log/update.log").find("更新agent开始--"), std::string::npos);
    }

    // A descriptor the agent holds without close-on-exec (as a library might).
    const int leaky = 77;
    ASSERT_EQ(::dup2(1, leaky), leaky);
    auto v = call();
    ::close(leaky);
    EXPECT_EQ(boost::json::serialize(v),
              R"({"resCode":10000,"resMsg":"success","success":true,"data":{"data":"agent is update"}})");
    ASSERT_TRUE(proc::waitUntil([&] { return inst.exists("assist.pid"); }, 10s));
    pid_t pid = std::stoi(inst.read("assist.pid"));
    // The script has replaced itself with sleep once it has written its notes.
    const std::string sleepExe = std::filesystem::canonical("/bin/sleep").string();
    ASSERT_TRUE(proc::waitUntil([&] { return proc::exePath(pid) == sleepExe; }, 5s));
    EXPECT_EQ(inst.read("assist.args"), "2:" + std::to_string(::getpid()) + " 9900\n");
    EXPECT_EQ(proc::openFds(pid), (std::vector<int>{0, 1, 2}));
    for (int fd : {0, 1, 2})
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null");
    EXPECT_EQ(proc::cwdOf(pid), inst.path());
    EXPECT_EQ(inst.mode("assist"), 0755u);

    // Until the process ends nothing else may start.
    EXPECT_FALSE(lockFreeFromAnotherThread());
    std::string log = inst.read("log/update.log");
    EXPECT_NE(log.find("msg=" + common::logQuote("agentAssist is starting,this agent will exit ,pid=" +
                                                 std::to_string(::getpid()))),
              std::string::npos)
        << log;
}

}  // namespace
