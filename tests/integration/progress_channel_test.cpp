// The progress channel in-process: status messages of a run, replay to late joiners,
// the closing of sessions after a run (with the delay shortened) and the hub limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/server.h"
#include "api/ws_hub.h"
#include "api/ws_session.h"
#include "common/timing.h"
#include "status/status.h"
#include "status/status_handler.h"
#include "support/ws_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ok(const std::string& st) {
    return R"({"resCode":10000,"resMsg":"success","success":true,"data":{"appStatus":")" + st + "\"}}";
}
std::string failed(const std::string& st, const std::string& why) {
    return R"({"resCode":10001,"resMsg":"failed","success":false,"data":{"appStatus":")" + st + R"(","reason":")" +
           why + "\"}}";
}

class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/progress-XXXXXX";
        dir_ = mkdtemp(tmpl);
        old_ = fs::current_path();
        fs::current_path(dir_);
        fs::create_directories("conf");
        std::ofstream("conf/property.yml") << "localVersion: 1.0.0\n";
        status::SyncAppStatus(status::kServing);
        api::Progressd().clean();
        common::timing().sessionCloseAfterRun = 400ms;
        auto s = api::Server::New({"127.0.0.1", "0"});
        ASSERT_TRUE(s) << s.error().msg;
        server_ = std::move(*s);
        runner_ = std::thread([this] { result_ = server_->Run(cancel_); });
        for (int i = 0; i < 200 && server_->boundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
        port_ = server_->boundPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        cancel_.cancel();
        if (runner_.joinable()) runner_.join();
        EXPECT_FALSE(result_);
        if (!result_) {
            EXPECT_EQ(result_.error().msg, "context canceled");
        }
        server_.reset();
        fs::current_path(old_);
        fs::remove_all(dir_);
        status::SyncAppStatus(status::kServing);
    }
    api::WsHandler* hub() { return server_->context().ws; }
    // Waits until the hub counts n sessions.
    void waitSessions(std::size_t n) {
        for (int i = 0; i < 300 && hub()->sessionCount() != n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(hub()->sessionCount(), n);
    }

    // Reads the connect messages of two consoles that have just connected, a first.
    void connectedPair(wsclient::Client& a, wsclient::Client& b) {
        ASSERT_TRUE(a.read());
        ASSERT_TRUE(b.read());
        ASSERT_TRUE(a.read());  // b's connect repeats the status to a
        waitSessions(2);
    }

    fs::path dir_, old_;
    std::unique_ptr<api::Server> server_;
    common::CancelSource cancel_;
    std::thread runner_;
    common::Status result_;
    int port_ = 0;
};

TEST_F(Progress, RunMessagesReplayAndClosingAfterTheRun) {
    wsclient::Client early(port_);
    ASSERT_EQ(early.read().value_or(""), ok("serving"));
    waitSessions(1);

    {
        status::StatusHandler sh(hub());
        sh.consumeStatus();
        sh.handlerStatus("checking", "");
        sh.handlerStatus("upgrading", "");
        sh.handlerStatus(status::ObtainAppStatus(), "copy failed: \"x\"");
        EXPECT_EQ(early.read().value_or(""), ok("checking"));
        EXPECT_EQ(early.read().value_or(""), ok("upgrading"));
        EXPECT_EQ(early.read().value_or(""), failed("upgrading", R"(copy failed: \"x\")"));
        EXPECT_EQ(status::ObtainAppStatus(), "upgrading");

        // A late joiner gets the current status, then the run so far, oldest first;
        // the console already there gets the current status once more.
        wsclient::Client late(port_);
        EXPECT_EQ(late.read().value_or(""), ok("upgrading"));
        EXPECT_EQ(late.read().value_or(""), ok("checking"));
        EXPECT_EQ(late.read().value_or(""), ok("upgrading"));
        EXPECT_EQ(late.read().value_or(""), failed("upgrading", R"(copy failed: \"x\")"));
        EXPECT_EQ(early.read().value_or(""), ok("upgrading"));
        waitSessions(2);
        EXPECT_EQ(hub()->counter(), 2);

        sh.handlerStatus("serving", "");
        EXPECT_EQ(early.read().value_or(""), ok("serving"));
        EXPECT_EQ(late.read().value_or(""), ok("serving"));
        sh.close();

        // A console that connects during the wait after the run is closed too, and
        // does not get the replay (the status is serving again).
        wsclient::Client during(port_);
        EXPECT_EQ(during.read().value_or(""), ok("serving"));
        EXPECT_EQ(early.read().value_or(""), ok("serving"));  // repeated on every connect
        EXPECT_EQ(late.read().value_or(""), ok("serving"));
        for (auto* c : {&early, &late, &during}) {
            EXPECT_EQ(c->read(), std::nullopt);
            ASSERT_TRUE(c->closed());
            EXPECT_EQ(c->closed()->code, 1000);
            EXPECT_EQ(c->closed()->reason, "upgrade completion");
        }
    }
    waitSessions(0);
    EXPECT_EQ(api::Progressd().size(), 0u);
}

