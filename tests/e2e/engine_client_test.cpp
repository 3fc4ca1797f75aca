// The engine client against the real daemon and the rig's containers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/client.h"
#include "support/rig.h"

namespace {

namespace fs = std::filesystem;

class EngineClient : public ::testing::Test {
protected:
    void SetUp() override {
        r = rig::Rig::Get();
        ASSERT_NE(r, nullptr) << rig::Rig::lastError();
        // Each run gets its own temporary folder named after its pid, and the client is built from
        // the environment's settings.
        tmp = fs::temp_directory_path() / ("engine_client_" + std::to_string(::getpid()));
        fs::create_directories(tmp);
        auto c = engine::Client::FromEnv();
        ASSERT_TRUE(c.has_value()) << c.error().msg;
        client = std::move(*c);
    }
    void TearDown() override {
        // client is null when SetUp failed before the assignment, hence the check.
        if (client) client->Close();
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    // All output of a command run through create exec + start exec attached.
    std::string execOutput(const std::string& id, const std::vector<std::string>& cmd, std::size_t* frames = nullptr) {
        // Frames are read until next() gives an error or an empty optional at end of stream;
        // frames, when given, receives the count.
        auto ex = client->ExecCreate(id, cmd);
        EXPECT_TRUE(ex.has_value()) << ex.error().msg;
        if (!ex) return {};
        auto st = client->ExecAttach(*ex);
        EXPECT_TRUE(st.has_value()) << st.error().msg;
        if (!st) return {};
        std::string all;
        std::size_t n = 0;
        for (;;) {
            auto f = (*st)->next();
            EXPECT_TRUE(f.has_value()) << f.error().msg;
            if (!f || !*f) break;
            // Every frame is expected on stream 1 because the exec runs with a terminal.
            EXPECT_EQ((*f)->stream, 1) << "a terminal merges stderr into stdout";
            all += (*f)->data;
            ++n;
        }
        (*st)->close();
        if (frames) *frames = n;
        return all;
    }
    rig::Rig* r = nullptr;
    fs::path tmp;
    std::unique_ptr<engine::Client> client;
};

TEST_F(EngineClient, ListsRunningContainers) {
    // true lists running containers only, so every entry must be in state running, and the rig's
    // api container must appear with its image and name.
    auto running = client->ContainerList(true);
    ASSERT_TRUE(running.has_value()) << running.error().msg;
    bool api = false;
    for (const auto& c : *running) {
        EXPECT_EQ(c.State, "running");
        if (c.Id == r->containerId("api")) {
            api = true;
            EXPECT_EQ(c.Image, r->image("api"));
            ASSERT_FALSE(c.Names.empty());
            // The engine reports container names with a leading slash.
            EXPECT_EQ(c.Names[0], "/" + r->containerName("api"));
        }
    }
    EXPECT_TRUE(api);

    // A stopped container shows only in the list of all containers.
    auto id = r->runExtra("listed_stopped", "api");
    ASSERT_TRUE(id.has_value()) << id.error().msg;
    // The container is stopped with the docker command line instead of the client, so only the
    // listing is under test here.
    ASSERT_TRUE(rig::run({"docker", "stop", "-t", "1", *id}).ok());
    auto again = client->ContainerList(true);
    ASSERT_TRUE(again.has_value());
    for (const auto& c : *again) EXPECT_NE(c.Id, *id);
    auto all = client->ContainerList(false);
    ASSERT_TRUE(all.has_value());
    bool found = false;
    for (const auto& c : *all) found = found || c.Id == *id;
    EXPECT_TRUE(found);
    // Removing it goes through the engine as well.
    ASSERT_TRUE(client->ContainerRemove(*id).has_value());
    // docker inspect failing confirms that the container no longer exists.
    EXPECT_FALSE(rig::run({"docker", "inspect", *id}).ok());
}

TEST_F(EngineClient, ExecOutputIsReadFrameByFrame) {
    const std::string api = r->containerId("api");
    // The terminal turns each LF into CRLF, and the standard-error line "two" arrives in the same
    // stream between the others.
    EXPECT_EQ(execOutput(api, {"sh", "-c", "echo one; echo two >&2; cat /opt/tidepool/VERSION"}),
              "one\r\ntwo\r\n1.0.0\r\n");

    // A long output arrives in many frames and nothing is lost between them.
    std::size_t frames = 0;
    auto big = execOutput(api, {"sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done"}, &frames);
    // Twenty thousand lines exceed one frame, so more than one frame is read; counting CRLF pairs
    // checks that no line was lost at a frame boundary.
    EXPECT_GT(frames, 1u);
    std::size_t lines = 0;
    for (std::size_t p = 0; (p = big.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    EXPECT_EQ(lines, 20000u);
    EXPECT_NE(big.find("line19999\r\n"), std::string::npos);

    // A program that does not exist: the engine still answers with the stream.
    EXPECT_NE(execOutput(api, {"no-such-program"}).find("exec failed"), std::string::npos);
}

TEST_F(EngineClient, ExecInStoppedContainerFails) {
    auto id = r->runExtra("exec_stopped", "api");
    ASSERT_TRUE(id.has_value()) << id.error().msg;
    ASSERT_TRUE(rig::run({"docker", "stop", "-t", "1", *id}).ok());
    // The daemon refuses an exec in a stopped container, and its error text is passed through in
    // the message.
    auto ex = client->ExecCreate(*id, {"true"});
    EXPECT_FALSE(ex.has_value());
    if (!ex) {
        EXPECT_NE(ex.error().msg.find("Error response from daemon"), std::string::npos) << ex.error().msg;
    }
    EXPECT_TRUE(r->removeExtra("exec_stopped").has_value());
}

TEST_F(EngineClient, ArchivesStreamBothWays) {
    auto id = r->runExtra("archive", "api");
    ASSERT_TRUE(id.has_value()) << id.error().msg;

    // Out: the folder's content as a tar, written as it arrives.
    const fs::path out = tmp / "out.tar";
    {
        std::ofstream f(out, std::ios::binary);
        // The trailing /. copies the folder's content instead of the folder itself, so entries are
        // listed as ./VERSION and ./lib/core.jar.
        auto st =
            client->CopyFromContainer(*id, "/opt/tidepool/.", [&](const char* d, std::size_t n) -> common::Status {
                f.write(d, static_cast<std::streamsize>(n));
                return {};
            });
        ASSERT_TRUE(st.has_value()) << st.error().msg;
    }
    auto list = rig::run({"tar", "-tf", out.string()});
    ASSERT_TRUE(list.ok()) << list.output;
    EXPECT_NE(list.output.find("./VERSION"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("./lib/core.jar"), std::string::npos) << list.output;

    // In, from a file (with a length) and from a source (chunked): merged into the folder.
    fs::create_directories(tmp / "pkg/lib");
    std::ofstream(tmp / "pkg/VERSION") << "2.0.0\n";
    std::ofstream(tmp / "pkg/lib/new.jar") << "new\n";
    ASSERT_TRUE(rig::run({"tar", "-C", (tmp / "pkg").string(), "-cf", (tmp / "pkg.tar").string(), "."}).ok());
    // The uploaded tar is merged into the folder: VERSION is replaced, while lib keeps core.jar
    // beside the new new.jar.
    auto put = client->CopyFileToContainer(*id, "/opt/tidepool/.", (tmp / "pkg.tar").string());
    ASSERT_TRUE(put.has_value()) << put.error().msg;
    auto ls = rig::run({"docker", "exec", *id, "sh", "-c", "cat /opt/tidepool/VERSION; ls /opt/tidepool/lib"});
    EXPECT_EQ(ls.output, "2.0.0\ncore.jar\nnew.jar\n");

    std::ofstream(tmp / "pkg/VERSION", std::ios::trunc) << "3.0.0\n";
    ASSERT_TRUE(rig::run({"tar", "-C", (tmp / "pkg").string(), "-cf", (tmp / "pkg.tar").string(), "."}).ok());
    FILE* f = std::fopen((tmp / "pkg.tar").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    auto put2 =
        client->CopyToContainer(*id, "/opt/tidepool/.", [&](char* b, std::size_t cap) -> common::Result<std::size_t> {
            return std::fread(b, 1, std::min<std::size_t>(cap, 1000), f);  // small pieces, many chunks
        });
    std::fclose(f);
    ASSERT_TRUE(put2.has_value()) << put2.error().msg;
    EXPECT_EQ(rig::run({"docker", "exec", *id, "cat", "/opt/tidepool/VERSION"}).output, "3.0.0\n");

    // Errors: a missing path each way, and a body that is no archive.
    auto missing = client->CopyFromContainer(*id, "/no/such/dir/.", [](const char*, std::size_t) -> common::Status {
        ADD_FAILURE() << "no body expected";
        return {};
    });
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().msg.find("Could not find the file"), std::string::npos) << missing.error().msg;
    auto putMissing = client->CopyFileToContainer(*id, "/no/such/dir/.", (tmp / "pkg.tar").string());
    EXPECT_FALSE(putMissing.has_value());
    // 5000 bytes of 'g' are not a valid tar, so the upload is refused.
    std::ofstream(tmp / "garbage.tar") << std::string(5000, 'g');
    EXPECT_FALSE(client->CopyFileToContainer(*id, "/opt/tidepool/.", (tmp / "garbage.tar").string()).has_value());
    // A host file that does not exist makes the upload fail, and the file name appears in the
    // message.
    auto noFile = client->CopyFileToContainer(*id, "/opt/tidepool/.", (tmp / "absent.tar").string());
    ASSERT_FALSE(noFile.has_value());
    EXPECT_NE(noFile.error().msg.find("absent.tar"), std::string::npos);

    EXPECT_TRUE(r->removeExtra("archive").has_value());
}

TEST_F(EngineClient, RestartAndImages) {
    auto id = r->runExtra("restarted", "api");
    ASSERT_TRUE(id.has_value()) << id.error().msg;
    // StartedAt differs only if the restart really happened.
    const auto before = rig::run({"docker", "inspect", "--format", "{{.State.StartedAt}}", *id}).output;
    ASSERT_TRUE(client->ContainerRestart(*id, 30).has_value());
    const auto after = rig::run({"docker", "inspect", "--format", "{{.State.StartedAt}}", *id}).output;
    EXPECT_NE(before, after);
    // A name with no container behind it makes the restart fail.
    EXPECT_FALSE(client->ContainerRestart(r->project() + "_no_such_container", 30).has_value());
    EXPECT_TRUE(r->removeExtra("restarted").has_value());

    // Image list, remove (a tag of our own), and a load whose failure is only in the body.
    const std::string tag = r->project() + "_tidepool_extra:tmp";
    ASSERT_TRUE(rig::run({"docker", "tag", r->image("api"), tag}).ok());
    auto images = client->ImageList();
    ASSERT_TRUE(images.has_value()) << images.error().msg;
    bool tagged = false;
    for (const auto& im : *images)
        for (const auto& t : im.RepoTags) tagged = tagged || t == tag;
    EXPECT_TRUE(tagged);
    // Removing a tag removes only that reference; the image it pointed to stays under its own
    // name.
    ASSERT_TRUE(client->ImageRemove(tag).has_value());
    EXPECT_FALSE(rig::run({"docker", "image", "inspect", tag}).ok());
    EXPECT_TRUE(rig::run({"docker", "image", "inspect", r->image("api")}).ok()) << "only the tag goes";

    std::ofstream(tmp / "notimage.tar") << "not an image archive";
    // The load must be reported as failed even though the daemon's failure shows only in the
    // response body.
    auto load = client->ImageLoad((tmp / "notimage.tar").string());
    EXPECT_FALSE(load.has_value());

    // A real image archive loads.
    ASSERT_TRUE(rig::run({"docker", "tag", r->image("web"), tag}).ok());
    ASSERT_TRUE(rig::run({"docker", "save", "-o", (tmp / "img.tar").string(), tag}).ok());
    ASSERT_TRUE(rig::run({"docker", "rmi", tag}).ok());
    auto loaded = client->ImageLoad((tmp / "img.tar").string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().msg;
    EXPECT_TRUE(rig::run({"docker", "image", "inspect", tag}).ok());
    EXPECT_TRUE(rig::run({"docker", "rmi", tag}).ok());
}

TEST_F(EngineClient, ApiVersionAndUnreachableDaemon) {
    engine::Options o;
    // An explicit API version that the daemon supports works like the default.
    o.apiVersion = "1.41";
    auto c = engine::Client::Open(o);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE((*c)->ContainerList(true).has_value());

    o.apiVersion = "0.5";  // refused by the daemon: the error comes back
    auto old = engine::Client::Open(o);
    ASSERT_TRUE(old.has_value());
    // An API version too old for the daemon is accepted by Open but fails at the first request.
    EXPECT_FALSE((*old)->ContainerList(true).has_value());

    engine::Options gone;
    // A socket path with no daemon behind it: Open succeeds, and the first request fails with the
    // daemon-unreachable message.
    gone.host = "unix://" + (tmp / "no-daemon.sock").string();
    auto d = engine::Client::Open(gone);
    ASSERT_TRUE(d.has_value()) << "opening does not contact the daemon";
    auto l = (*d)->ContainerList(true);
    ASSERT_FALSE(l.has_value());
    EXPECT_NE(l.error().msg.find("Cannot connect to the Docker daemon"), std::string::npos) << l.error().msg;

    engine::Options bad;
    bad.host = "ftp://x";
    // A host scheme that the client does not support is refused by Open itself.
    EXPECT_FALSE(engine::Client::Open(bad).has_value());
}

}  // namespace
