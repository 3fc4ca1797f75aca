// Broadcast fan-out: N WebSocket consoles connected to an in-process server; the time
// from handlerStatus until the last console has the message, over many rounds.
// Prints p50/p99/max in milliseconds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api/ws_hub.h"
#include "status/status_handler.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// One WebSocket client of the broadcast. Its reads run on the shared io_context and bump a counter
// that every console shares; the main thread reads that counter to tell when a broadcast has
// reached all consoles.
struct Console : std::enable_shared_from_this<Console> {
    websocket::stream<asio::ip::tcp::socket> ws;
    beast::flat_buffer buf;
    std::atomic<int>* counter;
    explicit Console(asio::io_context& ioc, std::atomic<int>* c) : ws(ioc), counter(c) {}
    void readLoop() {
        // Capturing shared_from_this keeps the console alive while a read is pending. Each
        // completion starts the next read, so a console has at most one read outstanding.
        ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // On any error, such as a closed connection, the loop ends without counting and
            // without starting another read.
            if (ec) return;
            // The frame is dropped unread so the next read starts with an empty buffer; only the
            // number of frames matters here.
            self->buf.consume(self->buf.size());
            // Relaxed order is enough: the counter is only a tally, and no other data is published
            // through it.
            self->counter->fetch_add(1, std::memory_order_relaxed);
            self->readLoop();
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for an argument that isn't a number, so such input means zero consoles or
    // rounds.
    int consoles = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("fanout-" + std::to_string(getpid()));
    fs::create_directories(dir / "conf");
    // The server runs with this directory as its working directory, so anything it writes under
    // relative paths lands in the temporary tree that is removed at the end.
    fs::current_path(dir);
    // Port "0" lets the system choose a free port; boundPort stays 0 until the server has bound,
    // which the polling loop below waits for.
    auto server = api::Server::New({"127.0.0.1", "0"});
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().msg.c_str());
        return 1;
    }
    common::CancelSource cancel;
    (*server)->setBackgroundJob([] {}, [] {});
    // Run blocks until cancel fires, and nothing here cancels it; the process ends through _Exit,
    // so this thread is never joined.
    std::thread runner([&] { (void)(*server)->Run(cancel); });
    while ((*server)->boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    unsigned short port = (*server)->boundPort();

    std::atomic<int> received{0};
    asio::io_context ioc;
    std::vector<std::shared_ptr<Console>> cs;
    for (int i = 0; i < consoles; ++i) {
        auto c = std::make_shared<Console>(ioc, &received);
        // Connect and handshake are synchronous and run one console at a time, before ioc runs.
        // Reads start only after all consoles are connected.
        c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        c->ws.handshake("127.0.0.1", "/tpupgrade/progress");
        cs.push_back(c);
    }
    for (auto& c : cs) c->readLoop();
    std::thread clientThread([&] {
        // The work guard keeps ioc.run from returning when no handler is pending, such as between
        // rounds.
        auto guard = asio::make_work_guard(ioc);
        ioc.run();
    });
    // Every connect repeats the status to all consoles: wait until that settles.
    auto* hub = (*server)->context().ws;
    // First wait until the server has registered a session for every console.
    while (hub->sessionCount() != static_cast<std::size_t>(consoles))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Then wait until the counter stops moving for a whole 300 ms window. After that, the repeated
    // statuses sent on each connect no longer leak into the first timed round.
    int last = -1;
    while (received.load() != last) {
        last = received.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    std::vector<double> ms;
    {
        status::StatusHandler sh(hub);
        sh.consumeStatus();
        for (int r = 0; r < rounds; ++r) {
            // The base is read before the broadcast, so a round ends when exactly consoles more
            // frames have arrived. With 1000 consoles and base 5000, the round ends at 6000.
            int base = received.load();
            auto t0 = Clock::now();
            // The status text alternates between two values from round to round.
            sh.handlerStatus(r % 2 ? "upgrading" : "checking", "");
            while (received.load(std::memory_order_relaxed) < base + consoles) std::this_thread::yield();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    // Percentile index is p times the sample count, clamped to the last element. With 200 rounds,
    // p50 reads index 100 and p99 reads index 198.
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    std::printf("fanout consoles=%d rounds=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", consoles, rounds, pct(0.50),
                pct(0.99), ms.back());
    std::fflush(stdout);
    // Leave the directory before removing it.
    fs::current_path("/");
    fs::remove_all(dir);
    // _Exit skips destructors. Both runner and clientThread are still joinable, and destroying a
    // joinable std::thread would call terminate.
    std::_Exit(0);
}
