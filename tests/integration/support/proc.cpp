/*
 * Runs the test's helper programs as child processes and inspects them through POSIX calls and
 * /proc. Process::spawn builds argv and the environment before fork and sends the child's stdout
 * and stderr to files. It learns of a failed setup or exec through a close-on-exec pipe. A Process
 * then reaps its child through waitpid and caches the ExitStatus in status_, so running, wait,
 * stop and the destructor all act on the same recorded end. The port helpers probe with bind,
 * connect and /proc/net/tcp, TempInstall owns a temporary folder tree, and httpRequest performs
 * one Connection: close HTTP/1.1 exchange over the same connect helper.
 */
#include "integration/support/proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

// spawn reads this when inheritEnv is set; it is the POSIX global holding the current process's
// environment, declared here explicitly.
extern char** environ;

namespace proc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The message is copied at once because strerror's buffer may be overwritten by a later call.
std::string errnoText(int e) { return std::strerror(e); }

// Callers save errno into e before any other call that could change it, such as close in spawn or
// freePort.
[[noreturn]] void throwErr(const std::string& what, int e) { throw std::runtime_error(what + ": " + errnoText(e)); }

// mkdtemp fills in the six trailing X characters in place and creates the folder with mode 0700.
// The template is therefore copied into a writable, NUL-terminated buffer, and the filled-in path
// is returned.
std::string makeTempDir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throwErr("mkdtemp " + tmpl, errno);
    return std::string(buf.data());
}

// Any status that is neither a normal exit nor a signal death keeps the defaults (exited false,
// code -1, signal 0), which describe() reports as unknown end.
ExitStatus decode(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.exited = true;
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}

// waitpid with a deadline (polling; the children here are few and short-lived).
std::optional<ExitStatus> waitDeadline(pid_t pid, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    // The sleep doubles from 2 ms up to a 50 ms cap (2, 4, 8, 16, 32, 50, 50...). A child that
    // ends quickly is seen within milliseconds, while long waits cost few wakeups.
    Millis step = 2ms;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return decode(st);
        if (r < 0 && errno != EINTR) return std::nullopt;  // not our child (any more)
        // The deadline is checked only after a poll, so a zero timeout still makes one WNOHANG
        // attempt.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(step);
        step = std::min<Millis>(step * 2, 50ms);
    }
}

// A missing or unreadable file gives an empty string rather than an error, so out() and err() can
// be polled freely.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncating means a reused outputDir never mixes an earlier run's text into new capture files.
// O_CLOEXEC keeps these descriptors out of other children, while dup2 in spawn gives this child
// copies without the flag.
int openOut(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throwErr("open " + path, errno);
    return fd;
}

// Compares byte by byte with ASCII case folding; the unsigned char cast keeps tolower defined for
// bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// exited is checked before signal. A status with neither prints unknown end, as does the default
// ExitStatus that stop returns for a Process without a child.
std::string ExitStatus::describe() const {
    if (exited) return "exit status " + std::to_string(code);
    if (signal) return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "unknown end";
}

// ---- Process ----

Process Process::spawn(std::vector<std::string> argv, std::string cwd) {
    // All other options keep their SpawnOptions defaults: the inherited environment, a private
    // output folder and the test's own process group.
    SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = std::move(cwd);
    return spawn(std::move(o));
}

