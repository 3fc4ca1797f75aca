// Release discovery, packet download and inspect_update against Debian's nginx on
// loopback as update server and packet host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/handler.h"
#include "config/config.h"
#include "integration/support/nginx.h"
#include "release/discovery.h"
#include "release/download.h"
#include "release/http_client.h"
#include "release_support/packet_builder.h"
#include "release_support/workdir.h"

namespace {

namespace fs = std::filesystem;
using release_test::readAll;
using release_test::versionJson;
using testnginx::Nginx;

// Set up once for all tests in this file, at static initialisation, under the name "release-disc".
release_test::Workdir* workdir = release_test::useWorkdir("release-disc");

std::string logText() { return readAll("log/update.log"); }

class DiscoveryTest : public ::testing::Test {
protected:
    // Each test starts without an unpack folder or old packets, with default network limits after
    // StalledServers shortened them, and with no proxy variables. Discovery honours proxy
    // variables, so a proxy set in the host environment could otherwise reroute the loopback
    // requests.
    void SetUp() override {
        fs::remove_all("work");
        fs::create_directories("work/packet");
        fs::create_directories("work/www/files");
        logStart = logText().size();
        release::netLimits() = release::NetLimits{};
        for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(v);
    }
    // Limits are global, so a changed lowSpeedTime would otherwise leak into later tests in the
    // same process.
    void TearDown() override { release::netLimits() = release::NetLimits{}; }

    // What the main log got during this test.
    std::string newLog() { return logText().substr(logStart); }

    std::shared_ptr<config::Setting> setting(const std::string& servurl, const std::string& local,
                                             const std::string& checkuri = "check") {
        config::Config c;
        c.Servurl = servurl;
        c.Checkuri = checkuri;
        return std::make_shared<config::Setting>(c, config::Property{local, "1.0.0"});
    }
    // Puts a version.json into work/decompress. AvailableVersion looks at that folder before it
    // asks the server.
    void offlineRelease(const std::string& version) {
        fs::create_directories("work/decompress");
        release_test::writeText("work/decompress/version.json", versionJson(version));
    }
    // Absolute, because nginx reads a relative root against its own temporary prefix and not
    // against the test's working directory.
    std::string www() { return fs::absolute("work/www").string(); }
    // Writes a release archive for the given version under the served root. rel becomes the URL
    // path; for example "files/p.tar.gz" is served at /files/p.tar.gz.
    void packetFile(const std::string& rel, const std::string& version) {
        release_test::writeArchive(www() + "/" + rel, release_test::releaseEntries(version));
    }

