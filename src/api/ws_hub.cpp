/*
 * Keeps the progress channel's sessions and the messages of the current run. A session registers
 * through onConnect, which broadcasts the app status and replays the kept messages to the
 * newcomer. Broadcast copies the session set under lock_ and queues outside it, so no session's
 * send runs while the hub is locked. After a run, scheduleClosing starts a thread that waits out
 * the delay, closes the counted sessions and empties Progressd; the destructor wakes and joins
 * every such thread.
 */
#include "api/ws_hub.h"

#include "api/ws_session.h"
#include "config/config.h"
#include "status/status.h"
#include "status/status_handler.h"

namespace api {

void StatusProgress::AddResult(std::string msg) {
    std::lock_guard lk(mu_);
    resultSet_.push_back(std::move(msg));
}

void StatusProgress::clean() {
    std::lock_guard lk(mu_);
    resultSet_.clear();
}

// A function-local static: one store for the whole process, created on first use.
StatusProgress& Progressd() {
    static StatusProgress p;
    return p;
}

WsHandler::WsHandler() = default;

WsHandler::~WsHandler() {
    {
        std::lock_guard lk(closingMu_);
        destroying_ = true;
    }
    closingCv_.notify_all();
    for (auto& t : closers_)
        if (t.joinable()) t.join();
}

// Each call adds one thread, and none is removed until the destructor joins them all.
void WsHandler::scheduleClosing(std::chrono::milliseconds delay) {
    std::lock_guard lk(closingMu_);
    if (destroying_) return;
    closers_.emplace_back([this, delay] {
        {
            std::unique_lock l(closingMu_);
            // wait_for with a predicate returns true once destroying_ is set, so a hub being
            // destroyed skips the closing instead of touching sessions.
            if (closingCv_.wait_for(l, delay, [this] { return destroying_; })) return;
        }
        auto& log = config::Log();
        log.info("prepare close all session");
        closeAll("upgrade completion");
        log.info("close all session");
        Progressd().clean();
        log.info("clean upgrade result set");
    });
}

common::Status WsHandler::Broadcast(const std::string& msg) {
    if (shutdown_) return common::fail("melody instance is closed");
    // One shared copy serves every session, so a message to N sessions is stored only once.
    auto shared = std::make_shared<const std::string>(msg);
    std::vector<std::shared_ptr<WsSession>> all;
    {
        std::lock_guard lk(lock_);
        all.assign(hub_.begin(), hub_.end());
    }
    for (auto& s : all) s->send(shared);
    return {};
}

void WsHandler::closeAll(const std::string& reason) {
    std::vector<std::shared_ptr<WsSession>> snapshot;
    {
        std::lock_guard lk(lock_);
        snapshot.assign(SessionGroup_.begin(), SessionGroup_.end());
    }
    for (auto& s : snapshot) s->closeWith(reason);
}

void WsHandler::shutdown() {
    shutdown_ = true;
    closeAll("");
}

std::int64_t WsHandler::counter() const {
    std::lock_guard lk(lock_);
    return counter_;
}

std::size_t WsHandler::sessionCount() const {
    std::lock_guard lk(lock_);
    return SessionGroup_.size();
}

void WsHandler::onConnect(const std::shared_ptr<WsSession>& s) {
    {
        std::lock_guard lk(lock_);
        hub_.insert(s);
    }
    config::Log().info("New session connected");
    // The new session is already in hub_, so this status broadcast reaches it as well as the
    // sessions already open.
    std::string current = status::ObtainAppStatus();
    (void)Broadcast(status::generateResultStatus(current));
    if (current != status::kServing) {
        // Replay under the kept-messages lock: sends only queue, they never wait.
        Progressd().forEach([&](const std::string& m) { s->send(std::make_shared<const std::string>(m)); });
    }
    // Only now does the session join SessionGroup_, the set that closeAll and sessionCount use;
    // counter_ grows by one per connect and is never lowered.
    std::lock_guard lk(lock_);
    ++counter_;
    SessionGroup_.insert(s);
}

void WsHandler::onDisconnect(const std::shared_ptr<WsSession>& s) {
    std::lock_guard lk(lock_);
    config::Log().info("Session is disconnect");
    SessionGroup_.erase(s);
    hub_.erase(s);
}

}  // namespace api
