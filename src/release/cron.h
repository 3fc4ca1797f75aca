// A small time-based scheduler whose schedules have a seconds field
// ("sec min hour day-of-month month day-of-week", local time). Every due run of a
// job starts on a thread of its own.
#pragma once

#include <bitset>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace release {

// A parsed six-field schedule. Fields take "*", "n", "a-b", "*/s", "a-b/s" and
// comma lists of these; day of week 0-7 with 0 and 7 for Sunday.
class CronExpr {
public:
    static common::Result<CronExpr> parse(const std::string& text);
    // The first time after `after` (whole seconds, local time) that the schedule
    // names; -1 when there is none within five years.
    std::time_t next(std::time_t after) const;

private:
    std::bitset<60> sec_, min_;
    std::bitset<24> hour_;
    std::bitset<32> dom_;
    std::bitset<13> month_;
    std::bitset<8> dow_;
    bool domAny_ = false, dowAny_ = false;
    bool dayMatches(const std::tm& tm) const;
};

// Runs one job on one schedule until stopped.
class CronScheduler {
public:
    CronScheduler() = default;
    ~CronScheduler() { Stop(); }
    CronScheduler(const CronScheduler&) = delete;
    CronScheduler& operator=(const CronScheduler&) = delete;

    // Starts the timing thread; each due run calls job on a new (detached) thread.
    void Start(CronExpr expr, std::function<void()> job);
    // No run starts after Stop returns; runs under way are not waited for.
    void Stop();
    bool running() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace release
