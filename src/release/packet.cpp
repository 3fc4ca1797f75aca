/*
 * Unpacks gzip-compressed tar packets and reads the release description inside them, streaming
 * through libarchive in both cases. PacketReader hides the two ways in. With HAVE_ISAL a GzipPipe
 * inflates the file and feeds libarchive through the readBlock callback. Otherwise the three gzip
 * header bytes are checked first and libarchive's own gzip filter reads the file. decompress
 * passes each entry to an Unpacker, which cleans the name with cleanEntryPath, creates parent
 * folders relative to a descriptor of dest and opens files with openBeneath, so nothing resolves
 * outside dest. finish runs only after the last entry. checkValidate stops at the first entry
 * whose base name contains "version".
 */
#include "release/packet.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <unordered_set>
#include <vector>

#include "release/gzip_pipe.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// An open packet: a gzip stream read by a tar reader.
class PacketReader {
public:
    // whole: the packet is read to its end (inflating runs ahead on its own thread).
    static Result<std::unique_ptr<PacketReader>> open(const std::string& path, bool whole) {
        // The file is opened before any libarchive object exists, so a missing or unreadable
        // packet fails before anything is allocated.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return common::fail(fmt::format("open {}: {}", path, common::sysError(errno)));
        // The constructor is private, so make_unique cannot reach it and plain new is used.
        std::unique_ptr<PacketReader> r(new PacketReader());
        r->a_ = archive_read_new();
        archive_read_support_format_tar(r->a_);
#ifdef HAVE_ISAL
        auto pipe = GzipPipe::open(fd, whole);  // owns fd from here, also on failure
        if (!pipe) return common::fail(pipe.error());
        r->pipe_ = std::move(*pipe);
        // readBlock is the only callback given, with the pipe as its client data; no open or close
        // callbacks are needed because the reader owns the pipe's lifetime.
        if (archive_read_open(r->a_, r->pipe_.get(), nullptr, &PacketReader::readBlock, nullptr) != ARCHIVE_OK)
            return common::fail(r->archiveError());
#else
        (void)whole;
        // The descriptor is stored before the header checks, so each failing return below still
        // closes it through the destructor.
        r->fd_ = fd;
        unsigned char head[3];
        // pread at offset 0 leaves the file offset untouched, so libarchive later reads the stream
        // from its first byte.
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        if (n < 0) return common::fail("read packet: " + common::sysError(errno));
        // The first two bytes are the gzip magic number and the third is the deflate method. A
        // read of 0 bytes reports EOF, while 1 or 2 bytes or a wrong byte report an invalid
        // header.
        if (n < 3 || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8)
            return common::fail(n == 0 ? "gzip: unexpected EOF" : "gzip: invalid header");
        archive_read_support_filter_gzip(r->a_);
        // libarchive reads the descriptor in blocks of 1 << 20 bytes, which is 1 MiB.
        if (archive_read_open_fd(r->a_, fd, 1 << 20) != ARCHIVE_OK) return common::fail(r->archiveError());
#endif
        return r;
    }

