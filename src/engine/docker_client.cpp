// The engine client over Beast's synchronous HTTP/1.1: one io_context for blocking
// socket calls, a small pool of idle keep-alive connections for short requests, and
// a fresh connection for every streamed body and every attached exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <variant>

#include "config/config.h"
#include "engine/client.h"
#include "engine/frames.h"

namespace engine {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace ssl = net::ssl;
using common::fail;
using UnixSock = net::local::stream_protocol::socket;
using TcpSock = net::ip::tcp::socket;
using SslSock = ssl::stream<TcpSock>;

namespace {

// Each streamed body moves through a buffer of this size: 262144 bytes per source read in
// sendStream and per parser pass in readBody.
constexpr std::size_t kIoBuffer = 256 * 1024;        // bytes per read/write of streamed bodies
// This is 256 MiB (268435456 bytes) and caps the replies that rawCall and sendStream read whole. A
// longer body makes http::read fail, and that failure surfaces as an I/O error.
constexpr std::uint64_t kReplyLimit = 256ull << 20;  // largest JSON reply accepted

// One connection to the daemon over whichever transport DOCKER_HOST names. Meets
// Beast's synchronous stream requirements so http::read/write work on it directly.
class Conn {
public:
    // The Conn takes ownership of the socket. Each transport keeps its own concrete type in the
    // variant, so every call below dispatches with std::visit.
    explicit Conn(std::unique_ptr<UnixSock> s) : s_(std::move(s)) {}
    explicit Conn(std::unique_ptr<TcpSock> s) : s_(std::move(s)) {}
    explicit Conn(std::unique_ptr<SslSock> s) : s_(std::move(s)) {}

