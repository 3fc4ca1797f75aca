/*
 * Compiled only when HAVE_ISAL is defined, this code inflates a gzip file with the ISA-L library,
 * member after member, into fixed blocks handed to a reader. The Inflater pulls raw bytes from the
 * descriptor and fills one output block per call. In threaded mode, run() fills free blocks on its
 * own thread and queues them in full_, and next() hands them out in order, returning each to free_
 * on the following call. In lazy mode, next() fills the single block itself on demand. mu_ and cv_
 * guard the queues, done_ and producerError_, while cancel_ can stop the producer at any time.
 */
#include "release/gzip_pipe.h"

#ifdef HAVE_ISAL

#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace release {

namespace {

// Raw input buffer for threaded reading: 1u << 20 = 1,048,576 bytes.
constexpr std::size_t kInputSize = 1u << 20;

const char* inflateErrorText(int rc) {
    switch (rc) {
        case ISAL_INCORRECT_CHECKSUM:
            return "gzip: invalid checksum";
        case ISAL_INVALID_WRAPPER:
            return "gzip: invalid header";
        default:
            return "flate: corrupt input";
    }
}

// Checks the two gzip magic bytes and compression method 8 (deflate); the caller must supply at
// least three readable bytes.
bool isGzipMagic(const unsigned char* p) { return p[0] == 0x1f && p[1] == 0x8b && p[2] == 8; }

// Retries reads interrupted by a signal and keeps reading until n bytes arrive or the file ends,
// so a short count means end of file. It returns -1 only on a real read error, with errno set.
ssize_t readFull(int fd, unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

// Inflates the gzip members of a file one output block at a time.
struct GzipPipe::Inflater {
    int fd;
    std::size_t inputSize;
    inflate_state state;
    std::unique_ptr<unsigned char[]> in;
    bool eof = false;
    bool memberDone = false;
    bool end = false;

    Inflater(int f, std::size_t inSize) : fd(f), inputSize(inSize), in(new unsigned char[inSize]) {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_GZIP;
        state.avail_in = 0;
        state.next_in = in.get();
    }

    // Fills out (cap bytes) as far as the stream goes; the bytes written. end is set
    // after the last member; err on a damaged stream or read error (the bytes
    // inflated before the failure are still counted).
    std::size_t fill(unsigned char* out, std::size_t cap, std::string& err) {
        state.next_out = out;
        state.avail_out = static_cast<uint32_t>(cap);
        while (state.avail_out > 0 && !end) {
            // The previous member's trailer has been consumed; what follows decides whether
            // inflating goes on.
            if (memberDone) {
                // Another gzip member may follow; anything else ends the stream.
                if (state.avail_in < 3 && !eof) {
                    // Moves the 0–2 leftover bytes to the front and tops up the buffer, so the
                    // three-byte magic test can see a header split across two reads.
                    std::memmove(in.get(), state.next_in, state.avail_in);
                    ssize_t r = readFull(fd, in.get() + state.avail_in, inputSize - state.avail_in);
                    if (r < 0) {
                        err = "read packet: " + common::sysError(errno);
                        break;
                    }
                    if (r == 0) eof = true;
                    state.avail_in += static_cast<uint32_t>(r);
                    state.next_in = in.get();
                }
                if (state.avail_in >= 3 && isGzipMagic(state.next_in)) {
                    // A reset forgets the buffers: set them again.
                    unsigned char* keepIn = state.next_in;
                    uint32_t keepAvail = state.avail_in;
                    unsigned char* keepOut = state.next_out;
                    uint32_t keepOutAvail = state.avail_out;
                    // Each member carries its own header and checksum, so the decoder must be
                    // reset before the next one.
                    isal_inflate_reset(&state);
                    state.crc_flag = ISAL_GZIP;
                    state.next_in = keepIn;
                    state.avail_in = keepAvail;
                    state.next_out = keepOut;
                    state.avail_out = keepOutAvail;
                    memberDone = false;
                    continue;
                }
                end = true;
                break;
            }
            // Reads only when input is used up; a read of 0 bytes marks eof but still lets
            // isal_inflate run once more on nothing.
            if (state.avail_in == 0 && !eof) {
                ssize_t r = readFull(fd, in.get(), inputSize);
                if (r < 0) {
                    err = "read packet: " + common::sysError(errno);
                    break;
                }
                if (r == 0) eof = true;
                state.next_in = in.get();
                state.avail_in = static_cast<uint32_t>(r);
            }
            uint32_t outBefore = state.avail_out;
            uint32_t inBefore = state.avail_in;
            int rc = isal_inflate(&state);
            if (rc < 0) {
                err = inflateErrorText(rc);
                break;
            }
            if (state.block_state == ISAL_BLOCK_FINISH) {
                memberDone = true;
                continue;
            }
            // Stops when no input is left and this call neither got input nor produced output,
            // which means the file ended inside a member. Without it the loop would spin forever.
            if (eof && state.avail_in == 0 && outBefore == state.avail_out && inBefore == 0) {
                err = "gzip: unexpected EOF";
                break;
            }
        }
        // Example: with cap 65536 and 1000 bytes of room left, 64536 bytes were written.
        return cap - state.avail_out;
    }
};

namespace {
// Lazy mode uses one output block and an input buffer of 64u << 10 = 65536 bytes each, so reading
// only the start of a packet stays cheap.
constexpr std::size_t kLazyBlock = 64u << 10;
}

common::Result<std::unique_ptr<GzipPipe>> GzipPipe::open(int fd, bool threaded) {
    unsigned char head[3];
    // pread leaves the file offset at 0, so the Inflater's later read() calls still start at the
    // header.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) {
        int e = errno;
        ::close(fd);
        return common::fail("read packet: " + common::sysError(e));
    }
    if (n < 3 || !isGzipMagic(head)) {
        ::close(fd);
        // An empty file is reported as a truncated stream. One or two bytes, or wrong magic, count
        // as a bad header. The fd is closed on every failure because open owns it.
        return common::fail(n == 0 ? "gzip: unexpected EOF" : "gzip: invalid header");
    }
    std::unique_ptr<GzipPipe> p(new GzipPipe(fd, threaded));
    // The thread uses a raw pointer; the destructor joins it before any member is destroyed.
    if (threaded) p->thread_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

// Threaded mode allocates kBlocks blocks of kBlockSize bytes (6 × 1 MiB). Lazy mode allocates one
// kLazyBlock block, and next() always uses index 0.
GzipPipe::GzipPipe(int fd, bool threaded)
    : fd_(fd), threaded_(threaded), inflater_(new Inflater(fd, threaded ? kInputSize : kLazyBlock)) {
    std::size_t blocks = threaded ? kBlocks : 1;
    for (std::size_t i = 0; i < blocks; ++i) {
        blocks_.emplace_back(new unsigned char[threaded ? kBlockSize : kLazyBlock]);
        free_.push_back(i);
    }
}

GzipPipe::~GzipPipe() {
    // The thread is stopped and joined before the fd is closed and the Inflater freed, since the
    // thread uses both.
    cancel();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

// Taking the mutex before notifying means a producer or consumer that saw cancel_ as false is
// already waiting and will get the wakeup.
void GzipPipe::cancel() {
    cancel_ = true;
    std::lock_guard lk(mu_);
    cv_.notify_all();
}

void GzipPipe::run() {
    while (!cancel_) {
        std::size_t idx;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return cancel_ || !free_.empty(); });
            if (cancel_) return;
            idx = free_.front();
            free_.pop_front();
        }
        std::string err;
        std::size_t size = inflater_->fill(blocks_[idx].get(), kBlockSize, err);
        // A fill that failed or reached the end is the producer's last. Any bytes it produced are
        // still queued ahead of the error.
        bool last = inflater_->end || !err.empty();
        {
            std::lock_guard lk(mu_);
            // An empty fill (for example at the very end) puts its block straight back on the free
            // list instead of handing the reader a zero-size block.
            if (size > 0)
                full_.emplace_back(idx, size);
            else
                free_.push_back(idx);
            if (last) {
                done_ = true;
                producerError_ = err;
            }
            cv_.notify_all();
        }
        if (last) return;
    }
}