Process Process::spawn(SpawnOptions opts) {
    // argv[0] serves both as the execve path and as the name of the capture files, so an empty
    // list is refused before anything is created.
    if (opts.argv.empty()) throw std::runtime_error("spawn: empty argv");
    Process p;
    std::string dir = opts.outputDir;
    // Only a folder made here is recorded in ownedDir_ for reset to remove; a caller-given
    // outputDir is left in place.
    if (dir.empty()) {
        dir = makeTempDir("tpproc-");
        p.ownedDir_ = dir;
    }
    // The test's pid plus this process-wide counter keeps tags unique. For example, if the third
    // spawn in test process 4242 runs /usr/sbin/nginx, it writes nginx.4242.2.stdout and
    // nginx.4242.2.stderr.
    static std::atomic<int> seq{0};
    std::string tag =
        fs::path(opts.argv[0]).filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(seq++);
    p.outPath_ = dir + "/" + tag + ".stdout";
    p.errPath_ = dir + "/" + tag + ".stderr";

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls run.
    std::vector<char*> argv;
    // These pointers alias the strings in opts.argv, which live in this frame until execve; after
    // fork the child uses its own copy of this memory.
    for (auto& a : opts.argv) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The sorted map merges three sources in order: inherited variables, then removals, then
    // opts.env overrides. A name that is both unset and set therefore ends with the set value.
    std::map<std::string, std::string> envMap;
    if (opts.inheritEnv) {
        for (char** e = environ; e && *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (auto& n : opts.unsetEnv) envMap.erase(n);
    for (auto& [k, v] : opts.env) envMap[k] = v;
    std::vector<std::string> envStore;
    for (auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The parent opens this and the two output files; the child moves them onto descriptors 0, 1
    // and 2, and the parent closes its copies after fork.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) throwErr("open /dev/null", errno);
    int out = -1, err = -1;
    // If creating the stderr file throws, the already opened stdout descriptor is closed as well;
    // err is never set in that case.
    try {
        out = openOut(p.outPath_);
        err = openOut(p.errPath_);
    } catch (...) {
        ::close(in);
        if (out >= 0) ::close(out);
        throw;
    }
    // The pipe reports setup failures from child to parent. Its write end closes on a successful
    // execve (O_CLOEXEC), so the parent's read sees end of file; if the child fails first, it
    // writes two ints instead.
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in), ::close(out), ::close(err);
        throwErr("pipe2", e);
    }
    // This pointer is computed before fork so the child only reads ready-made data.
    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    bool newGroup = opts.newProcessGroup;

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(in), ::close(out), ::close(err), ::close(errPipe[0]), ::close(errPipe[1]);
        throwErr("fork", e);
    }
    if (pid == 0) {
        // Sends {stage, errno} to the parent and leaves with _exit(127), so the child runs no
        // atexit handlers or destructors of the copied test state. The parent maps stages 1 to 4
        // back to a message.
        auto die = [&](int stage) {
            int e[2] = {stage, errno};
            ssize_t n = ::write(errPipe[1], e, sizeof e);
            (void)n;
            ::_exit(127);
        };
        // Default signal handling and an empty mask, whatever the test set up.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        // Ignored dispositions would otherwise survive execve. sigaction fails harmlessly for
        // SIGKILL and SIGSTOP.
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // setpgid(0, 0) makes the child the leader of a group whose id equals its pid, which
        // signalGroup relies on when it signals -pid.
        if (newGroup && ::setpgid(0, 0) != 0) die(1);
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) die(2);
        // Nothing else of the test reaches the child (the error pipe closes on exec).
        int keep = errPipe[1];
        // Closes every descriptor from 3 up except the error pipe's write end. The range below
        // keep is closed only when non-empty; for example, keep = 5 closes 3..4 and then 6 upward.
        if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
        ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
        if (cwd && ::chdir(cwd) != 0) die(3);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed, since a successful exec never returns.
        die(4);
    }
    ::close(in), ::close(out), ::close(err), ::close(errPipe[1]);
    int report[2] = {0, 0};
    ssize_t n;
    // Blocks until the child either execs (read returns 0) or reports a failure; any byte count
    // other than the full report leaves the child treated as started.
    do {
        n = ::read(errPipe[0], report, sizeof report);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    p.pid_ = pid;
    // After a reported failure the child has already called _exit(127). It is reaped here so no
    // zombie remains, and pid_ is reset so p's destructor neither kills nor waits. As the
    // exception unwinds, that destructor still removes an owned folder.
    if (n == static_cast<ssize_t>(sizeof report)) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        p.pid_ = -1;
        std::string what = report[0] == 1   ? "setpgid"
                           : report[0] == 2 ? "dup2"
                           : report[0] == 3 ? "chdir " + opts.cwd
                                            : "execve " + opts.argv[0];
        throwErr("spawn: " + what, report[1]);
    }
    return p;
}

