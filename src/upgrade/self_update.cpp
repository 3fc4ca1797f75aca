/*
 * Implements the agent side of the self-update hand-over and the helpers that the hand-over
 * shares. RunAgentAssist reads the agent's default port and checks that the release folder has an
 * entry named assist. It then makes that entry mode 0755 with makeExecutable, moves it into the
 * working directory with moveReplacing, and launches it with startProcess, passing the agent's own
 * pid and the port. moveReplacing tries a plain rename and falls back to copyReplacing only when
 * the rename fails with EXDEV. parsePid, workRootOf and decodeAgentVersion are pure string
 * functions that share no state.
 */
#include "upgrade/self_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <random>

#include "common/defaults.h"
#include "common/files.h"
#include "config/config.h"

// The process environment, handed unchanged to posix_spawn so that the child inherits the caller's
// variables.
extern char** environ;

namespace upgrade {

namespace {

std::string currentDir() {
    char buf[4096];
    // Falls back to "." when getcwd fails, for example when the path does not fit the 4096-byte
    // buffer, so callers get a relative path instead of an error.
    if (::getcwd(buf, sizeof buf)) return buf;
    return ".";
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bytes are widened through unsigned char before std::tolower, because passing a negative
        // char is undefined behaviour; only strings of equal length can match.
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// Copies from into a fresh temporary file beside to (mode 0755, synced) and renames it
// over to; used when from and to are on different file systems.
Status copyReplacing(const std::string& from, const std::string& to) {
    // O_NOFOLLOW makes a symbolic link at from fail to open, so its target is never copied.
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return common::fail("open " + from + ": " + common::sysError(errno));
    std::size_t slash = to.rfind('/');
    std::string dir = slash == std::string::npos ? "." : to.substr(0, slash);
    std::string base = slash == std::string::npos ? to : to.substr(slash + 1);
    std::random_device rd;
    // The temporary name is hidden by a leading dot and sits in to's own folder, so the final
    // rename stays on one file system. A random suffix, as in .assist.new12345, keeps runs apart,
    // and O_EXCL below turns a name clash into an error instead of reusing an existing file.
    std::string tmp = dir + "/." + base + ".new" + std::to_string(rd());
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return common::fail("open " + tmp + ": " + common::sysError(e));
    }
    // Every failure after both descriptors are open goes through bail, which closes both and
    // removes the partial temporary file, leaving to untouched.
    auto bail = [&](const std::string& what, int e) {
        ::close(in);
        ::close(out);
        ::unlink(tmp.c_str());
        return common::fail(what + ": " + common::sysError(e));
    };
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return bail("read " + from, errno);
        }
        if (n == 0) break;
        // Reads and writes interrupted by a signal are retried, and this inner loop handles short
        // writes by advancing off until all n bytes are out.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return bail("write " + tmp, errno);
            }
            off += w;
        }
    }
    // The file was created 0700 and becomes 0755 only after its whole content is written; fsync
    // before the rename makes to name either the old file or the complete new one after a crash.
    if (::fchmod(out, 0755) != 0) return bail("chmod " + tmp, errno);
    if (::fsync(out) != 0) return bail("sync " + tmp, errno);
    ::close(in);
    if (::close(out) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return common::fail("close " + tmp + ": " + common::sysError(e));
    }
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return common::fail("rename " + from + " " + to + ": " + common::sysError(e));
    }
    ::unlink(from.c_str());
    return {};
}

}  // namespace

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& args, bool newSession) {
    // store owns the strings, so the char pointers in argv stay valid until posix_spawn returns;
    // argv[0] is path, and the list ends with the null pointer that exec requires.
    std::vector<std::string> store;
    store.reserve(args.size() + 1);
    store.push_back(path);
    for (auto& a : args) store.push_back(a);
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // Descriptors 0, 1 and 2 are reopened on /dev/null in the child, so it never writes into the
    // caller's terminal or pipes.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Whatever the caller holds open (listening socket, connections, log files) stays
    // behind, including descriptors opened without close-on-exec by a library.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The caller may block or catch signals on its own threads; the child starts clean.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Setting default handling over the full signal set resets, in the child, every signal that
    // the caller catches.
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not errno, which is why rc is what
    // goes to sysError.
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return common::fail("fork/exec " + path + ": " + common::sysError(rc));
    return pid;
}

