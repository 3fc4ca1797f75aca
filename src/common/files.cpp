/*
 * Filesystem and text helpers built on POSIX calls; each failure comes back as a Status reading
 * operation, path and the text from sysError. writeFileAtomic replaces a file by writing a hidden
 * temporary beside it, syncing it, renaming it over the target and syncing the directory. makeDirs
 * creates each missing prefix of a path, and copyFile streams one file into another through a 1
 * MiB buffer. StripSpaces walks UTF-8 with decode and drops each code point isWhiteSpace accepts.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

namespace common {

std::string sysError(int errno_value) {
    char buf[256];
    // This form of strerror_r returns the message pointer, which may point into buf or at static
    // text; it is copied into the string before buf goes out of scope.
    return std::string(strerror_r(errno_value, buf, sizeof buf));
}

bool IsExist(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    int e = errno;
    if (e == EEXIST) return true;
    // Any other stat error, such as a permission failure, is printed to standard output and
    // reported as absent.
    if (e == ENOENT || e == ENOTDIR) return false;
    std::cout << "stat " << path << ": " << sysError(e) << std::endl;
    return false;
}

bool IsDir(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one; any stat failure yields
    // false.
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) { return !IsDir(path); }

namespace {
// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Invalid bytes decode as themselves (never white space).
char32_t decode(std::string_view s, std::size_t& i) {
    // Continuation bytes are checked only for their 10xxxxxx pattern. Example: E3 80 80 gives
    // (3<<12)|(0<<6)|0 = 0x3000, a space that StripSpaces drops.
    unsigned char c = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (c < 0x80) {
        ++i;
        return c;
    }
    if ((c & 0xE0) == 0xC0 && cont(1)) {
        char32_t r = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        i += 2;
        return r;
    }
    if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        char32_t r = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        i += 3;
        return r;
    }
    if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        char32_t r = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        i += 4;
        return r;
    }
    // A bad lead byte or a truncated sequence consumes one byte and yields U+FFFD, which is not
    // white space, so StripSpaces copies that byte through unchanged.
    ++i;
    return 0xFFFD;
}

// The accepted set is Unicode's White_Space property: the listed code points plus 0x2000 through
// 0x200A.
bool isWhiteSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}
}  // namespace

std::string StripSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = decode(text, i);
        // Appending the original bytes rather than a re-encoding keeps undecodable bytes exactly
        // as they were.
        if (!isWhiteSpace(c)) out.append(text.substr(start, i - start));
    }
    return out;
}

// Example: ("a", "//b") gives "a/b"; an empty a returns b untouched, leading slashes included.
std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string r(a);
    if (r.back() != '/') r += '/';
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
    r += b;
    return r;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newMode) {
    mode_t mode = newMode;
    bool existed = false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        // All permission bits of the existing file are kept, setuid, setgid and sticky included.
        mode = st.st_mode & 07777;
        existed = true;
    }
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device rd;
    // The temporary lives in the target's directory so that rename stays within one filesystem and
    // swaps the name atomically; the random suffix together with O_EXCL keeps concurrent writers
    // off the same file. Example: "cfg" gives "./.cfg.tmp" followed by a random number.
    std::string tmp = dir + "/." + base + ".tmp" + std::to_string(rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail("open " + tmp + ": " + sysError(errno));
    // An existing file keeps its exact bits; a new one gets mode reduced by the mask,
    // which open() has already applied.
    if (existed) ::fchmod(fd, mode);
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("write " + tmp + ": " + sysError(e));
        }
        off += static_cast<std::size_t>(n);
    }
    // Syncing before the rename keeps the name from being switched to data still held only in
    // memory.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail("sync " + tmp + ": " + sysError(e));
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail("close " + tmp + ": " + sysError(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail("rename " + tmp + ": " + sysError(e));
    }
    // Syncing the directory makes the rename itself durable; a failure to open or sync it is not
    // reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    std::string cur;
    std::size_t pos = 0;
    // Example: "/a/b" tries "" (skipped), then "/a", then "/a/b"; pos ends at size()+1, which
    // stops the loop.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        // Only newly created directories are chmod'ed; directories that already exist keep their
        // mode.
        if (::mkdir(cur.c_str(), mode) == 0) {
            ::chmod(cur.c_str(), mode);  // exact mode, whatever the mask
        } else if (errno != EEXIST) {
            return fail("mkdir " + cur + ": " + sysError(errno));
        } else if (!IsDir(cur)) {
            return fail("mkdir " + cur + ": " + sysError(ENOTDIR));
        }
    }
    return {};
}

Status copyFile(const std::string& src, const std::string& dst, int mode) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open " + src + ": " + sysError(errno));
    // A negative mode means the source's permission bits are copied.
    if (mode < 0) {
        struct stat st;
        if (::fstat(in, &st) != 0) {
            int e = errno;
            ::close(in);
            return fail("stat " + src + ": " + sysError(e));
        }
        mode = static_cast<int>(st.st_mode & 07777);
    }
    // O_TRUNC overwrites an existing destination, and after a read or write error the partly
    // written destination is left in place.
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (out < 0) {
        int e = errno;
        ::close(in);
        return fail("open " + dst + ": " + sysError(e));
    }
    ::fchmod(out, static_cast<mode_t>(mode));  // exact, whatever the umask
    std::vector<char> buf(1 << 20);
    Status result;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = fail("read " + src + ": " + sysError(errno));
            break;
        }
        if (n == 0) break;
        const char* p = buf.data();
        while (n > 0) {
            ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                result = fail("write " + dst + ": " + sysError(errno));
                break;
            }
            p += w;
            n -= w;
        }
        if (!result) break;
    }
    ::close(in);
    // A close error is reported only when nothing failed earlier, so the first error is the one
    // returned.
    if (::close(out) != 0 && result) result = fail("close " + dst + ": " + sysError(errno));
    return result;
}

}  // namespace common
