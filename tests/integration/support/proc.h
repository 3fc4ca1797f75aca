// Process, port, folder and HTTP helpers for integration tests that run the real
// binaries. Failures to set something up throw std::runtime_error, which GoogleTest
// reports as a failed test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proc {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// How a process ended.
struct ExitStatus {
    bool exited = false;  // ended through exit(); code holds its status
    int code = -1;
    int signal = 0;  // ended by this signal (exited is false)

    bool exitedWith(int c) const { return exited && code == c; }
    bool killedBy(int s) const { return !exited && signal == s; }
    std::string describe() const;  // "exit status 0", "signal 9 (Killed)"
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path (no PATH search)
    std::string cwd;                // working directory; empty: the test's own
    // Variables set (or replaced) in the child's environment, "NAME" -> value.
    std::vector<std::pair<std::string, std::string>> env;
    bool inheritEnv = true;             // start from the test's environment, else from an empty one
    std::vector<std::string> unsetEnv;  // names removed from the inherited environment
    // Folder for the stdout/stderr files; empty: a private temporary folder that is
    // removed with the Process.
    std::string outputDir;
    // Own process group (so signalGroup reaches the child's children too).
    bool newProcessGroup = false;
};

// A child process. Its standard input is /dev/null; standard output and error go to
// files that can be read while it runs. It inherits no descriptor of the test besides
// these three. Destroying a Process whose child still runs kills it (SIGKILL) and reaps it.
class Process {
public:
    Process() = default;
    // Starts the program; throws if it cannot be started (a missing program, a bad cwd).
    static Process spawn(SpawnOptions opts);
    // Convenience: spawn({argv, cwd}).
    static Process spawn(std::vector<std::string> argv, std::string cwd = {});

    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }

    // Whether the child still runs (reaps it when it has ended).
    bool running();
    // Waits up to timeout for the end; the status, or nothing on timeout. Once ended,
    // later calls answer the same status at once.
    std::optional<ExitStatus> wait(Millis timeout);
    // The status once ended (after running() or wait() saw the end).
    const std::optional<ExitStatus>& status() const { return status_; }
    // Sends sig to the child (false if it has ended or the call failed).
    bool signal(int sig);
    // Sends sig to the child's process group (needs newProcessGroup).
    bool signalGroup(int sig);
    // SIGTERM, then SIGKILL when it has not ended within grace; returns the status.
    ExitStatus stop(Millis grace = 5s);

    // Current contents of the captured output.
    std::string out() const;
    std::string err() const;
    const std::string& outPath() const { return outPath_; }
    const std::string& errPath() const { return errPath_; }
    // Waits until text appears in stdout (or stderr when fromStderr); false on timeout
    // or when the child ended without writing it.
    bool waitOutput(std::string_view text, Millis timeout, bool fromStderr = false);
    // Both outputs, labelled, for failure messages.
    std::string dump() const;

private:
    void reset() noexcept;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::string outPath_, errPath_;
    std::string ownedDir_;  // removed on destruction when set
};

// Polls pred every step until it answers true or timeout passes; the last answer.
bool waitUntil(const std::function<bool()>& pred, Millis timeout, Millis step = 50ms);

// A port on 127.0.0.1 that was free a moment ago (bind to port 0).
int freePort();
// Whether nothing listens on port (a TCP bind to 0.0.0.0:port succeeds).
bool portFree(int port);
// Waits until a TCP connection to host:port succeeds. When proc is given, gives up
// early (false) once that process has ended.
bool waitPort(int port, Millis timeout, Process* proc = nullptr, const std::string& host = "127.0.0.1");
// Waits until nothing listens on port any more.
bool waitPortFree(int port, Millis timeout);

// Whether the process pid itself holds a socket listening on TCP port (any address,
// IPv4 or IPv6). Tells our agent apart from another program on a shared port.
bool pidListensOn(pid_t pid, int port);
// Waits until pid listens on port; false on timeout or when it has ended.
bool waitListening(pid_t pid, int port, Millis timeout);

// Whether a process with this id exists (zombies count as existing).
bool pidExists(pid_t pid);
// Whether the process exists and has not ended (a zombie counts as ended).
bool pidAlive(pid_t pid);
// The ids of the running children of this test process.
std::vector<pid_t> childPids();
// Makes this process the reaper of its orphaned descendants, so a program started by
// a child (for example the agent that assist starts) becomes our child and can be
// found with childPids(), waited for and ended by pid.
void becomeSubreaper();
// waitpid for a child that no Process object owns (for example one found by
// childPids()); nothing on timeout.
std::optional<ExitStatus> waitPid(pid_t pid, Millis timeout);
// Path of the executable of a running process (readlink /proc/<pid>/exe).
std::string exePath(pid_t pid);
// Working directory of a running process (readlink /proc/<pid>/cwd).
std::string cwdOf(pid_t pid);
// Descriptors open in a running process (entries of /proc/<pid>/fd, as numbers).
std::vector<int> openFds(pid_t pid);

// A temporary installation folder: <tmp>/tpinst-XXXXXX with conf/ holding conf.yml
// and property.yml written from the given texts. Removed, whole, on destruction.
class TempInstall {
public:
    TempInstall(std::string_view confYml = "", std::string_view propertyYml = "");
    // No conf folder at all (withConf false).
    struct NoConf {};
    explicit TempInstall(NoConf);
    ~TempInstall();
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    const std::string& path() const { return root_; }
    // root/rel
    std::string at(std::string_view rel) const;
    // Writes root/rel (parents made with 0755) with exactly mode.
    void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
    // Copies a file into root/rel with exactly mode.
    void copyIn(const std::string& from, std::string_view rel, mode_t mode = 0755) const;
    void mkdir(std::string_view rel, mode_t mode = 0755) const;
    std::string read(std::string_view rel) const;  // throws when unreadable
    bool exists(std::string_view rel) const;       // lstat succeeds
    mode_t mode(std::string_view rel) const;       // permission bits; throws when missing

private:
    std::string root_;
};

// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Writes a whole file (truncating) with exactly mode; throws on failure.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Number of times needle occurs in haystack.
std::size_t countOf(std::string_view haystack, std::string_view needle);

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    // Value of a header (case-insensitive name); empty when absent.
    std::string header(std::string_view name) const;
};

// One blocking HTTP/1.1 request to host:port with "Connection: close"; reads the
// answer to the end (Content-Length, chunked or until close). Nothing when the
// connection fails, the answer is malformed or timeout passes.
std::optional<HttpResponse> httpRequest(int port, std::string_view method, std::string_view target,
                                        std::string_view body = {},
                                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                                        Millis timeout = 10s, const std::string& host = "127.0.0.1");
inline std::optional<HttpResponse> httpGet(int port, std::string_view target, Millis timeout = 10s) {
    return httpRequest(port, "GET", target, {}, {}, timeout);
}

}  // namespace proc
