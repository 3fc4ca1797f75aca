/*
 * Backs up user data by running pg_dump and ldapsearch inside their containers, storing the
 * results below fixed work folders, copying the two compose files, and packing the work folder
 * into a timestamped gzip tar; restoring unpacks the single archive of a folder and hands its
 * postgres and fortress folders to the upgrade helpers. backupAllUserData runs the postgres,
 * fortress and compose steps in that order and stops at the first failure, and TarBackUpDirToPath
 * then packs. The dump travels from the container through a socket pair: a producer thread writes
 * the copy stream while libarchive reads and stores it on the calling thread. listBackupFiles,
 * BackupLists and toJson describe the archives of a folder.
 */
#include "backup/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/archive.h"
#include "common/files.h"

namespace backup {

using common::fail;
using common::failWrap;
using common::sysError;

namespace {

// Relative paths, so they resolve against the process's current working directory; each step
// removes and recreates its own folder before storing into it.
constexpr const char* kPostgresWorkDir = "work/backup/postgres";
constexpr const char* kFortressWorkDir = "work/backup/fortress";
constexpr const char* kComposeWorkDir = "work/backup/dockerCompose";
constexpr const char* kSortScript = "conf/sort.pl";

using Clock = std::chrono::steady_clock;
// Seconds elapsed since t, as a fraction; used only to fill BackupTimings.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Failures are ignored on purpose: a missing path is fine, and any real problem surfaces at the
// following makeDirs or open.
void removeAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Diagnostic lines that go to standard output rather than the log.
void printOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Returns the Id of the first container in the client's list order whose Image holds imagePart as
// a substring; with no client it fails with the stored cliError, and with no match it fails with
// notFound.
Result<std::string> findContainer(const BackupContext& ctx, const std::string& imagePart, const std::string& notFound) {
    if (!ctx.scripts.cli) return failWrap("List containers failed", common::Error{ctx.scripts.cliError});
    auto list = ctx.scripts.cli->ContainerList(true);
    if (!list) return failWrap("List containers failed", list.error());
    for (const auto& c : *list)
        if (c.Image.find(imagePart) != std::string::npos) return c.Id;
    return fail(notFound);
}

// Creates path (truncating) with exactly mode and writes data into it.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
    // The mode given to open applies only when the file is created and is masked by the umask, so
    // fchmod below sets it exactly; an existing file is truncated and keeps its inode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail("open " + path + ": " + sysError(errno));
    ::fchmod(fd, mode);
    const char* p = data.data();
    std::size_t n = data.size();
    // write may store less than asked, so the loop advances by what was written and retries after
    // EINTR.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            int e = errno;
            ::close(fd);
            return fail("write " + path + ": " + sysError(e));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) return fail("close " + path + ": " + sysError(errno));
    return {};
}

// A directory export counts only when it holds at least one entry: a refused bind or
// a missing tool prints an error text instead, which must not pass for a backup.
bool holdsLdifEntry(const std::string& text) {
    // Only line starts are tested: "dn:" in the middle of a line does not count, and a last line
    // without a newline is tested before the loop ends.
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, 3, "dn:") == 0) return true;
        auto lf = text.find('\n', pos);
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return false;
}

