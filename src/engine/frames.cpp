/*
 * FrameReader turns a plain byte source into Frames. Each frame either follows an 8-byte header
 * (stream byte 0 to 2, three zero bytes, a big-endian 32-bit length), or, when the first header
 * does not look like one, the rest of the stream is passed on unchanged as stream 1. fill and next
 * share buf_, pos_ and eof_. fill keeps enough unread bytes buffered, and next consumes them in
 * pieces of at most maxPiece_. The remaining helpers support the engine client: they parse
 * DOCKER_HOST, clamp the API version, percent-encode path parts and pull error messages from
 * daemon replies.
 */
#include "engine/frames.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>

#include "common/version.h"

namespace engine {

namespace json = boost::json;

// Bytes passed in as prefix are read before anything from read_. A maxPiece of 0 becomes 1, so
// next always makes progress.
FrameReader::FrameReader(RawRead read, std::string prefix, std::size_t maxPiece)
    : read_(std::move(read)), buf_(std::move(prefix)), maxPiece_(maxPiece == 0 ? 1 : maxPiece) {}

// fill tries to make n unread bytes available. It returns false once the source has ended short,
// keeping whatever arrived. Consumed bytes are dropped once they make up at least half the buffer.
// Example: with 100 bytes and pos_ 60, the first 60 are erased. On a read error the buffer is cut
// back to its old size, and eof_ stays set once set.
Result<bool> FrameReader::fill(std::size_t n) {
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    while (buf_.size() - pos_ < n) {
        if (eof_) return false;
        // Reads are at least 64 KiB. Example: a need of 8 with 3 unread gives want = max(5, 65536)
        // = 65536.
        const std::size_t want = std::max<std::size_t>(n - (buf_.size() - pos_), 64 * 1024);
        const std::size_t old = buf_.size();
        buf_.resize(old + want);
        auto r = read_(buf_.data() + old, want);
        if (!r) {
            buf_.resize(old);
            return std::unexpected(r.error());
        }
        buf_.resize(old + *r);
        if (*r == 0) eof_ = true;
    }
    return true;
}

Result<std::optional<Frame>> FrameReader::next() {
    for (;;) {
        if (mode_ == Mode::Raw) {
            if (buf_.size() == pos_) {
                auto ok = fill(1);
                if (!ok) return std::unexpected(ok.error());
                if (!*ok) return std::optional<Frame>{};
            }
            const std::size_t n = std::min(buf_.size() - pos_, maxPiece_);
            Frame f{1, buf_.substr(pos_, n)};
            pos_ += n;
            return std::optional<Frame>{std::move(f)};
        }
        if (remaining_ > 0) {
            // A piece is also limited to the bytes already buffered, so it can be shorter than
            // maxPiece_ while more of the frame remains.
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, maxPiece_));
            if (buf_.size() == pos_) {
                auto ok = fill(1);
                if (!ok) return std::unexpected(ok.error());
                if (!*ok) return common::fail("exec output stream ended inside a frame");
            }
            const std::size_t n = std::min(piece, buf_.size() - pos_);
            Frame f{curStream_, buf_.substr(pos_, n)};
            pos_ += n;
            remaining_ -= n;
            return std::optional<Frame>{std::move(f)};
        }
        // A header: at least one byte tells whether the stream ended between frames.
        auto any = fill(1);
        if (!any) return std::unexpected(any.error());
        if (!*any) return std::optional<Frame>{};
        // A false result needs no check here, because a short header shows up below as have < 8.
        auto whole = fill(8);
        if (!whole) return std::unexpected(whole.error());
        const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        const std::size_t have = buf_.size() - pos_;
        const bool valid = have >= 8 && h[0] <= 2 && h[1] == 0 && h[2] == 0 && h[3] == 0;
        if (!valid) {
            // Raw mode can only be chosen before the first valid header. Example: output starting
            // with 'h' (0x68) has a first byte above 2, so the stream is treated as raw. Once the
            // stream is framed, a bad header is an error.
            if (mode_ == Mode::Unknown) {
                mode_ = Mode::Raw;  // a terminal stream without frames
                continue;
            }
            if (have < 8) return common::fail("exec output stream ended inside a frame header");
            return common::fail("malformed exec output frame header");
        }
        mode_ = Mode::Framed;
        curStream_ = h[0];
        // Example: the length bytes 00 00 01 00 give 256. A length of 0 leaves remaining_ at 0, so
        // the loop reads the next header.
        remaining_ = (std::uint64_t(h[4]) << 24) | (std::uint64_t(h[5]) << 16) | (std::uint64_t(h[6]) << 8) | h[7];
        pos_ += 8;
        // Empty frames carry nothing: go on to the next one.
    }
}