    template <class MB>
    std::size_t read_some(const MB& b, beast::error_code& ec) {
        std::size_t n = std::visit([&](auto& p) { return p->read_some(b, ec); }, s_);
        // A TLS peer that ends without close_notify has still ended the stream.
        if (ec == ssl::error::stream_truncated) ec = net::error::eof;
        return n;
    }
    // Asio's synchronous stream requirements call for both a throwing overload and an error_code
    // overload, so both are kept. This overload maps stream_truncated to eof through the other
    // overload, just as that one does.
    template <class MB>
    std::size_t read_some(const MB& b) {
        beast::error_code ec;
        std::size_t n = read_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class CB>
    std::size_t write_some(const CB& b, beast::error_code& ec) {
        return std::visit([&](auto& p) { return p->write_some(b, ec); }, s_);
    }
    template <class CB>
    std::size_t write_some(const CB& b) {
        beast::error_code ec;
        std::size_t n = write_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    // For TLS only the underlying TCP socket is shut down and closed, so no TLS shutdown exchange
    // takes place. Every error is swallowed into ec, so close never throws and can run on a socket
    // that is already broken.
    void close() {
        beast::error_code ec;
        std::visit(
            [&](auto& p) {
                using T = std::decay_t<decltype(*p)>;
                if constexpr (std::is_same_v<T, SslSock>) {
                    p->next_layer().shutdown(net::socket_base::shutdown_both, ec);
                    p->next_layer().close(ec);
                } else {
                    p->shutdown(net::socket_base::shutdown_both, ec);
                    p->close(ec);
                }
            },
            s_);
    }

    // acquire sets this only when it hands out a pooled connection. rawCall reads it to decide
    // whether a failure may be retried.
    bool reused = false;

private:
    std::variant<std::unique_ptr<UnixSock>, std::unique_ptr<TcpSock>, std::unique_ptr<SslSock>> s_;
};

// Only rawCall fills apiVersion. In replies built by sendStream it stays empty.
struct Reply {
    unsigned status = 0;
    std::string body;
    std::string apiVersion;  // Api-Version header
};

std::string ioError(std::string_view what, const beast::error_code& ec) {
    return std::string(what) + ": " + ec.message();
}

// Reads the rest of a reply body whose header was read with a buffer_body parser,
// handing each piece to out.
template <class Parser, class Out>
common::Status readBody(Conn& c, beast::flat_buffer& buf, Parser& p, Out&& out) {
    // The parser's body is pointed at tmp before each read. Whatever body size the parser leaves
    // unused shows how much it wrote. Beast reports need_buffer when tmp fills up, which only
    // means "call again". If out fails, the loop stops mid-body with the connection in an unknown
    // state, so callers must not pool it.
    std::vector<char> tmp(kIoBuffer);
    while (!p.is_done()) {
        p.get().body().data = tmp.data();
        p.get().body().size = tmp.size();
        beast::error_code ec;
        http::read(c, buf, p, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return fail(ioError("read reply from the Docker daemon", ec));
        // Example: tmp holds 262144 bytes and the parser leaves 200000 unused, so 62144 body bytes
        // arrived in this pass.
        const std::size_t n = tmp.size() - p.get().body().size;
        if (n > 0) {
            auto st = out(tmp.data(), n);
            if (!st) return st;
        }
    }
    return {};
}

// Sends req on c and reads the reply's header into p; what arrived after the header
// stays in buf for the body or the raw stream.
template <class Request>
common::Status sendAndReadHeader(Conn& c, Request& req, beast::flat_buffer& buf,
                                 http::response_parser<http::buffer_body>& p) {
    beast::error_code ec;
    http::write(c, req, ec);
    if (ec) return fail(ioError("send request to the Docker daemon", ec));
    // Beast's default body limit is lifted because buffer_body streams through a fixed buffer.
    // Archives and raw exec streams can then have any size.
    p.body_limit(boost::none);
    http::read_header(c, buf, p, ec);
    if (ec) return fail(ioError("read reply from the Docker daemon", ec));
    return {};
}

// The error reply of a request whose header was read with a buffer_body parser.
template <class Parser>
common::Error errorReply(Conn& c, beast::flat_buffer& buf, Parser& p) {
    // The whole body is read so the reply is fully consumed. Only about the first 1 MiB is kept,
    // because one append may go past 1048576 bytes by up to one 256 KiB piece before appending
    // stops.
    std::string body;
    auto st = readBody(c, buf, p, [&](const char* d, std::size_t n) -> common::Status {
        if (body.size() < (1u << 20)) body.append(d, n);
        return {};
    });
    return common::Error{daemonError(p.get().result_int(), body)};
}

// ExecReader owns a connection that was never pooled. It hands its bytes to a FrameReader through
// a lambda that captures this. conn_ is declared before reader_, so it already exists when the
// lambda is built. Bytes already buffered during the upgrade are passed in as prefix.
class ExecReader final : public ExecStream {
public:
    ExecReader(std::unique_ptr<Conn> c, std::string prefix)
        : conn_(std::move(c)),
          reader_(
              [this](char* b, std::size_t cap) -> Result<std::size_t> {
                  // After close() conn_ is null, so later reads report end of stream (0) instead
                  // of touching a freed socket.
                  if (!conn_) return std::size_t{0};
                  beast::error_code ec;
                  std::size_t n = conn_->read_some(net::buffer(b, cap), ec);
                  // EOF becomes a zero-length read, which is how FrameReader learns that the
                  // stream ended.
                  if (ec == net::error::eof) return std::size_t{0};
                  if (ec) return fail(ioError("read exec output", ec));
                  return n;
              },
              std::move(prefix)) {}
    ~ExecReader() override { close(); }
    Result<std::optional<Frame>> next() override { return reader_.next(); }
    // Calling close twice is harmless: the second call finds conn_ null and does nothing.
    void close() override {
        if (conn_) conn_->close();
        conn_.reset();
    }

private:
    std::unique_ptr<Conn> conn_;
    FrameReader reader_;
};

class DockerClient final : public Client {
public:
    DockerClient(Options o, Endpoint ep, std::unique_ptr<ssl::context> tls)
        : opts_(std::move(o)), ep_(std::move(ep)), tls_(std::move(tls)) {
        // hostText_ appears only in connect's error messages. An empty DOCKER_HOST is shown as the
        // default Unix socket.
        hostText_ = opts_.host.empty() ? "unix:///var/run/docker.sock" : opts_.host;
        // A Unix socket gets a fixed Host value. A TCP endpoint gets host:port, and an IPv6
        // literal is put in brackets. Example: host "::1" and port "2375" give "[::1]:2375".
        hostHeader_ = ep_.kind == Endpoint::Kind::Unix ? "docker" : ep_.host + ":" + ep_.port;
        if (ep_.kind == Endpoint::Kind::Tcp && ep_.host.find(':') != std::string::npos)
            hostHeader_ = "[" + ep_.host + "]:" + ep_.port;
    }
    ~DockerClient() override { Close(); }

    Result<std::vector<ContainerEntry>> ContainerList(bool runningOnly) override {
        // The filter JSON is percent-encoded into the query. Without runningOnly, all=1 also lists
        // stopped containers.
        std::string q = runningOnly ? "?filters=" + urlEncode(R"({"status":["running"]})") : "?all=1";
        auto r = call(http::verb::get, "/containers/json" + q, {}, {});
        if (!r) return std::unexpected(r.error());
        auto v = parseJson(r->body);
        if (!v) return std::unexpected(v.error());
        std::vector<ContainerEntry> out;
        if (!v->is_array()) return fail("unexpected container list from the Docker daemon");
        // Entries that are not objects, and names that are not strings, are skipped rather than
        // failing the whole list.
        for (const auto& e : v->as_array()) {
            if (!e.is_object()) continue;
            const auto& o = e.as_object();
            ContainerEntry c;
            c.Id = str(o, "Id");
            c.Image = str(o, "Image");
            c.State = str(o, "State");
            if (auto* n = o.if_contains("Names"); n && n->is_array())
                for (const auto& x : n->as_array())
                    if (x.is_string()) c.Names.emplace_back(x.as_string());
            out.push_back(std::move(c));
        }
        return out;
    }

    // No length is passed, so the tar body is sent chunked. Only status 200 counts as success.
    Status CopyToContainer(const std::string& id, const std::string& folder, Source body) override {
        auto r = sendStream(http::verb::put, archiveTarget(id, folder), "application/x-tar", std::nullopt, body);
        if (!r) return std::unexpected(r.error());
        if (r->status != 200) return fail(daemonError(r->status, r->body));
        return {};
    }

    Status CopyFileToContainer(const std::string& id, const std::string& folder, const std::string& file) override {
        auto f = FileSource::open(file);
        if (!f) return std::unexpected(f.error());
        // The length comes from fstat and is sent as Content-Length. The lambda captures f by
        // reference, which is valid because sendStream returns before f goes out of scope.
        auto r = sendStream(http::verb::put, archiveTarget(id, folder), "application/x-tar", (*f)->size,
                            [&](char* b, std::size_t cap) { return (*f)->read(b, cap); });
        if (!r) return std::unexpected(r.error());
        if (r->status != 200) return fail(daemonError(r->status, r->body));
        return {};
    }

    Status CopyFromContainer(const std::string& id, const std::string& path, Sink out) override {
        // missingIsFalse is false here, so a missing path is reported as an error.
        auto r = getArchive(id, path, out, false);
        if (!r) return std::unexpected(r.error());
        return {};
    }

    Result<bool> CopyFromContainerIfExists(const std::string& id, const std::string& path, Sink out) override {
        return getArchive(id, path, out, true);
    }

    // A fresh connection is used instead of the pool because the body streams into out while it
    // arrives. The result is true when the archive was delivered. It is false only when
    // missingIsFalse is set and the 404 is not about the container.
    Result<bool> getArchive(const std::string& id, const std::string& path, const Sink& out, bool missingIsFalse) {
        auto ver = ensureVersion();
        if (!ver) return std::unexpected(ver.error());
        auto c = connect();
        if (!c) return std::unexpected(c.error());
        auto req = emptyRequest(http::verb::get, "/v" + *ver + archiveTarget(id, path));
        beast::flat_buffer buf;
        http::response_parser<http::buffer_body> p;
        if (auto s = sendAndReadHeader(**c, req, buf, p); !s) return std::unexpected(s.error());
        if (p.get().result_int() != 200) {
            // The error body is drained first, so e.msg holds the daemon's message that the 404
            // test below inspects.
            auto e = errorReply(**c, buf, p);
            // 404 is also the answer for a missing container: only a missing path is "absent".
            if (missingIsFalse && p.get().result_int() == 404 && e.msg.find("No such container") == std::string::npos)
                return false;
            return std::unexpected(std::move(e));
        }
        auto st = readBody(**c, buf, p, out);
        if (!st) return std::unexpected(st.error());
        // The connection returns to the pool only if the daemon keeps it alive and no bytes past
        // the reply are buffered. Otherwise it is destroyed when c goes out of scope.
        if (p.get().keep_alive() && buf.size() == 0) release(std::move(*c));
        return true;
    }

    Result<std::string> ExecCreate(const std::string& id, const std::vector<std::string>& cmd) override {
        json::object o;
        o["User"] = "";
        o["Privileged"] = false;
        o["Tty"] = true;
        o["AttachStdin"] = true;
        o["AttachStderr"] = false;
        o["AttachStdout"] = true;
        o["Detach"] = false;
        o["DetachKeys"] = "";
        o["Env"] = nullptr;
        json::array a;
        for (const auto& s : cmd) a.emplace_back(s);
        o["Cmd"] = std::move(a);
        // The daemon may answer 201 or 200, and both are accepted. The reply must be an object
        // with a non-empty Id, which becomes the result.
        auto r =
            call(http::verb::post, "/containers/" + urlEncode(id) + "/exec", json::serialize(o), "application/json");
        if (!r) return std::unexpected(r.error());
        if (r->status != 201 && r->status != 200) return fail(daemonError(r->status, r->body));
        auto v = parseJson(r->body);
        if (!v) return std::unexpected(v.error());
        if (!v->is_object() || str(v->as_object(), "Id").empty()) return fail("exec create: no Id in the reply");
        return str(v->as_object(), "Id");
    }

    // Each attach opens its own connection and asks to upgrade it to a raw stream. Either 101 or
    // 200 is accepted. From then on the socket belongs to the returned ExecReader and never goes
    // back to the pool.
    Result<std::unique_ptr<ExecStream>> ExecAttach(const std::string& execId) override {
        auto ver = ensureVersion();
        if (!ver) return std::unexpected(ver.error());
        auto c = connect();
        if (!c) return std::unexpected(c.error());
        http::request<http::string_body> req{http::verb::post, "/v" + *ver + "/exec/" + urlEncode(execId) + "/start",
                                             11};
        req.set(http::field::host, hostHeader_);
        req.set(http::field::user_agent, "tidepool-agent");
        req.set(http::field::content_type, "application/json");
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "tcp");
        req.body() = R"({"Detach":false,"Tty":false})";
        // prepare_payload sets Content-Length from the fixed JSON body.
        req.prepare_payload();
        beast::flat_buffer buf;
        http::response_parser<http::buffer_body> p;
        if (auto s = sendAndReadHeader(**c, req, buf, p); !s) return std::unexpected(s.error());
        const unsigned st = p.get().result_int();
        // errorReply reads the full error body so its message can be reported.
        if (st != 101 && st != 200) return std::unexpected(errorReply(**c, buf, p));
        // Whatever arrived after the headers already belongs to the raw stream.
        std::string prefix = beast::buffers_to_string(buf.data());
        return std::unique_ptr<ExecStream>(std::make_unique<ExecReader>(std::move(*c), std::move(prefix)));
    }

    Status ContainerRestart(const std::string& id, int seconds) override {
        auto r =
            call(http::verb::post, "/containers/" + urlEncode(id) + "/restart?t=" + std::to_string(seconds), {}, {});
        if (!r) return std::unexpected(r.error());
        if (r->status != 204 && r->status != 200) return fail(daemonError(r->status, r->body));
        return {};
    }

    Status ImageLoad(const std::string& file) override {
        auto f = FileSource::open(file);
        if (!f) return std::unexpected(f.error());
        // quiet=1 is set in the query. The archive streams with a Content-Length taken from fstat.
        auto r = sendStream(http::verb::post, "/images/load?quiet=1", "application/x-tar", (*f)->size,
                            [&](char* b, std::size_t cap) { return (*f)->read(b, cap); });
        if (!r) return std::unexpected(r.error());
        if (r->status != 200) return fail(daemonError(r->status, r->body));
        // The engine answers 200 even when the load fails; the failure is a JSON line.
        if (auto e = imageLoadError(r->body)) return fail(*e);
        return {};
    }

    Result<std::vector<ImageEntry>> ImageList() override {
        // all=1 is sent in the query. Tags that are not strings are skipped, and an image without
        // RepoTags keeps an empty list.
        auto r = call(http::verb::get, "/images/json?all=1", {}, {});
        if (!r) return std::unexpected(r.error());
        auto v = parseJson(r->body);
        if (!v) return std::unexpected(v.error());
        if (!v->is_array()) return fail("unexpected image list from the Docker daemon");
        std::vector<ImageEntry> out;
        for (const auto& e : v->as_array()) {
            if (!e.is_object()) continue;
            const auto& o = e.as_object();
            ImageEntry im;
            im.Id = str(o, "Id");
            if (auto* t = o.if_contains("RepoTags"); t && t->is_array())
                for (const auto& x : t->as_array())
                    if (x.is_string()) im.RepoTags.emplace_back(x.as_string());
            out.push_back(std::move(im));
        }
        return out;
    }

    Status ImageRemove(const std::string& id) override {
        // force=1 and noprune=1 are sent in the query. Both 200 and 204 count as success.
        auto r = call(http::verb::delete_, "/images/" + urlEncode(id) + "?force=1&noprune=1", {}, {});
        if (!r) return std::unexpected(r.error());
        if (r->status != 200 && r->status != 204) return fail(daemonError(r->status, r->body));
        return {};
    }

    Status ContainerRemove(const std::string& id) override {
        // v=1 and force=1 are sent in the query. Both 204 and 200 count as success.
        auto r = call(http::verb::delete_, "/containers/" + urlEncode(id) + "?v=1&force=1", {}, {});
        if (!r) return std::unexpected(r.error());
        if (r->status != 204 && r->status != 200) return fail(daemonError(r->status, r->body));
        return {};
    }

    // The pool is swapped out under the lock and closed after the lock is released, so no socket
    // call runs while poolMu_ is held. Connections held by ExecReaders or by requests in flight
    // are not touched. A request still in flight can release its connection into the emptied pool
    // afterwards.
    void Close() override {
        std::vector<std::unique_ptr<Conn>> idle;
        {
            std::lock_guard lk(poolMu_);
            idle.swap(idle_);
        }
        for (auto& c : idle) c->close();
    }

private:
    // A file read in order, with the size it had when opened (sent as Content-Length).
    struct FileSource {
        // fd is owned by this object and closed in the destructor, so every early return in open
        // releases it.
        int fd = -1;
        std::uint64_t size = 0;
        ~FileSource() {
            if (fd >= 0) ::close(fd);
        }
        // A non-regular file is rejected because its fstat size could not serve as Content-Length.
        static Result<std::unique_ptr<FileSource>> open(const std::string& path) {
            auto f = std::make_unique<FileSource>();
            f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (f->fd < 0) return fail("open " + path + ": " + common::sysError(errno));
            struct stat st {};
            if (::fstat(f->fd, &st) != 0) return fail("stat " + path + ": " + common::sysError(errno));
            if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
            f->size = static_cast<std::uint64_t>(st.st_size);
            return f;
        }
        // The read is retried on EINTR. It returns 0 at end of file, which sendStream treats as
        // the end of the body.
        Result<std::size_t> read(char* b, std::size_t cap) {
            for (;;) {
                ssize_t n = ::read(fd, b, cap);
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno != EINTR) return fail("read file: " + common::sysError(errno));
            }
        }
    };

    // Both parts are fully percent-encoded, so slashes in the path become %2F. Example:
    // "/etc/hosts" becomes "%2Fetc%2Fhosts".
    static std::string archiveTarget(const std::string& id, const std::string& path) {
        return "/containers/" + urlEncode(id) + "/archive?path=" + urlEncode(path);
    }

    // A missing key or a value that is not a string yields an empty string, which callers read as
    // "absent".
    static std::string str(const json::object& o, std::string_view key) {
        if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
        return {};
    }

    static Result<json::value> parseJson(const std::string& body) {
        boost::system::error_code ec;
        auto v = json::parse(body, ec);
        if (ec) return fail("invalid JSON from the Docker daemon: " + ec.message());
        return v;
    }

    // Only getArchive uses this request. It asks for keep-alive so its connection can be pooled
    // afterwards.
    http::request<http::empty_body> emptyRequest(http::verb m, const std::string& target) const {
        http::request<http::empty_body> req{m, target, 11};
        req.set(http::field::host, hostHeader_);
        req.set(http::field::user_agent, "tidepool-agent");
        req.keep_alive(true);
        return req;
    }

    // connect always opens a new connection and never uses the pool. net::connect tries each
    // resolved address in turn. A failure to set no_delay is ignored.
    Result<std::unique_ptr<Conn>> connect() {
        beast::error_code ec;
        const auto cannot = [&](const beast::error_code& e) {
            return fail("Cannot connect to the Docker daemon at " + hostText_ + ": " + e.message());
        };
        if (ep_.kind == Endpoint::Kind::Unix) {
            auto s = std::make_unique<UnixSock>(ioc_);
            s->connect(net::local::stream_protocol::endpoint(ep_.path), ec);
            if (ec) return cannot(ec);
            return std::make_unique<Conn>(std::move(s));
        }
        net::ip::tcp::resolver resolver(ioc_);
        auto results = resolver.resolve(ep_.host, ep_.port, ec);
        if (ec) return cannot(ec);
        if (!tls_) {
            auto s = std::make_unique<TcpSock>(ioc_);
            net::connect(*s, results, ec);
            if (ec) return cannot(ec);
            s->set_option(net::ip::tcp::no_delay(true), ec);
            return std::make_unique<Conn>(std::move(s));
        }
        auto s = std::make_unique<SslSock>(ioc_, *tls_);
        net::connect(s->next_layer(), results, ec);
        if (ec) return cannot(ec);
        s->next_layer().set_option(net::ip::tcp::no_delay(true), ec);
        // make_address succeeds only for an IP literal, and then ec is clear. So SNI is set only
        // when the host is a name.
        net::ip::make_address(ep_.host, ec);
        if (ec) SSL_set_tlsext_host_name(s->native_handle(), ep_.host.c_str());  // SNI for names only
        // Without tlsVerify the peer is not verified at all, even though a CA file was loaded.
        // With it, the certificate must match ep_.host.
        if (opts_.tlsVerify) {
            s->set_verify_mode(ssl::verify_peer);
            s->set_verify_callback(ssl::host_name_verification(ep_.host));
        } else {
            s->set_verify_mode(ssl::verify_none);
        }
        s->handshake(ssl::stream_base::client, ec);
        if (ec) return cannot(ec);
        return std::make_unique<Conn>(std::move(s));
    }

    // The most recently released connection is taken first. The lock covers only the pool, so
    // connect runs outside it.
    Result<std::unique_ptr<Conn>> acquire() {
        {
            std::lock_guard lk(poolMu_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                c->reused = true;
                return c;
            }
        }
        return connect();
    }

    // At most 4 idle connections are kept. Any more are closed straight away.
    void release(std::unique_ptr<Conn> c) {
        std::lock_guard lk(poolMu_);
        if (idle_.size() < 4)
            idle_.push_back(std::move(c));
        else
            c->close();
    }

    // One request with a small body and a reply read whole. An idle connection the
    // daemon has already dropped is replaced once by a fresh one.
    Result<Reply> rawCall(http::verb m, const std::string& target, const std::string& body,
                          const std::string& contentType) {
        // Only a failure on a pooled connection during the first attempt is retried. The second
        // attempt goes through acquire again, so it may get another idle connection rather than a
        // new one. A new connection that fails is never retried.
        for (int attempt = 0;; ++attempt) {
            auto c = acquire();
            if (!c) return std::unexpected(c.error());
            const bool reused = (*c)->reused;
            http::request<http::string_body> req{m, target, 11};
            req.set(http::field::host, hostHeader_);
            req.set(http::field::user_agent, "tidepool-agent");
            if (!contentType.empty()) req.set(http::field::content_type, contentType);
            req.body() = body;
            req.keep_alive(true);
            req.prepare_payload();
            beast::error_code ec;
            http::write(**c, req, ec);
            if (!ec) {
                beast::flat_buffer buf;
                http::response_parser<http::string_body> p;
                p.body_limit(kReplyLimit);
                http::read(**c, buf, p, ec);
                if (!ec) {
                    Reply r;
                    r.status = p.get().result_int();
                    r.body = std::move(p.get().body());
                    // ensureVersion reads this header from the /_ping reply as the daemon's
                    // highest API version.
                    r.apiVersion = std::string(p.get()["Api-Version"]);
                    if (p.get().keep_alive() && buf.size() == 0) release(std::move(*c));
                    return r;
                }
            }
            (*c)->close();
            if (reused && attempt == 0) continue;
            return fail(ioError("request to the Docker daemon failed", ec));
        }
    }

    // The version is worked out once and cached in version_. verMu_ stays held across the network
    // calls, so concurrent first callers wait for one result. A failed ping is not cached, so the
    // next call tries again.
    Result<std::string> ensureVersion() {
        std::lock_guard lk(verMu_);
        if (!version_.empty()) return version_;
        // A DOCKER_API_VERSION value is used as given, with no request to the daemon.
        if (!opts_.apiVersion.empty()) {
            version_ = opts_.apiVersion;
            config::Log().infof("Docker API version {} (DOCKER_API_VERSION)", version_);
            return version_;
        }
        // rawCall is used directly because these paths carry no version prefix.
        auto ping = rawCall(http::verb::get, "/_ping", {}, {});
        if (!ping) return std::unexpected(ping.error());
        if (ping->status != 200) return fail(daemonError(ping->status, ping->body));
        std::string minVersion;
        // A /version failure is tolerated. The minimum version then stays unknown, and
        // chooseApiVersion skips that bound.
        if (auto v = rawCall(http::verb::get, "/version", {}, {}); v && v->status == 200) {
            boost::system::error_code ec;
            auto j = json::parse(v->body, ec);
            if (!ec && j.is_object()) minVersion = str(j.as_object(), "MinAPIVersion");
        }
        version_ = chooseApiVersion(ping->apiVersion, minVersion);
        config::Log().infof("Docker API version {} (daemon supports {} to {})", version_,
                            minVersion.empty() ? "?" : minVersion, ping->apiVersion.empty() ? "?" : ping->apiVersion);
        return version_;
    }

    Result<Reply> call(http::verb m, const std::string& path, const std::string& body, const std::string& contentType) {
        auto ver = ensureVersion();
        if (!ver) return std::unexpected(ver.error());
        // Example: version "1.41" and path "/images/json?all=1" give the target
        // "/v1.41/images/json?all=1".
        return rawCall(m, "/v" + *ver + path, body, contentType);
    }

    // A request whose body is streamed from src: with Content-Length when the size is
    // known, chunked otherwise. The reply is read even when the daemon stopped taking
    // the body early, so its own error is what the caller sees.
    Result<Reply> sendStream(http::verb m, const std::string& path, const std::string& contentType,
                             std::optional<std::uint64_t> length, const Source& src) {
        // Every streamed request opens a fresh connection. The header is written through a
        // serializer, and then the body bytes follow as raw bytes or as chunks.
        auto ver = ensureVersion();
        if (!ver) return std::unexpected(ver.error());
        auto c = connect();
        if (!c) return std::unexpected(c.error());
        http::request<http::empty_body> req{m, "/v" + *ver + path, 11};
        req.set(http::field::host, hostHeader_);
        req.set(http::field::user_agent, "tidepool-agent");
        req.set(http::field::content_type, contentType);
        req.keep_alive(true);
        if (length)
            req.content_length(*length);
        else
            req.chunked(true);
        http::request_serializer<http::empty_body> sr{req};
        beast::error_code ec;
        http::write_header(**c, sr, ec);
        if (ec) return fail(ioError("send request to the Docker daemon", ec));
        std::vector<char> tmp(kIoBuffer);
        std::uint64_t sent = 0;
        beast::error_code writeErr;
        for (;;) {
            std::size_t cap = tmp.size();
            // One byte more than what remains is requested, so a file that grew is noticed.
            // Example: with length 10 and sent 10 the cap is 1, and a 1-byte read fails the sent +
            // n > length check.
            if (length) cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, *length - sent + 1));
            // cap can only be 0 if length - sent + 1 wraps around, which happens when length is
            // the largest uint64 value and sent is 0.
            if (cap == 0) cap = 1;
            auto n = src(tmp.data(), cap);
            if (!n) {
                (*c)->close();
                return std::unexpected(n.error());
            }
            if (*n == 0) break;
            if (length && sent + *n > *length) {
                (*c)->close();
                return fail("the file grew while it was being sent");
            }
            if (length)
                net::write(**c, net::buffer(tmp.data(), *n), writeErr);
            else
                net::write(**c, http::make_chunk(net::buffer(tmp.data(), *n)), writeErr);
            // A write error ends the loop without failing yet, so the daemon's reply can still be
            // read.
            if (writeErr) break;
            sent += *n;
        }
        // A short body is checked only when every write succeeded. Otherwise the write error
        // explains the shortfall.
        if (!writeErr && length && sent != *length) {
            (*c)->close();
            return fail("the file shrank while it was being sent");
        }
        // The final zero-size chunk ends a chunked body. Without it the daemon would keep waiting
        // for more body.
        if (!writeErr && !length) net::write(**c, http::make_chunk_last(), writeErr);
        beast::flat_buffer buf;
        http::response_parser<http::string_body> p;
        p.body_limit(kReplyLimit);
        http::read(**c, buf, p, ec);
        if (ec) {
            (*c)->close();
            // When the reply cannot be read and a write had already failed, the write error is
            // reported as the cause.
            if (writeErr) return fail(ioError("send request body to the Docker daemon", writeErr));
            return fail(ioError("read reply from the Docker daemon", ec));
        }
        Reply r;
        r.status = p.get().result_int();
        r.body = std::move(p.get().body());
        // After a write error the request was incomplete, so that connection is never pooled.
        if (!writeErr && p.get().keep_alive() && buf.size() == 0)
            release(std::move(*c));
        else
            (*c)->close();
        return r;
    }

