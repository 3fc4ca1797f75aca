// The real agent binary: start-up, signals, exit statuses, routes and the
// WebSocket connect message. The agent always listens on 9900.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/proc.h"
#include "support/ws_client.h"

using namespace std::chrono_literals;

namespace {

// Every case binds or waits on this one port, so the cases run one after another and each must end
// its agent before the next one starts.
constexpr int kPort = 9900;
// The server URL points at port 1 on loopback, where normally nothing listens, so these runs of
// the agent do not reach a real update server.
const char* kConf = "servurl: http://127.0.0.1:1\ncheckuri: latest\n";
// The localVersion here is what obtain_version reports as currentVersion, as
// PositionalArgumentsAreIgnored checks with "2.1.0".
const char* kProp = "localVersion: 2.1.0\nagentVersion: 1.0.0\n";

// A constructor cannot use ASSERT macros, so the constructor throws instead, and GoogleTest
// reports the exception as a failure of the case.
struct Agent {
    explicit Agent(proc::TempInstall& inst, std::vector<std::string> args = {}) {
        // The port must be free before the spawn, so a listener found later by ready() can be
        // taken to be this agent and not a leftover one.
        if (!proc::waitPortFree(kPort, 20s)) throw std::runtime_error("port 9900 stays taken");
        std::vector<std::string> argv{AGENT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        // The installation folder becomes the working directory, and the first test finds work/
        // and log/ created under it.
        p = proc::Process::spawn(argv, inst.path());
    }
    // True once something accepts connections on 9900 within 10 s; the process is passed along so
    // the wait can consider it.
    bool ready() { return proc::waitPort(kPort, 10s, &p); }
    proc::Process p;
};

// With NoConf the installation has no conf.yml, yet the agent still serves, reports an empty
// currentVersion and writes the read error to standard error.
TEST(AgentProcess, StartsWithoutConfAndMakesItsFolders) {
    proc::TempInstall inst{proc::TempInstall::NoConf{}};
    Agent a(inst);
    ASSERT_TRUE(a.ready()) << a.p.dump();
    auto r = proc::httpGet(kPort, "/tpupgrade/obtain_version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, R"({"resCode":10000,"resMsg":"success","success":true,"data":{"currentVersion":""}})");
    for (auto d : {"work/packet", "work/external", "work/tmp", "log"}) EXPECT_TRUE(inst.exists(d)) << d;
    EXPECT_NE(a.p.err().find("read conf.yml error:"), std::string::npos) << a.p.dump();
    // An idle agent has not loaded the transfer and archive libraries: they are opened
    // when a release is fetched or unpacked or a backup is packed.
    std::ifstream maps("/proc/" + std::to_string(a.p.pid()) + "/maps");
    // Reads the agent's whole memory map. An empty read would let the library check below pass
    // without proving anything, hence the assertion.
    std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(mapped.empty());
    // A plain substring match, so any shared object whose path contains the name counts as loaded.
    for (auto lib : {"libcurl", "libarchive"}) EXPECT_EQ(mapped.find(lib), std::string::npos) << lib;
    a.p.signal(SIGTERM);
    auto st = a.p.wait(10s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exitedWith(0)) << st->describe();
}

// One row of the table: the signals are sent in order, then either the agent still answers HTTP or
// it must already be ending.
struct SignalCase {
    const char* name;
    std::vector<int> signals;
    bool stillServing;    // after the signals
    const char* wantOut;  // exact standard output
};

TEST(AgentProcess, SignalsTable) {
    const SignalCase cases[] = {
        {"one SIGINT keeps serving", {SIGINT}, true, "C-C to force close\nForce closing...\n"},
        {"SIGINT then SIGTERM", {SIGINT, SIGTERM}, false, "C-C to force close\nForce closing...\n"},
        {"SIGINT twice", {SIGINT, SIGINT}, false, "C-C to force close\nForce closing...\n"},
        {"SIGTERM alone", {SIGTERM}, false, ""},
    };
    // Each case gets a fresh installation and agent, so the standard output of one case cannot
    // show up in another's expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proc::TempInstall inst(kConf, kProp);
        Agent a(inst);
        ASSERT_TRUE(a.ready()) << a.p.dump();
        for (int s : c.signals) {
            a.p.signal(s);
            // A standard signal that is pending twice is delivered only once, so the pause lets
            // the agent handle each signal before the next one arrives.
            std::this_thread::sleep_for(200ms);
        }
        // The test ends this case with SIGTERM, so it finishes exactly like "SIGINT then SIGTERM",
        // which is why both rows expect the same output.
        if (c.stillServing) {
            auto r = proc::httpGet(kPort, "/tpupgrade/obtain_status");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_TRUE(a.p.running());
            a.p.signal(SIGTERM);
        }
        auto st = a.p.wait(10s);
        ASSERT_TRUE(st) << a.p.dump();
        EXPECT_TRUE(st->exitedWith(0)) << st->describe();
        EXPECT_EQ(a.p.out(), c.wantOut);
    }
}

// The test itself holds 9900 with a listening socket, so the agent's bind must fail.
TEST(AgentProcess, PortTakenEndsWithStatus8AndTheTextTwice) {
    ASSERT_TRUE(proc::waitPortFree(kPort, 20s));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // SO_REUSEADDR lets this bind succeed even while connections of an earlier agent on 9900 sit
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    proc::TempInstall inst(kConf, kProp);
    auto p = proc::Process::spawn({AGENT_BIN}, inst.path());
    auto st = p.wait(10s);
    // The socket closes only after the agent has ended, so the port stays held for its whole
    // start-up.
    close(fd);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exitedWith(8)) << st->describe();
    std::string out = p.out();
    std::string text = "failed to listen at `0.0.0.0:9900`: listen tcp 0.0.0.0:9900: bind: address already in use";
    // The same text is written twice to standard output, the first copy prefixed with "Error: ".
    EXPECT_EQ(out, "Error: " + text + "\n" + text + "\n");
}

TEST(AgentProcess, StartupRefusals) {
    struct Case {
        const char* name;
        const char* conf;
        const char* prop;
        std::vector<std::string> args;
        int wantStatus;
        const char* wantOutPrefix;
    } cases[] = {
        {"malformed conf.yml", "servurl: [x\n", kProp, {}, 3, "init server failed: yaml"},
        {"malformed property.yml", kConf, "localVersion: {a\n", {}, 3, "init server failed: yaml"},
        {"an option first", kConf, kProp, {"-v"}, 0, "Incorrect Usage: flag provided but not defined: -v"},
        {"a long option first",
         kConf,
         kProp,
         {"--port", "1"},
         0,
         "Incorrect Usage: flag provided but not defined: -port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal is checked with the port free beforehand, so a failure to bind cannot be
        // what ends the process.
        ASSERT_TRUE(proc::waitPortFree(kPort, 20s));
        proc::TempInstall inst(c.conf, c.prop);
        std::vector<std::string> argv{AGENT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto p = proc::Process::spawn(argv, inst.path());
        auto st = p.wait(10s);
        ASSERT_TRUE(st) << p.dump();
        EXPECT_TRUE(st->exitedWith(c.wantStatus)) << st->describe() << p.dump();
        // rfind starting at position 0 can only match at the beginning, so this is a prefix test.
        EXPECT_EQ(p.out().rfind(c.wantOutPrefix, 0), 0u) << p.dump();
        // A refused start must not leave 9900 held.
        EXPECT_TRUE(proc::portFree(kPort));
    }
}

// Once a positional word comes first, a later "-v" is not read as an option, unlike the "an option
// first" case, which ends the process.
TEST(AgentProcess, PositionalArgumentsAreIgnored) {
    proc::TempInstall inst(kConf, kProp);
    Agent a(inst, {"serve", "-v"});
    ASSERT_TRUE(a.ready()) << a.p.dump();
    auto r = proc::httpGet(kPort, "/tpupgrade/obtain_version");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"currentVersion\":\"2.1.0\""), std::string::npos);
    a.p.signal(SIGTERM);
    EXPECT_TRUE(a.p.wait(10s));
}

TEST(AgentProcess, RoutesMethodsPreflightAndProgress) {
    proc::TempInstall inst(kConf, kProp);
    Agent a(inst);
    ASSERT_TRUE(a.ready()) << a.p.dump();
    const std::string serving = R"({"resCode":10000,"resMsg":"success","success":true,"data":{"appStatus":"serving"}})";

    struct Case {
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int wantStatus;
        const char* wantBody;  // nullptr: not checked
        const char* wantAllowOrigin;
    } cases[] = {
        {"GET", "/tpupgrade/obtain_status", {}, 200, serving.c_str(), ""},
        {"PUT", "/tpupgrade/app_status", {{"Origin", "http://c"}}, 200, serving.c_str(), ""},
        {"DELETE", "/tpupgrade/obtain_status", {}, 200, serving.c_str(), ""},
        {"POST", "/tpupgrade/obtain_status?x=1", {{"Origin", "http://c"}}, 200, serving.c_str(), "*"},
        {"GET", "/tpupgrade/obtain_version/", {}, 404, "404 page not found\n", ""},
        {"GET", "/tpupgrade/other", {}, 404, "404 page not found\n", ""},
        {"GET", "/tpupgrade/progress", {}, 400, "Bad Request\nGet upgrade progress Error\n", ""},
        {"POST",
         "/tpupgrade/progress",
         {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
         405,
         "Method Not Allowed\nGet upgrade progress Error\n",
         ""},
        {"OPTIONS",
         "/tpupgrade/start_upgrade",
         {{"Origin", "http://console"},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "Content-Type"}},
         200,
         "",
         "*"},
    };
    // All rows go to the same agent, so a row that changed the agent's state would change the
    // expected bodies of later rows. The check after the loop covers the preflight.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = proc::httpRequest(kPort, c.method, c.target, {}, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.wantStatus);
        if (c.wantBody) {
            EXPECT_EQ(r->body, c.wantBody);
        }
        // Only the POST with Origin and the OPTIONS preflight expect "*". The PUT with Origin
        // expects an empty value.
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), c.wantAllowOrigin);
    }
    // The preflight did not start anything.
    EXPECT_EQ(proc::httpGet(kPort, "/tpupgrade/obtain_status")->body, serving);

    // A console that connects while serving receives exactly the current status.
    wsclient::Client ws(kPort);
    auto m = ws.read(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, serving);
    // A second console makes the hub repeat the status to the first.
    wsclient::Client ws2(kPort);
    // After the second connection, each console must have exactly one more status message. The 500
    // ms read that must time out shows the first console got no third copy.
    EXPECT_EQ(ws2.read(5s).value_or(""), serving);
    EXPECT_EQ(ws.read(5s).value_or(""), serving);
    EXPECT_FALSE(ws.read(500ms));
    a.p.signal(SIGTERM);
    auto st = a.p.wait(10s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exitedWith(0)) << st->describe() << a.p.dump();
}

}  // namespace
