/*
 * Formats log entries and writes them into files named by two-hour slot. Logger builds one line
 * per entry under its mutex and hands it to RotatingWriter. RotatingWriter switches files when the
 * slot changes, repoints the path's link and deletes old files of the same log. logQuote chooses
 * bare or quoted text, decoding UTF-8 so that valid printable characters pass through unchanged.
 */
#include "common/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "common/error.h"
#include "common/files.h"

namespace common {

namespace {
// Bytes allowed in a bare value. Any other byte, including every byte of a multi-byte UTF-8
// sequence, forces quoting.
bool bareChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Code points that a quoted literal spells as escapes although they decode fine.
bool nonPrintable(char32_t c) {
    // Covers control characters, the Unicode spaces and invisible format characters listed,
    // surrogates, and U+FFFE and U+FFFF.
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD || (c >= 0x2000 && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
           (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF || c == 0x1680;
}

// Writes the low digits nibbles of v in lowercase, most significant first; e.g. v=0x1F with
// digits=2 gives "1f".
void appendHex(std::string& out, const char* prefix, unsigned v, int digits) {
    static const char* hex = "0123456789abcdef";
    out += prefix;
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}
}  // namespace

std::string logQuote(std::string_view v) {
    bool bare = true;
    for (unsigned char c : v) {
        if (!bareChar(c)) {
            bare = false;
            break;
        }
    }
    // An empty value also counts as bare and comes back as an empty string.
    if (bare) return std::string(v);
    std::string out;
    out.reserve(v.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < v.size()) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        appendHex(out, "\\x", c, 2);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Multi-byte UTF-8: decode strictly; invalid bytes are written as \xNN.
        int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A lead byte of 0x80–0xBF or 0xF8–0xFF gives len 0, and a sequence cut short by the end
        // of the text also fails. Either way only that one byte is written as \xNN.
        bool ok = len > 0 && i + len <= v.size();
        char32_t cp = 0;
        if (ok) {
            cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            for (int k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(v[i + k]);
                if ((cc & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3F);
            }
            // Rejects overlong forms and values past U+10FFFF. For example, C0 80 decodes to 0
            // with len 2, so it becomes \xc0 and then \x80.
            if (ok &&
                ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF))
                ok = false;
        }
        if (!ok) {
            appendHex(out, "\\x", c, 2);
            ++i;
            continue;
        }
        if (nonPrintable(cp)) {
            if (cp > 0xFFFF)
                appendHex(out, "\\U", cp, 8);
            else
                appendHex(out, "\\u", cp, 4);
        } else {
            out.append(v.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

// tm_gmtoff holds seconds east of UTC: -18000 gives "-05:00" and 19800 gives "+05:30". Leftover
// seconds of an offset are dropped.
std::string rfc3339Local(std::time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string s(buf);
    long off = tm.tm_gmtoff;
    if (off == 0) {
        s += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        s += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    }
    return s;
}

std::string slotSuffix(std::time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    // Rounds down to an even hour, so 15:47:12 falls in the 14:00 slot.
    tm.tm_hour -= tm.tm_hour % 2;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    char buf[32];
    std::strftime(buf, sizeof buf, ".%Y%m%d%H%M", &tm);
    return buf;
}

RotatingWriter::RotatingWriter(std::string path, std::chrono::seconds maxAge)
    : path_(std::move(path)), maxAge_(maxAge), clock_([] { return std::time(nullptr); }) {}

RotatingWriter::~RotatingWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Every call derives the file name from the clock, so the first write after a slot boundary
// switches files. A descriptor left closed by a failed open is retried on every write.
void RotatingWriter::write(std::string_view line) {
    std::string name = path_ + slotSuffix(clock_());
    if (name != current_ || fd_ < 0) rotate(name);
    if (fd_ < 0) return;
    std::size_t off = 0;
    // Loops over partial writes and retries on EINTR. Any other error drops the rest of the line
    // after a message on standard error.
    while (off < line.size()) {
        ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::cerr << "failed to write to log " << current_ << ": " << sysError(errno) << '\n';
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

// The new file is opened before the old descriptor is closed. If the open fails, writing continues
// into the old file, and the next write tries to rotate again because current_ still holds the old
// name.
void RotatingWriter::rotate(const std::string& name) {
    std::size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string prefix = (slash == std::string::npos ? path_ : path_.substr(slash + 1)) + ".";
    (void)makeDirs(dir, 0755);
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "failed to open log " << name << ": " << sysError(errno) << '\n';
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    current_ = name;
    // Repoint the link atomically: a fresh link beside it, renamed over it.
    std::string target = name.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string tmpLink = path_ + "_symlink";
    ::unlink(tmpLink.c_str());
    if (::symlink(target.c_str(), tmpLink.c_str()) == 0) {
        // rename replaces path_ in one step, so the link is never missing for readers.
        if (::rename(tmpLink.c_str(), path_.c_str()) != 0) ::unlink(tmpLink.c_str());
    }
    // Clean-up of aged files of this log (cheap: one folder listing per rotation).
    std::time_t cutoff = clock_() - static_cast<std::time_t>(maxAge_.count());
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // Only names that start with "<base>." and are longer than that belong to this log.
            // Lock and temporary-link names are kept.
            if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
            auto endsWith = [&](std::string_view s) {
                return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
            };
            if (endsWith("_lock") || endsWith("_symlink")) continue;
            std::string full = dir + "/" + n;
            if (full == current_) continue;
            struct stat st;
            if (::lstat(full.c_str(), &st) != 0) continue;
            if (st.st_mtime <= cutoff) ::unlink(full.c_str());
        }
        ::closedir(d);
    }
}

Logger::Logger(std::string path) : writer_(std::move(path)), clock_([] { return std::time(nullptr); }) {
    // The log folder is made when the logger is (0777 before the mask; failure ignored).
    const std::string& p = writer_.path();
    std::size_t slash = p.rfind('/');
    if (slash != std::string::npos) ::mkdir(p.substr(0, slash).c_str(), 0777);
}

// Both clocks are set under the mutex, so the time field and the slot come from the same source.
void Logger::setClock(RotatingWriter::Clock c) {
    std::lock_guard lk(mu_);
    clock_ = c;
    writer_.setClock(std::move(c));
}

// The lock keeps each entry to one whole call into RotatingWriter, which does no locking of its
// own.
void Logger::write(std::string_view level, std::string_view msg) {
    std::lock_guard lk(mu_);
    std::string line;
    line.reserve(msg.size() + 64);
    line += "time=\"";
    line += rfc3339Local(clock_());
    line += "\" level=";
    line += level;
    line += " msg=";
    line += logQuote(msg);
    line += '\n';
    writer_.write(line);
}

void plainLog(std::string_view text) {
    std::time_t t = std::time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(buf);
    line += text;
    line += '\n';
    std::cerr << line << std::flush;
}

}  // namespace common
