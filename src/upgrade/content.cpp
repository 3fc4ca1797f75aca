// Saving and replacing the application folders of the mapped modules. Archives go
// straight between the engine's stream and files; nothing is held whole in memory.
#include "upgrade/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>
#include <variant>

#include "common/channel.h"
#include "common/files.h"
#include "config/config.h"
#include "upgrade/launcher.h"

namespace upgrade {

namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::failWrap;

namespace {
// 256 KiB buffer for backup files.
constexpr std::size_t kFileBuffer = 256 * 1024;

// mkdir -p with mode 0777 before the process's mask.
Status mkdirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail("mkdir " + path + ": " + ec.message());
    return {};
}

// A file written through a buffer; flush() writes what is buffered.
class BufferedFile {
public:
    // Closes without flushing, so callers must flush before close or the buffered bytes are lost.
    ~BufferedFile() { close(); }
    Status open(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return fail("open " + path + ": " + common::sysError(errno));
        buf_.reserve(kFileBuffer);
        return {};
    }
    bool isOpen() const { return fd_ >= 0; }
    Status write(const char* d, std::size_t n) {
        // With 200 KiB buffered, a 100 KiB write flushes first and then buffers. A write of 256
        // KiB or more flushes and then goes straight to the file.
        if (buf_.size() + n > kFileBuffer) {
            auto st = flush();
            if (!st) return st;
        }
        if (n >= kFileBuffer) return writeAll(d, n);
        buf_.append(d, n);
        return {};
    }
    Status flush() {
        auto st = writeAll(buf_.data(), buf_.size());
        buf_.clear();
        return st;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Retries EINTR and continues after short writes until all n bytes are written.
    Status writeAll(const char* d, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, d, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail("write " + path_ + ": " + common::sysError(errno));
            d += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    }
    std::string path_;
    int fd_ = -1;
    std::string buf_;
};

}  // namespace

std::string moduleBackupDir(const std::string& module) { return common::joinPath(config::kBackupWorkDir, module); }
// For example, kBackupWorkDir/<module>/backup.tar.
std::string moduleBackupFile(const std::string& module) {
    return common::joinPath(moduleBackupDir(module), "backup.tar");
}
std::string modulePackagePath(const std::string& module, const std::string& modulePkg) {
    // kDecompressDir/update/<module>/<modulePkg>.
    return common::joinPath(common::joinPath(common::joinPath(config::kDecompressDir, "update"), module), modulePkg);
}

Status Launcher::upgradeContainer(const std::vector<upMapping>& mappings) const {
    if (auto st = mkdirs(config::kBackupWorkDir); !st) return failWrap("Make backup dir error", st.error());

    // Each task reports exactly one outcome: its module's name, or its error.
    using Outcome = std::variant<std::string, Error>;
    // One slot per mapping plus one, so no task ever waits on put.
    common::Channel<Outcome> outcomes(mappings.size() + 1);
    std::vector<std::thread> tasks;
    tasks.reserve(mappings.size());
    for (const auto& m : mappings) {
        // Each task copies its mapping but refers to outcomes and this, which is why all tasks are
        // joined before returning.
        tasks.emplace_back([this, m, &outcomes] {
            // postgres and fortress need no folder copy and are reported done at once.
            if (m.module == "postgres" || m.module == "fortress") {
                outcomes.put(m.module);
                return;
            }
            if (auto st = backupContainer(m); !st) {
                outcomes.put(st.error());
                return;
            }
            if (auto st = coverContainer(modulePackagePath(m.module, m.modulePkg), appFolder(m.module), m.containerId);
                !st) {
                outcomes.put(st.error());
                return;
            }
            outcomes.put(m.module);
        });
    }
    // The first error is returned; later errors are only logged.
    std::optional<Error> first;
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        auto o = outcomes.take();
        if (!o) break;
        if (auto* name = std::get_if<std::string>(&*o)) {
            config::Log().infof("module {} upgrade completion \n", *name);
        } else if (!first) {
            first = std::get<Error>(*o);
        } else {
            config::Log().errorf("module upgrade failed: {}", std::get<Error>(*o).msg);
        }
    }
    // Joined only after one outcome per mapping has been taken, so every task has already put its
    // result.
    for (auto& t : tasks) t.join();
    if (first) return failWrap("upgrade completion failed", *first);
    return {};
}

Status Launcher::backupContainer(const upMapping& m) const {
    auto cli = client();
    if (!cli) return std::unexpected(cli.error());
    const std::string folder = appFolder(m.module);
    const std::string dir = moduleBackupDir(m.module);
    const std::string file = moduleBackupFile(m.module);

    BufferedFile out;
    bool started = false;
    std::optional<Error> writeErr;
    // The backup folder and file are made when the stream arrives, not before.
    auto begin = [&]() -> Status {
        started = true;
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) return fail("remove " + dir + ": " + ec.message());
        if (auto st = mkdirs(dir); !st) return st;
        return out.open(file);
    };
    auto sink = [&](const char* d, std::size_t n) -> Status {
        if (!started) {
            if (auto st = begin(); !st) {
                writeErr = common::wrap("Copy file from container failed", st.error());
                return fail(*writeErr);
            }
        }
        if (auto st = out.write(d, n); !st) {
            writeErr = common::wrap("Copy file from container failed", st.error());
            return fail(*writeErr);
        }
        return {};
    };
    auto got = (*cli)->CopyFromContainerIfExists(m.containerId, folder, sink);
    // Checked before got, so an error from the sink is reported instead of the engine error it
    // caused.
    if (writeErr) return fail(*writeErr);
    if (!got) return std::unexpected(got.error());  // the engine's error, unchanged
    if (!*got) {
        config::Log().infof("container {} target dir {} is not exists\n", m.module, folder);
        return {};
    }
    // If no bytes arrived, begin has not run yet, so it runs here and the empty backup file is
    // still created.
    if (!started) {  // an empty stream still makes an (empty) backup
        if (auto st = begin(); !st) return failWrap("Copy file from container failed", st.error());
    }
    auto flushed = out.flush();
    config::Log().infof("module {} backup completion\n", m.module);
    out.close();
    if (!flushed) return failWrap("Copy file from container failed", flushed.error());
    return {};
}

Status Launcher::coverContainer(const std::string& pkgPath, const std::string& folder,
                                const std::string& containerId) const {
    const int fd = ::open(pkgPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failWrap("Open file error ", Error{"open " + pkgPath + ": " + common::sysError(errno)});
    // Closes the package on every return, including a failed client().
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto cli = client();
    if (!cli) return failWrap("Copy file to container failed", cli.error());
    // The read callback returns the byte count read, 0 at end of file, and retries EINTR. fd stays
    // open until closer runs after CopyToContainer returns.
    auto st = (*cli)->CopyToContainer(containerId, folder, [fd](char* b, std::size_t cap) -> Result<std::size_t> {
        for (;;) {
            ssize_t n = ::read(fd, b, cap);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail("read package: " + common::sysError(errno));
        }
    });
    if (!st) return failWrap("Copy file to container failed", st.error());
    return {};
}

}  // namespace upgrade
