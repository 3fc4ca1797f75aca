// The control API server: HTTP on one event loop, endpoints under "/tpupgrade/",
// the cross-origin layer, and the WebSocket progress channel.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/handler.h"
#include "common/cancel.h"
#include "common/defaults.h"
#include "common/error.h"

namespace api {

class ServerImpl;

class Server {
public:
    // Loads the settings (wrapped "init server failed") and makes the WebSocket hub.
    static common::Result<std::unique_ptr<Server>> New(const common::Options& options);
    ~Server();

    // Serves until ctx is canceled (returns the "context canceled" error) or serving
    // fails (the wrapped listen error). Starts the background job when listening
    // and stops it on the way out.
    common::Status Run(common::CancelSource& ctx);

    // Replaces the job started with the listener (by default the packet scan) and its stop.
    void setBackgroundJob(std::function<void()> start, std::function<void()> stop);

    // The port actually bound (after Run began listening), for tests; 0 before.
    unsigned short boundPort() const;

    const ServerContext& context() const;

private:
    Server() = default;
    std::unique_ptr<ServerImpl> impl_;
};

// The handler chosen for a request path: the JSON routes, or nullptr.
struct Route {
    Handler fn;
    bool blocking;
};
const Route* findRoute(std::string_view path);

}  // namespace api