// Delegates to move assignment; this object's members are still at their defaults, so reset does
// nothing here.
Process::Process(Process&& o) noexcept { *this = std::move(o); }

// reset kills and reaps this object's current child before taking over o's. o is left with pid -1
// and no owned folder, so its destructor leaves the moved child alone.
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        reset();
        pid_ = std::exchange(o.pid_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
        outPath_ = std::move(o.outPath_);
        errPath_ = std::move(o.errPath_);
        ownedDir_ = std::exchange(o.ownedDir_, std::string());
    }
    return *this;
}

Process::~Process() { reset(); }

// Only a child whose end has not been seen is killed; once status_ is set the child was already
// reaped and its pid may have been reused. The blocking waitpid after SIGKILL returns because
// SIGKILL cannot be caught.
void Process::reset() noexcept {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    status_.reset();
    if (!ownedDir_.empty()) {
        std::error_code ec;
        fs::remove_all(ownedDir_, ec);
        ownedDir_.clear();
    }
}

// waitpid returns 0 while the child runs and its pid once it has ended, which reaps it and caches
// the status. It returns -1 on error, which also reads as not running.
bool Process::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decode(st);
        return false;
    }
    return r == 0;
}

// A cached status answers at once, even for a zero timeout. A timeout leaves status_ empty, so a
// later call can still wait.
std::optional<ExitStatus> Process::wait(Millis timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    if (auto s = waitDeadline(pid_, timeout)) status_ = s;
    return status_;
}

bool Process::signal(int sig) {
    // Refused once the end is seen, because the pid may by then belong to another process.
    if (pid_ <= 0 || status_) return false;
    return ::kill(pid_, sig) == 0;
}

// Unlike signal, this does not check status_. kill(-pid) reaches the group whose id is pid_, which
// spawn creates when newProcessGroup is set, including members still running after the leader
// ended.
bool Process::signalGroup(int sig) {
    if (pid_ <= 0) return false;
    return ::kill(-pid_, sig) == 0;
}

// A Process without a child returns a default ExitStatus. Both the wait path and the SIGKILL path
// cache the status, so repeated calls return the same value.
ExitStatus Process::stop(Millis grace) {
    if (status_) return *status_;
    if (pid_ <= 0) return {};
    signal(SIGTERM);
    if (auto s = wait(grace)) return *s;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = decode(st);
    return *status_;
}

std::string Process::out() const { return outPath_.empty() ? std::string() : readAll(outPath_); }
std::string Process::err() const { return errPath_.empty() ? std::string() : readAll(errPath_); }

bool Process::waitOutput(std::string_view text, Millis timeout, bool fromStderr) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The whole capture file is re-read each round, so text written in pieces is found once
        // complete. Checking before running() means text written just before the end is still
        // seen.
        std::string s = fromStderr ? err() : out();
        if (s.find(text) != std::string::npos) return true;
        bool alive = running();
        if (!alive) {
            s = fromStderr ? err() : out();  // a last look after the end
            return s.find(text) != std::string::npos;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// pid_ is -1 for an empty or moved-from Process; the outputs come from the files, so they stay
// readable after the child ended.
std::string Process::dump() const {
    std::string s = "pid " + std::to_string(pid_);
    if (status_) s += ", " + status_->describe();
    s += "\n--- stdout ---\n" + out() + "\n--- stderr ---\n" + err();
    return s;
}

// ---- waiting, ports ----

bool waitUntil(const std::function<bool()>& pred, Millis timeout, Millis step) {
    // pred is called once more at the deadline, so a condition that turns true during the last
    // sleep still counts; a sleep may overshoot the deadline by up to step.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(step);
    }
}

// For port 0 the kernel picks an unused ephemeral port, and getsockname reads it back. The socket
// is closed before returning, so another process may take the port before the caller binds it.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErr("socket", errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        throwErr("bind 127.0.0.1:0", e);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // Like a server's listener: a port left in TIME_WAIT counts as free.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // INADDR_ANY makes the probe also collide with a listener bound to a single address such as
    // 127.0.0.1.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