// Cuts to at most 300 bytes and drops trailing CR and LF so the text fits into one error message.
std::string firstLines(const std::string& text) {
    std::string t = text.substr(0, 300);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// The entry header as one JSON line for standard output; Typeflag uses the tar characters '5' for
// folders, '2' for symbolic links and '0' for every other kind, stored as the character's code (so
// '0' becomes 48).
std::string headerJson(archive_entry* e) {
    boost::json::object h;
    h["Typeflag"] = static_cast<int>(archive_entry_filetype(e) == AE_IFDIR   ? '5'
                                     : archive_entry_filetype(e) == AE_IFLNK ? '2'
                                                                             : '0');
    h["Name"] = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    h["Linkname"] = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
    h["Size"] = archive_entry_size(e);
    h["Mode"] = static_cast<std::int64_t>(archive_entry_perm(e));
    h["Uid"] = archive_entry_uid(e);
    h["Gid"] = archive_entry_gid(e);
    h["Uname"] = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    h["Gname"] = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    h["ModTime"] = archive_entry_mtime(e);
    return boost::json::serialize(h);
}

// A name from the copy stream as a path below folder; refuses anything that would
// leave it (absolute names, "..").
Result<std::string> entryPathBelow(const std::string& folder, const std::string& name) {
    // Normalising first folds inner "..": "./x/../y" becomes "y" and maps to folder/y, while
    // "a/../../b" becomes "../b" and is refused by the first-element test; a trailing slash is
    // stripped so "dir/" maps to folder/dir.
    std::filesystem::path p = std::filesystem::path(name).lexically_normal();
    if (p.is_absolute() || p.empty() || *p.begin() == "..") return fail("entry name " + name + " leaves " + folder);
    std::string rel = p.string();
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (rel.empty() || rel == ".") return fail("entry name " + name + " leaves " + folder);
    return folder + "/" + rel;
}

// Streams the container's tar of path through a socket pair into libarchive and
// stores its entries in work/backup/postgres.
Status copyDumpOut(const BackupContext& ctx, const std::string& containerId, const std::string& path) {
    auto& log = config::Log();
    // sv[1] is written by the producer thread and sv[0] read here; a stream socket blocks the
    // writer when full, so the dump never sits in memory as a whole.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail("socketpair: " + sysError(errno));
    Status copied;
    // copied is captured by reference and read only after join, so the thread never races with its
    // reader.
    std::thread producer([&, wfd = sv[1]] {
        copied =
            ctx.scripts.cli->CopyFromContainer(containerId, path, [wfd](const char* data, std::size_t n) -> Status {
                while (n > 0) {
                    // MSG_NOSIGNAL turns a closed read end into an EPIPE error instead of a
                    // SIGPIPE that would end the process.
                    ssize_t w = ::send(wfd, data, n, MSG_NOSIGNAL);
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) return fail("copy out of container: " + sysError(errno));
                    data += w;
                    n -= static_cast<std::size_t>(w);
                }
                return {};
            });
        ::shutdown(wfd, SHUT_WR);
    });
    Status result;
    {
        archive* a = archive_read_new();
        archive_read_support_format_tar(a);
        // 1 MiB buffer for entry content; libarchive reads the socket in 64 KiB blocks.
        std::vector<char> buf(1 << 20);
        bool opened = archive_read_open_fd(a, sv[0], 64 * 1024) == ARCHIVE_OK;
        if (!opened) {
            common::Error err{archive_error_string(a) ? archive_error_string(a) : "cannot read tar"};
            printOut("ERROR: cannot read tar file, error=[" + err.msg + "]\n");
            result = fail(err);
        }
        // done lets a write failure in the inner loop also leave this loop; it starts true when
        // the open failed, so nothing is read.
        for (bool done = !opened; !done;) {
            archive_entry* e = nullptr;
            int r = archive_read_next_header(a, &e);
            if (r == ARCHIVE_EOF) break;
            // ARCHIVE_WARN still yields a usable header, so only worse codes end the reading.
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                common::Error err{archive_error_string(a) ? archive_error_string(a) : "cannot read tar"};
                printOut("ERROR: cannot read tar file, error=[" + err.msg + "]\n");
                result = fail(err);
                break;
            }
            printOut("header=" + headerJson(e) + "\n");
            std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
            // Folder entries only create their folder below the work folder, checked by
            // entryPathBelow; no content is read for them.
            if (archive_entry_filetype(e) == AE_IFDIR) {
                auto dir = entryPathBelow(kPostgresWorkDir, name);
                Status s = dir ? common::makeDirs(*dir, 0755) : fail(dir.error());
                if (!s) {
                    printOut("ERROR: cannot mkdir file, error=[" + s.error().msg + "]\n");
                    result = s;
                    break;
                }
                continue;
            }
            // The whole work folder, including files of an earlier run and folders made from
            // earlier entries, is cleared before each non-folder entry, so an archive of one file
            // leaves exactly that file.
            removeAll(kPostgresWorkDir);
            if (auto s = common::makeDirs(kPostgresWorkDir, 0755); !s) {
                printOut("ERROR: cannot file mkdir file, error=[" + s.error().msg + "]\n");
                result = s;
                break;
            }
            auto target = entryPathBelow(kPostgresWorkDir, name);
            // Only permission bits are kept from the entry; O_NOFOLLOW refuses a symbolic link as
            // the final component, and fchmod later sets the mode past the umask.
            mode_t mode = archive_entry_perm(e) & 07777;
            int fd = -1;
            if (target) {
                auto slash = target->rfind('/');
                (void)common::makeDirs(target->substr(0, slash), 0755);
                fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
            }
            if (fd < 0) {
                // When target itself failed, errno says nothing, so the path error from
                // entryPathBelow is reported instead.
                common::Error err = target ? common::Error{"open " + *target + ": " + sysError(errno)} : target.error();
                printOut("ERROR: cannot open file, error=[" + err.msg + "]\n");
                result = fail(err);
                break;
            }
            ::fchmod(fd, mode);
            for (;;) {
                // archive_read_data returns 0 at the end of the entry and a negative value on
                // error; *target is valid here since fd is open only when target succeeded.
                la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
                if (n == 0) break;
                std::string werr;
                if (n < 0) werr = archive_error_string(a) ? archive_error_string(a) : "read error";
                const char* p = buf.data();
                while (n > 0 && werr.empty()) {
                    ssize_t w = ::write(fd, p, static_cast<std::size_t>(n));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0)
                        werr = "write " + *target + ": " + sysError(errno);
                    else {
                        p += w;
                        n -= w;
                    }
                }
                if (!werr.empty()) {
                    printOut("ERROR: cannot write file, error=[" + werr + "]\n");
                    result = fail(werr);
                    done = true;
                    break;
                }
            }
            ::close(fd);
        }
        // The reader is freed and sv[0] closed before join: a producer blocked on a full socket
        // then fails with EPIPE instead of waiting for ever.
        archive_read_free(a);
        ::close(sv[0]);  // a producer still sending now fails and ends
    }
    // join must come before returning because the thread refers to locals of this frame.
    producer.join();
    ::close(sv[1]);
    // A failure of the copy itself wins over the reader's result, since the tar was then cut
    // short.
    if (!copied) {
        log.info("reading standard input: " + copied.error().msg);
        return copied;
    }
    return result;
}

}  // namespace

