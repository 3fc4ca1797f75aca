// The engine client over TCP with TLS (DOCKER_CERT_PATH): client certificate, and
// verification of the daemon when asked. The peer is OpenSSL's own test server with
// certificates made for this test; it requires a client certificate and answers any
// GET with a status page (not JSON), so reaching "invalid JSON" proves the TLS path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/client.h"
#include "support/rig.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool listening(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class EngineTls : public ::testing::Test {
protected:
    static void ca(const fs::path& d) {
        fs::create_directories(d);
        auto r = rig::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=test ca", "-keyout", (d / "ca-key.pem").string(), "-out", (d / "ca.pem").string()});
        ASSERT_TRUE(r.ok()) << r.output;
    }
    // A certificate signed by the CA in caDir: key at <name>-key.pem, cert at <name>.pem.
    static void signedCert(const fs::path& caDir, const fs::path& out, const std::string& name, const std::string& cn,
                           const std::string& ext) {
        const auto key = (out / (name + "-key.pem")).string(), csr = (out / (name + ".csr")).string();
        auto r = rig::run(
            {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout", key, "-out", csr});
        ASSERT_TRUE(r.ok()) << r.output;
        const auto extFile = (out / (name + ".ext")).string();
        ASSERT_TRUE(rig::run({"sh", "-c", "printf '%s\\n' \"$1\" > \"$2\"", "sh", ext, extFile}).ok());
        r = rig::run({"openssl", "x509", "-req", "-in", csr, "-CA", (caDir / "ca.pem").string(), "-CAkey",
                      (caDir / "ca-key.pem").string(), "-CAcreateserial", "-days", "1", "-extfile", extFile, "-out",
                      (out / (name + ".pem")).string()});
        ASSERT_TRUE(r.ok()) << r.output;
    }

    void SetUp() override {
        dir = fs::temp_directory_path() / ("engine_tls_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        ASSERT_NO_FATAL_FAILURE(ca(dir / "ca"));
        ASSERT_NO_FATAL_FAILURE(ca(dir / "otherca"));
        ASSERT_NO_FATAL_FAILURE(
            signedCert(dir / "ca", dir / "ca", "server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1"));
        // DOCKER_CERT_PATH layouts: the right CA, and a CA that did not sign the server.
        for (const char* which : {"certs", "wrongca"}) {
            fs::create_directories(dir / which);
            ASSERT_NO_FATAL_FAILURE(
                signedCert(dir / "ca", dir / which, "cert", "client", "extendedKeyUsage=clientAuth"));
            fs::rename(dir / which / "cert-key.pem", dir / which / "key.pem");
        }
        fs::copy_file(dir / "ca/ca.pem", dir / "certs/ca.pem");
        fs::copy_file(dir / "otherca/ca.pem", dir / "wrongca/ca.pem");

        port = freePort();
        const std::string s[] = {"openssl", "s_server",
                                 "-quiet",  "-www",
                                 "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert",   (dir / "ca/server.pem").string(),
                                 "-key",    (dir / "ca/server-key.pem").string(),
                                 "-CAfile", (dir / "ca/ca.pem").string(),
                                 "-Verify", "1"};
        std::vector<char*> argv;
        for (const auto& a : s) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawnp(&server, "openssl", &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 100 && !listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(listening(port));
    }
    void TearDown() override {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string listError(const std::string& host, const std::string& certs, bool verify) {
        engine::Options o;
        o.host = host;
        o.certPath = (dir / certs).string();
        o.tlsVerify = verify;
        auto c = engine::Client::Open(o);
        if (!c) return "open: " + c.error().msg;
        auto l = (*c)->ContainerList(true);
        return l ? "listed" : l.error().msg;
    }
    fs::path dir;
    int port = 0;
    pid_t server = -1;
};

TEST_F(EngineTls, SpeaksTlsWithClientCertificate) {
    const std::string host = "tcp://localhost:" + std::to_string(port);
    // The server took the client certificate and answered over TLS: its page is no JSON.
    EXPECT_NE(listError(host, "certs", true).find("invalid JSON from the Docker daemon"), std::string::npos);
    EXPECT_NE(listError("tcp://127.0.0.1:" + std::to_string(port), "certs", true).find("invalid JSON"),
              std::string::npos);

    // A daemon certificate that the configured CA did not sign: refused when verifying,
    // accepted when DOCKER_TLS_VERIFY is empty.
    auto refused = listError(host, "wrongca", true);
    EXPECT_NE(refused.find("Cannot connect to the Docker daemon"), std::string::npos) << refused;
    EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
    EXPECT_NE(listError(host, "wrongca", false).find("invalid JSON"), std::string::npos);

    // Unreadable TLS files fail the opening.
    fs::remove(dir / "certs/key.pem");
    EXPECT_EQ(listError(host, "certs", true).rfind("open: could not read the TLS files in DOCKER_CERT_PATH", 0), 0u);
}

}  // namespace
