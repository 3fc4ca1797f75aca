// Levelled key=value loggers writing into files rotated every two hours.
//
// Each entry is one line: time="<RFC 3339 local>" level=info|error msg=<value>.
// A value is bare when it holds only ASCII letters, digits and - . _ / @ ^ +,
// otherwise double-quoted with string-literal escapes. Entries never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace common {

// The value as the log line writes it: bare or quoted.
std::string logQuote(std::string_view value);

// RFC 3339 local time with zone offset ("Z" for UTC), whole seconds.
std::string rfc3339Local(std::time_t t);

// Start of the local two-hour slot holding t, formatted as ".%Y%m%d%H%M" suffix.
std::string slotSuffix(std::time_t t);

// Writes to "<path>.<slot>" and keeps the link <path> on the current file; removes
// files of the same log older than maxAge at each rotation.
class RotatingWriter {
public:
    using Clock = std::function<std::time_t()>;
    explicit RotatingWriter(std::string path, std::chrono::seconds maxAge = std::chrono::hours(48));
    ~RotatingWriter();
    // Writes one whole line (callers serialise).
    void write(std::string_view line);
    void setClock(Clock c) { clock_ = std::move(c); }
    const std::string& path() const { return path_; }

private:
    void rotate(const std::string& name);
    std::string path_;
    std::chrono::seconds maxAge_;
    Clock clock_;
    std::string current_;
    int fd_ = -1;
};

class Logger {
public:
    explicit Logger(std::string path);
    void info(std::string_view msg) { write("info", msg); }
    void error(std::string_view msg) { write("error", msg); }
    template <class... A>
    void infof(fmt::format_string<A...> f, A&&... a) {
        info(fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void errorf(fmt::format_string<A...> f, A&&... a) {
        error(fmt::format(f, std::forward<A>(a)...));
    }
    // For tests: a fixed clock drives both the time field and the slot.
    void setClock(RotatingWriter::Clock c);
    const std::string& path() const { return writer_.path(); }

private:
    void write(std::string_view level, std::string_view msg);
    std::mutex mu_;
    RotatingWriter writer_;
    RotatingWriter::Clock clock_;
};

// Plain-log line on standard error: "YYYY/MM/DD hh:mm:ss <text>".
void plainLog(std::string_view text);

}  // namespace common