namespace {

// Connects with a deadline; the socket (blocking again) or -1.
int connectTo(const std::string& host, int port, Clock::time_point deadline) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton performs no name lookup, so only numeric IPv4 hosts work; a host like localhost
    // gives -1.
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
            ::close(fd);
            return -1;
        }
        // POLLOUT also fires when the connect failed, so SO_ERROR tells a refused connection apart
        // from an established one.
        int soerr = 0;
        socklen_t l = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
        if (soerr != 0) {
            ::close(fd);
            return -1;
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool waitPort(int port, Millis timeout, Process* proc, const std::string& host) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Each attempt is capped at one second so a hanging connect cannot delay noticing that
        // proc ended; a refused connection returns at once and the loop retries every 50 ms.
        int fd = connectTo(host, port, std::min(deadline, Clock::now() + 1s));
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (proc && !proc->running()) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool waitPortFree(int port, Millis timeout) {
    return waitUntil([&] { return portFree(port); }, timeout);
}

namespace {

// Inodes of the sockets listening on port, from /proc/net/tcp and tcp6.
std::vector<std::string> listenerInodes(int port) {
    std::vector<std::string> out;
    char portHex[8];
    // The tables show the local port as uppercase hex after the last colon of the address; for
    // example, port 8080 appears as 1F90, matching this %04X text.
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = readFile(table);
        if (!text) continue;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // Fields are split on whitespace; the tenth field is the socket's inode.
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
            if (local.substr(colon + 1) == portHex) out.push_back(inode);
        }
    }
    return out;
}

}  // namespace

// pid holds the listener when one of its /proc/<pid>/fd links reads socket:[inode] with an inode
// from the tables. substr(8, size - 9) strips the prefix and the closing bracket, so
// socket:[12345] gives 12345. An unreadable fd folder yields no entries and false.
bool pidListensOn(pid_t pid, int port) {
    auto inodes = listenerInodes(port);
    if (inodes.empty()) return false;
    std::error_code ec;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code lec;
        auto target = fs::read_symlink(e.path(), lec).string();
        if (lec || target.rfind("socket:[", 0) != 0) continue;
        std::string inode = target.substr(8, target.size() - 9);
        if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
    }
    return false;
}

// The wait ends early once pid has ended, and the final pidListensOn call decides the answer, so
// an early end gives false.
bool waitListening(pid_t pid, int port, Millis timeout) {
    return waitUntil([&] { return pidListensOn(pid, port) || !pidAlive(pid); }, timeout, 50ms) &&
           pidListensOn(pid, port);
}

// ---- pids ----

bool pidExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The state letter follows the last ')' plus a space in /proc/<pid>/stat. Searching from the end
// copes with a command name that itself holds ')' or spaces; Z (zombie) and X (dead) count as
// ended.
bool pidAlive(pid_t pid) {
    if (!pidExists(pid)) return false;
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

// Keeps every numeric /proc entry whose parent field, the number after the state letter, equals
// this process's pid. Zombie children are included, entries that vanish mid-scan are skipped, and
// the result is sorted ascending.
std::vector<pid_t> childPids() {
    std::vector<pid_t> out;
    pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        auto stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        if (!stat) continue;
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat->substr(close + 2));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The setting applies to the whole process and affects descendants that are orphaned after this
// call.
void becomeSubreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throwErr("prctl PR_SET_CHILD_SUBREAPER", errno);
}

// Works only for this process's own children, including orphans adopted after becomeSubreaper; for
// any other pid, waitpid fails and nothing is returned at once.
std::optional<ExitStatus> waitPid(pid_t pid, Millis timeout) { return waitDeadline(pid, timeout); }

namespace {
// An unreadable link, such as that of a gone process or another user's process, gives an empty
// string.
std::string readLink(const std::string& path) {
    std::error_code ec;
    auto p = fs::read_symlink(path, ec);
    return ec ? std::string() : p.string();
}
}  // namespace

std::string exePath(pid_t pid) { return readLink("/proc/" + std::to_string(pid) + "/exe"); }
std::string cwdOf(pid_t pid) { return readLink("/proc/" + std::to_string(pid) + "/cwd"); }

