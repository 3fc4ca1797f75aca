/*
 * Runs commands as child processes and manages the one rig a test program shares. Get brings the
 * rig up once under gMu: it first reaps rigs whose owner process is gone, then runs rig-up.sh with
 * a project name built from the pid and a random suffix. A global gtest environment runs
 * rig-down.sh at program end. The service helpers find containers through containerName and turn
 * docker, docker-compose, psql and ldap commands into CmdResult or Status.
 */
#include "rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

extern char** environ;

namespace rig {

namespace {

// FIXTURES_DIR comes from the build; both rig-up.sh and rig-down.sh are looked up under its rig
// folder.
const std::string kScripts = std::string(FIXTURES_DIR) + "/rig";

std::mutex gMu;
std::unique_ptr<Rig> gRig;
// Set on the first Get even when bring-up fails, so later cases get nullptr at once instead of
// retrying; gError then holds the reason.
bool gTried = false;
std::string gError;

// Strips only trailing newline, CR and space, so "abc \n" becomes "abc"; leading whitespace stays.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Gives the what text, the exit status and the output, for example "docker stop failed (status 1):
// Error ...".
common::Status asStatus(const CmdResult& r, const std::string& what) {
    if (r.ok()) return {};
    return common::fail(what + " failed (status " + std::to_string(r.status) + "): " + trimmed(r.output));
}

// Removes rigs whose owner process has ended (a test program that crashed or was killed).
void reapStale() {
    // The ids of labelled containers and images are merged and deduplicated with sort -u, because
    // docker inspect reads labels from both kinds.
    auto ids =
        run({"sh", "-c",
             "{ docker ps -aq --filter label=tprig.owner; docker images -q --filter label=tprig.owner; } | sort -u"});
    if (!ids.ok()) return;
    std::vector<std::string> projects;
    std::size_t start = 0;
    const std::string& out = ids.output;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string id = out.substr(start, end - start);
        start = end + 1;
        if (id.empty()) continue;
        auto info = run({"docker", "inspect", "--format",
                         "{{index .Config.Labels \"tprig.owner\"}} {{index .Config.Labels \"tprig.project\"}}", id});
        if (!info.ok()) continue;
        std::string line = trimmed(info.output);
        auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        const std::string owner = line.substr(0, sp), project = line.substr(sp + 1);
        // Only projects named with the tprig prefix are torn down, so a foreign label value never
        // reaches rig-down.sh.
        if (owner.empty() || project.empty() || project.rfind("tprig", 0) != 0) continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(owner.c_str()));
        // A kill(pid, 0) that succeeds, or that fails with anything but ESRCH (such as EPERM),
        // counts as a live owner; only "no such process" marks the rig as stale.
        if (pid <= 0 || (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
        bool seen = false;
        // One project owns many containers and images, so each project is torn down only once.
        for (const auto& p : projects) seen = seen || p == project;
        if (!seen) projects.push_back(project);
    }
    // The root path follows the same "/tmp/<project>-root" rule that Get uses.
    for (const auto& p : projects) run({"bash", kScripts + "/rig-down.sh", p, "/tmp/" + p + "-root"});
}

// Runs after every case of the program, so the shared rig lives across cases and is torn down
// once.
struct TeardownEnv : ::testing::Environment {
    void TearDown() override { Rig::Teardown(); }
};
[[maybe_unused]] const ::testing::Environment* const kTeardownEnv =
    ::testing::AddGlobalTestEnvironment(new TeardownEnv);

}  // namespace

// Runs argv with stdout and stderr merged into output and input fed on stdin. An empty argv or a
// failed pipe returns a default CmdResult.
CmdResult run(const std::vector<std::string>& argv, const std::string& input) {
    CmdResult r;
    if (argv.empty()) return r;
    int in[2], out[2];
    // O_CLOEXEC stops other spawned children from inheriting these pipe ends; the dup2 onto 0, 1
    // and 2 gives the child copies without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return r;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        // posix_spawnp returns the error number rather than setting errno, so rc goes to strerror.
        r.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
        return r;
    }
    // Stdin is written on its own thread while this thread reads output; writing everything first
    // could block for good once the child fills its output pipe. Ignoring SIGPIPE turns a child
    // that exits without reading into a failed write instead of killing the program.
    std::thread writer([fd = in[1], &input] {
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(fd, input.data() + off, input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The join comes after EOF on output; the writer ends when the input is written or a write
    // fails.
    writer.join();
    int st = 0;
    // waitpid is retried on EINTR so a signal cannot leave the child as a zombie with an unknown
    // status.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code and reports -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

Rig* Rig::Get() {
    std::lock_guard lk(gMu);
    if (gRig) return gRig.get();
    if (gTried) return nullptr;  // one bring-up per program; a failure is not retried
    gTried = true;
    ::signal(SIGPIPE, SIG_IGN);
    reapStale();
    std::random_device rd;
    char suffix[8];
    // Four hex digits from the random device, so a reused pid still gives a new name; pid 4242
    // with suffix 0a3f gives "tprig42420a3f".
    std::snprintf(suffix, sizeof suffix, "%04x", static_cast<unsigned>(rd() & 0xffff));
    const std::string project = "tprig" + std::to_string(::getpid()) + suffix;
    const std::string root = "/tmp/" + project + "-root";
    // The pid is passed so the rig's resources carry the tprig.owner label that reapStale reads.
    auto up = run({"bash", kScripts + "/rig-up.sh", project, root, std::to_string(::getpid())});
    if (!up.ok()) {
        gError = "rig did not come up: " + trimmed(up.output);
        // A failed bring-up may leave containers behind, so rig-down.sh runs before nullptr is
        // returned.
        run({"bash", kScripts + "/rig-down.sh", project, root});
        return nullptr;
    }
    gRig.reset(new Rig(project, root));
    return gRig.get();
}

const std::string& Rig::lastError() {
    std::lock_guard lk(gMu);
    return gError;
}

void Rig::Teardown() {
    std::lock_guard lk(gMu);
    if (!gRig) return;
    // With RIG_KEEP set to any value the containers stay for inspection, but the Rig object is
    // still released.
    if (!std::getenv("RIG_KEEP")) run({"bash", kScripts + "/rig-down.sh", gRig->project_, gRig->root_});
    gRig.reset();
}

std::string Rig::image(const std::string& service) const {
    // postgres and fortress use the community image names: project tprig1 gives
    // "tprig1_tidepool_community_postgres:rig", and api gives "tprig1_tidepool_api:rig".
    if (service == "postgres" || service == "fortress") return project_ + "_tidepool_community_" + service + ":rig";
    return project_ + "_tidepool_" + service + ":rig";
}

std::string Rig::containerId(const std::string& service) const {
    // Returns an empty string when the container does not exist or inspect fails.
    auto r = run({"docker", "inspect", "--format", "{{.Id}}", containerName(service)});
    return r.ok() ? trimmed(r.output) : std::string();
}

bool Rig::running(const std::string& service) const {
    auto r = run({"docker", "inspect", "--format", "{{.State.Running}}", containerName(service)});
    return r.ok() && trimmed(r.output) == "true";
}

CmdResult Rig::exec(const std::string& service, const std::vector<std::string>& argv, const std::string& input) const {
    // -i keeps stdin open so the input reaches the command.
    std::vector<std::string> a{"docker", "exec", "-i", containerName(service)};
    a.insert(a.end(), argv.begin(), argv.end());
    return run(a, input);
}

CmdResult Rig::psql(const std::string& sql, const std::string& db) const {
    // -At prints bare tuples without alignment or headers, and ON_ERROR_STOP makes an SQL error
    // give a non-zero exit status.
    return exec("postgres", {"psql", "-U", "postgres", "-d", db, "-At", "-v", "ON_ERROR_STOP=1", "-c", sql});
}

CmdResult Rig::ldapsearch(const std::string& base, const std::string& filter,
                          const std::vector<std::string>& attrs) const {
    std::vector<std::string> a{"ldapsearch",   "-LLL", "-x", "-H",  "ldap://127.0.0.1:10389", "-D", kAdminDn, "-w",
                               kAdminPassword, "-b",   base, filter};
    a.insert(a.end(), attrs.begin(), attrs.end());
    return exec("fortress", a);
}

CmdResult Rig::ldapadd(const std::string& ldif) const {
    // -c keeps adding the rest of the LDIF after an entry fails, for example one that already
    // exists.
    return exec("fortress",
                {"ldapadd", "-c", "-x", "-H", "ldap://127.0.0.1:10389", "-D", kAdminDn, "-w", kAdminPassword}, ldif);
}

CmdResult Rig::readFile(const std::string& service, const std::string& path) const {
    return exec(service, {"cat", path});
}

common::Status Rig::writeFile(const std::string& service, const std::string& path, const std::string& content) const {
    // The path is passed as $1 instead of being spliced into the script, so sh handles its
    // quoting; the parent folder is created first.
    auto r = exec(service, {"sh", "-c", "mkdir -p \"$(dirname \"$1\")\" && cat > \"$1\"", "sh", path}, content);
    return asStatus(r, "write " + path);
}

common::Status Rig::stop(const std::string& service) const {
    return asStatus(run({"docker", "stop", "-t", "5", containerName(service)}), "docker stop");
}

common::Status Rig::start(const std::string& service) const {
    return asStatus(run({"docker", "start", containerName(service)}), "docker start");
}

common::Status Rig::recreate(const std::string& service) const {
    // postgres and fortress are defined in the resources compose file; every other service is in
    // the main one.
    const std::string file = (service == "postgres" || service == "fortress") ? resourcesFile() : composeFile();
    auto r = run({"docker-compose", "-f", file, "up", "-d", "--force-recreate", service});
    return asStatus(r, "docker-compose up " + service);
}

common::Result<std::string> Rig::runExtra(const std::string& name, const std::string& service) const {
    // The network is none, and the labels let reapStale remove the container if this program dies.
    // A service containing ':' is used as a full image reference, so a caller can pass a tag such
    // as a tagged jobs image.
    auto r = run({"docker", "run", "-d", "--name", containerName(name), "--network", "none", "--label",
                  "tprig.owner=" + std::to_string(::getpid()), "--label", "tprig.project=" + project_,
                  service.find(':') == std::string::npos ? image(service) : service});
    if (!r.ok()) return common::fail("docker run " + name + ": " + trimmed(r.output));
    return trimmed(r.output);
}

common::Status Rig::removeExtra(const std::string& name) const {
    // -v also removes the container's anonymous volumes.
    return asStatus(run({"docker", "rm", "-f", "-v", containerName(name)}), "docker rm");
}

}  // namespace rig
