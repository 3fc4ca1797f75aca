// A bounded, closable queue: blocking put and take, like a buffered channel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace common {

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity = 1) : cap_(capacity) {}

    // Waits while the queue is full. Returns false when the channel is closed.
    bool put(T v) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
        if (closed_) return false;
        q_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }

    // Waits for a value; nullopt once the channel is closed and drained.
    std::optional<T> take() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        notFull_.notify_one();
        return v;
    }

    template <class Rep, class Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(mu_);
        if (!notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        notFull_.notify_one();
        return v;
    }

    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

private:
    std::size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace common