// Non-numeric entries are skipped by catching stoi's exception; an unreadable folder gives an
// empty list.
std::vector<int> openFds(pid_t pid) {
    std::vector<int> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        try {
            out.push_back(std::stoi(e.path().filename().string()));
        } catch (...) {
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- files ----

std::optional<std::string> readFile(const std::string& path) {
    // Unlike readAll, a failed open gives nothing, while an empty file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The fchmod after writing applies mode exactly, since open's mode is masked by the umask and is
// ignored for a file that already exists.
void writeFile(const std::string& path, std::string_view content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throwErr("open " + path, errno);
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throwErr("write " + path, e);
        }
        off += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// Matches do not overlap because the search resumes after each match, so aaaa holds aa twice; an
// empty needle counts as zero.
std::size_t countOf(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return 0;
    std::size_t n = 0;
    for (auto p = haystack.find(needle); p != std::string_view::npos; p = haystack.find(needle, p + needle.size())) ++n;
    return n;
}

// ---- TempInstall ----

TempInstall::TempInstall(std::string_view confYml, std::string_view propertyYml) : TempInstall(NoConf{}) {
    // The delegated constructor has already made the root; conf and both files are created even
    // when the texts are empty.
    mkdir("conf");
    write("conf/conf.yml", confYml);
    write("conf/property.yml", propertyYml);
}

// The root is created with mkdtemp's mode 0700.
TempInstall::TempInstall(NoConf) { root_ = makeTempDir("tpinst-"); }

// Removal errors are absorbed by the error_code, so the destructor never throws.
TempInstall::~TempInstall() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// Plain concatenation: at("conf/x") gives <root>/conf/x.
std::string TempInstall::at(std::string_view rel) const { return root_ + "/" + std::string(rel); }

// create_directories succeeds when the folder already exists. Only the last component gets mode
// through chmod; parents keep their default mode after umask.
void TempInstall::mkdir(std::string_view rel, mode_t mode) const {
    fs::path p = at(rel);
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) throw std::runtime_error("mkdir " + p.string() + ": " + ec.message());
    ::chmod(p.c_str(), mode);
}

// Missing parents are made with the default mode after umask; writeFile then sets the file's own
// mode exactly.
void TempInstall::write(std::string_view rel, std::string_view content, mode_t mode) const {
    fs::path p = at(rel);
    if (p.has_parent_path() && !fs::exists(p.parent_path())) {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        if (ec) throw std::runtime_error("mkdir " + p.parent_path().string() + ": " + ec.message());
    }
    writeFile(p.string(), content, mode);
}

// The source is read whole into memory and written as a new file, so only its content and the
// given mode carry over.
void TempInstall::copyIn(const std::string& from, std::string_view rel, mode_t mode) const {
    auto data = readFile(from);
    if (!data) throw std::runtime_error("read " + from + ": " + errnoText(errno));
    write(rel, *data, mode);
}

std::string TempInstall::read(std::string_view rel) const {
    auto d = readFile(at(rel));
    if (!d) throw std::runtime_error("read " + at(rel) + ": " + errnoText(errno));
    return *d;
}

// Because lstat is used, a dangling symlink counts as existing.
bool TempInstall::exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(at(rel).c_str(), &st) == 0;
}

// stat follows symlinks, so a link reports its target's bits. The 07777 mask keeps the setuid,
// setgid and sticky bits as well as the permission bits.
mode_t TempInstall::mode(std::string_view rel) const {
    struct stat st;
    if (::stat(at(rel).c_str(), &st) != 0) throwErr("stat " + at(rel), errno);
    return st.st_mode & 07777;
}

// ---- HTTP ----

std::string HttpResponse::header(std::string_view name) const {
    // When a name repeats, the first matching header wins.
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

namespace {

// Decodes a chunked body; false when it is cut short or malformed.
bool dechunk(std::string_view in, std::string& out) {
    // Each chunk is a hex size line (with optional ;extensions), CRLF, the data and CRLF; a zero
    // size ends the body without reading trailers. For example, 5 CRLF hello CRLF 0 CRLF appends
    // hello and returns true. httpRequest also calls this on partial input to test whether the
    // body is complete.
    std::size_t pos = 0;
    for (;;) {
        auto eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) return false;
        std::string sizeText(in.substr(pos, eol - pos));
        auto semi = sizeText.find(';');
        if (semi != std::string::npos) sizeText.resize(semi);
        char* end = nullptr;
        unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
        if (end == sizeText.c_str()) return false;
        pos = eol + 2;
        if (size == 0) return true;
        if (pos + size + 2 > in.size()) return false;
        out.append(in.substr(pos, size));
        pos += size + 2;
    }
}

}  // namespace

std::optional<HttpResponse> httpRequest(int port, std::string_view method, std::string_view target,
                                        std::string_view body,
                                        const std::vector<std::pair<std::string, std::string>>& headers, Millis timeout,
                                        const std::string& host) {
    // One deadline covers the connect, the send and every read, so timeout bounds the whole
    // exchange.
    auto deadline = Clock::now() + timeout;
    int fd = connectTo(host, port, deadline);
    if (fd < 0) return std::nullopt;
    // Connection: close makes the server end the connection after its answer, so a body with
    // neither a length nor chunking ends at close.
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host + ":" +
                      std::to_string(port) + "\r\nConnection: close\r\n";
    bool hasLength = false;
    for (auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        if (iequals(k, "Content-Length")) hasLength = true;
    }
    // Content-Length is added only for a non-empty body the caller did not size; the caller's
    // headers are sent as given.
    if (!body.empty() && !hasLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    std::size_t off = 0;
    while (off < req.size()) {
        // MSG_NOSIGNAL turns a peer that closed early into an EPIPE error instead of a SIGPIPE
        // that would end the test.
        ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        off += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[16384];
    HttpResponse resp;
    std::size_t headerEnd = std::string::npos;
    std::optional<std::size_t> contentLength;
    bool chunked = false;
    // Each round first checks whether the body is complete, so a server that keeps the connection
    // open after a full answer does not cost the whole timeout. A chunked body is decoded from
    // scratch on every check.
    for (;;) {
        if (headerEnd != std::string::npos) {
            std::string_view rest = std::string_view(raw).substr(headerEnd);
            if (contentLength && rest.size() >= *contentLength) break;
            if (chunked) {
                std::string tmp;
                if (dechunk(rest, tmp)) break;
            }
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
            ::close(fd);
            return std::nullopt;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        // End of stream ends the loop; whether the body is complete is judged afterwards.
        if (n == 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            auto e = raw.find("\r\n\r\n");
            if (e == std::string::npos) continue;
            headerEnd = e + 4;
            std::istringstream hs(raw.substr(0, e));
            std::string line;
            std::getline(hs, line);
            if (line.rfind("HTTP/", 0) != 0 || line.size() < 12) {
                ::close(fd);
                return std::nullopt;
            }
            // atoi reads the code after HTTP/x.y and a space, so HTTP/1.1 404 Not Found gives 404;
            // the 12-character minimum above ensures offset 9 exists.
            resp.status = std::atoi(line.c_str() + 9);
            while (std::getline(hs, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string k = line.substr(0, colon);
                std::string v = line.substr(colon + 1);
                v.erase(0, v.find_first_not_of(" \t"));
                if (iequals(k, "Content-Length")) contentLength = std::stoul(v);
                if (iequals(k, "Transfer-Encoding") && v.find("chunked") != std::string::npos) chunked = true;
                resp.headers.emplace_back(std::move(k), std::move(v));
            }
            // These answers carry no body whatever their headers say, so reading stops right after
            // the header block.
            if (method == "HEAD" || resp.status == 204 || resp.status == 304) contentLength = 0;
        }
    }
    ::close(fd);
    if (headerEnd == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(raw).substr(headerEnd);
    // Chunking takes precedence over Content-Length when both are sent; with neither, everything
    // up to the close is the body.
    if (chunked) {
        if (!dechunk(rest, resp.body)) return std::nullopt;
    } else if (contentLength) {
        if (rest.size() < *contentLength) return std::nullopt;
        resp.body = std::string(rest.substr(0, *contentLength));
    } else {
        resp.body = std::string(rest);
    }
    return resp;
}

}  // namespace proc
