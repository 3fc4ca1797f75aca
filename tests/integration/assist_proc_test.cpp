// Checks of the process helper that the integration tests stand on: a fault here
// would make every test that uses it wrong.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "integration/support/proc.h"

namespace {

using namespace std::chrono_literals;

// Runs a shell command to check four things at once: the working directory, an added environment
// variable, separate capture of output and errors, and the exit status.
TEST(Proc, ExitStatusOutputCwdAndEnvironment) {
    proc::TempInstall dir;
    proc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "pwd; echo \"v=$TP_X\"; echo oops >&2; exit 7"};
    o.cwd = dir.path();
    o.env = {{"TP_X", "42"}};
    auto p = proc::Process::spawn(o);
    auto st = p.wait(10s);
    ASSERT_TRUE(st) << p.dump();
    EXPECT_TRUE(st->exitedWith(7)) << st->describe();
    EXPECT_EQ(p.out(), dir.path() + "\nv=42\n");
    EXPECT_EQ(p.err(), "oops\n");
}

TEST(Proc, SignalEndsAndIsReported) {
    auto p = proc::Process::spawn({"/bin/sleep", "30"});
    EXPECT_TRUE(p.running());
    // An empty result after 100 ms shows that wait gives up at its timeout instead of blocking on
    // a running child.
    EXPECT_FALSE(p.wait(100ms));
    EXPECT_TRUE(p.signal(SIGKILL));
    auto st = p.wait(5s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->killedBy(SIGKILL)) << st->describe();
    // wait has reaped the child, so its pid no longer exists.
    EXPECT_FALSE(proc::pidExists(p.pid()));
}

TEST(Proc, StartFailuresThrow) {
    // A missing program and a missing working directory must both surface as a throw from spawn,
    // not as a child that exits with failure.
    EXPECT_THROW(proc::Process::spawn({"/nonexistent/program"}), std::runtime_error);
    EXPECT_THROW(proc::Process::spawn({"/bin/true"}, "/nonexistent/folder"), std::runtime_error);
}

TEST(Proc, ChildInheritsOnlyTheStandardStreams) {
    // A descriptor the test holds open without close-on-exec must not reach the child.
    const int leaky = 57;
    // dup2 clears close-on-exec on the new descriptor, so only the helper's own closing keeps it
    // out of the child.
    ASSERT_EQ(::dup2(1, leaky), leaky);
    auto p = proc::Process::spawn({"/bin/ls", "/proc/self/fd"});
    ASSERT_TRUE(p.wait(10s));
    ::close(leaky);
    // ls sees 0, 1, 2 and the descriptor of the folder it lists.
    std::string out = p.out();
    EXPECT_EQ(out.find("57\n"), std::string::npos) << out;
    EXPECT_EQ(proc::countOf(out, "\n"), 4u) << out;
}

TEST(Proc, PortsAndHttp) {
    int port = proc::freePort();
    EXPECT_TRUE(proc::portFree(port));
    // Nothing listens yet, so waitPort must give up after 200 ms.
    EXPECT_FALSE(proc::waitPort(port, 200ms));
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ls, 4), 0);
    EXPECT_FALSE(proc::portFree(port));
    // The thread expects exactly two connections in this order. If waitPort made no probe, the
    // first accept would swallow httpGet's connection.
    std::thread server([ls] {
        // First connection: waitPort's probe. Second: one request, chunked answer.
        ::close(::accept(ls, nullptr, nullptr));
        int c = ::accept(ls, nullptr, nullptr);
        char buf[4096];
        std::string req;
        // Reads only up to the blank line that ends the headers; a GET carries no body.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // The chunked reply checks that httpGet joins the chunks, 5 and 6 bytes long, into "hello
        // world".
        std::string ans =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
        ::send(c, ans.data(), ans.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    EXPECT_TRUE(proc::waitPort(port, 2s));
    auto r = proc::httpGet(port, "/x");
    server.join();
    ::close(ls);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // A lower-case name finds "Content-Type", so header lookup ignores case.
    EXPECT_EQ(r->header("content-type"), "text/plain");
    EXPECT_EQ(r->body, "hello world");
    EXPECT_FALSE(proc::httpGet(port, "/x", 500ms));  // nobody listens any more
}

TEST(Proc, TempInstallLayoutAndRemoval) {
    std::string root;
    {
        proc::TempInstall inst("servurl: http://127.0.0.1:1\n", "localVersion: 1.0.0\n");
        root = inst.path();
        EXPECT_EQ(inst.read("conf/property.yml"), "localVersion: 1.0.0\n");
        inst.write("work/decompress/assist/agent", "#!/bin/sh\n", 0600);
        // write applies the given mode exactly, here 0600.
        EXPECT_EQ(inst.mode("work/decompress/assist/agent"), 0600u);
        EXPECT_TRUE(inst.exists("conf/conf.yml"));
    }
    // Once the TempInstall goes out of scope its folder is removed, so a file inside it can no
    // longer be read.
    EXPECT_FALSE(proc::readFile(root + "/conf/conf.yml"));
}

}  // namespace
