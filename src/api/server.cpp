#include "api/server.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <thread>

#include "api/cors.h"
#include "api/ws_hub.h"
#include "api/ws_session.h"
#include "common/channel.h"
#include "config/config.h"
#include "release/scan_job.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kProgressPath = "/tpupgrade/progress";

std::string_view pathOf(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

// Whether the comma-separated header value list holds token (case-insensitive).
bool headerHasToken(const HttpRequest& req, beast::string_view name, std::string_view token) {
    for (auto it = req.find(name); it != req.end() && beast::iequals(it->name_string(), name); ++it) {
        std::string_view v = it->value();
        while (!v.empty()) {
            auto comma = v.find(',');
            std::string_view t = v.substr(0, comma);
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
            if (beast::iequals(t, token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace

class HttpSession;

// A connection bound to its loop's own executor type: no type-erased executor on the
// per-request path.
using LoopSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

namespace {
// The response as it goes on the wire: status line, the fields in the order they were
// set, a blank line and the body. One contiguous buffer is written per response.
void serializeResponse(const http::response<http::string_body>& res, std::string& out) {
    out.clear();
    out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.result_int());
    out += ' ';
    out += res.reason();
    out += "\r\n";
    for (const auto& f : res) {
        out += f.name_string();
        out += ": ";
        out += f.value();
        out += "\r\n";
    }
    out += "\r\n";
    out += res.body();
}
}  // namespace

class ServerImpl {
public:
    common::Options options;
    ServerContext ctx;
    std::unique_ptr<WsHandler> hub;
    // One event loop per network thread: the acceptor lives on the first, each accepted
    // connection is handed to the loops in turn and stays on its loop, so the threads
    // never contend for one loop's queue.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::size_t nextLoop = 0;
    asio::io_context& ioc() { return *loops.front(); }
    asio::io_context& pickLoop() { return *loops[nextLoop++ % loops.size()]; }
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::function<void()> jobStart, jobStop;
    std::atomic<unsigned short> port{0};

    std::mutex sessionsMu;
    std::list<std::weak_ptr<HttpSession>> sessions;
    std::atomic<bool> stopping{false};

    void accept();
    void closeHttpSessions();
    std::list<std::weak_ptr<HttpSession>>::iterator track(const std::shared_ptr<HttpSession>& s) {
        std::lock_guard lk(sessionsMu);
        sessions.push_front(s);
        return sessions.begin();
    }
    void untrack(std::list<std::weak_ptr<HttpSession>>::iterator it) {
        std::lock_guard lk(sessionsMu);
        sessions.erase(it);
    }
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(LoopSocket s, ServerImpl& srv) : sock_(std::move(s)), srv_(srv) {}
    ~HttpSession() {
        if (tracked_) srv_.untrack(it_);
    }
    void start() {
        it_ = srv_.track(shared_from_this());
        tracked_ = true;
        read();
    }
    // Closes the connection at once (server stop); requests in progress are not waited for.
    void shutdown() {
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            if (self->upgraded_) return;
            beast::error_code ec;
            self->sock_.shutdown(tcp::socket::shutdown_both, ec);
            self->sock_.close(ec);
        });
    }

private:
    void read() {
        parser_.emplace();
        parser_->body_limit(8 * 1024 * 1024);
        http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->dispatch(self->parser_->release());
        });
    }

    void dispatch(HttpRequest req) {
        auto path = pathOf(req.target());
        if (path == kProgressPath) return progress(std::move(req));

        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
        res->keep_alive(req.keep_alive());
        if (corsPreflight(req, *res)) return write(std::move(req), res);
        corsActual(req, *res);
        const Route* route = findRoute(path);
        if (!route) {
            res->result(http::status::not_found);
            res->set(http::field::content_type, "text/plain; charset=utf-8");
            res->set("X-Content-Type-Options", "nosniff");
            res->body() = "404 page not found\n";
            return write(std::move(req), res);
        }
        if (!route->blocking) {
            fill(*res, route->fn(srv_.ctx, req));
            return write(std::move(req), res);
        }
        // Blocking work runs on a thread of its own; the reply is posted back here.
        auto self = shared_from_this();
        auto shared = std::make_shared<HttpRequest>(std::move(req));
        std::thread([self, shared, res, fn = route->fn] {
            Reply r = fn(self->srv_.ctx, *shared);
            asio::post(self->sock_.get_executor(), [self, shared, res, r = std::move(r)]() mutable {
                fill(*res, r);
                self->write(std::move(*shared), res);
            });
        }).detach();
    }

    static void fill(http::response<http::string_body>& res, const Reply& r) {
        res.result(r.status);
        res.set(http::field::content_type, r.contentType);
        res.body() = r.body;
    }

    void write(HttpRequest req, std::shared_ptr<http::response<http::string_body>> res) {
        if (req.method() == http::verb::head) {
            auto n = res->body().size();
            res->body().clear();
            res->content_length(n);
        } else {
            res->prepare_payload();
        }
        bool keep = res->keep_alive();
        serializeResponse(*res, out_);
        asio::async_write(sock_, asio::buffer(out_),
                          [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                              if (ec || !keep || self->srv_.stopping) return self->close();
                              self->read();
                          });
    }

    // The WebSocket channel: take the connection over, or answer why not.
    void progress(HttpRequest req) {
        auto refuse = [&](http::status st) {
            auto res = std::make_shared<http::response<http::string_body>>(st, req.version());
            res->set(http::field::content_type, "text/plain; charset=utf-8");
            res->set("X-Content-Type-Options", "nosniff");
            res->set("Sec-Websocket-Version", "13");
            res->body() = std::string(http::obsolete_reason(st)) + "\nGet upgrade progress Error\n";
            res->keep_alive(false);
            write(std::move(req), res);
        };
        if (srv_.hub->isShutdown()) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req.version());
            res->set(http::field::content_type, "text/plain; charset=utf-8");
            res->body() = "Get upgrade progress Error\n";
            res->keep_alive(false);
            return write(std::move(req), res);
        }
        if (!headerHasToken(req, "Connection", "upgrade") || !headerHasToken(req, "Upgrade", "websocket"))
            return refuse(http::status::bad_request);
        if (req.method() != http::verb::get) return refuse(http::status::method_not_allowed);
        if (!headerHasToken(req, "Sec-Websocket-Version", "13") || req.find("Sec-WebSocket-Key") == req.end())
            return refuse(http::status::bad_request);
        upgraded_ = true;
        // The WebSocket session takes the descriptor over on the same loop.
        beast::error_code ec;
        auto protocol = sock_.local_endpoint(ec).protocol();
        if (ec) return close();
        auto fd = sock_.release(ec);
        if (ec) return close();
        tcp::socket plain(sock_.get_executor());
        plain.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        auto ws = std::make_shared<WsSession>(std::move(plain), *srv_.hub);
        ws->start(std::move(req));
    }

    void close() {
        beast::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        sock_.close(ec);
    }

    LoopSocket sock_;
    ServerImpl& srv_;
    beast::flat_buffer buf_;
    std::string out_;  // the response being written; its capacity is kept between requests
    std::optional<http::request_parser<http::string_body>> parser_;
    std::list<std::weak_ptr<HttpSession>>::iterator it_;
    bool tracked_ = false;
    bool upgraded_ = false;
};

