/*
 * Compresses a byte stream as a series of independent gzip members, one per fixed-size chunk, each
 * built on its own std::async task and written to fd in the order the chunks were cut. write fills
 * buf_ and passes each full chunk to submit, which first drains the oldest task whenever
 * maxInFlight_ are pending. finish submits the partial tail and drains the rest. Any failure sets
 * failed_, after which write and finish refuse to go on.
 */
#include "backup/gzip_writer.h"

#include <unistd.h>

#include <cerrno>

#ifdef HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace backup {

using common::fail;
using common::Result;
using common::Status;

namespace {

#ifdef HAVE_LIBDEFLATE
Result<std::string> compressMember(const std::string& in, int level) {
    // One compressor per call: allocation is small next to a multi-megabyte chunk.
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (!c) return fail("gzip: cannot allocate compressor");
    // Sized to libdeflate's worst-case bound, so a return of 0 below means failure rather than too
    // small a buffer.
    std::string out(libdeflate_gzip_compress_bound(c, in.size()), '\0');
    std::size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    if (n == 0) return fail("gzip: compression failed");
    out.resize(n);
    return out;
}
#else
Result<std::string> compressMember(const std::string&, int) { return fail("gzip: parallel compression not built"); }
#endif

// Retries on EINTR and after short writes until all n bytes are out.
Status writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail("write archive: " + common::sysError(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

}  // namespace

bool haveParallelGzip() {
#ifdef HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

ParallelGzipWriter::ParallelGzipWriter(int fd, int level, int threads, std::size_t chunk)
    : fd_(fd), level_(level), maxInFlight_(threads < 1 ? 1 : static_cast<std::size_t>(threads)), chunk_(chunk) {
    buf_.reserve(chunk_);
}

ParallelGzipWriter::~ParallelGzipWriter() {
    // Pending results are waited for and then dropped; without finish they never reach fd.
    for (auto& f : inFlight_)
        if (f.valid()) f.wait();
}

Status ParallelGzipWriter::drainOne() {
    // The deque front is the oldest chunk, so members land in submission order; get blocks until
    // that task is done.
    auto r = inFlight_.front().get();
    inFlight_.pop_front();
    if (!r) return fail(r.error());
    return writeAll(fd_, r->data(), r->size());
}

Status ParallelGzipWriter::submit() {
    if (buf_.empty()) return {};
    while (inFlight_.size() >= maxInFlight_) {
        if (auto s = drainOne(); !s) return s;
    }
    std::string chunk;
    chunk.reserve(chunk_);
    // chunk takes the data and buf_ takes the reserved empty string, so the next chunk fills
    // without reallocating.
    chunk.swap(buf_);
    inFlight_.push_back(
        std::async(std::launch::async, [c = std::move(chunk), level = level_]() { return compressMember(c, level); }));
    return {};
}

Status ParallelGzipWriter::write(const char* data, std::size_t n) {
    if (failed_) return fail("gzip: writer failed earlier");
    while (n > 0) {
        // Example: with chunk_ at 4 MiB, 3 MiB buffered and n at 2 MiB, 1 MiB completes the chunk
        // and is submitted, and the other 1 MiB starts the next one.
        std::size_t take = std::min(n, chunk_ - buf_.size());
        buf_.append(data, take);
        data += take;
        n -= take;
        if (buf_.size() == chunk_) {
            if (auto s = submit(); !s) {
                failed_ = true;
                return s;
            }
        }
    }
    return {};
}

Status ParallelGzipWriter::finish() {
    if (failed_) return fail("gzip: writer failed earlier");
    if (auto s = submit(); !s) {
        failed_ = true;
        return s;
    }
    while (!inFlight_.empty()) {
        if (auto s = drainOne(); !s) {
            failed_ = true;
            return s;
        }
    }
    return {};
}

}  // namespace backup
