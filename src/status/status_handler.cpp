/*
 * Turns status changes into console messages. handlerStatus stores the status, then puts status
 * and message on the two capacity-1 channels in that order. The consumer takes them in the same
 * order, so each status is matched with its message. Each pair becomes a JSON result, kept in
 * Progressd and broadcast when a WsHandler is given. When either channel reports closed, the
 * consumer arranges the session close and returns.
 */
#include "status/status_handler.h"

#include <iostream>

#include "api/result.h"
#include "api/ws_hub.h"
#include "common/timing.h"
#include "config/config.h"
#include "status/status.h"

namespace status {

std::string generateResultStatus(const std::string& status) {
    return api::serialize(api::SuccessResult(api::json::object{{"appStatus", status}}));
}

std::string generateFailedResultStatus(const std::string& status, const std::string& errMsg) {
    return api::serialize(api::FailedWsResult(status, errMsg));
}

StatusHandler::StatusHandler(api::WsHandler* wh) : wh_(wh) {}

StatusHandler::~StatusHandler() {
    close();
    // The joinable check covers a handler whose consumeStatus was never called.
    if (consumer_.joinable()) consumer_.join();
}

void StatusHandler::consumeStatus() {
    consumer_ = std::thread([this] { consume(); });
}

void StatusHandler::handlerStatus(const std::string& currentStatus, const std::string& message) {
    SyncAppStatus(currentStatus);
    config::Log().infof("Current server status: {}", currentStatus);
    statusChan_.put(currentStatus);
    messageChan_.put(message);
}

void StatusHandler::close() {
    statusChan_.close();
    messageChan_.close();
}

void StatusHandler::consume() {
    auto& log = config::Log();
    while (true) {
        auto st = statusChan_.take();
        auto msg = messageChan_.take();
        log.infof("receive status:{}, ok:{}", st.value_or(""), st ? "true" : "false");
        log.infof("receive message:{}, ok:{}", msg.value_or(""), msg ? "true" : "false");
        // A take gives an empty optional once its channel is closed, which ends the loop.
        if (!st || !msg) {
            // Closing task: 60 s after the run, end every session and forget the run.
            if (wh_) {
                wh_->scheduleClosing(common::timing().sessionCloseAfterRun);
            } else {
                // Without a WsHandler, a detached thread waits sessionCloseAfterRun and then
                // clears Progressd.
                std::thread([] {
                    std::this_thread::sleep_for(common::timing().sessionCloseAfterRun);
                    api::Progressd().clean();
                }).detach();
            }
            return;
        }
        // An empty message gives the success shape; anything else becomes the failure reason.
        std::string out = msg->empty() ? generateResultStatus(*st) : generateFailedResultStatus(*st, *msg);
        api::Progressd().AddResult(out);
        if (!wh_) continue;
        if (auto b = wh_->Broadcast(out); !b) {
            auto e = common::wrap("Broadcast app status error", b.error());
            std::cout << e.msg << std::flush;
            log.info(e.msg);
        }
    }
}

}  // namespace status
