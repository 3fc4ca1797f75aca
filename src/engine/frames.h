// Decoding of an attached exec's output stream and the small pure rules of the
// engine client (endpoint parsing, API version choice), kept apart from the sockets
// so they can be tested with tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/client.h"

namespace engine {

// Reads raw bytes into buf (up to cap); 0 means the peer ended the stream.
using RawRead = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

// Splits the engine's multiplexed stream into frames. Each frame on the wire is an
// 8-byte header (stream byte 0/1/2, three zero bytes, big-endian 32-bit length)
// followed by that many bytes. A frame longer than maxPiece is handed out in pieces
// of at most maxPiece bytes (same stream), so a huge frame never sits whole in
// memory. Bytes already read past the HTTP headers are passed as `prefix`.
//
// When the very first header is not a valid frame header the stream is taken as
// unframed (a terminal stream) and delivered as stdout pieces as it arrives. An end
// of the stream inside a header or a payload is an error; an end between frames is
// the normal end.
class FrameReader {
public:
    explicit FrameReader(RawRead read, std::string prefix = {}, std::size_t maxPiece = 1 << 20);
    // The next frame, or nullopt at the end of the stream.
    Result<std::optional<Frame>> next();
    bool framed() const { return mode_ != Mode::Raw; }

private:
    // Ensures at least n buffered bytes; false when the stream ended first.
    Result<bool> fill(std::size_t n);
    enum class Mode { Unknown, Framed, Raw };
    RawRead read_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t maxPiece_;
    Mode mode_ = Mode::Unknown;
    int curStream_ = 1;
    std::uint64_t remaining_ = 0;  // bytes of the current frame not yet handed out
    bool eof_ = false;
};

// The 8-byte header of one frame (for tests and fakes that produce streams).
std::string frameHeader(int stream, std::uint32_t length);

// Where the engine listens, from a DOCKER_HOST value.
struct Endpoint {
    enum class Kind { Unix, Tcp } kind = Kind::Unix;
    std::string path;  // unix socket path
    std::string host;  // tcp host (no brackets)
    std::string port;  // tcp port
};
// unix:///path, tcp://host[:port] (port defaults to 2376 with TLS, else 2375).
// An empty value means the default unix:///var/run/docker.sock.
Result<Endpoint> parseDockerHost(std::string_view value, bool tls);

// The API version to speak when none is configured: 1.25 where the daemon accepts
// it (between its minimum and its highest version); otherwise the daemon's minimum
// when 1.25 is below it, or the daemon's highest when 1.25 is above it. Empty inputs
// mean "unknown" and do not restrict.
std::string chooseApiVersion(std::string_view daemonMax, std::string_view daemonMin);

// The default API version.
inline constexpr std::string_view kDefaultApiVersion = "1.25";

// Percent-encodes everything except unreserved characters (RFC 3986).
std::string urlEncode(std::string_view s);

// The text of an engine error reply: "Error response from daemon: <message>" when
// the body is the engine's JSON {"message": ...}; else the body's text or the status.
std::string daemonError(unsigned status, std::string_view body);

// The failure in the body of an image load reply: the first JSON line with an
// "error" (or errorDetail.message); nullopt when the load succeeded.
std::optional<std::string> imageLoadError(std::string_view body);

}  // namespace engine
