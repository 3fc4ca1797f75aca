/*
 * Checks the decoder for the engine's multiplexed exec output and a few engine helpers:
 * DOCKER_HOST parsing, API version choice and error texts from daemon replies. A FrameReader is
 * built from a raw read function, bytes already buffered before the stream and a cap on piece
 * size; each next() yields a frame piece, an empty optional at a clean end, or an error. The
 * chunked helper feeds the wire in small reads, and drain merges consecutive pieces of one stream,
 * so results do not depend on how reads or pieces are split.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/frames.h"

namespace {

using engine::Frame;
using engine::frameHeader;
using engine::FrameReader;

// Hands out the wire bytes in pieces of at most `step` bytes, like a socket would.
engine::RawRead chunked(std::string wire, std::size_t step) {
    // The lambda is not mutable and may be copied, so the read position and the data live behind
    // shared pointers; once the data is used up each call returns 0.
    auto pos = std::make_shared<std::size_t>(0);
    auto data = std::make_shared<std::string>(std::move(wire));
    return [=](char* b, std::size_t cap) -> common::Result<std::size_t> {
        std::size_t n = std::min({cap, step, data->size() - *pos});
        std::copy_n(data->data() + *pos, n, b);
        *pos += n;
        return n;
    };
}

// Reads every frame, joining pieces of the same stream; returns the error text on failure.
struct Drained {
    std::vector<Frame> frames;
    std::string error;
};
Drained drain(FrameReader& r) {
    Drained d;
    // The guard turns a reader that never ends into the error no end instead of a hang.
    for (int guard = 0; guard < 10000000; ++guard) {
        auto f = r.next();
        if (!f) {
            d.error = f.error().msg;
            return d;
        }
        if (!*f) return d;
        // A piece on the same stream as the last one is appended to it.
        if (!d.frames.empty() && d.frames.back().stream == (*f)->stream)
            d.frames.back().data += (*f)->data;
        else
            d.frames.push_back(**f);
    }
    d.error = "no end";
    return d;
}

std::string frame(int stream, const std::string& s) { return frameHeader(stream, s.size()) + s; }

TEST(EngineFrames, HeaderLayout) {
    // Layout: stream number in the first byte, three zero bytes, then the payload length as a
    // big-endian 32-bit number, so 0x01020304 appears as bytes 01 02 03 04.
    EXPECT_EQ(frameHeader(1, 0x01020304), std::string("\x01\x00\x00\x00\x01\x02\x03\x04", 8));
    EXPECT_EQ(frameHeader(2, 5), std::string("\x02\x00\x00\x00\x00\x00\x00\x05", 8));
}

TEST(EngineFrames, DecodesWhateverTheReadSizes) {
    const std::string big(300000, 'x');
    // The empty frame and the big one join the stream-1 data around them, so drain sees three
    // frames: hello, oops, then big followed by end.
    const std::string wire = frame(1, "hello\r\n") + frame(2, "oops") + frame(1, "") + frame(1, big) + frame(1, "end");
    struct Case {
        std::size_t step;    // bytes per read
        std::size_t prefix;  // bytes already buffered after the HTTP headers
    };
    // Prefixes 5 and 8 split or complete the first header, 9 reaches into its payload and 100
    // spans several frames.
    for (Case c : {Case{1, 0}, Case{3, 5}, Case{7, 8}, Case{8, 0}, Case{4096, 9}, Case{1 << 20, 0}, Case{13, 100}}) {
        FrameReader r(chunked(wire.substr(c.prefix), c.step), wire.substr(0, c.prefix), 4096);
        auto d = drain(r);
        ASSERT_EQ(d.error, "") << "step " << c.step;
        ASSERT_EQ(d.frames.size(), 3u) << "step " << c.step;
        EXPECT_EQ(d.frames[0].stream, 1);
        EXPECT_EQ(d.frames[0].data, "hello\r\n");
        EXPECT_EQ(d.frames[1].stream, 2);
        EXPECT_EQ(d.frames[1].data, "oops");
        EXPECT_EQ(d.frames[2].data, big + "end");
        EXPECT_TRUE(r.framed());
    }
}

TEST(EngineFrames, LargeFrameComesInBoundedPieces) {
    const std::string big(10000, 'y');
    // A single read delivers all 10000 bytes, yet pieces never exceed the 1000-byte cap, so at
    // least 10 come out.
    FrameReader r(chunked(frame(1, big), 65536), {}, 1000);
    std::size_t total = 0, pieces = 0;
    for (;;) {
        auto f = r.next();
        ASSERT_TRUE(f.has_value());
        if (!*f) break;
        EXPECT_LE((*f)->data.size(), 1000u);
        total += (*f)->data.size();
        ++pieces;
    }
    EXPECT_EQ(total, big.size());
    EXPECT_GE(pieces, 10u);
}

TEST(EngineFrames, Ends) {
    struct Case {
        const char* name;
        std::string wire;
        std::string wantError;  // empty: clean end
        std::string wantData;
    };
    const std::string hdr = frameHeader(1, 10);
    // Data decoded before an error still comes out; in the payload case the header announces 10
    // bytes but only 5 arrive.
    const Case cases[] = {
        {"empty stream", "", "", ""},
        {"end between frames", frame(1, "ab") + frame(1, "c"), "", "abc"},
        {"end inside a header", frame(1, "ab") + hdr.substr(0, 5), "exec output stream ended inside a frame header",
         "ab"},
        {"end inside a payload", hdr + "12345", "exec output stream ended inside a frame", "12345"},
        {"bad header after a frame", frame(1, "ab") + std::string("\x07\x01\x00\x00\x00\x00\x00\x01z", 9),
         "malformed exec output frame header", "ab"},
    };
    for (const auto& c : cases) {
        FrameReader r(chunked(c.wire, 3));
        auto d = drain(r);
        EXPECT_EQ(d.error, c.wantError) << c.name;
        std::string all;
        for (auto& f : d.frames) all += f.data;
        EXPECT_EQ(all, c.wantData) << c.name;
    }
}

// hi is shorter than a header and still passes through as one stream-1 frame; framed() then
// reports false.
TEST(EngineFrames, UnframedTerminalStreamIsPassedThrough) {
    // A stream whose first bytes are no frame header (a terminal stream) is plain stdout.
    for (std::string text : {std::string("OCI runtime exec failed: no such file\r\n"), std::string("hi")}) {
        FrameReader r(chunked(text, 4));
        auto d = drain(r);
        ASSERT_EQ(d.error, "");
        ASSERT_EQ(d.frames.size(), 1u);
        EXPECT_EQ(d.frames[0].stream, 1);
        EXPECT_EQ(d.frames[0].data, text);
        EXPECT_FALSE(r.framed());
    }
}

TEST(EngineFrames, ReadErrorIsReturned) {
    int calls = 0;
    // The first read gives a header announcing 4 bytes but only ab; every later read fails.
    FrameReader r([&](char* b, std::size_t) -> common::Result<std::size_t> {
        if (calls++ == 0) {
            auto h = frameHeader(1, 4) + "ab";
            std::copy(h.begin(), h.end(), b);
            return h.size();
        }
        return common::fail("connection reset");
    });
    auto first = r.next();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    // The partial payload is handed out before the read error surfaces on the next call.
    EXPECT_EQ((*first)->data, "ab");
    auto second = r.next();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().msg, "connection reset");
}

TEST(EngineHost, ParseDockerHost) {
    struct Case {
        std::string value;
        bool tls;
        std::string want;  // "unix:<path>", "tcp:<host>|<port>" or "error"
    };
    // Empty means the default local socket; tcp without a port gets 2375, or 2376 with TLS; IPv6
    // brackets and one trailing slash are dropped; an empty host or path, a non-numeric port, a
    // path after the host or another scheme is an error.
    const Case cases[] = {
        {"", false, "unix:/var/run/docker.sock"},
        {"unix:///run/user/docker.sock", false, "unix:/run/user/docker.sock"},
        {"tcp://127.0.0.1:2375", false, "tcp:127.0.0.1|2375"},
        {"tcp://localhost", false, "tcp:localhost|2375"},
        {"tcp://localhost", true, "tcp:localhost|2376"},
        {"tcp://[::1]:4000/", true, "tcp:::1|4000"},
        {"tcp://:2375", false, "error"},
        {"tcp://host:12x", false, "error"},
        {"tcp://host/path", false, "error"},
        {"unix://", false, "error"},
        {"http://localhost:2375", false, "error"},
        {"npipe:////./pipe/docker_engine", false, "error"},
    };
    for (const auto& c : cases) {
        auto ep = engine::parseDockerHost(c.value, c.tls);
        std::string got = !ep                                        ? "error"
                          : ep->kind == engine::Endpoint::Kind::Unix ? "unix:" + ep->path
                                                                     : "tcp:" + ep->host + "|" + ep->port;
        EXPECT_EQ(got, c.want) << c.value;
    }
}

TEST(EngineHost, ChooseApiVersion) {
    struct Case {
        const char* max;
        const char* min;
        const char* want;
    };
    // The choice is 1.25 unless the daemon's minimum is higher, which then wins, or its maximum is
    // lower, which then wins; an empty value counts as unknown.
    const Case cases[] = {
        {"1.41", "1.12", "1.25"},  // Engine 20.10
        {"1.50", "1.24", "1.25"},  // Engine 28
        {"1.52", "1.44", "1.44"},  // Engine 29 refuses anything below its minimum
        {"1.24", "1.12", "1.24"},  // a daemon older than 1.25
        {"1.41", "", "1.25"},      // /version unavailable
        {"", "", "1.25"},         {"1.25", "1.25", "1.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::chooseApiVersion(c.max, c.min), c.want) << c.max << "/" << c.min;
}

TEST(EngineReplies, ErrorTexts) {
    // The JSON message is preferred, then the trimmed body, then the HTTP status.
    EXPECT_EQ(engine::daemonError(404, R"({"message":"Could not find the file /opt/x in container c1"})"),
              "Error response from daemon: Could not find the file /opt/x in container c1");
    EXPECT_EQ(engine::daemonError(500, "plain text\n"), "Error response from daemon: plain text");
    EXPECT_EQ(engine::daemonError(502, ""), "Error response from daemon: HTTP status 502");

    // imageLoadError finds an error field in any line of the load output and gives nullopt when no
    // line has one.
    EXPECT_EQ(engine::imageLoadError("{\"stream\":\"Loaded image: a:1\\n\"}\n"), std::nullopt);
    EXPECT_EQ(engine::imageLoadError(""), std::nullopt);
    EXPECT_EQ(engine::imageLoadError("{\"stream\":\"x\"}\n{\"errorDetail\":{\"message\":\"unexpected EOF\"},"
                                     "\"error\":\"unexpected EOF\"}\n"),
              "unexpected EOF");
    EXPECT_EQ(engine::imageLoadError(R"({"error":"open /var/lib/docker/tmp/x: no such file"})"),
              "open /var/lib/docker/tmp/x: no such file");
    // Slashes are percent-encoded, dots are not.
    EXPECT_EQ(engine::urlEncode("/opt/tidepool/."), "%2Fopt%2Ftidepool%2F.");
}

}  // namespace
