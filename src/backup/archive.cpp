/*
 * Packs a folder into a gzip-compressed tar archive and unpacks such an archive into a folder,
 * using libarchive. packDirToArchive writes into a hidden temporary file in the target folder and
 * fills it through packInto and TarPacker. It then syncs that file and renames it into place
 * without replacing an existing archive. Compression goes either through ParallelGzipWriter, fed
 * by writeCallback, or through libarchive's own gzip filter. decompress reads entries one by one,
 * rejects any whose normalized path leaves the destination, and writes each non-directory entry as
 * a plain file.
 */
#include "backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "backup/gzip_writer.h"
#include "common/files.h"

namespace backup {

using common::fail;
using common::sysError;

namespace {

// One MiB, the buffer size for copying file contents and for reading archives.
constexpr std::size_t kIoBuf = 1u << 20;

// These deleters let unique_ptr free libarchive objects on every return path.
struct ArchiveWriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Owns one descriptor and closes it on reset or destruction; release hands it over without closing
// it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Owner and group names as a tar writer records them; looked up once per id.
class NameCache {
public:
    // An id with no entry, or whose lookup fails, is cached as an empty name, so it is also looked
    // up only once.
    const std::string& user(uid_t id) {
        auto it = users_.find(id);
        if (it != users_.end()) return it->second;
        std::string name;
        struct passwd pw, *res = nullptr;
        // 16 KiB of buffer; an entry that needs more fails the lookup and yields the empty name.
        std::vector<char> buf(16384);
        if (getpwuid_r(id, &pw, buf.data(), buf.size(), &res) == 0 && res) name = res->pw_name;
        return users_.emplace(id, name).first->second;
    }
    const std::string& group(gid_t id) {
        auto it = groups_.find(id);
        if (it != groups_.end()) return it->second;
        std::string name;
        struct group gr, *res = nullptr;
        std::vector<char> buf(16384);
        if (getgrgid_r(id, &gr, buf.data(), buf.size(), &res) == 0 && res) name = res->gr_name;
        return groups_.emplace(id, name).first->second;
    }

private:
    std::map<uid_t, std::string> users_;
    std::map<gid_t, std::string> groups_;
};

std::string archiveError(archive* a, const std::string& what) {
    const char* m = archive_error_string(a);
    return what + ": " + (m ? m : "unknown archive error");
}

// Sink for libarchive's tar output: the parallel gzip writer, or the plain file
// when libarchive compresses itself.
struct WriteTarget {
    // Set only when the parallel writer is used. err and failed keep the writer's own error, which
    // the caller reports in place of libarchive's message.
    ParallelGzipWriter* gz = nullptr;
    common::Error err;
    bool failed = false;
};

la_ssize_t writeCallback(archive* a, void* client, const void* buf, size_t n) {
    auto* t = static_cast<WriteTarget*>(client);
    if (auto s = t->gz->write(static_cast<const char*>(buf), n); !s) {
        t->err = s.error();
        t->failed = true;
        // Returning -1 makes libarchive fail the current write call with this error text.
        archive_set_error(a, EIO, "%s", s.error().msg.c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

class TarPacker {
public:
    TarPacker(archive* a) : a_(a) {}

    Status addTree(const std::string& path, const std::string& name) {
        struct stat st;
        // lstat, so a symbolic link is recorded as a link and never followed into its target.
        if (::lstat(path.c_str(), &st) != 0) return fail("lstat " + path + ": " + sysError(errno));
        if (S_ISDIR(st.st_mode)) {
            // A directory's name gets a trailing slash, and its header comes before its contents.
            if (auto s = header(path, name + "/", st); !s) return s;
            std::vector<std::string> names;
            DIR* d = ::opendir(path.c_str());
            if (!d) return fail("open " + path + ": " + sysError(errno));
            while (dirent* de = ::readdir(d)) {
                std::string n = de->d_name;
                if (n != "." && n != "..") names.push_back(std::move(n));
            }
            ::closedir(d);
            // Sorted byte-wise, so the same tree always packs in the same order.
            std::sort(names.begin(), names.end());
            for (const auto& n : names)
                if (auto s = addTree(path + "/" + n, name + "/" + n); !s) return s;
            return {};
        }
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return header(path, name, st);
        return {};  // sockets, fifos and devices carry no user data
    }

private:
    Status header(const std::string& path, const std::string& name, const struct stat& st) {
        std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
        // Mode, owner ids and size come from the stat; the owner and group names come from
        // NameCache.
        archive_entry_copy_stat(e.get(), &st);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_uname(e.get(), names_.user(st.st_uid).c_str());
        archive_entry_set_gname(e.get(), names_.group(st.st_gid).c_str());
        // Only the times a standard tar header carries.
        archive_entry_unset_atime(e.get());
        archive_entry_unset_ctime(e.get());
        archive_entry_unset_birthtime(e.get());
        // Seconds only; the nanoseconds are dropped.
        archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
        archive_entry_set_nlink(e.get(), 1);
        Fd fd;
        if (S_ISLNK(st.st_mode)) {
            // One byte more than lstat reported, so a target that grew in the meantime is cut to
            // that length rather than overflowing.
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return fail("readlink " + path + ": " + sysError(errno));
            target.resize(static_cast<std::size_t>(n));
            archive_entry_set_symlink(e.get(), target.c_str());
            archive_entry_set_size(e.get(), 0);
        } else if (S_ISREG(st.st_mode)) {
            // O_NOFOLLOW: if the path became a symbolic link after lstat, the open fails instead
            // of reading the link's target.
            fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (fd.get() < 0) return fail("open " + path + ": " + sysError(errno));
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        } else {
            // Directories carry no data in the archive.
            archive_entry_set_size(e.get(), 0);
        }
        if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return fail(archiveError(a_, "write " + name));
        // Only regular files hold an open descriptor, so links and directories are finished once
        // the header is written.
        if (fd.get() < 0) return {};
        // The header promised st_size bytes, so exactly that many are copied; bytes appended since
        // lstat are left out.
        std::int64_t left = st.st_size;
        if (buf_.empty()) buf_.resize(kIoBuf);
        while (left > 0) {
            // For example, a 2.5 MiB file is read as 1 MiB, then 1 MiB, then 0.5 MiB.
            ssize_t n =
                ::read(fd.get(), buf_.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(buf_.size())));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("read " + path + ": " + sysError(errno));
            }
            if (n == 0) return fail("read " + path + ": file shrank while it was archived");
            if (archive_write_data(a_, buf_.data(), static_cast<size_t>(n)) != n)
                return fail(archiveError(a_, "write " + name));
            left -= n;
        }
        if (archive_write_finish_entry(a_) != ARCHIVE_OK) return fail(archiveError(a_, "write " + name));
        return {};
    }

    archive* a_;
    NameCache names_;
    std::string buf_;
};

std::string baseName(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto pos = s.rfind('/');
    return pos == std::string::npos ? s : s.substr(pos + 1);
}

std::string dirName(const std::string& p) {
    // For example, "a/b.tar.gz" gives "a", "/x.tar.gz" gives "/" and "x.tar.gz" gives ".".
    auto pos = p.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return p.substr(0, pos);
}

// Moves tmp to final unless final exists; never replaces it.
Status renameNoReplace(const std::string& tmp, const std::string& final) {
    // With RENAME_NOREPLACE, renameat2 fails with EEXIST instead of overwriting.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) return {};
    int e = errno;
    if (e == EEXIST) return fail("archive " + final + " already exists");
    if (e != EINVAL && e != ENOSYS) return fail("rename " + tmp + ": " + sysError(e));
    // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
    if (::link(tmp.c_str(), final.c_str()) != 0) {
        e = errno;
        return fail(e == EEXIST ? "archive " + final + " already exists" : "link " + final + ": " + sysError(e));
    }
    ::unlink(tmp.c_str());
    return {};
}

Status packInto(int fd, const std::string& src) {
    // The writer and its target outlive the archive, whose release may still flush.
    WriteTarget target;
    std::unique_ptr<ParallelGzipWriter> gz;
    std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
    if (!a) return fail("archive: out of memory");
    // The restricted pax format writes plain ustar headers unless an entry needs pax extensions.
    archive_write_set_format_pax_restricted(a.get());
    if (haveParallelGzip()) {
        gz = std::make_unique<ParallelGzipWriter>(fd, 6, 2);
        target.gz = gz.get();
        // libarchive hands each block of tar output to writeCallback, which feeds the parallel
        // writer.
        if (archive_write_open2(a.get(), &target, nullptr, writeCallback, nullptr, nullptr) != ARCHIVE_OK)
            return fail(archiveError(a.get(), "open archive"));
    } else {
        archive_write_add_filter_gzip(a.get());
        // Here libarchive compresses the data and writes to fd itself.
        if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return fail(archiveError(a.get(), "open archive"));
    }
    TarPacker packer(a.get());
    // The root entry is named after the folder, so every entry of the archive lies under one top
    // folder.
    if (auto s = packer.addTree(src, baseName(src)); !s) return target.failed ? fail(target.err) : s;
    // Closing flushes the last tar blocks through the callback, so a writer error can first show
    // up here.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return target.failed ? fail(target.err) : fail(archiveError(a.get(), "close archive"));
    // finish runs only after libarchive has passed on all of its output.
    if (gz)
        if (auto s = gz->finish(); !s) return s;
    return {};
}

}  // namespace

Status packDirToArchive(const std::string& src, const std::string& archivePath) {
    std::string folder = dirName(archivePath);
    if (auto s = common::makeDirs(folder, 0755); !s) return s;
    // Checked early so that no packing is done for an existing name; the no-replace rename still
    // refuses a name that appears while packing.
    if (common::IsExist(archivePath)) return fail("archive " + archivePath + " already exists");
    // The temporary name holds no "tar.gz", so listings of archives never show it.
    std::string stem = baseName(archivePath);
    // For example, "out/x.tar.gz" gives the stem "x.tar_gz" and the template
    // "out/.x.tar_gz.partXXXXXX", whose six X mkostemp fills in; searching again from pos finds no
    // match there, because the dot was replaced.
    for (auto pos = stem.find("tar.gz"); pos != std::string::npos; pos = stem.find("tar.gz", pos)) stem[pos + 3] = '_';
    std::string tmp = folder + "/." + stem + ".partXXXXXX";
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail("create archive in " + folder + ": " + sysError(errno));
    tmp.assign(tmpl.data());
    // Each failure after creation closes the descriptor and removes the temporary file, so no
    // partial archive is left behind.
    auto cleanup = [&](Status s) {
        fd.reset();
        ::unlink(tmp.c_str());
        return s;
    };
    // mkostemp creates the file with mode 0600; fchmod sets 0666 exactly, whatever the process's
    // mask.
    if (::fchmod(fd.get(), 0666) != 0) return cleanup(fail("chmod " + tmp + ": " + sysError(errno)));
    if (auto s = packInto(fd.get(), src); !s) return cleanup(s);
    // The data reaches the disk before the file gets the archive's name.
    if (::fsync(fd.get()) != 0) return cleanup(fail("sync " + tmp + ": " + sysError(errno)));
    // close is checked too, because some file systems report write errors only there.
    if (::close(fd.release()) != 0) return cleanup(fail("close " + tmp + ": " + sysError(errno)));
    if (auto s = renameNoReplace(tmp, archivePath); !s) return cleanup(s);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the rename durable; a failure here is ignored, since the archive is
    // already in place.
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

Result<int> createFile(const std::string& name) {
    auto pos = name.rfind('/');
    // A slash at position 0 means the parent is "/", which is not created.
    if (pos != std::string::npos && pos > 0)
        if (auto s = common::makeDirs(name.substr(0, pos), 0755); !s) return fail(s.error());
    // O_TRUNC empties an existing file, and O_NOFOLLOW refuses a symbolic link as the last path
    // component.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail("open " + name + ": " + sysError(errno));
    ::fchmod(fd, 0666);  // exact mode, whatever the process's mask
    // The caller owns the returned descriptor.
    return fd;
}

Status decompress(const std::string& source, const std::string& dest) {
    std::error_code ec;
    // Any earlier dest/backup folder is removed first. Errors from this removal and from makeDirs
    // are ignored, so a problem surfaces only when a file cannot be created.
    std::filesystem::remove_all(common::joinPath(dest, "backup"), ec);
    (void)common::makeDirs(dest, 0777);

    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail("open " + source + ": " + sysError(errno));
    std::unique_ptr<archive, ArchiveReadDeleter> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), in.get(), kIoBuf) != ARCHIVE_OK)
        return fail(archiveError(a.get(), "gzip: " + source));
    // Only gzip input is accepted: an uncompressed tar opens with no filter and is rejected here.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("gzip: invalid header in " + source);