// The ScriptContext is built with the LDAP password of conf, which backupFortress later passes to
// ldapsearch.
BackupContext backupContextFor(const upgrade::Launcher& launcher, const config::Config& conf) {
    BackupContext ctx;
    ctx.scripts = launcher.scriptContext(conf.LdapPassword);
    ctx.installRoot = conf.InstallRoot;
    ctx.baseSuffix = conf.BaseSuffix;
    return ctx;
}

std::string backupFolder(const std::string& installRoot) { return common::joinPath(installRoot, "backup"); }
std::string restoreFolder(const std::string& installRoot) { return common::joinPath(installRoot, "restore"); }
std::string tidepoolComposeFile(const std::string& installRoot) {
    return common::joinPath(installRoot, "tidepool/tidepool-compose.yml");
}
std::string resourcesComposeFile(const std::string& installRoot) {
    return common::joinPath(installRoot, "resource/tidepool-resources.yml");
}

// Local time of the call at one-second precision; every caller takes its own value, so names made
// by separate calls within one backup may differ.
std::string timestamp14() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// Tar-format dump (--format t) written inside the container under /tmp, connecting over TCP to
// port 5432 on the loopback address; copyDumpOut later fetches the same /tmp path.
std::vector<std::string> pgDumpCommand(const std::string& dumpFileName) {
    return {"pg_dump",
            "-U",
            "postgres",
            "-d",
            "postgres",
            "-p",
            "5432",
            "-h",
            "127.0.0.1",
            "--format",
            "t",
            "-f",
            "/tmp/" + dumpFileName};
}

// Searches the whole subtree below baseSuffix for every object; "*" and "+" ask for user and
// operational attributes. The password travels as a command argument.
std::vector<std::string> ldapSearchCommand(const std::string& password, const std::string& baseSuffix) {
    return {"ldapsearch",
            "-D",
            upgrade::kLdapBindDn,
            "-w",
            password,
            "-p",
            upgrade::kLdapPort,
            "-h",
            upgrade::kLdapHost,
            "-b",
            baseSuffix,
            "-s",
            "sub",
            "(ObjectClass=*)",
            "*",
            "+"};
}

