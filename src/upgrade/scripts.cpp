/*
 * Runs the upgrade's script files inside the database and directory containers, and runs shell
 * scripts on the host. Each file is first copied into the container's /tmp/ as a one-entry tar
 * stream from TarSourceFromFilePath: a libarchive-made header, then the file's bytes, then zero
 * padding. An exec of psql, pg_restore or ldapadd then reads the file there, and ExecLineReader
 * logs its output line by line. The folder handlers walk a folder's files, fetch the target
 * container id for each file through the ScriptContext callbacks, and stop at the first failure.
 * Each executed file also records its rollback twin for the rollback step.
 */
#include "upgrade/scripts.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "common/files.h"
#include "common/timing.h"
#include "config/config.h"
#include "rollback/rollback_info.h"

extern char** environ;

namespace upgrade {

using common::fail;
using common::sysError;

namespace {

// The longest output line ExecLineReader accepts, 65536 bytes, with or without a newline.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr const char* kContainerTmp = "/tmp/";

std::string baseName(const std::string& p) {
    auto pos = p.rfind('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Entries of a folder in the order the file system lists them; none when it cannot
// be opened. second: whether the entry is a folder (links followed).
std::vector<std::pair<std::string, bool>> listDir(const std::string& dir) {
    std::vector<std::pair<std::string, bool>> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        // The file system's listing order is kept, not sorted, so files run in that order.
        out.emplace_back(n, common::IsDir(common::joinPath(dir, n)));
    }
    ::closedir(d);
    return out;
}

std::string userName(uid_t id) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    // A failed lookup, an unknown id or a too-small buffer yields an empty name, which is written
    // into the header as is.
    if (getpwuid_r(id, &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_name;
    return {};
}
std::string groupName(gid_t id) {
    struct group gr, *res = nullptr;
    std::vector<char> buf(16384);
    if (getgrgid_r(id, &gr, buf.data(), buf.size(), &res) == 0 && res) return res->gr_name;
    return {};
}

// Serialises one tar header for the file (its data and the end blocks follow).
Result<std::string> tarHeaderFor(const std::string& path, const struct stat& st) {
    std::string header;
    archive* a = archive_write_new();
    if (!a) return fail("archive: out of memory");
    archive_write_set_format_pax_restricted(a);
    // A block size of 0 stops libarchive from padding output to a record size, so the captured
    // bytes are the header alone.
    archive_write_set_bytes_per_block(a, 0);
    struct Capture {
        std::string* out;
        bool on = true;
    } cap{&header};
    auto cb = [](archive*, void* c, const void* buf, size_t n) -> la_ssize_t {
        auto* k = static_cast<Capture*>(c);
        if (k->on) k->out->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    archive_write_open2(a, &cap, nullptr, cb, nullptr, nullptr);
    archive_entry* e = archive_entry_new();
    archive_entry_copy_stat(e, &st);
    archive_entry_set_pathname(e, baseName(path).c_str());
    archive_entry_set_uname(e, userName(st.st_uid).c_str());
    archive_entry_set_gname(e, groupName(st.st_gid).c_str());
    archive_entry_unset_atime(e);
    archive_entry_unset_ctime(e);
    archive_entry_unset_birthtime(e);
    // Only the whole-second mtime is kept; the other times are unset.
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, 0);
    archive_entry_set_nlink(e, 1);
    int r = archive_write_header(a, e);
    std::string err = r == ARCHIVE_OK ? "" : (archive_error_string(a) ? archive_error_string(a) : "tar header");
    cap.on = false;  // the padding written when the unfinished entry is dropped is not ours
    archive_entry_free(e);
    archive_write_free(a);
    if (!err.empty()) return fail("tar header for " + path + ": " + err);
    return header;
}

}  // namespace

std::vector<std::string> psqlCommand(const std::string& name) {
    // These commands read the file from /tmp/, where executeOneFile copied it under its base name.
    return {"psql", "-U", "postgres", "-d", "postgres", "-f", kContainerTmp + name};
}
std::vector<std::string> pgRestoreCommand(const std::string& name) {
    return {"pg_restore", "-U", "postgres", "-d", "postgres", "--clean", kContainerTmp + name};
}
std::vector<std::string> ldapAddCommand(const std::string& name, const std::string& password) {
    return {"ldapadd", "-D", kLdapBindDn,          "-w", password, "-p", kLdapPort, "-h",
            kLdapHost, "-f", kContainerTmp + name, "-c"};
}

// Masks the argument after "-w", the LDAP password. For example, {"ldapadd","-w","pw"} becomes
// "ldapadd -w ******".
std::string commandForLog(const std::vector<std::string>& cmd) {
    std::string out;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (i) out += ' ';
        out += (i > 0 && cmd[i - 1] == "-w") ? "******" : cmd[i];
    }
    return out;
}

Result<engine::Source> TarSourceFromFilePath(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a regular file is accepted and sent under the link's own
    // name.
    if (::stat(path.c_str(), &st) != 0) return fail("stat " + path + ": " + sysError(errno));
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path + ": " + sysError(errno));
    auto header = tarHeaderFor(path, st);
    if (!header) {
        ::close(fd);
        return fail(header.error());
    }
    struct State {
        int fd = -1;
        std::string head;  // header, then nothing
        std::size_t headOff = 0;
        std::int64_t left = 0;  // file bytes still to send
        std::size_t tail = 0;   // padding of the data plus the two end blocks
        std::string path;
        ~State() {
            if (fd >= 0) ::close(fd);
        }
    };
    std::int64_t size = st.st_size;
    // Tar data is stored in 512-byte blocks. A 1000-byte file leaves 1000 % 512 = 488 bytes, so 24
    // bytes of padding are needed. A 1024-byte file gives (512 - 0) % 512 = 0.
    std::size_t pad = static_cast<std::size_t>((512 - size % 512) % 512);
    auto s = std::make_shared<State>();
    s->fd = fd;
    s->head = std::move(*header);
    s->left = size;
    // The 1024 extra bytes are the two zero blocks that end a tar archive.
    s->tail = pad + 1024;
    s->path = path;
    // The source is called repeatedly and fills buf in three phases: header, file data, zero tail.
    // It returns 0 only once the tail is used up, which marks the end of the stream. Shared state
    // keeps the descriptor open until the last copy of the callback is gone.
    return engine::Source([s](char* buf, std::size_t cap) -> Result<std::size_t> {
        if (s->headOff < s->head.size()) {
            std::size_t n = std::min(cap, s->head.size() - s->headOff);
            std::memcpy(buf, s->head.data() + s->headOff, n);
            s->headOff += n;
            return n;
        }
        if (s->left > 0) {
            for (;;) {
                // Reads are capped at the bytes still owed, so a file that grew after stat does
                // not overrun the size written in the header.
                ssize_t n = ::read(s->fd, buf, std::min<std::int64_t>(s->left, static_cast<std::int64_t>(cap)));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail("read " + s->path + ": " + sysError(errno));
                // End of file before the header's size is reached fails, because a shorter entry
                // would make the archive invalid.
                if (n == 0) return fail("read " + s->path + ": file shrank while it was sent");
                s->left -= n;
                return static_cast<std::size_t>(n);
            }
        }
        std::size_t n = std::min(cap, s->tail);
        std::memset(buf, 0, n);
        s->tail -= n;
        return n;
    });
}

// Builds the whole archive in memory by draining the source until it returns 0.
Result<std::string> GetTarBufferFromFilePath(const std::string& path) {
    auto src = TarSourceFromFilePath(path);
    if (!src) return fail(src.error());
    std::string out;
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = (*src)(buf.data(), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
}

Status CopyOneFileToContainer(const ScriptContext& ctx, const std::string& containerId, const std::string& path,
                              const std::string& folder) {
    // The path is checked before the client, so a missing file is reported even when there is no
    // client.
    if (!common::IsExist(path)) return fail("stat " + path + ": " + sysError(ENOENT));
    if (!ctx.cli) return fail(ctx.cliError);
    std::string name = baseName(path);
    // A name ending in ".tar" is passed by path to CopyFileToContainer. Any other file is wrapped
    // first in a one-entry tar stream.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tar") == 0)
        return ctx.cli->CopyFileToContainer(containerId, folder, path);
    auto src = TarSourceFromFilePath(path);
    if (!src) return fail(src.error());
    return ctx.cli->CopyToContainer(containerId, folder, std::move(*src));
}

Status CopyOnePostgreRestoreFileToContainer(const ScriptContext& ctx, const std::string& containerId,
                                            const std::string& path, const std::string& folder) {
    if (!common::IsExist(path)) return fail("stat " + path + ": " + sysError(ENOENT));
    if (!ctx.cli) return fail(ctx.cliError);
    // Dumps can be large: the archive is streamed from disk, not built in memory.
    auto src = TarSourceFromFilePath(path);
    if (!src) return fail(src.error());
    return ctx.cli->CopyToContainer(containerId, folder, std::move(*src));
}

// The twin lies in rollback/<kind>/ beside the script's parent folder. For "/u/s1/postgres/a.sql"
// with kind "postgres", the twin is "/u/s1/rollback/postgres/a.sql". The result is empty when the
// twin does not exist or the path has no folder.
std::string getRollbackPathFromScriptAbsolutePath(const std::string& path, const std::string& kind) {
    auto slash = path.rfind('/');
    std::string scriptDir = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    auto up = scriptDir.rfind('/');
    std::string step = up == std::string::npos ? "" : scriptDir.substr(0, up);
    std::string twin = (step.empty() ? std::string() : step + "/") + "rollback/" + kind + "/" + file;
    return common::IsExist(twin) ? twin : std::string();
}

// Frames from both output streams are appended to one buffer and split at '\n', dropping a
// trailing '\r'. After the stream ends, an unterminated rest is returned once, then an empty
// optional. A line longer than kMaxLine fails.
Result<std::optional<std::string>> ExecLineReader::next() {
    for (;;) {
        auto lf = pending_.find('\n');
        if (lf != std::string::npos) {
            if (lf > kMaxLine) return fail("bufio.Scanner: token too long");
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        if (pending_.size() > kMaxLine) return fail("bufio.Scanner: token too long");
        if (ended_) {
            if (pending_.empty()) return std::optional<std::string>();
            std::string line = std::move(pending_);
            pending_.clear();
            return std::optional<std::string>(std::move(line));
        }
        // A frame error is returned at once, and bytes already buffered are not returned.
        auto f = s_.next();
        if (!f) return fail(f.error());
        if (!*f)
            ended_ = true;
        else
            pending_ += (*f)->data;
    }
}

// Stream 2 goes to err and everything else to out. A read error ends collection like end of
// stream, and what arrived so far is returned.
ExecOutput readExecOutput(engine::ExecStream& s) {
    ExecOutput out;
    for (;;) {
        auto f = s.next();
        if (!f || !*f) break;
        ((*f)->stream == 2 ? out.err : out.out) += (*f)->data;
    }
    return out;
}

Result<std::unique_ptr<engine::ExecStream>> startExec(const ScriptContext& ctx, const std::string& containerId,
                                                      const std::vector<std::string>& cmd) {
    if (!ctx.cli) return fail(ctx.cliError);
    auto exec = ctx.cli->ExecCreate(containerId, cmd);
    if (!exec) return fail(exec.error());
    // Creates the exec, then attaches to it; creation errors are returned before any attach.
    return ctx.cli->ExecAttach(*exec);
}

namespace {

enum class Kind { Sql, Restore, Ldif };

Status executeOneFile(const ScriptContext& ctx, const std::string& containerId, const std::string& path, Kind kind) {
    auto& log = config::Log();
    // Restore dumps are always streamed. Other files go through CopyOneFileToContainer, which
    // passes ".tar" names straight through.
    Status copied = kind == Kind::Restore ? CopyOnePostgreRestoreFileToContainer(ctx, containerId, path, kContainerTmp)
                                          : CopyOneFileToContainer(ctx, containerId, path, kContainerTmp);
    if (!copied) return copied;
    std::string name = baseName(path);
    std::vector<std::string> cmd = kind == Kind::Sql       ? psqlCommand(name)
                                   : kind == Kind::Restore ? pgRestoreCommand(name)
                                                           : ldapAddCommand(name, ctx.ldapPassword);
    Result<std::string> exec = ctx.cli ? ctx.cli->ExecCreate(containerId, cmd) : fail(ctx.cliError);
    // The rollback twin is recorded before the exec result is checked, so it is recorded whether
    // or not the exec could be created. When there is no twin, the path passed is empty.
    if (kind == Kind::Ldif)
        rollback::AppendRollbackInfo(&rollback::RollbackInfoType::Fortress,
                                     getRollbackPathFromScriptAbsolutePath(path, "fortress"));
    else
        rollback::AppendRollbackInfo(&rollback::RollbackInfoType::Postgres,
                                     getRollbackPathFromScriptAbsolutePath(path, "postgres"));
    if (!exec) return fail(exec.error());
    auto stream = ctx.cli->ExecAttach(*exec);
    if (!stream) return fail(stream.error());
    log.info(path + " execute succeed");
    // Output read errors are only logged and end the loop; the result reflects the copy, the exec
    // creation and the attach.
    ExecLineReader lines(**stream);
    for (;;) {
        auto line = lines.next();
        if (!line) {
            log.info("read command output: " + line.error().msg);
            break;
        }
        if (!*line) break;
        log.info(**line);
    }
    (*stream)->close();
    return {};
}

using Lookup = std::function<Result<std::string>()>;

// Subfolders are skipped, and an empty or unreadable folder succeeds. Each file triggers its own
// container lookup, and the first failing lookup or file stops the walk.
Status handleDir(const std::string& dir, const ScriptContext& ctx, const Lookup& lookup, Kind kind) {
    for (const auto& [name, isDir] : listDir(dir)) {
        if (isDir) continue;
        if (!lookup) return fail("container lookup is not available");
        auto id = lookup();
        if (!id) return fail(id.error());
        if (auto s = executeOneFile(ctx, *id, common::joinPath(dir, name), kind); !s) return s;
    }
    return {};
}

}  // namespace

Status executeOnePostgreSqlFileOnHost(const ScriptContext& ctx, const std::string& containerId,
                                      const std::string& path) {
    return executeOneFile(ctx, containerId, path, Kind::Sql);
}
Status executeOnePostgreRestoreFileOnHost(const ScriptContext& ctx, const std::string& containerId,
                                          const std::string& path) {
    return executeOneFile(ctx, containerId, path, Kind::Restore);
}
Status executeOneFortressFileOnHost(const ScriptContext& ctx, const std::string& containerId, const std::string& path) {
    return executeOneFile(ctx, containerId, path, Kind::Ldif);
}

Status handleOnePostgreDir(const std::string& dir, const ScriptContext& ctx) {
    // The plain SQL and restore handlers both target the container found by the postgres lookup.
    return handleDir(dir, ctx, ctx.postgresId, Kind::Sql);
}
Status handleOnePostgreDirRestore(const std::string& dir, const ScriptContext& ctx) {
    return handleDir(dir, ctx, ctx.postgresId, Kind::Restore);
}
Status handleOneFortressDir(const std::string& dir, const ScriptContext& ctx) {
    return handleDir(dir, ctx, ctx.fortressId, Kind::Ldif);
}

// Runs every entry whose name contains ".sh" anywhere, one at a time in listing order. Each script
// runs from the folder with its standard streams on /dev/null. A non-zero exit or a signal fails
// the call, and later scripts are not run.
Status handleOnePreScriptDir(const std::string& dir) {
    auto& log = config::Log();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail("open " + dir + ": " + sysError(errno));
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != ".." && n.find(".sh") != std::string::npos) names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        std::string script = common::joinPath(dir, n);
        if (::chmod(script.c_str(), 0777) != 0) return fail("chmod " + script + ": " + sysError(errno));
        log.info("准备执行sh脚本:" + script);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // This is a glibc extension; the child starts in the script's folder.
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string arg0 = "/bin/bash", arg1 = "-c";
        // The script path is the -c command string, so bash runs it as a command, which needs the
        // execute permission set just above.
        char* argv[] = {arg0.data(), arg1.data(), script.data(), nullptr};
        pid_t pid = -1;
        int rc = posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        std::string failure;
        if (rc != 0) {
            failure = "fork/exec /bin/bash: " + sysError(rc);
        } else {
            int status = 0;
            // waitpid is retried when a signal interrupts it, so the status always comes from the
            // child's end.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                failure = "exit status " + std::to_string(WEXITSTATUS(status));
            else if (WIFSIGNALED(status))
                failure = std::string("signal: ") + strsignal(WTERMSIG(status));
        }
        // The pause happens after every script, including one that failed, before the result is
        // returned.
        std::this_thread::sleep_for(common::timing().afterHostScript);
        if (!failure.empty()) {
            log.error("Execute Command failed:" + failure);
            return fail(failure);
        }
        log.info("preScript脚本执行完毕");
    }
    return {};
}

}  // namespace upgrade