Status makeExecutable(const std::string& path) {
    // Opening with O_NOFOLLOW and changing the mode through the descriptor makes the type check
    // and the chmod apply to the same file; a symlink fails with ELOOP and gets its own message.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP) return common::fail("open " + path + ": is a symbolic link");
        return common::fail("open " + path + ": " + common::sysError(e));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return common::fail("stat " + path + ": " + common::sysError(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return common::fail("chmod " + path + ": not a regular file");
    }
    if (::fchmod(fd, 0755) != 0) {
        int e = errno;
        ::close(fd);
        return common::fail("chmod " + path + ": " + common::sysError(e));
    }
    ::close(fd);
    return {};
}

Status moveReplacing(const std::string& from, const std::string& to) {
    // A rename on one file system replaces to atomically. Only EXDEV, meaning different file
    // systems, falls back to the copy; any other error is returned as it is.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    int e = errno;
    if (e == EXDEV) return copyReplacing(from, to);
    return common::fail("rename " + from + " " + to + ": " + common::sysError(e));
}

std::optional<pid_t> parsePid(std::string_view arg) {
    // Anything over 10 characters cannot be a pid, and the digit loop rejects signs, spaces and
    // letters up front, so "+12" or "12a" give nothing.
    if (arg.empty() || arg.size() > 10) return std::nullopt;
    for (char c : arg)
        if (c < '0' || c > '9') return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
    // from_chars must consume every character; because the length is capped at 10 digits, the
    // value cannot overflow long long.
    if (ec != std::errc() || p != arg.data() + arg.size()) return std::nullopt;
    // Linux pids stay below 2^22.
    if (v <= 0 || v > (1 << 22)) return std::nullopt;
    // Worked bounds: "0" is refused, "4194304" (2^22) is accepted, and "4194305" is refused.
    return static_cast<pid_t>(v);
}

std::optional<std::string> workRootOf(std::string_view cwd) {
    // Components are matched whole: an installation under /srv/network is not cut at
    // "work" inside "network".
    std::size_t end = cwd.size();
    while (end > 0 && cwd[end - 1] == '/') --end;
    // Walks the components from the right. For /opt/tp/work/decompress/assist it checks assist,
    // then decompress, then work, whose slash is at index 7, so the result is /opt/tp.
    while (end > 0) {
        std::size_t slash = cwd.rfind('/', end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (cwd.substr(begin, end - begin) == "work") {
            // A leading "work" with no slash before it, as in "work/x", means the installation is
            // the current directory, so "." is returned.
            if (slash == std::string_view::npos) return std::string(".");
            std::size_t parentEnd = slash;
            while (parentEnd > 0 && cwd[parentEnd - 1] == '/') --parentEnd;
            // Repeated slashes before work are skipped; when nothing is left, as with "/work" or
            // "//work", the root "/" is returned.
            return parentEnd == 0 ? std::string("/") : std::string(cwd.substr(0, parentEnd));
        }
        // The first component was checked without a match, so the search ends with nothing.
        if (slash == std::string_view::npos) break;
        end = slash;
        while (end > 0 && cwd[end - 1] == '/') --end;
    }
    return std::nullopt;
}

Result<std::string> decodeAgentVersion(std::string_view text) {
    boost::system::error_code ec;
    // The error-code overload of parse reports malformed text in ec instead of throwing.
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return common::fail("decode version.json: " + ec.message());
    if (!v.is_object()) return common::fail("decode version.json: the document is not a JSON object");
    std::string agentVersion;
    for (const auto& kv : v.as_object()) {
        // Every key that equals agentVersion when case is ignored is considered, and a null value
        // is skipped. When several keys match, the last non-null one iterated wins. A document
        // without the key yields an empty string, not an error.
        if (!iequals(kv.key(), "agentVersion")) continue;
        if (kv.value().is_null()) continue;
        if (!kv.value().is_string()) return common::fail("decode version.json: agentVersion is not a text");
        agentVersion = std::string(kv.value().as_string());
    }
    return agentVersion;
}

Status RunAgentAssist() {
    auto& log = config::Log();
    log.info("开始更新agent,准备启动assist---");
    // The port the agent listens on: the options hold their declared defaults.
    common::Options opts;
    auto fields = common::optionFields(opts);
    // A failure to fill the defaults is logged and returned before anything in the release folder
    // is touched.
    if (auto s = common::ApplyDefaultValues(fields); !s) {
        log.errorf("Update server version failed: {}", s.error().msg);
        return s;
    }
    const std::string port = opts.Port;

    DIR* d = ::opendir(kReleaseAssistDir);
    if (!d) return common::fail(std::string("open ") + kReleaseAssistDir + ": " + common::sysError(errno));
    bool found = false;
    // Only the presence of an entry named exactly assist is checked here; makeExecutable later
    // refuses anything that is not a regular file.
    while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) == "assist") {
            found = true;
            break;
        }
    }
    ::closedir(d);
    if (!found) return common::fail("assist not exist");

    const std::string from = std::string(kReleaseAssistDir) + "/assist";
    const std::string cwd = currentDir();
    const std::string to = cwd + "/assist";
    // The mode is set on the release copy before the move, so the file lands in place already
    // executable, and a symlink is refused before anything moves.
    if (auto s = makeExecutable(from); !s) return s;
    log.info("assist file mode change:0755");
    auto moved = moveReplacing(from, to);
    // The move is logged before its outcome is checked, so this line appears whether or not the
    // move succeeded.
    log.infof("mv assist from {} to {}", common::joinPath(cwd, from), to);
    if (!moved) return moved;
    // assist receives the agent's pid and port as its two arguments. newSession is false, so
    // assist stays in the agent's session and process group.
    auto pid = startProcess(to, {std::to_string(::getpid()), port}, false);
    if (!pid) return common::fail(pid.error());
    // Success means only that the spawn succeeded; this function does not end the agent itself.
    log.info("agentAssist is starting,this agent will exit ,pid=" + std::to_string(::getpid()));
    return {};
}

}  // namespace upgrade