    // The archive is freed first because its read callback still points into pipe_. In the
    // HAVE_ISAL path fd_ stays -1, because the pipe owns the descriptor.
    ~PacketReader() {
        if (a_) archive_read_free(a_);
        pipe_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    archive* get() const { return a_; }

    // archive_error_string returns null when libarchive recorded no message, hence the fixed
    // fallback text.
    std::string archiveError() const {
        const char* s = archive_error_string(a_);
        return s ? s : "damaged archive";
    }

    // The next entry; nullptr at the end of the archive.
    Result<archive_entry*> nextEntry() {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(a_, &e);
        // The end of the archive is a success carrying nullptr. ARCHIVE_WARN and ARCHIVE_OK pass,
        // and only results below ARCHIVE_WARN (failed or fatal) become errors.
        if (rc == ARCHIVE_EOF) return nullptr;
        if (rc < ARCHIVE_WARN) return common::fail(archiveError());
        return e;
    }

    // After the end of the archive: reads the rest of the gzip stream so that a
    // damaged stream or a wrong checksum does not go unnoticed.
    Status finish() {
        // Without HAVE_ISAL there is no pipe, so finish returns success at once.
        if (pipe_) return pipe_->drain();
        return {};
    }

private:
    PacketReader() = default;

#ifdef HAVE_ISAL
    // Returns the byte count the pipe hands out. A negative count becomes -1, with the pipe's text
    // stored as the archive error, so archiveError later reports it.
    static la_ssize_t readBlock(archive* a, void* ctx, const void** buf) {
        auto* pipe = static_cast<GzipPipe*>(ctx);
        long n = pipe->next(buf);
        if (n < 0) {
            archive_set_error(a, EIO, "%s", pipe->error().c_str());
            return -1;
        }
        return n;
    }
#endif

    archive* a_ = nullptr;
    std::unique_ptr<GzipPipe> pipe_;
    int fd_ = -1;
};

// Prefers the locale pathname and falls back to the UTF-8 form. With neither set it returns "",
// which cleanEntryPath turns into the root.
std::string entryName(archive_entry* e) {
    const char* n = archive_entry_pathname(e);
    if (!n) n = archive_entry_pathname_utf8(e);
    return n ? n : "";
}

// Trailing slashes are stripped but one character is always kept. For example, "a/b/" gives "b",
// "/" stays "/" and "abc" gives "abc".
std::string baseName(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Opens rel below the folder rootFd for writing, refusing any path that leaves the
// folder or passes through a link.
int openBeneath(int rootFd, const std::string& rel) {
    // Process-wide: once openat2 reports ENOSYS, every later call goes straight to openat.
    static std::atomic<bool> haveOpenat2{true};
    if (haveOpenat2) {
        open_how how{};
        how.flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
        how.mode = 0666;
        // RESOLVE_BENEATH refuses absolute paths and ".." that climb above rootFd.
        // RESOLVE_NO_SYMLINKS refuses a symlink in any component, not only the last.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
        // Any outcome other than ENOSYS, whether success or a refusal such as EXDEV or ELOOP, is
        // returned with errno intact for the caller's message.
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        haveOpenat2 = false;
    }
    // O_NOFOLLOW refuses a link only in the last component. Folders on the way are covered by
    // makeParents, which checks each one with fstatat before use.
    return ::openat(rootFd, rel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// Writes at explicit offsets, so each block of a sparse entry lands at its own place and holes
// stay unwritten. Short writes advance the offset: 10000 bytes at 4096 with 8192 written go on as
// 1808 bytes at 12288.
Status writeAll(int fd, const void* data, std::size_t size, std::int64_t offset, const std::string& path) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return common::fail(fmt::format("write {}: {}", path, common::sysError(errno)));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

// Writes the entries of an open packet below dest.
class Unpacker {
public:
    // rootFd is borrowed; decompress opens and closes it.
    Unpacker(std::string dest, int rootFd) : dest_(std::move(dest)), rootFd_(rootFd) {}

    // The name is cleaned before the type check, so a directory entry that climbs out also fails.
    // Directories are then skipped, because makeParents creates folders on demand. A non-directory
    // whose clean name is "" (such as "." or "a/..") is refused.
    Status entry(PacketReader& r, archive_entry* e) {
        std::string name = entryName(e);
        auto rel = cleanEntryPath(name);
        if (!rel) return common::fail(rel.error());
        if (archive_entry_filetype(e) == AE_IFDIR) return {};
        if (rel->empty()) return common::fail(fmt::format("illegal file path in packet: {}", name));
        // full is used only in messages; every open goes through rootFd and rel.
        std::string full = dest_ + "/" + *rel;
        auto slash = rel->rfind('/');
        if (slash != std::string::npos)
            if (auto s = makeParents(rel->substr(0, slash)); !s) return s;
        int fd = openBeneath(rootFd_, *rel);
        if (fd < 0) return common::fail(fmt::format("open {}: {}", full, common::sysError(errno)));
        Status st = copyData(r, e, fd, full);
        // A close error is reported only when copying succeeded, so a copy error is never
        // replaced.
        if (::close(fd) != 0 && st) st = common::fail(fmt::format("close {}: {}", full, common::sysError(errno)));
        return st;
    }

private:
    // Creates the folders of rel one by one (0755 before the mask).
    Status makeParents(const std::string& rel) {
        // made_ remembers prefixes already created and checked. For rel "a/b/c", the loop visits
        // "a", then "a/b", then "a/b/c" (find returns npos and substr takes the whole string), and
        // stops.
        if (made_.count(rel)) return {};
        std::size_t pos = 0;
        while (pos != std::string::npos) {
            pos = rel.find('/', pos + 1);
            std::string prefix = rel.substr(0, pos);
            if (made_.count(prefix)) continue;
            if (::mkdirat(rootFd_, prefix.c_str(), 0755) != 0 && errno != EEXIST)
                return common::fail(fmt::format("mkdir {}/{}: {}", dest_, prefix, common::sysError(errno)));
            // Whatever already stands there must be a real folder, not a file or a link.
            struct stat st;
            // With AT_SYMLINK_NOFOLLOW a link at prefix is seen as a link and fails S_ISDIR.
            // Because of this, an EEXIST from mkdirat is only accepted for a real folder.
            if (::fstatat(rootFd_, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                return common::fail(fmt::format("mkdir {}/{}: not a directory", dest_, prefix));
            made_.insert(prefix);
        }
        return {};
    }

    // Copies the entry block by block at libarchive's offsets. end tracks the highest byte
    // written.
    Status copyData(PacketReader& r, archive_entry* e, int fd, const std::string& path) {
        const void* buf;
        size_t size;
        la_int64_t off;
        std::int64_t end = 0;
        for (;;) {
            int rc = archive_read_data_block(r.get(), &buf, &size, &off);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return common::fail(r.archiveError());
            if (auto s = writeAll(fd, buf, size, off, path); !s) return s;
            end = std::max<std::int64_t>(end, off + static_cast<std::int64_t>(size));
        }
        // A sparse entry may end in a hole.
        if (archive_entry_sparse_count(e) > 0 && archive_entry_size_is_set(e) && archive_entry_size(e) > end)
            if (::ftruncate(fd, archive_entry_size(e)) != 0)
                return common::fail(fmt::format("truncate {}: {}", path, common::sysError(errno)));
        return {};
    }

    std::string dest_;
    int rootFd_;
    std::unordered_set<std::string> made_;
};

}  // namespace

// Empty and "." parts are dropped, and ".." removes the last kept part. For example, "./a//b/../c"
// gives "a/c". "../x" fails, and so does "a/../..", at its second "..", because nothing is left to
// remove.
Result<std::string> cleanEntryPath(const std::string& name) {
    if (!name.empty() && name.front() == '/') return common::fail(fmt::format("illegal file path in packet: {}", name));
    std::vector<std::string_view> parts;
    std::string_view rest(name);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return common::fail(fmt::format("illegal file path in packet: {}", name));
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// For "/tmp/x/f" the parent is "/tmp/x". Starting each search at pos + 1 skips the leading slash,
// so mkdir sees "/tmp" and then "/tmp/x", never "". A name with no slash, or only a leading one,
// creates no folders.
Result<int> createFile(const std::string& name) {
    auto slash = name.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = name.substr(0, slash);
        // One folder at a time: the parents are 0755 (before the mask), not 0777.
        std::size_t pos = 0;
        while (pos != std::string::npos) {
            pos = parent.find('/', pos + 1);
            std::string prefix = parent.substr(0, pos);
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
                return common::fail(fmt::format("mkdir {}: {}", prefix, common::sysError(errno)));
        }
    }
    // The caller owns the returned descriptor and must close it.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return common::fail(fmt::format("open {}: {}", name, common::sysError(errno)));
    return fd;
}

// dest is emptied before the packet is even opened, so an unreadable packet still leaves dest
// empty.
Status decompress(const std::string& source, const std::string& dest) {
    std::error_code ec;
    fs::remove_all(dest, ec);
    if (ec) return common::fail(fmt::format("remove {}: {}", dest, ec.message()));
    fs::create_directories(dest, ec);  // 0777 before the mask; a failure shows below

    auto reader = PacketReader::open(source, true);
    if (!reader) return common::fail(reader.error());
    // Opened only after create_directories; a failure there shows up here as the open error.
    int rootFd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return common::fail(fmt::format("open {}: {}", dest, common::sysError(errno)));
    Unpacker unpacker(dest, rootFd);
    Status result;
    for (;;) {
        auto e = (*reader)->nextEntry();
        if (!e) {
            result = common::fail(e.error());
            break;
        }
        // The end of the archive is checked through finish, so a damaged or mis-summed tail of the
        // gzip stream still fails the unpack.
        if (*e == nullptr) {
            result = (*reader)->finish();
            break;
        }
        if (auto s = unpacker.entry(**reader, *e); !s) {
            result = s;
            break;
        }
    }
    ::close(rootFd);
    return result;
}

// Opened with whole false because reading stops at the description entry.
Result<std::optional<HostLatest>> checkValidate(const std::string& file) {
    auto reader = PacketReader::open(file, false);
    if (!reader) return common::fail(reader.error());
    archive* a = (*reader)->get();
    for (;;) {
        auto e = (*reader)->nextEntry();
        if (!e) return common::fail(e.error());
        if (*e == nullptr) return std::optional<HostLatest>();
        if (archive_entry_filetype(*e) == AE_IFDIR) continue;
        // The match is a substring of the base name, so "pkg/version.json" and "pkg/myversion"
        // both qualify.
        if (baseName(entryName(*e)).find("version") == std::string::npos) continue;
        std::string data;
        char buf[65536];
        for (;;) {
            la_ssize_t n = archive_read_data(a, buf, sizeof buf);
            if (n < 0) return common::fail((*reader)->archiveError());
            if (n == 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            // The limit is checked after each append, so at most kMaxDescriptionBytes plus one 64
            // KiB buffer is held before failing.
            if (data.size() > kMaxDescriptionBytes)
                return common::fail(fmt::format("release description larger than {} bytes", kMaxDescriptionBytes));
        }
        auto h = MakeHostLatest(data);
        if (!h) return common::fail(h.error());
        // Returns at once; the rest of the stream is neither read nor checked.
        return std::optional<HostLatest>(std::move(*h));
    }
}

}  // namespace release
