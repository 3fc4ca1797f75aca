/*
 * Runs one console connection on its stream's executor. start accepts the handshake, then
 * registers with the hub and begins the ping timer and the read loop. send posts each message onto
 * the executor, where a deque feeds one async_write at a time. closeWith lets a write in flight
 * end before the close frame. finish, reached from read, write or ping failures, cancels both
 * timers and leaves the hub once. Every handler holds shared_from_this, which keeps the session
 * alive while any operation is pending.
 */
#include "api/ws_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "api/ws_hub.h"
#include "config/config.h"

namespace api {

namespace asio = boost::asio;

WsSettings& wsSettings() {
    static WsSettings s;
    return s;
}

WsSession::WsSession(asio::ip::tcp::socket socket, WsHandler& hub)
    : ws_(std::move(socket)), hub_(hub), writeTimer_(ws_.get_executor()), pingTimer_(ws_.get_executor()) {}

void WsSession::start(beast::http::request<beast::http::string_body> req) {
    ws_.read_message_max(wsSettings().maxMessageSize);
    ws_.text(true);
    // Ten seconds to finish the handshake, no idle limit and no automatic pings: liveness is left
    // to schedulePing.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) lastPong_ = std::chrono::steady_clock::now();
    });
    // The request is kept on the heap because async_accept reads it after start returns; the
    // lambda's copy of r keeps it alive.
    auto r = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(req));
    ws_.async_accept(*r, [self = shared_from_this(), r](beast::error_code ec) {
        if (ec) return;
        self->opened_ = true;
        self->lastPong_ = std::chrono::steady_clock::now();
        self->hub_.onConnect(self);
        self->schedulePing();
        self->doRead();
    });
}

void WsSession::send(std::shared_ptr<const std::string> msg) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)] {
        if (self->closing_ || self->finished_) return;
        // With the default 256, while 256 messages wait, the 257th is dropped and the session
        // stays open.
        if (self->queue_.size() >= wsSettings().queueSize) return;  // a slow console loses this one
        self->queue_.push_back(msg);
        if (!self->writing_) self->doWrite();
    });
}

void WsSession::doWrite() {
    if (queue_.empty()) {
        writing_ = false;
        if (closing_ && !finished_) closeWith(closeReason_);
        return;
    }
    writing_ = true;
    // Each message gets its own deadline: if the write outlasts writeWait, the timer closes the
    // socket, the write fails and finish runs.
    writeTimer_.expires_after(wsSettings().writeWait);
    writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        beast::get_lowest_layer(self->ws_).socket().close(ec);  // write too slow: drop the console
    });
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writeTimer_.cancel();
        if (ec) return self->finish();
        self->queue_.pop_front();
        self->doWrite();
    });
}

void WsSession::doRead() {
    ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->finish();  // closed, failed, or a message over the size limit
        self->readBuf_.consume(self->readBuf_.size());
        self->doRead();
    });
}

void WsSession::schedulePing() {
    pingTimer_.expires_after(wsSettings().pingPeriod);
    pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->finished_) return;
        // With the defaults, a session accepted at t=0 is checked at 54 s, finds its last pong 54
        // s old (under 60 s) and is pinged; with no pong since, the check at 108 s finds 108 s and
        // drops it.
        if (std::chrono::steady_clock::now() - self->lastPong_ > wsSettings().pongWait) {
            beast::get_lowest_layer(self->ws_).socket().close(ec);
            return self->finish();
        }
        self->ws_.async_ping({}, [self](beast::error_code e) {
            if (e) self->finish();
        });
        self->schedulePing();
    });
}

void WsSession::closeWith(std::string reason) {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), reason = std::move(reason)]() mutable {
        // Does nothing before the handshake completes or after finish; dispatch runs this at once
        // when already on the executor.
        if (self->finished_ || !self->opened_) return;
        self->closeReason_ = std::move(reason);
        if (self->writing_) {  // the close frame follows the write in flight
            self->closing_ = true;
            self->queue_.erase(self->queue_.begin() + 1, self->queue_.end());  // keep the one in flight
            return;
        }
        // writing_ is set so that no later doWrite starts a write alongside the close.
        self->closing_ = true;
        self->writing_ = true;
        self->ws_.async_close(websocket::close_reason(websocket::close_code::normal, self->closeReason_),
                              [self](beast::error_code) {
                                  // The read loop sees the peer's close answer and ends the session.
                              });
    });
}

void WsSession::finish() {
    // A failed read, write and ping can each call finish, so only the first call acts.
    if (finished_) return;
    finished_ = true;
    pingTimer_.cancel();
    writeTimer_.cancel();
    if (opened_) hub_.onDisconnect(shared_from_this());
}

}  // namespace api
