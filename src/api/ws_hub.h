// The WebSocket hub of the progress channel: sessions, broadcast, replay of kept
// messages to late joiners, and the closing of sessions after a run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace api {

// The kept status messages of the current run, in broadcast order.
class StatusProgress {
public:
    void AddResult(std::string msg);
    void clean();
    // Calls f on each kept message under the lock, oldest first.
    template <class F>
    void forEach(F f) {
        std::lock_guard lk(mu_);
        for (auto& m : resultSet_) f(m);
    }
    std::size_t size() {
        std::lock_guard lk(mu_);
        return resultSet_.size();
    }

private:
    std::mutex mu_;
    std::vector<std::string> resultSet_;
};

StatusProgress& Progressd();

class WsSession;

class WsHandler {
public:
    WsHandler();
    ~WsHandler();
    // Queues msg to every open session. Fails once the hub has been shut down.
    common::Status Broadcast(const std::string& msg);
    // Closes every open session with 1000 "upgrade completion".
    void closeAll(const std::string& reason);
    // The closing task of a run: after delay, closes every session with 1000 "upgrade
    // completion" and forgets the kept messages. A hub destroyed first cancels it.
    void scheduleClosing(std::chrono::milliseconds delay);
    // Stops accepting sessions and broadcasts.
    void shutdown();
    bool isShutdown() const { return shutdown_.load(); }
    std::int64_t counter() const;
    std::size_t sessionCount() const;

    // Called by sessions.
    void onConnect(const std::shared_ptr<WsSession>& s);
    void onDisconnect(const std::shared_ptr<WsSession>& s);

private:
    mutable std::mutex lock_;
    std::set<std::shared_ptr<WsSession>> hub_;           // every session the hub broadcasts to
    std::set<std::shared_ptr<WsSession>> SessionGroup_;  // sessions the connect handler has counted
    std::int64_t counter_ = 0;
    std::atomic<bool> shutdown_{false};

    std::mutex closingMu_;
    std::condition_variable closingCv_;
    bool destroying_ = false;
    std::vector<std::thread> closers_;
};

}  // namespace api