TEST_F(Progress, OversizedMessageClosesTheSessionOthersStay) {
    wsclient::Client a(port_), b(port_);
    connectedPair(a, b);
    a.write(std::string(100, 'x'));  // small messages are read and dropped
    b.write(std::string(513, 'x'));
    EXPECT_EQ(b.read(), std::nullopt);
    ASSERT_TRUE(b.closed());
    waitSessions(1);
    ASSERT_TRUE(hub()->Broadcast("hello"));
    EXPECT_EQ(a.read().value_or(""), "hello");
}

// Stopping the server while consoles are still attached ends their sessions before
// the event loops they are registered with go away.
TEST_F(Progress, ServerStopsWithConsolesStillConnected) {
    wsclient::Client a(port_), b(port_);
    connectedPair(a, b);
    cancel_.cancel();
    runner_.join();
    server_.reset();
    EXPECT_EQ(a.read(1s), std::nullopt);
    EXPECT_EQ(b.read(1s), std::nullopt);
}

TEST_F(Progress, FullQueueDropsMessagesForThatSessionOnly) {
    auto saved = api::wsSettings().queueSize;
    api::wsSettings().queueSize = 4;
    wsclient::Client a(port_);
    ASSERT_TRUE(a.read());
    waitSessions(1);
    // Messages far larger than the socket buffers fill the queue while the client
    // does not read.
    std::string big(4 << 20, 'm');
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(hub()->Broadcast(big + std::to_string(i)));
    int got = 0, last = -1;
    while (auto m = a.read(2s)) {
        ++got;
        int idx = std::stoi(m->substr(big.size()));
        EXPECT_GT(idx, last);  // what arrives keeps its order
        last = idx;
    }
    api::wsSettings().queueSize = saved;
    EXPECT_GE(got, 1);
    EXPECT_LT(got, 20);
}

TEST_F(Progress, StartUpgradeReportsThePreCheckAndRefusesASecondRun) {
    wsclient::Client c(port_);
    ASSERT_EQ(c.read().value_or(""), ok("serving"));
    api::HttpRequest req;
    auto first = api::handleStartUpgrade(server_->context(), req);
    EXPECT_EQ(first.body,
              R"({"resCode":10000,"resMsg":"success","success":true,"data":{"data":"server start upgrading"}})");
    EXPECT_EQ(c.read().value_or(""), ok("checking"));
    // No release in the unpack folder and no update server: the run fails in checking.
    auto failure = c.read().value_or("");
    EXPECT_EQ(failure.rfind(
                  R"({"resCode":10001,"resMsg":"failed","success":false,"data":{"appStatus":"checking","reason":")", 0),
              0u)
        << failure;
    EXPECT_EQ(c.read().value_or(""), ok("serving"));
    EXPECT_EQ(status::ObtainAppStatus(), "serving");

    status::SyncAppStatus(status::kUpgrading);
    auto busy = api::handleStartUpgrade(server_->context(), req);
    EXPECT_EQ(busy.body,
              R"({"resCode":10001,"resMsg":"正在更新","success":false,"data":{"reason":"Server is upgrading"}})");
    status::SyncAppStatus(status::kServing);
}

TEST(StartLock, ExactlyOneOfManyConcurrentStartsWins) {
    for (int round = 0; round < 50; ++round) {
        status::SyncAppStatus(status::kServing);
        std::atomic<int> wins{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i) ts.emplace_back([&] { wins += status::TryStartUpgrade(); });
        for (auto& t : ts) t.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(status::ObtainAppStatus(), "checking");
    }
    status::SyncAppStatus(status::kServing);
}

}  // namespace
