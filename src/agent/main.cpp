// agent: the long-running upgrade and backup service.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <thread>
#include <variant>

#include "api/server.h"
#include "common/channel.h"
#include "common/defaults.h"
#include "config/config.h"
#include "release/scan_job.h"
#include "status/status.h"

namespace {

// Writes the error's text (if any) on a line of its own, then ends the process at
// once with code; nothing deferred runs.
[[noreturn]] void exitWith(const common::Error* err, int code) {
    if (err) std::cout << err->msg << "\n";
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(code);
}

// One event for the main task: a termination signal or the server's one result.
using Event = std::variant<int, common::Status>;

// Waits for the server's result or the signals: a first SIGINT only announces that a
// second one forces the stop; SIGTERM, or a second signal, cancels the server.
common::Status waitSignals(common::Channel<Event>& events, common::CancelSource& cancel,
                           const std::function<void()>& gracefullCancel) {
    auto ev = events.take();
    if (std::holds_alternative<common::Status>(*ev)) return std::get<common::Status>(*ev);
    if (std::get<int>(*ev) == SIGINT) {
        gracefullCancel();
        std::cout << "C-C to force close" << std::endl;
        ev = events.take();
        if (std::holds_alternative<common::Status>(*ev)) return std::get<common::Status>(*ev);
        std::cout << "Force closing..." << std::endl;
    }
    cancel.cancel();
    while (true) {
        ev = events.take();
        if (std::holds_alternative<common::Status>(*ev)) return std::get<common::Status>(*ev);
    }
}

int runAgent(const common::Options& opts) {
    auto made = api::Server::New(opts);
    if (!made) exitWith(&made.error(), 3);
    // The server, its sessions and the channels live until the process ends: the
    // process exits without tearing them down, so no thread ever sees them destroyed.
    api::Server* server = made->release();
    auto* cancelPtr = new common::CancelSource;
    auto& cancel = *cancelPtr;
    auto& events = *new common::Channel<Event>(4);

    // SIGINT and SIGTERM are taken by one thread only (blocked everywhere else).
    std::thread([&events] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) events.put(sig);
        }
    }).detach();
    std::thread([&events, server, &cancel] { events.put(server->Run(cancel)); }).detach();

    auto result = waitSignals(events, cancel, [] {});
    if (!result && !common::isCanceled(result.error())) {
        std::cout << "Error: " << result.error().msg << "\n";
        exitWith(&result.error(), 8);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken synchronously by the signal thread: block them before any
    // thread starts so every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    config::makeWorkDirs();
    config::Log();
    release::cronLog();
    status::SyncAppStatus(status::kServing);

    CLI::App app{"update tidepool server", "tidepool-update-agent"};
    app.set_help_flag();
    app.set_help_all_flag();
    app.allow_extras();

    common::Options opts;
    auto fields = common::optionFields(opts);
    if (auto s = common::ApplyDefaultValues(fields); !s) exitWith(&s.error(), 1);

    // No options exist: a dash-name argument before any positional one is refused
    // with the usage text; positional arguments are ignored.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") break;
        if (a.size() > 1 && a[0] == '-') {
            std::string name = a.substr(a.find_first_not_of('-'));
            std::cout << "Incorrect Usage: flag provided but not defined: -" << name << "\n\n";
            std::cout << "NAME:\n   tidepool-update-agent - update tidepool server\n\nUSAGE:\n"
                         "   tidepool-update-agent [arguments...]\n";
            std::cout.flush();
            std::_Exit(0);
        }
        break;  // the first positional argument ends option parsing
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError&) {
        // Extras are allowed; nothing else can fail to parse.
    }
    int rc = runAgent(opts);
    std::cout.flush();
    std::_Exit(rc);
}
