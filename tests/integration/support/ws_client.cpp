/*
 * Implements the blocking test client over a Beast WebSocket stream on a TCP socket, driven by one
 * private io_context. The constructor connects and handshakes synchronously and throws on either
 * failure. read starts an async read and runs the context for at most the timeout. It turns a
 * timeout, a close frame or any other error into a stored Closed value, and once that is set every
 * later read returns nothing at once. write sends a single text frame synchronously.
 */
#include "ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace wsclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Client::Impl {
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws{ioc};
    beast::flat_buffer buf;
};

Client::Client(int port, const std::string& path) : impl_(std::make_unique<Impl>()) {
    beast::error_code ec;
    impl_->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) throw std::runtime_error("connect: " + ec.message());
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    if (ec) throw std::runtime_error("handshake: " + ec.message());
}

Client::~Client() {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
}

std::optional<std::string> Client::read(std::chrono::milliseconds timeout) {
    if (closed_) return std::nullopt;
    bool done = false;
    beast::error_code ec;
    // The buffer is emptied first so it holds only the frame read by this call.
    impl_->buf.consume(impl_->buf.size());
    impl_->ws.async_read(impl_->buf, [&](beast::error_code e, std::size_t) {
        done = true;
        ec = e;
    });
    // A context that ran out of work stays stopped; without restart, run_for would return at once
    // and no read would happen.
    impl_->ioc.restart();
    impl_->ioc.run_for(timeout);
    if (!done) {
        // Nothing came in time. The cancelled read leaves the stream unusable: the
        // session counts as closed for this client from here on.
        beast::error_code ignored;
        // Cancelling makes the pending read complete with an error. Running to completion lets its
        // handler finish while done and ec, which it captures by reference, still exist.
        impl_->ws.next_layer().cancel(ignored);
        impl_->ioc.restart();
        impl_->ioc.run();
        // -2 marks a timeout and -1 any other read error; close frames store the peer's own code.
        closed_ = Closed{-2, "timed out"};
        return std::nullopt;
    }
    if (ec == websocket::error::closed) {
        closed_ = Closed{impl_->ws.reason().code,
                         std::string(impl_->ws.reason().reason.data(), impl_->ws.reason().reason.size())};
        return std::nullopt;
    }
    if (ec) {
        closed_ = Closed{-1, ec.message()};
        return std::nullopt;
    }
    return beast::buffers_to_string(impl_->buf.data());
}

void Client::write(const std::string& text) {
    beast::error_code ec;
    impl_->ws.text(true);
    // The error code is dropped, so the caller learns nothing of a failed write.
    impl_->ws.write(asio::buffer(text), ec);
}

}  // namespace wsclient
