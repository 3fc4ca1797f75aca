// One WebSocket console session: a bounded outgoing queue, writes with a deadline,
// pings, and a read loop that drops what the console sends.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

namespace api {

class WsHandler;

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

struct WsSettings {
    std::size_t queueSize = 256;
    std::chrono::milliseconds writeWait{10000};
    std::chrono::milliseconds pingPeriod{54000};
    std::chrono::milliseconds pongWait{60000};
    std::size_t maxMessageSize = 512;
};
WsSettings& wsSettings();

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(boost::asio::ip::tcp::socket socket, WsHandler& hub);
    // Completes the handshake for req, then registers with the hub.
    void start(beast::http::request<beast::http::string_body> req);
    // Queues a text message; dropped when the queue is full or the session is closing.
    void send(std::shared_ptr<const std::string> msg);
    // Sends a close frame with code 1000 and reason, then ends the session.
    void closeWith(std::string reason);

private:
    void doWrite();
    void doRead();
    void schedulePing();
    void finish();
    websocket::stream<beast::tcp_stream> ws_;
    WsHandler& hub_;
    beast::flat_buffer readBuf_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    bool closing_ = false;
    bool finished_ = false;
    bool opened_ = false;
    std::string closeReason_;
    boost::asio::steady_timer writeTimer_;
    boost::asio::steady_timer pingTimer_;
    std::chrono::steady_clock::time_point lastPong_;
};

}  // namespace api
