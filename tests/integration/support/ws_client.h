// A small blocking WebSocket client for the progress channel tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace wsclient {

struct Closed {
    int code = 0;
    std::string reason;
};

class Client {
public:
    // Opens ws://127.0.0.1:port/path; throws std::runtime_error on failure.
    Client(int port, const std::string& path = "/tpupgrade/progress");
    ~Client();
    // The next text message, or nothing when none comes within timeout or the
    // session closed (closed() then tells how). After a timeout the client is spent.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void write(const std::string& text);
    const std::optional<Closed>& closed() const { return closed_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<Closed> closed_;
};

}  // namespace wsclient