Status backupPostgres(const BackupContext& ctx) {
    auto& log = config::Log();
    auto id = findContainer(ctx, "community_postgres", "postgres container not found");
    if (!id) return fail(id.error());
    auto prop = config::GetProperty();
    if (!prop) return fail(prop.error());
    // The dump name joins the local version and timestamp14, as dump_tidepool_<version>_<14
    // digits>.tar.
    std::string dumpFileName = "dump_tidepool_" + prop->LocalVersion + "_" + timestamp14() + ".tar";
    auto started = Clock::now();
    auto exec = ctx.scripts.cli->ExecCreate(*id, pgDumpCommand(dumpFileName));
    if (!exec) return fail(exec.error());
    auto stream = ctx.scripts.cli->ExecAttach(*exec);
    if (!stream) return fail(stream.error());
    // pg_dump prints nothing when it succeeds: any text (a warning too) fails the dump.
    std::string text;
    common::Error readErr;
    bool readFailed = false;
    {
        // Lines are read until next yields no line (end) or an error; the text is gathered before
        // any check.
        upgrade::ExecLineReader lines(**stream);
        for (;;) {
            auto line = lines.next();
            if (!line) {
                readErr = line.error();
                readFailed = true;
                break;
            }
            if (!*line) break;
            text += **line;
        }
        (*stream)->close();
    }
    // Output is checked before a read error, so a dump that printed anything reports that text
    // even when reading failed afterwards.
    if (!text.empty()) {
        log.info(text);
        return fail(text);
    }
    if (readFailed) {
        log.info("reading standard input: " + readErr.msg);
        return fail(readErr);
    }
    // Timings are filled only when the caller set the pointer; copyOut is recorded even if the
    // copy failed.
    if (ctx.timings) ctx.timings->pgDump = since(started);
    auto copyStarted = Clock::now();
    auto copied = copyDumpOut(ctx, *id, "/tmp/" + dumpFileName);
    if (ctx.timings) ctx.timings->copyOut = since(copyStarted);
    return copied;
}

// Loads the whole file into memory; only CR directly followed by LF is dropped, so "a\r\nb\r"
// becomes "a\nb\r" and a lone or final CR stays.
Status replaceCRinFile(const std::string& fileAbsolutePath) {
    auto& log = config::Log();
    std::string data;
    {
        std::ifstream in(fileAbsolutePath, std::ios::binary);
        std::ostringstream ss;
        if (in) ss << in.rdbuf();
        // iostreams need not set errno, so EIO stands in when it is 0.
        if (!in || in.bad()) {
            int e = errno;
            log.info("err reading file,file: " + fileAbsolutePath);
            return fail("open " + fileAbsolutePath + ": " + sysError(e ? e : EIO));
        }
        data = ss.str();
    }
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
        out += data[i];
    }
    // Equal size means no CR LF was found, so the file is left untouched rather than rewritten.
    if (out.size() == data.size()) return {};
    if (auto s = common::writeFileAtomic(fileAbsolutePath, out, 0644); !s) {
        log.info("err writing file,file: " + fileAbsolutePath);
        return s;
    }
    return {};
}

// Copies the unsorted export and the script into the container's /tmp, runs the script there and
// keeps its output as the only file of the fortress work folder.
Status sortFortress(const BackupContext& ctx, const std::string& fortresscontainerId, const std::string& unsortFilePath,
                    const std::string& unsortFileName, const std::string& perlFilePath) {
    auto& log = config::Log();
    log.info("拷贝数据文件到容器/tmp");
    if (auto s = upgrade::CopyOneFileToContainer(ctx.scripts, fortresscontainerId, unsortFilePath, "/tmp/"); !s)
        return s;
    log.info("拷贝perl排序脚本到容器/tmp");
    if (auto s = upgrade::CopyOneFileToContainer(ctx.scripts, fortresscontainerId, perlFilePath, "/tmp/"); !s) return s;
    // The script is called as /tmp/sort.pl and the export by unsortFileName, so the copied files
    // must have those base names.
    std::vector<std::string> cmd = {"perl", "/tmp/sort.pl", "/tmp/" + unsortFileName};
    std::string sortedPath = std::string(kFortressWorkDir) + "/dump_tidepool_" + timestamp14() + ".ldif";
    log.info("准备导出未排序fortress数据");
    auto stream = upgrade::startExec(ctx.scripts, fortresscontainerId, cmd);
    if (!stream) return fail(stream.error());
    upgrade::ExecOutput output = upgrade::readExecOutput(**stream);
    (*stream)->close();
    // Checked before the folder is cleared, so a failed sort leaves the unsorted export in place.
    if (!holdsLdifEntry(output.out)) return fail("sorting the fortress export failed: " + firstLines(output.out));
    // This also deletes the unsorted export, so only the sorted file remains.
    removeAll(kFortressWorkDir);
    if (auto s = common::makeDirs(kFortressWorkDir, 0755); !s) {
        printOut("ERROR: cannot file mkdir file, error=[" + s.error().msg + "]\n");
        return s;
    }
    if (auto s = writeNewFile(sortedPath, output.out, 0644); !s) return s;
    return replaceCRinFile(sortedPath);
}

