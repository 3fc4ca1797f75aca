// Inflates a gzip file on a thread of its own into a small ring of blocks that a
// tar reader takes one after the other, so that inflating and writing the files run
// side by side. Memory stays bounded by the ring whatever the packet's size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace release {

class GzipPipe {
public:
    static constexpr std::size_t kBlockSize = 1u << 20;
    static constexpr std::size_t kBlocks = 6;

    // Takes ownership of fd (open for reading). Checks the gzip header first: data
    // that is not gzip gives "gzip: invalid header". threaded: inflate ahead on a
    // thread of its own (for reading a whole packet); otherwise inflate small blocks
    // on demand in next() (for reading only the start of a packet).
    static common::Result<std::unique_ptr<GzipPipe>> open(int fd, bool threaded = true);
    ~GzipPipe();
    GzipPipe(const GzipPipe&) = delete;
    GzipPipe& operator=(const GzipPipe&) = delete;

    // The next block of inflated data: its size, 0 at the end of the stream, -1 on a
    // damaged stream or read error (error() then tells). The block stays valid until
    // the next call.
    long next(const void** data);
    const std::string& error() const { return error_; }
    // Stops the inflating thread early (the rest of the file is not read).
    void cancel();
    // Reads the stream to its end, so the checksum of every member is verified.
    common::Status drain();

    struct Inflater;

private:
    GzipPipe(int fd, bool threaded);
    void run();

    int fd_;
    bool threaded_;
    std::unique_ptr<Inflater> inflater_;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<std::size_t, std::size_t>> full_;  // block index, size
    std::deque<std::size_t> free_;
    bool done_ = false;  // producer finished (end or error)
    std::string producerError_;
    std::atomic<bool> cancel_{false};
    long held_ = -1;  // block the consumer holds
    std::string error_;
    std::string pendingError_;
    std::thread thread_;
};

}  // namespace release
