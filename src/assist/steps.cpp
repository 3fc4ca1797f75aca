/*
 * Carries out assist's hand-over steps in the installation folder and logs each one to
 * log/assist.log. The old agent is watched through a process file descriptor when one can be
 * opened, and otherwise by process id. The new executable is made runnable and moved over ./agent.
 * The release's agent version is then written to the property file, and the previous value is
 * returned so that main can put it back if the new agent fails to start.
 */
#include "assist/steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/timing.h"
#include "upgrade/self_update.h"

namespace assist {

namespace {

// Created by initLog, or by Log on first use with the current folder.
std::unique_ptr<common::Logger> gLog;

constexpr const char* kNewAgent = "work/decompress/assist/agent";

// The old agent, held through a process file descriptor where the kernel has them:
// the checks and the kill then reach that very process even if its id is reused by
// another one during the wait.
class Watched {
public:
    explicit Watched(pid_t pid) : pid_(pid) {
        // Any other failure leaves fd_ at -1 and gone_ false, so alive and kill fall back to the
        // process id.
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            fd_ = static_cast<int>(fd);
            ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
        } else if (errno == ESRCH) {
            gone_ = true;  // already ended before the first check
        }
    }
    ~Watched() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool alive() const {
        if (gone_) return false;
        if (fd_ >= 0) {
            // Readable once the process has ended (an unreaped one counts as ended).
            pollfd p{fd_, POLLIN, 0};
            return ::poll(&p, 1, 0) == 0;
        }
        // EPERM means the process exists but may not be signalled, so it still counts as alive.
        return ::kill(pid_, 0) == 0 || errno == EPERM;
    }
    void kill() const {
        if (fd_ >= 0)
            ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
        else if (!gone_)
            ::kill(pid_, SIGKILL);
    }

private:
    pid_t pid_;
    int fd_ = -1;
    bool gone_ = false;
};

}  // namespace

void initLog(const std::string& startDir) {
    std::string dir = common::joinPath(startDir, "log");
    ::mkdir(dir.c_str(), 0777);  // failure shows up when the first entry is written
    gLog = std::make_unique<common::Logger>(common::joinPath(dir, "assist.log"));
}

common::Logger& Log() {
    if (!gLog) initLog(".");
    return *gLog;
}

std::string GetWorkPath(const std::string& startDir) {
    Log().infof("pwd:{}", startDir);
    // Started by the agent: the working directory is the installation folder itself,
    // recognisable by its conf folder (even when its own path holds a folder "work").
    if (common::IsDir(common::joinPath(startDir, "conf"))) return startDir;
    // Otherwise workRootOf decides; when it gives no answer, the start folder itself is used.
    if (auto root = upgrade::workRootOf(startDir)) {
        Log().infof("getWork path:{}", startDir);
        return *root;
    }
    return startDir;
}

bool Exist(const std::string& path) {
    struct stat st;
    // Errors other than ENOENT, such as EACCES, count as existing, so a path that cannot be
    // checked is not taken as absent.
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status checkCondition() {
    bool hasAssist = false;
    // Any entry whose name contains "assist" counts, file or folder; a folder that cannot be
    // opened counts as holding none.
    if (DIR* d = ::opendir(config::kDecompressDir)) {
        while (dirent* e = ::readdir(d)) {
            if (std::string_view(e->d_name).find("assist") != std::string_view::npos) {
                hasAssist = true;
                break;
            }
        }
        ::closedir(d);
    }
    if (!hasAssist) return common::fail("no such dir : assist");
    if (!Exist(kNewAgent)) return common::fail("no such file : agent");
    return {};
}

bool waitAgentShutdown(pid_t pid) {
    auto& log = Log();
    log.info("等待agent结束");
    Watched old(pid);
    const auto& t = common::timing();
    // The loop always runs all assistWaitChecks steps, even after the agent ends, so the wait
    // lasts assistWaitChecks times assistWaitStep before the final check.
    for (int i = 0; i < t.assistWaitChecks; ++i) {
        if (old.alive()) log.info("agent进程号存在-- 等待agent结束");
        std::this_thread::sleep_for(t.assistWaitStep);
    }
    if (!old.alive()) {
        log.info("agent进程号不存在-- ");
        log.info("等待agent已结束");
        return false;
    }
    log.info("agent进程号存在-- 强制结束");
    // The signal goes to the watched process; with a descriptor it cannot reach another process
    // that took over the id.
    old.kill();
    return true;
}

Status moveAgent() {
    auto& log = Log();
    log.info("移动agent");
    if (auto s = upgrade::makeExecutable(kNewAgent); !s) return s;
    log.info("agentFile file mode change:0755");
    std::string root = ".";
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) root = buf;
    // The move runs only after the mode change succeeded, so a failed chmod leaves the release
    // file where it was.
    auto moved = upgrade::moveReplacing(kNewAgent, "agent");
    log.infof("mv agent from {} to {}", common::joinPath(root, kNewAgent), common::joinPath(root, "agent"));
    if (!moved) {
        log.error(moved.error().msg);
        log.info("移动agent结束");
        return moved;
    }
    log.info("移动agent结束");
    return {};
}

