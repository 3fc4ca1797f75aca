// The reporting path of an upgrade run: handlerStatus puts status/message pairs on
// two capacity-1 queues; a consumer task broadcasts each pair to every console and
// keeps it for late joiners; after the run the closing task ends every session.
#pragma once

#include <string>
#include <thread>

#include "common/channel.h"

namespace api {
class WsHandler;
}

namespace status {

// The success shape {"appStatus": status} and the failure shape {appStatus, reason}.
std::string generateResultStatus(const std::string& status);
std::string generateFailedResultStatus(const std::string& status, const std::string& errMsg);

class StatusHandler {
public:
    explicit StatusHandler(api::WsHandler* wh);
    ~StatusHandler();
    StatusHandler(const StatusHandler&) = delete;
    StatusHandler& operator=(const StatusHandler&) = delete;

    // Starts the consumer task and returns at once.
    void consumeStatus();
    // Stores the status, logs it and queues the pair (waits while the queues are full).
    // An empty message is a plain status change; otherwise a failure reason.
    void handlerStatus(const std::string& currentStatus, const std::string& message);
    // The run's last act: closes both queues (the consumer then starts the closing task).
    void close();

private:
    void consume();
    api::WsHandler* wh_;
    common::Channel<std::string> statusChan_{1};
    common::Channel<std::string> messageChan_{1};
    std::thread consumer_;
};

}  // namespace status