    Options opts_;
    Endpoint ep_;
    // tls_ is null for a Unix endpoint or when no certificate path is set, and connect then uses
    // plain TCP.
    std::unique_ptr<ssl::context> tls_;
    // ioc_ serves only the blocking socket and resolver calls. Nothing here calls run().
    net::io_context ioc_;
    std::string hostText_;
    std::string hostHeader_;
    // poolMu_ guards idle_, and verMu_ guards version_.
    std::mutex poolMu_;
    std::vector<std::unique_ptr<Conn>> idle_;
    std::mutex verMu_;
    std::string version_;
};

// An unset variable and an empty one both give an empty string.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Open(const Options& opts) {
    // A non-empty certificate path turns on TLS. The flag also picks the default TCP port in
    // parseDockerHost.
    const bool tls = !opts.certPath.empty();
    auto ep = parseDockerHost(opts.host, tls);
    if (!ep) return std::unexpected(ep.error());
    std::unique_ptr<ssl::context> ctx;
    // A TLS context is built only for TCP. For a Unix socket the certificate files are not read.
    if (tls && ep->kind == Endpoint::Kind::Tcp) {
        // ca.pem, cert.pem and key.pem are read from the certificate directory. Boost throws on
        // any unreadable file, and that exception is turned into an error result.
        try {
            ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
            ctx->load_verify_file(opts.certPath + "/ca.pem");
            ctx->use_certificate_chain_file(opts.certPath + "/cert.pem");
            ctx->use_private_key_file(opts.certPath + "/key.pem", ssl::context::pem);
        } catch (const std::exception& e) {
            return fail(std::string("could not read the TLS files in DOCKER_CERT_PATH: ") + e.what());
        }
    }
    return std::unique_ptr<Client>(std::make_unique<DockerClient>(opts, std::move(*ep), std::move(ctx)));
}

Result<std::unique_ptr<Client>> Client::FromEnv() {
    Options o;
    o.host = envOr("DOCKER_HOST");
    o.apiVersion = envOr("DOCKER_API_VERSION");
    o.certPath = envOr("DOCKER_CERT_PATH");
    // Any non-empty value turns on verification, whatever its text.
    o.tlsVerify = !envOr("DOCKER_TLS_VERIFY").empty();
    return Open(o);
}

}  // namespace engine