long GzipPipe::next(const void** data) {
    if (!threaded_) {
        if (!pendingError_.empty()) {
            error_ = pendingError_;
            return -1;
        }
        if (inflater_->end) return 0;
        std::string err;
        std::size_t size = inflater_->fill(blocks_[0].get(), kLazyBlock, err);
        if (size > 0) {
            // The failure, if any, comes with the next call.
            if (!err.empty()) pendingError_ = err;
            *data = blocks_[0].get();
            return static_cast<long>(size);
        }
        if (!err.empty()) {
            error_ = err;
            return -1;
        }
        return 0;
    }
    std::unique_lock lk(mu_);
    // The block returned last time is released only now, which is why a returned block stays valid
    // until the next call.
    if (held_ >= 0) {
        free_.push_back(static_cast<std::size_t>(held_));
        held_ = -1;
        cv_.notify_all();
    }
    cv_.wait(lk, [&] { return !full_.empty() || done_ || cancel_; });
    // Queued blocks are always handed out before any end, error or cancel is reported.
    if (!full_.empty()) {
        auto [idx, size] = full_.front();
        full_.pop_front();
        held_ = static_cast<long>(idx);
        *data = blocks_[idx].get();
        return static_cast<long>(size);
    }
    if (!producerError_.empty()) {
        error_ = producerError_;
        return -1;
    }
    if (cancel_) {
        error_ = "unpacking canceled";
        return -1;
    }
    return 0;
}

// Each member's checksum is checked only when its trailer is inflated, so reading to the end is
// what verifies the whole file.
common::Status GzipPipe::drain() {
    const void* p;
    for (;;) {
        long n = next(&p);
        if (n < 0) return common::fail(error_);
        if (n == 0) return {};
    }
}

}  // namespace release

#endif  // HAVE_ISAL
