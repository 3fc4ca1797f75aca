/*
 * Runs the packet scan on a CronScheduler. Every scheduled call builds a temporary CronWrap that
 * shares only the State, so passes need nothing from the object that started them. scanPacket
 * counts itself as running, serialises with the pass mutex, and checks the status and the
 * operations lock before calling doScan. doScan takes one entry from the external folder, reads
 * its description with checkValidate, unpacks it into WorkDecomp when it is newer than the local
 * version, and renames it into the tmp folder. waitIdle blocks on the running count that
 * scanPacket keeps.
 */
#include "release/scan_job.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <filesystem>

#include "common/ops_lock.h"
#include "common/version.h"
#include "config/config.h"
#include "release/discovery.h"
#include "release/packet.h"
#include "status/status.h"

namespace release {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMoveError = "move file to work packet error ";
constexpr const char* kNoVersionFile = "packet file didn't contains version file";

// rename moves only within one filesystem, so the external folder and kTmpDir must share one.
Status movePacket(const std::string& from, const std::string& name) {
    ::mkdir(config::kTmpDir, 0777);  // made at start; again in case an operator removed it
    std::string to = std::string(config::kTmpDir) + "/" + name;
    if (::rename(from.c_str(), to.c_str()) != 0)
        return common::fail(fmt::format("rename {} {}: {}", from, to, common::sysError(errno)));
    return {};
}

}  // namespace

// running counts every pass between entry and exit, including those that return early. waiting is
// true while one pass is blocked on lock.
struct CronWrap::State {
    std::mutex lock;  // one pass at a time
    std::atomic<bool> waiting{false};
    std::mutex runMu;
    std::condition_variable runCv;
    int running = 0;
};

std::string& scanSchedule() {
    static std::string s = "20 * * * * *";
    return s;
}

common::Logger& cronLog() {
    static common::Logger logger("log/cron.log");
    return logger;
}

std::unique_ptr<CronWrap> CronWrap::Create() {
    std::unique_ptr<CronWrap> c(new CronWrap());
    c->state_ = std::make_shared<State>();
    return c;
}

CronWrap::~CronWrap() { Stop(); }

void CronWrap::Start() {
    auto expr = CronExpr::parse(scanSchedule());
    if (!expr) {
        cronLog().errorf("task error {}", expr.error().msg);
        return;
    }
    // Passes may outlive this object (Stop does not wait): they share the state only.
    std::shared_ptr<State> st = state_;
    // The lambda, being inside a member, can use the private constructor. The pass object's own
    // cron_ is never started, and its destructor stops only that one.
    cron_.Start(*expr, [st] {
        CronWrap pass;
        pass.state_ = st;
        pass.scanPacket();
    });
}

void CronWrap::Stop() { cron_.Stop(); }

// The predicate form rechecks after each wakeup and returns at once when no pass is counted.
void CronWrap::waitIdle() {
    std::unique_lock lk(state_->runMu);
    state_->runCv.wait(lk, [&] { return state_->running == 0; });
}

void CronWrap::scanPacket() {
    State& st = *state_;
    {
        std::lock_guard lk(st.runMu);
        ++st.running;
    }
    // The decrement runs on every return path. notify_all wakes waitIdle when running reaches 0.
    struct Done {
        State& st;
        ~Done() {
            std::lock_guard lk(st.runMu);
            --st.running;
            st.runCv.notify_all();
        }
    } done{st};

    std::unique_lock passLock(st.lock, std::try_to_lock);
    if (!passLock) {
        // A long pass is under way: wait for it, unless another pass already does.
        if (st.waiting.exchange(true)) return;
        passLock.lock();
        // Cleared after the lock is won, so the next overlap may wait again.
        st.waiting = false;
    }
    try {
        if (status::ObtainAppStatus() != status::kServing) return;
        // The operations lock is held until scanPacket returns, which covers the whole of doScan.
        std::unique_lock ops(common::OperationsLock(), std::try_to_lock);
        if (!ops) return;  // a backup or restore is under way: the next pass tries again
        if (auto s = doScan(); !s) cronLog().errorf("task error {}", s.error().msg);
    } catch (const std::exception& e) {
        cronLog().errorf("task error {}", e.what());
    } catch (...) {
        cronLog().error("task error unknown failure");
    }
}

Status CronWrap::doScan() {
    const std::string dir = config::kExternalDir;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return common::failWrap("open external error ",
                                common::Error{fmt::format("open {}: {}", dir, common::sysError(errno))});
    std::string name;
    // errno is zeroed because readdir returns null both at the end of the folder and on error.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        name = std::move(n);
        break;
    }
    // errno is saved before closedir can change it.
    int err = errno;
    ::closedir(d);
    if (name.empty()) {
        if (err) return common::fail(fmt::format("readdirent {}: {}", dir, common::sysError(err)));
        return {};
    }
    const std::string packet = dir + "/" + name;

    // A packet without a readable description is renamed under its plain name; the rename result
    // is ignored.
    auto found = checkValidate(packet);
    if (!found) {
        config::Log().error(std::string("move file to work packet error") + found.error().msg);
        (void)movePacket(packet, name);
        return common::failWrap(kMoveError, found.error());
    }
    if (!*found) {
        config::Log().error(kNoVersionFile);
        (void)movePacket(packet, name);
        return common::fail(kNoVersionFile);
    }
    const HostLatest& latest = **found;
    cronLog().info("cron job has started");
    auto prop = config::GetProperty();
    if (!prop) return common::fail(prop.error());

    std::optional<common::Error> unpackError;
    // acceptPacket must succeed before decompress runs. A packet not newer than the local version
    // is only moved aside.
    if (common::Compare(prop->LocalVersion, latest.LatestVersion) < 0) {
        Status s = acceptPacket(packet);
        if (s) s = decompress(packet, WorkDecomp);
        if (!s) {
            // A half-unpacked release must not be offered for an upgrade: leave the
            // unpack folder empty and report the failure once the packet is aside.
            config::Log().errorf("decompress packet {} error {}", name, s.error().msg);
            std::error_code ec;
            fs::remove_all(WorkDecomp, ec);
            fs::create_directories(WorkDecomp, ec);
            unpackError = s.error();
        }
    }
    // The prefix is the current Unix time in seconds, so the same name dropped twice is kept under
    // different names unless both passes fall in the same second.
    std::string newName = std::to_string(std::time(nullptr)) + name;
    if (auto m = movePacket(packet, newName); !m) return common::failWrap(kMoveError, m.error());
    cronLog().infof("move external file {} to packet completion", newName);
    // An unpack error is reported only after the move, so the packet leaves the external folder
    // either way.
    if (unpackError) return common::failWrap(fmt::format("unpack {}", name), *unpackError);
    return {};
}

}  // namespace release