// Exports with ldapsearch, stores the unsorted text, strips its CR LF, then sorts; exportDir
// covers all of it and is set only on success.
Status backupFortress(const BackupContext& ctx) {
    auto& log = config::Log();
    auto id = findContainer(ctx, "community_fortress", "fortress container not found");
    if (!id) return fail(id.error());
    auto started = Clock::now();
    auto cmd = ldapSearchCommand(ctx.scripts.ldapPassword, ctx.baseSuffix);
    std::string unsortFileName = "dump_tidepool_" + timestamp14() + "_unsort.ldif";
    std::string unsortFilePath = std::string(kFortressWorkDir) + "/" + unsortFileName;
    log.info("准备导出未排序fortress数据");
    auto stream = upgrade::startExec(ctx.scripts, *id, cmd);
    if (!stream) return fail(stream.error());
    upgrade::ExecOutput output = upgrade::readExecOutput(**stream);
    (*stream)->close();
    // The folder is cleared before the output is checked, so an export without entries replaces
    // the previous files with its error text.
    removeAll(kFortressWorkDir);
    if (auto s = common::makeDirs(kFortressWorkDir, 0755); !s) {
        printOut("ERROR: cannot file mkdir file, error=[" + s.error().msg + "]\n");
        return s;
    }
    if (auto s = writeNewFile(unsortFilePath, output.out, 0644); !s) return s;
    if (auto s = replaceCRinFile(unsortFilePath); !s) return s;
    // Tested on the raw output rather than the stored file; CR removal cannot change whether a
    // line starts with "dn:".
    if (!holdsLdifEntry(output.out)) return fail("fortress export holds no entry: " + firstLines(output.out));
    log.info("导出未排序fortress数据完成,file: " + unsortFilePath);
    if (auto s = sortFortress(ctx, *id, unsortFilePath, unsortFileName, kSortScript); !s) {
        log.error("sort fortress error: " + s.error().msg);
        return s;
    }
    if (ctx.timings) ctx.timings->exportDir = since(started);
    return {};
}

// The first file is checked readable before the folder is cleared, so a missing file keeps earlier
// copies; the resources file is not checked ahead and fails only after the first copy.
Status backupTidepoolDockerComposeFile(const BackupContext& ctx) {
    std::string first = tidepoolComposeFile(ctx.installRoot);
    if (::access(first.c_str(), R_OK) != 0) return fail("open " + first + ": " + sysError(errno));
    removeAll(kComposeWorkDir);
    (void)common::makeDirs(kComposeWorkDir, 0755);
    if (auto s = common::copyFile(first, std::string(kComposeWorkDir) + "/tidepool-compose.yml"); !s) return s;
    return common::copyFile(resourcesComposeFile(ctx.installRoot),
                            std::string(kComposeWorkDir) + "/tidepool-resources.yml");
}

// Postgres, fortress and compose files, in that order; each failure is logged and returned
// unchanged.
Status backupAllUserData(const BackupContext& ctx) {
    auto& log = config::Log();
    log.info("backup pg");
    if (auto s = backupPostgres(ctx); !s) {
        log.info("backup pg error: " + s.error().msg);
        return s;
    }
    log.info("backup fortress");
    if (auto s = backupFortress(ctx); !s) {
        log.info("backup fortress error: " + s.error().msg);
        return s;
    }
    log.info("backup docker-compose");
    if (auto s = backupTidepoolDockerComposeFile(ctx); !s) {
        log.info("backup docker-compose file error: " + s.error().msg);
        return s;
    }
    return {};
}

Status TarBackUpDirToPath(const std::string& p, const BackupContext& ctx) {
    auto& log = config::Log();
    if (auto s = backupAllUserData(ctx); !s) {
        log.error("备份用户数据失败,err:" + s.error().msg);
        return s;
    }
    auto prop = config::GetProperty();
    if (!prop) {
        log.error("备份用户数据失败,err:" + prop.error().msg);
        return fail(prop.error());
    }
    // The archive lands in p as userData_<version>_<14 digits>.tar.gz; packDirToArchive refuses an
    // existing name, so two backups within one second with the same version make the second fail.
    std::string archivePath = common::joinPath(p, "userData_" + prop->LocalVersion + "_" + timestamp14() + ".tar.gz");
    auto started = Clock::now();
    if (auto s = packDirToArchive(config::kBackupWorkDir, archivePath); !s) {
        log.error("备份用户数据失败,err:" + s.error().msg);
        return s;
    }
    if (ctx.timings) ctx.timings->pack = since(started);
    log.info("备份用户数据完成: " + archivePath);
    return {};
}

