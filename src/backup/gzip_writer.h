// Gzip output for large archives: the input is cut into fixed-size chunks that are
// compressed independently on worker threads and written, in order, as consecutive
// gzip members (a multi-member file that gzip, GNU tar and libarchive read as one
// stream). Memory stays bounded by the chunks in flight, whatever the input size.
#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <string>

#include "common/error.h"

namespace backup {

class ParallelGzipWriter {
public:
    static constexpr std::size_t kDefaultChunk = 4u << 20;

    // Writes to fd (not owned). level as gzip's (1..9; 6 is gzip's default).
    explicit ParallelGzipWriter(int fd, int level = 6, int threads = 2, std::size_t chunk = kDefaultChunk);
    ~ParallelGzipWriter();
    ParallelGzipWriter(const ParallelGzipWriter&) = delete;
    ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

    common::Status write(const char* data, std::size_t n);
    // Compresses what is buffered and waits for every member to be written.
    common::Status finish();

private:
    common::Status submit();
    common::Status drainOne();

    int fd_;
    int level_;
    std::size_t maxInFlight_;
    std::size_t chunk_;
    std::string buf_;
    std::deque<std::future<common::Result<std::string>>> inFlight_;
    bool failed_ = false;
};

// Whether the fast parallel path is compiled in (otherwise the archive writer
// compresses with libarchive's own single-threaded gzip filter).
bool haveParallelGzip();

}  // namespace backup