// This builds the same header that next parses. Example: stream 1 with length 300 gives 01 00 00
// 00 00 00 01 2C.
std::string frameHeader(int stream, std::uint32_t length) {
    std::string h(8, '\0');
    h[0] = static_cast<char>(stream);
    h[4] = static_cast<char>((length >> 24) & 0xff);
    h[5] = static_cast<char>((length >> 16) & 0xff);
    h[6] = static_cast<char>((length >> 8) & 0xff);
    h[7] = static_cast<char>(length & 0xff);
    return h;
}

Result<Endpoint> parseDockerHost(std::string_view value, bool tls) {
    Endpoint ep;
    if (value.empty()) value = "unix:///var/run/docker.sock";
    if (value.starts_with("unix://")) {
        ep.kind = Endpoint::Kind::Unix;
        ep.path = std::string(value.substr(7));
        if (ep.path.empty()) return common::fail("invalid DOCKER_HOST \"" + std::string(value) + "\": no socket path");
        return ep;
    }
    if (value.starts_with("tcp://")) {
        ep.kind = Endpoint::Kind::Tcp;
        std::string_view rest = value.substr(6);
        if (auto slash = rest.find('/'); slash != std::string_view::npos) {
            if (rest.substr(slash) != "/")
                return common::fail("invalid DOCKER_HOST \"" + std::string(value) + "\": paths are not supported");
            rest = rest.substr(0, slash);
        }
        std::string_view host = rest, port;
        if (rest.starts_with('[')) {
            auto close = rest.find(']');
            if (close == std::string_view::npos)
                return common::fail("invalid DOCKER_HOST \"" + std::string(value) + "\"");
            host = rest.substr(1, close - 1);
            auto after = rest.substr(close + 1);
            if (after.starts_with(':'))
                port = after.substr(1);
            else if (!after.empty())
                return common::fail("invalid DOCKER_HOST \"" + std::string(value) + "\"");
        } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        if (host.empty()) return common::fail("invalid DOCKER_HOST \"" + std::string(value) + "\": no host");
        if (!port.empty() && !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return common::fail("invalid DOCKER_HOST \"" + std::string(value) + "\": bad port");
        ep.host = std::string(host);
        ep.port = port.empty() ? (tls ? "2376" : "2375") : std::string(port);
        return ep;
    }
    return common::fail("invalid DOCKER_HOST \"" + std::string(value) +
                        "\": unsupported scheme (use unix:// or tcp://)");
}

// The built-in default is clamped into the daemon's range, and an unknown bound is skipped.
// Example: a daemon maximum of 1.40 below the default yields "1.40". The minimum is checked first,
// so it wins if it is above the maximum.
std::string chooseApiVersion(std::string_view daemonMax, std::string_view daemonMin) {
    const std::string_view want = kDefaultApiVersion;
    if (!daemonMin.empty() && common::Compare(want, daemonMin) < 0) return std::string(daemonMin);
    if (!daemonMax.empty() && common::Compare(want, daemonMax) > 0) return std::string(daemonMax);
    return std::string(want);
}

// Only unreserved characters are kept, and every other byte becomes %XX in uppercase hex.
// Multi-byte UTF-8 is encoded byte by byte. Example: "a b/c" becomes "a%20b%2Fc".
std::string urlEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The reserve covers the worst case of three output characters per input byte.
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A JSON "message" field is preferred, then the body with trailing whitespace removed, then the
// status code. Example: a 404 with an empty body gives "Error response from daemon: HTTP status
// 404".
std::string daemonError(unsigned status, std::string_view body) {
    boost::system::error_code ec;
    auto v = json::parse(json::string_view(body.data(), body.size()), ec);
    if (!ec && v.is_object()) {
        if (auto* m = v.as_object().if_contains("message"); m && m->is_string())
            return "Error response from daemon: " + std::string(m->as_string());
    }
    std::string text(body);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return "Error response from daemon: " + text;
    return "Error response from daemon: HTTP status " + std::to_string(status);
}

// The body is read one newline-separated JSON line at a time, and lines that are not JSON objects
// are skipped. The first line carrying a non-empty errorDetail.message, or failing that a
// non-empty error, decides the result. With no such line the result is nullopt.
std::optional<std::string> imageLoadError(std::string_view body) {
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        auto line = body.substr(start, end - start);
        start = end + 1;
        boost::system::error_code ec;
        auto v = json::parse(json::string_view(line.data(), line.size()), ec);
        if (ec || !v.is_object()) continue;
        const auto& o = v.as_object();
        if (auto* d = o.if_contains("errorDetail"); d && d->is_object()) {
            if (auto* m = d->as_object().if_contains("message"); m && m->is_string() && !m->as_string().empty())
                return std::string(m->as_string());
        }
        if (auto* e = o.if_contains("error"); e && e->is_string() && !e->as_string().empty())
            return std::string(e->as_string());
    }
    return std::nullopt;
}

}  // namespace engine