    // Size of log/update.log when SetUp ran. newLog cuts everything before it, so each test sees
    // only its own lines.
    std::size_t logStart = 0;
};

// Counts overlapping matches, because each search restarts one character after the last hit. For
// example, "aaa" holds "aa" twice.
std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Offline 2.0.0 beats local 1.0.0, so the server's 9.0.0 is never fetched. An empty access log
// proves that no request was made, and an empty packet folder shows that ChooseModel downloaded
// nothing for an offline pick.
TEST_F(DiscoveryTest, NewerOfflineReleaseWinsWithoutAskingTheServer) {
    Nginx ng(www(), Nginx::jsonAt("/check", 200, versionJson("9.0.0")));
    offlineRelease("2.0.0");
    auto s = setting(ng.url(), "1.0.0");
    auto a = release::AvailableVersion(*s);
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_EQ(a->source->kind(), release::SourceKind::Offline);
    EXPECT_EQ(a->latest->LatestVersion, "2.0.0");
    auto c = release::ChooseModel(*s);
    ASSERT_TRUE(c && *c) << (c ? "" : c.error().msg);
    EXPECT_EQ((*c)->LatestVersion, "2.0.0");
    EXPECT_TRUE(ng.accessLog().empty());
    EXPECT_TRUE(fs::is_empty("work/packet"));
    std::string log = newLog();
    for (const char* line :
         {"====开始检测新版本====", "当前版本号1.0.0", "开始离线模式检测可用新版本",
          "validate version file version.json exist decompress dir", "检测到当前可用离线版本号2.0.0"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// An offline version equal to the local one is not newer, so discovery goes on to the server.
TEST_F(DiscoveryTest, EqualOfflineReleaseFallsThroughToTheServer) {
    Nginx ng(www(), Nginx::jsonAt("/check", 200, versionJson("1.5.0")));
    offlineRelease("1.0.0");
    auto a = release::AvailableVersion(*setting(ng.url(), "1.0.0"));
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_EQ(a->source->kind(), release::SourceKind::Online);
    EXPECT_EQ(a->latest->LatestVersion, "1.5.0");
    std::string log = newLog();
    for (const char* line : {"当前离线版不是新版本", "开始在线模式检测可用新版本", "检测到当前可用在线版本号1.5.0"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // The server gone: the check fails although an offline release exists.
    int deadPort = proc::freePort();
    auto d = release::AvailableVersion(*setting("http://127.0.0.1:" + std::to_string(deadPort), "1.0.0"));
    ASSERT_FALSE(d);
    // rfind(prefix, 0) == 0 is a starts-with test. The existing offline 1.0.0 does not rescue a
    // failed server check.
    EXPECT_EQ(d.error().msg.rfind("无法检查是否有更新。请检查您的互联网连接: ", 0), 0u) << d.error().msg;
    EXPECT_NE(newLog().find("target http://127.0.0.1:" + std::to_string(deadPort) + "/check not found"),
              std::string::npos);
}

// With no work/decompress at all, AvailableVersion creates the folder and reports that it found no
// offline release.
TEST_F(DiscoveryTest, MissingUnpackFolderIsCreatedEmpty) {
    Nginx ng(www(), Nginx::jsonAt("/check", 200, versionJson("1.5.0")));
    auto a = release::AvailableVersion(*setting(ng.url(), "1.0.0"));
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_TRUE(fs::is_directory("work/decompress"));
    EXPECT_NE(newLog().find("离线模式未找到可用版本"), std::string::npos);
}

// A file whose name only contains "version" is picked as the version file, and decoding "not json"
// fails. The missing connection-error prefix shows that the failure came from decoding and not
// from the unreachable port 1.
TEST_F(DiscoveryTest, OfflineEntryMerelyNamedLikeVersionIsTaken) {
    fs::create_directories("work/decompress");
    release_test::writeText("work/decompress/old-version-notes.txt", "not json");
    auto a = release::AvailableVersion(*setting("http://127.0.0.1:1", "1.0.0"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().msg.find("无法"), std::string::npos) << "the decoding error, not the server's";
}

TEST_F(DiscoveryTest, ServerAnswers) {
    std::string dirs = Nginx::jsonAt("/ok", 200, versionJson("3.1.0")) + Nginx::statusAt("/missing", 404) +
                       Nginx::statusAt("/broken", 500) + Nginx::jsonAt("/null", 200, "null") +
                       Nginx::jsonAt("/garbage", 200, "<html>") + Nginx::redirectAt("/moved", "/ok") +
                       Nginx::jsonAt("/created", 201, versionJson("3.1.0"));
    Nginx ng(www(), dirs);
    struct Case {
        const char* uri;
        std::optional<release::HostLatest> want;  // nullopt: an error
        std::string err;
    };
    // Only status 200 is accepted: 404, 500 and even 201 all give the "not found" error. The
    // redirect is followed to /ok, a JSON null yields an empty HostLatest, and a non-JSON body
    // gives a decoding error.
    const Case cases[] = {
        {"ok", release::HostLatest{"3.1.0", "", "1.0.0"}, ""},
        {"moved", release::HostLatest{"3.1.0", "", "1.0.0"}, ""},
        {"null", release::HostLatest{}, ""},
        {"missing", std::nullopt, "target " + ng.url("/missing") + " not found"},
        {"broken", std::nullopt, "target " + ng.url("/broken") + " not found"},
        {"created", std::nullopt, "target " + ng.url("/created") + " not found"},
        {"garbage", std::nullopt, "invalid release description"},
    };
    for (const auto& c : cases) {
        auto a = release::startOnline(*setting(ng.url(), "1.0.0", c.uri));
        ASSERT_EQ(a.has_value(), c.want.has_value()) << c.uri << ": " << (a ? "" : a.error().msg);
        if (a) {
            EXPECT_EQ(*a->latest, *c.want) << c.uri;
        } else {
            EXPECT_NE(a.error().msg.find(c.err), std::string::npos) << c.uri << ": " << a.error().msg;
        }
    }
    // A 404 also writes its own line to the main log.
    EXPECT_NE(newLog().find("目录资源不存在" + ng.url("/missing")), std::string::npos);
}

TEST_F(DiscoveryTest, ChooseModelDownloadsAndUnpacksANewerOnlineRelease) {
    packetFile("files/release-2.0.0.tar.gz", "2.0.0");
    // Started before the check file is written, because the check body has to name the packet URL,
    // and that URL needs the server's port.
    Nginx ng(www(), "");
    // The check address is served from a file so that it can name the packet's address.
    release_test::writeText(www() + "/check", R"({"latestVersion":"2.0.0","downloadUrl":")" +
                                                  ng.url("/files/release-2.0.0.tar.gz") +
                                                  R"(","agentVersion":"1.0.0"})");
    fs::create_directories("work/packet");
    // A leftover packet must be removed by the download, as the EXPECT_FALSE below checks.
    release_test::writeText("work/packet/stale.tar.gz", "old packet");
    auto c = release::ChooseModel(*setting(ng.url(), "1.0.0"));
    ASSERT_TRUE(c && *c) << (c ? "" : c.error().msg);
    EXPECT_EQ((*c)->LatestVersion, "2.0.0");
    EXPECT_EQ(readAll("work/decompress/update/web.tar"), "web-2.0.0");
    EXPECT_FALSE(fs::exists("work/packet/stale.tar.gz"));
    EXPECT_TRUE(fs::exists("work/packet/release-2.0.0.tar.gz"));
    std::string log = newLog();
    for (const char* line : {"在线下载更新包----", "下载地址:", "Downloading 1 files...",
                             "Finished work/packet/release-2.0.0.tar.gz", "1 files successfully downloaded."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // nginx may write its access line after the response has gone out, so the test waits for all
    // three lines. The three lines are the check, a HEAD of the packet, and then the GET that
    // fetches it.
    ASSERT_TRUE(proc::waitUntil([&] { return ng.accessLog().size() >= 3; }, std::chrono::seconds(5)));
    auto access = ng.accessLog();
    ASSERT_EQ(access.size(), 3u);
    EXPECT_EQ(access[0], "GET /check 200 -");  // the check sends no agent of its own
    EXPECT_EQ(access[1], "HEAD /files/release-2.0.0.tar.gz 200 Download client");  // nginx trims the blank
    EXPECT_EQ(access[2], "GET /files/release-2.0.0.tar.gz 200 Download client");   // nginx trims the blank
}

// The server version is equal, then older. Either way ChooseModel refuses and only the check
// request reaches nginx.
TEST_F(DiscoveryTest, ChooseModelRefusesAnOnlineReleaseThatIsNotNewer) {
    for (const char* v : {"1.0.0", "0.9.0"}) {
        Nginx ng(www(), Nginx::jsonAt("/check", 200, versionJson(v)));
        auto c = release::ChooseModel(*setting(ng.url(), "1.0.0"));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().msg, "Current local server is latest version");
        proc::waitUntil([&] { return !ng.accessLog().empty(); }, std::chrono::seconds(5));
        EXPECT_EQ(ng.accessLog().size(), 1u) << "nothing downloaded";
        // The query alone does not mind.
        EXPECT_TRUE(release::AvailableVersion(*setting(ng.url(), "1.0.0")));
    }
}

// A zero-byte packet is still downloaded, and ChooseModel reports success, but the unpack yields
// no version.json.
TEST_F(DiscoveryTest, EmptyDownloadedPacketUnpacksNothing) {
    release_test::writeText(www() + "/files/empty.tar.gz", "");
    Nginx ng(www(), "");
    release_test::writeText(www() + "/check",
                            R"({"latestVersion":"2.0.0","downloadUrl":")" + ng.url("/files/empty.tar.gz") + R"("})");
    auto c = release::ChooseModel(*setting(ng.url(), "1.0.0"));
    ASSERT_TRUE(c && *c) << (c ? "" : c.error().msg);
    EXPECT_TRUE(fs::exists("work/packet/empty.tar.gz"));
    EXPECT_FALSE(fs::exists("work/decompress/version.json"));
}

// The saved name comes from the URL's last segment, a Content-Disposition filename or the redirect
// target. A disposition name with "../" is cut to its base name, and a URL ending in "/" has no
// name and fails. Each success leaves exactly one file in work/packet, so every Download starts
// from an empty folder.
TEST_F(DiscoveryTest, DownloadNamesAndErrors) {
    packetFile("files/p.tar.gz", "2.0.0");
    fs::create_directories(www() + "/named");
    packetFile("named/download", "2.0.0");
    fs::create_directories(www() + "/dir");
    packetFile("dir/index.html", "2.0.0");
    std::string dirs =
        Nginx::dispositionAt("/named/", "release 2.0.tar.gz") + Nginx::redirectAt("/latest", "/files/p.tar.gz") +
        Nginx::statusAt("/gone.tar.gz", 404) + Nginx::statusAt("/fail.tar.gz", 500) +
        "location /evil/ { add_header Content-Disposition 'attachment; filename=\"../../escape.tar.gz\"'; "
        "alias " +
        www() + "/files/; }\n";
    // /evil/ aliases /files/, so its body matches p.tar.gz while its header asks for a path
    // outside the packet folder.
    Nginx ng(www(), dirs);
    struct Case {
        std::string path;
        std::string file;  // expected name in the packet folder; empty: an error
        std::string err;
    };
    const Case cases[] = {
        {"/files/p.tar.gz", "p.tar.gz", ""},
        {"/named/download", "release 2.0.tar.gz", ""},
        {"/latest", "p.tar.gz", ""},
        {"/evil/p.tar.gz", "escape.tar.gz", ""},
        {"/dir/", "", "no filename could be determined"},
        {"/gone.tar.gz", "", "\n: server returned 404 Not Found"},
        {"/fail.tar.gz", "", "\n: server returned 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        auto r = release::Download(release::HostLatest{"2.0.0", ng.url(c.path), ""});
        if (c.file.empty()) {
            ASSERT_FALSE(r) << c.path;
            // Every HTTP failure starts with "Error downloading URL" followed by a newline; the
            // status follows.
            EXPECT_EQ(r.error().msg.rfind("Error downloading " + ng.url(c.path) + "\n: ", 0), 0u) << r.error().msg;
            EXPECT_NE(r.error().msg.find(c.err), std::string::npos) << r.error().msg;
            continue;
        }
        ASSERT_TRUE(r) << c.path << ": " << r.error().msg;
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator("work/packet")) names.push_back(e.path().filename().string());
        ASSERT_EQ(names, std::vector<std::string>{c.file}) << c.path;
        EXPECT_EQ(readAll("work/packet/" + c.file), readAll(www() + "/files/p.tar.gz")) << c.path;
    }
    EXPECT_FALSE(fs::exists("escape.tar.gz"));
    EXPECT_FALSE(fs::exists("work/escape.tar.gz"));
    // A non-HTTP scheme fails before any transfer, with its own "download error: " prefix.
    auto bad = release::Download(release::HostLatest{"2.0.0", "ftp://127.0.0.1/x", ""});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg.rfind("download error: ", 0), 0u);
}

// With lowSpeedTime at 2 s, the stalled server sends 1 KiB and then 1 byte a second. The download
// must then fail as too slow well inside 20 s.
TEST_F(DiscoveryTest, StalledServersHitTheLowSpeedLimit) {
    release::netLimits().lowSpeedTime = std::chrono::seconds(2);
    std::string big(400 * 1024, 'p');
    release_test::writeText(www() + "/files/big.bin", big);
    // 1 byte a second after the first KiB: a stall. 300 KiB a second: slow but moving.
    Nginx ng(www(), Nginx::slowAt("/stall/", 1024, 1) + Nginx::slowAt("/moving/", 0, 300 * 1024));
    fs::create_directories(www() + "/moving");
    fs::copy_file(www() + "/files/big.bin", www() + "/moving/big.bin");
    fs::create_directories(www() + "/stall");
    fs::copy_file(www() + "/files/big.bin", www() + "/stall/big.bin");

    auto t0 = std::chrono::steady_clock::now();
    auto r = release::Download(release::HostLatest{"2", ng.url("/stall/big.bin"), ""});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg.find("too slow"), std::string::npos) << r.error().msg;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));

    // 400 KiB at 300 KiB a second takes about 1.3 s. That is slow, but it never stalls for the
    // full low-speed window, so the download completes.
    auto m = release::Download(release::HostLatest{"2", ng.url("/moving/big.bin"), ""});
    ASSERT_TRUE(m) << m.error().msg;
    EXPECT_EQ(fs::file_size("work/packet/big.bin"), big.size());

    // A check request to a server that accepts the connection and never answers.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    auto a = release::startOnline(*setting("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "1.0.0"));
    ::close(sock);
    ASSERT_FALSE(a);
    // The check request is also bounded by the low-speed limit and fails with the same "too slow"
    // message.
    EXPECT_NE(a.error().msg.find("too slow"), std::string::npos) << a.error().msg;
}

TEST_F(DiscoveryTest, ProgressLinesWhileDownloading) {
    release_test::writeText(www() + "/files/big.bin", std::string(300 * 1024, 'p'));
    // 300 KiB at 200 KiB a second takes about 1.5 s, long enough for several progress lines.
    Nginx ng(www(), Nginx::slowAt("/files/", 0, 200 * 1024));
    release::DownloadClient client;
    client.pollInterval = std::chrono::milliseconds(20);  // a line every 200 ms instead of 2 s
    ASSERT_TRUE(release::doDownload(client, {ng.url("/files/big.bin")}));
    std::string log = newLog();
    EXPECT_GE(count(log, "Downloading work/packet/big.bin "), 3u) << log;
    // 307200 is 300 × 1024. The final line reports the full size exactly once.
    EXPECT_EQ(count(log, "Finished work/packet/big.bin 307200 / 307200 bytes (100%)"), 1u) << log;
}

// Names under .invalid never resolve, so a request can succeed only through the proxy. HTTPS_PROXY
// does not apply to an http URL. NO_PROXY, with the exact host or with a domain suffix, turns the
// proxy off.
TEST_F(DiscoveryTest, ProxiesFromTheEnvironment) {
    // nginx answers absolute-form requests for any host, so it can stand in for a proxy;
    // the update server's name never resolves, so only the proxy can answer.
    Nginx proxy(www(), Nginx::jsonAt("/check", 200, versionJson("7.0.0")));
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        bool viaProxy;
    };
    const Case cases[] = {
        {{{"HTTP_PROXY", proxy.url()}}, true},
        {{{"http_proxy", proxy.url()}}, true},
        {{{"HTTPS_PROXY", proxy.url()}}, false},  // for https only
        {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "updates.invalid"}}, false},
        {{{"HTTP_PROXY", proxy.url()}, {"no_proxy", ".invalid"}}, false},
    };
    for (const auto& c : cases) {
        // The variables are cleared before each case, so no earlier case's setting carries over.
        for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(v);
        for (const auto& [k, v] : c.env) ::setenv(k, v.c_str(), 1);
        auto a = release::startOnline(*setting("http://updates.invalid", "1.0.0"));
        EXPECT_EQ(a.has_value(), c.viaProxy) << c.env[0].first << (a ? "" : ": " + a.error().msg);
    }
    // Loopback addresses are never proxied.
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    Nginx direct(www(), Nginx::jsonAt("/check", 200, versionJson("7.0.0")));
    EXPECT_TRUE(release::startOnline(*setting(direct.url(), "1.0.0")));
    ::unsetenv("HTTP_PROXY");
}

// inspect_update reports the server's 0.5.0 even though it is older than the local 1.0.0, unlike
// ChooseModel, and it downloads nothing.
TEST_F(DiscoveryTest, InspectUpdateAnswersThroughDiscovery) {
    Nginx ng(www(), Nginx::jsonAt("/check", 200, versionJson("0.5.0")));
    api::ServerContext ctx;
    ctx.setting = setting(ng.url(), "1.0.0");
    api::HttpRequest req;
    auto r = api::handleInspectUpdate(ctx, req);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"resCode":10000,"resMsg":"success","success":true,"data":{"latestVersion":"0.5.0"}})");
    EXPECT_TRUE(fs::is_empty("work/packet")) << "nothing downloaded";

    ctx.setting = setting("http://127.0.0.1:1", "1.0.0");
    // A failed check still returns a body, with success false and the connection error text inside
    // it.
    r = api::handleInspectUpdate(ctx, req);
    EXPECT_NE(r.body.find(R"("success":false)"), std::string::npos);
    EXPECT_NE(r.body.find("无法检查是否有更新。请检查您的互联网连接: "), std::string::npos) << r.body;
}

}  // namespace
