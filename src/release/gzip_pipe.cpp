#include "release/gzip_pipe.h"

#ifdef HAVE_ISAL

#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace release {

namespace {

constexpr std::size_t kInputSize = 1u << 20;

const char* inflateErrorText(int rc) {
    switch (rc) {
        case ISAL_INCORRECT_CHECKSUM: return "gzip: invalid checksum";
        case ISAL_INVALID_WRAPPER: return "gzip: invalid header";
        default: return "flate: corrupt input";
    }
}

bool isGzipMagic(const unsigned char* p) { return p[0] == 0x1f && p[1] == 0x8b && p[2] == 8; }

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

common::Result<std::unique_ptr<GzipPipe>> GzipPipe::open(int fd) {
    unsigned char head[3];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) {
        int e = errno;
        ::close(fd);
        return common::fail("read packet: " + common::sysError(e));
    }
    if (n < 3 || !isGzipMagic(head)) {
        ::close(fd);
        return common::fail(n == 0 ? "gzip: unexpected EOF" : "gzip: invalid header");
    }
    std::unique_ptr<GzipPipe> p(new GzipPipe(fd));
    p->thread_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

GzipPipe::GzipPipe(int fd) : fd_(fd) {
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks_.emplace_back(new unsigned char[kBlockSize]);
        free_.push_back(i);
    }
}

GzipPipe::~GzipPipe() {
    cancel();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void GzipPipe::cancel() {
    cancel_ = true;
    std::lock_guard lk(mu_);
    cv_.notify_all();
}

void GzipPipe::run() {
    auto state = std::make_unique<inflate_state>();
    std::unique_ptr<unsigned char[]> in(new unsigned char[kInputSize]);
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP;
    state->avail_in = 0;
    bool eof = false;
    bool memberDone = false;

    while (!cancel_) {
        // A free block to inflate into.
        std::size_t idx;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return cancel_ || !free_.empty(); });
            if (cancel_) return;
            idx = free_.front();
            free_.pop_front();
        }
        unsigned char* out = blocks_[idx].get();
        state->next_out = out;
        state->avail_out = static_cast<uint32_t>(kBlockSize);
        bool end = false;
        std::string err;  // the data inflated before a failure is still handed on
        while (state->avail_out > 0 && !cancel_) {
            if (memberDone) {
                // Another gzip member may follow the first; anything else ends the stream.
                if (state->avail_in < 3 && !eof) {
                    std::memmove(in.get(), state->next_in, state->avail_in);
                    ssize_t r = readFull(fd_, in.get() + state->avail_in, kInputSize - state->avail_in);
                    if (r < 0) {
                        err = "read packet: " + common::sysError(errno);
                        break;
                    }
                    if (r == 0) eof = true;
                    state->avail_in += static_cast<uint32_t>(r);
                    state->next_in = in.get();
                }
                if (state->avail_in >= 3 && isGzipMagic(state->next_in)) {
                    // Reset keeps nothing of the old member; the buffers are set again.
                    unsigned char* keepIn = state->next_in;
                    uint32_t keepAvail = state->avail_in;
                    unsigned char* keepOut = state->next_out;
                    uint32_t keepOutAvail = state->avail_out;
                    isal_inflate_reset(state.get());
                    state->crc_flag = ISAL_GZIP;
                    state->next_in = keepIn;
                    state->avail_in = keepAvail;
                    state->next_out = keepOut;
                    state->avail_out = keepOutAvail;
                    memberDone = false;
                    continue;
                }
                end = true;
                break;
            }
            if (state->avail_in == 0 && !eof) {
                ssize_t r = readFull(fd_, in.get(), kInputSize);
                if (r < 0) {
                    err = "read packet: " + common::sysError(errno);
                    break;
                }
                if (r == 0) eof = true;
                state->next_in = in.get();
                state->avail_in = static_cast<uint32_t>(r);
            }
            uint32_t before = state->avail_out;
            uint32_t inBefore = state->avail_in;
            int rc = isal_inflate(state.get());
            if (rc < 0) {
                err = inflateErrorText(rc);
                break;
            }
            if (state->block_state == ISAL_BLOCK_FINISH) {
                memberDone = true;
                continue;
            }
            if (eof && state->avail_in == 0 && before == state->avail_out && inBefore == 0) {
                err = "gzip: unexpected EOF";
                break;
            }
        }
        std::size_t size = kBlockSize - state->avail_out;
        {
            std::lock_guard lk(mu_);
            if (size > 0)
                full_.emplace_back(idx, size);
            else
                free_.push_back(idx);
            if (end || !err.empty()) done_ = true;
            producerError_ = err;
            cv_.notify_all();
        }
        if (end || !err.empty()) return;
    }
}

long GzipPipe::next(const void** data) {
    std::unique_lock lk(mu_);
    if (held_ >= 0) {
        free_.push_back(static_cast<std::size_t>(held_));
        held_ = -1;
        cv_.notify_all();
    }
    cv_.wait(lk, [&] { return !full_.empty() || done_ || cancel_; });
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