void ServerImpl::accept() {
    acceptor->async_accept(pickLoop().get_executor(), [this](beast::error_code ec, LoopSocket s) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            // Out of descriptors or similar: keep accepting after a short pause.
            auto t = std::make_shared<asio::steady_timer>(ioc(), std::chrono::milliseconds(50));
            t->async_wait([this, t](beast::error_code) { accept(); });
            return;
        }
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<HttpSession>(std::move(s), *this)->start();
        accept();
    });
}

void ServerImpl::closeHttpSessions() {
    std::vector<std::shared_ptr<HttpSession>> live;
    {
        std::lock_guard lk(sessionsMu);
        for (auto& w : sessions)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->shutdown();
}

common::Result<std::unique_ptr<Server>> Server::New(const common::Options& options) {
    auto setting = config::InitSetting();
    if (!setting) return common::failWrap("init server failed", setting.error());
    std::unique_ptr<Server> s(new Server());
    s->impl_ = std::make_unique<ServerImpl>();
    s->impl_->options = options;
    s->impl_->ctx.setting = *setting;
    s->impl_->hub = std::make_unique<WsHandler>();
    s->impl_->ctx.ws = s->impl_->hub.get();
    return s;
}

Server::~Server() {
    if (!impl_) return;
    for (auto& l : impl_->loops) l->stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    // The hub's sessions own timers and sockets registered with the loops: end them
    // while the loops still exist, then the acceptor, then the loops themselves.
    impl_->hub.reset();
    impl_->ctx.ws = nullptr;
    impl_->acceptor.reset();
    impl_->guards.clear();
    impl_->loops.clear();
}

void Server::setBackgroundJob(std::function<void()> start, std::function<void()> stop) {
    impl_->jobStart = std::move(start);
    impl_->jobStop = std::move(stop);
}

unsigned short Server::boundPort() const { return impl_->port.load(); }

const ServerContext& Server::context() const { return impl_->ctx; }

common::Status Server::Run(common::CancelSource& ctx) {
    auto& s = *impl_;
    const auto& opt = s.options;
    if (opt.Port == "0") config::Log().info("Port number configured to `0`, choosing a random port");
    std::string addr =
        opt.Address.find(':') != std::string::npos ? "[" + opt.Address + "]:" + opt.Port : opt.Address + ":" + opt.Port;
    auto listenFail = [&](const std::string& step, const beast::error_code& ec) {
        std::string why = ec.message();
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return common::fail("failed to listen at `" + addr + "`: listen tcp " + addr + ": " + step + ": " + why);
    };
    beast::error_code ec;
    auto ip = asio::ip::make_address(opt.Address.empty() ? "0.0.0.0" : opt.Address, ec);
    if (ec) return listenFail("lookup", ec);
    auto portNum = common::parseInt64(opt.Port);
    if (!portNum || *portNum < 0 || *portNum > 65535)
        return common::fail("failed to listen at `" + addr + "`: listen tcp " + addr + ": invalid port");
    tcp::endpoint ep(ip, static_cast<unsigned short>(*portNum));
    // One network thread per two cores: the agent shares its host with the product's
    // containers and its consoles, and on a small host a single loop answers with a
    // shorter latency tail than two loops competing with everything else for the cores.
    unsigned n = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < n; ++i) {
        s.loops.push_back(std::make_unique<asio::io_context>(1));
        s.guards.push_back(asio::make_work_guard(*s.loops.back()));
    }
    s.acceptor = std::make_unique<tcp::acceptor>(s.ioc());
    s.acceptor->open(ep.protocol(), ec);
    if (ec) return listenFail("socket", ec);
    s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    s.acceptor->bind(ep, ec);
    if (ec) return listenFail("bind", ec);
    s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenFail("listen", ec);
    s.port = s.acceptor->local_endpoint().port();

    // Serving fails only if the event loop itself dies; the result queue carries it.
    auto done = std::make_shared<common::Channel<common::Status>>(4);
    s.accept();
    for (unsigned i = 0; i < n; ++i) {
        s.threads.emplace_back([&s, done, i] {
            try {
                s.loops[i]->run();
            } catch (const std::exception& e) {
                done->put(common::fail(std::string("serve: ") + e.what()));
            }
        });
    }
    // The packet scan job runs while the server listens.
    std::unique_ptr<release::CronWrap> scan;
    if (s.jobStart) {
        s.jobStart();
    } else {
        scan = release::CronWrap::Create();
        scan->Start();
    }
    ctx.onCancel([done] { done->put(common::fail(std::string(common::kCanceled))); });
    common::Status result = *done->take();
    // Stop listening and drop every HTTP connection; WebSocket sessions stay until the
    // process ends.
    s.stopping = true;
    asio::post(s.ioc(), [&s] {
        beast::error_code e;
        s.acceptor->close(e);
    });
    s.closeHttpSessions();
    if (s.jobStop) s.jobStop();
    if (scan) scan->Stop();  // a pass under way is not waited for
    return result;
}

}  // namespace api