Result<Version> GetVersion() {
    std::ifstream in(upgrade::kReleaseVersionFile, std::ios::binary);
    if (!in) return common::fail(std::string("open ") + upgrade::kReleaseVersionFile + ": " + common::sysError(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return common::fail(std::string("read ") + upgrade::kReleaseVersionFile + ": read failed");
    // decodeAgentVersion reads the version out of the whole file text, and its error becomes this
    // call's error.
    auto v = upgrade::decodeAgentVersion(ss.str());
    if (!v) return common::fail(v.error());
    Version out;
    out.AgentVersion = *v;
    return out;
}

Result<std::string> PersistAgentVersion() {
    auto& log = Log();
    log.info("持久化agent版本号 ");
    // The number in the log tells which step failed: 1 reading the property file, 2 reading the
    // release version, 3 writing the new value.
    auto failed = [&](int n, const common::Error& e) {
        log.error(e.msg);
        log.infof("持久化agent版本号结束,出现异常{}: {}", n, e.msg);
        return common::fail(e);
    };
    auto prop = config::GetProperty();
    if (!prop) return failed(1, prop.error());
    auto ver = GetVersion();
    if (!ver) return failed(2, ver.error());
    // Saved before the overwrite: this is the value main hands to RollbackPersistAgentVersion.
    std::string last = prop->AgentVersion;
    prop->AgentVersion = ver->AgentVersion;
    // Written to a temporary file and renamed: never a half-written property file.
    if (auto s = config::PersistProp(*prop); !s) return failed(3, s.error());
    log.info("持久化agent版本号结束");
    return last;
}

Status runAgent(const std::string& workRoot) {
    auto& log = Log();
    log.info("运行agent");
    std::string path = common::joinPath(workRoot, "agent");
    log.info("work path: " + workRoot);
    log.info("agent path: " + path);
    log.info("execFile " + path);
    // If this fails, main rolls the recorded version back.
    auto pid = upgrade::startProcess(path, {}, true);
    if (!pid) {
        log.error(pid.error().msg);
        log.info("运行agent结束,出现异常: " + pid.error().msg);
        return common::fail(pid.error());
    }
    log.info("运行agent结");
    return {};
}

Status RollbackPersistAgentVersion(const std::string& lastVersion) {
    auto& log = Log();
    log.info("回滚版本号");
    auto failed = [&](const common::Error& e) {
        log.error(e.msg);
        log.info("回滚版本号结束,出现异常: " + e.msg);
        return common::fail(e);
    };
    // Reads the property file afresh and changes only AgentVersion, so the other fields keep what
    // is on disk now.
    auto prop = config::GetProperty();
    if (!prop) return failed(prop.error());
    prop->AgentVersion = lastVersion;
    if (auto s = config::PersistProp(*prop); !s) return failed(s.error());
    log.info("回滚版本号结束");
    return {};
}

}  // namespace assist