// basePath must hold exactly one entry of any kind whose name contains "tar.gz" anywhere; an
// unreadable basePath counts as empty. A backup folder left by an earlier unpack counts as an
// entry, so a later restore fails until it is removed.
Status Restore(const std::string& basePath, const BackupContext& ctx) {
    auto& log = config::Log();
    std::vector<std::string> entries;
    if (DIR* d = ::opendir(basePath.c_str())) {
        while (dirent* de = ::readdir(d)) {
            std::string n = de->d_name;
            if (n != "." && n != "..") entries.push_back(n);
        }
        ::closedir(d);
    }
    // The messages name the installation's restore folder, the one the endpoint uses.
    const std::string folder = restoreFolder(ctx.installRoot);
    if (entries.empty()) return fail("请将备份文件UserData_*_*.tar.gz放在" + folder + "目录下");
    if (entries.size() > 1) return fail(folder + "目录下存在多个备份文件,请只保留一份");
    if (entries[0].find("tar.gz") == std::string::npos)
        return fail(folder + "目录下备份文件格式错误,请将UserData.tar.gz放入");
    // Unpacks into basePath itself; decompress removes basePath/backup first, so the folder loaded
    // below holds only this archive's content.
    if (auto s = decompress(common::joinPath(basePath, entries[0]), basePath); !s) {
        log.error("解压备份文件失败,err: " + s.error().msg);
        return s;
    }
    if (auto s = restoreBackupDir(common::joinPath(basePath, "backup"), ctx); !s) {
        log.error("执行恢复文件失败,err: " + s.error().msg);
        return s;
    }
    return {};
}

// Entries come in readdir order; non-folders are skipped, a name holding "postgres" or "fortress"
// is loaded by the matching helper (a name holding both by both), other folders are ignored, and
// the first failure ends it. An unreadable folder yields success with nothing done.
Status restoreBackupDir(const std::string& backupDirAbsolutePath, const BackupContext& ctx) {
    auto& log = config::Log();
    std::vector<std::string> entries;
    if (DIR* d = ::opendir(backupDirAbsolutePath.c_str())) {
        while (dirent* de = ::readdir(d)) {
            std::string n = de->d_name;
            if (n != "." && n != "..") entries.push_back(n);
        }
        ::closedir(d);
    }
    for (const auto& name : entries) {
        std::string path = common::joinPath(backupDirAbsolutePath, name);
        if (!common::IsDir(path)) {
            log.info(name + " 不是文件夹,跳过");
            continue;
        }
        if (name.find("postgres") != std::string::npos)
            if (auto s = upgrade::handleOnePostgreDirRestore(path, ctx.scripts); !s) return s;
        if (name.find("fortress") != std::string::npos)
            if (auto s = upgrade::handleOneFortressDir(path, ctx.scripts); !s) return s;
    }
    return {};
}

// Newest first by UnixTime; std::sort is not stable, so archives of the same second may come in
// any order.
void BackupLists::sort() {
    std::sort(items.begin(), items.end(),
              [](const BackupFileInfo& a, const BackupFileInfo& b) { return a.UnixTime > b.UnixTime; });
}

// The JSON keys the backup list uses for each archive.
boost::json::object toJson(const BackupFileInfo& f) {
    boost::json::object o;
    o["fileName"] = f.FileName;
    o["fileSize"] = f.FileSize;
    o["updatedTime"] = f.UpdatedTime;
    o["unixTime"] = f.UnixTime;
    return o;
}

boost::json::array BackupLists::toJson() const {
    boost::json::array a;
    for (const auto& f : items) a.push_back(backup::toJson(f));
    return a;
}

// A missing or unreadable folder yields an empty list; lstat describes a symbolic link itself, and
// entries whose lstat fails are left out.
BackupLists listBackupFiles(const std::string& folder) {
    BackupLists out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == ".." || n.find("tar.gz") == std::string::npos) continue;
        struct stat st;
        if (::lstat(common::joinPath(folder, n).c_str(), &st) != 0) continue;
        BackupFileInfo f;
        f.FileName = n;
        f.FileSize = st.st_size;
        // Modification time in whole seconds; UpdatedTime shows the same second in local time.
        f.UnixTime = st.st_mtim.tv_sec;
        std::tm tm{};
        std::time_t t = st.st_mtim.tv_sec;
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        f.UpdatedTime = buf;
        out.items.push_back(std::move(f));
    }
    ::closedir(d);
    return out;
}

}  // namespace backup