    // The destination in absolute, normalized form without trailing slashes; every entry must lie
    // under this prefix.
    const std::filesystem::path root = std::filesystem::absolute(dest, ec).lexically_normal();
    std::string rootText = root.string();
    while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
    std::vector<char> buf(kIoBuf);
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        // Entries already written stay on disk when a later entry fails.
        if (r == ARCHIVE_EOF) return {};
        // ARCHIVE_WARN still yields a usable header, so only worse results stop the loop.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a.get(), "read " + source));
        const char* raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        // relative_path drops a leading "/" and lexically_normal folds "..": with root "/d",
        // "x/../../etc/p" gives "/etc/p" and is rejected below, while "/a/b" gives "/d/a/b".
        std::string target = (root / std::filesystem::path(name).relative_path()).lexically_normal().string();
        while (target.size() > 1 && target.back() == '/') target.pop_back();
        // The prefix must be followed by "/", which keeps "/d2/x" from counting as below "/d".
        bool below = target.size() > rootText.size() && target.compare(0, rootText.size(), rootText) == 0 &&
                     (rootText == "/" || target[rootText.size()] == '/');
        // Directories are not created here; createFile makes each file's parent folders, so empty
        // folders are not restored.
        if (archive_entry_filetype(e) == AE_IFDIR) {
            if (!below && target != rootText) return fail("archive entry " + name + " lies outside " + dest);
            continue;
        }
        if (!below) return fail("archive entry " + name + " lies outside " + dest);
        // Each non-directory entry, symbolic links included, becomes a regular file holding the
        // entry's data, with mode 0666 and no stored times.
        auto fd = createFile(target);
        if (!fd) return fail(fd.error());
        Fd out(*fd);
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) return fail(archiveError(a.get(), "read " + name));
            const char* p = buf.data();
            // Loops over partial writes and retries after EINTR.
            while (n > 0) {
                ssize_t w = ::write(out.get(), p, static_cast<size_t>(n));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return fail("write " + target + ": " + sysError(errno));
                }
                p += w;
                n -= w;
            }
        }
    }
}

}  // namespace backup
