/*
 * Parses six-field schedules into one bitset per field and finds the next matching second by
 * walking local calendar time. CronScheduler runs a timing thread that asks CronExpr::next for the
 * following due second, sleeps on a condition variable until then and starts the job on a detached
 * thread. The scheduler's mutex guards running_, stop_ and the thread handle. The timing thread
 * holds that mutex except while it waits, so Stop can wake it through the condition variable.
 */
#include "release/cron.h"

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <vector>

namespace release {

namespace {

template <std::size_t N>
common::Status parseField(const std::string& field, int lo, int hi, std::bitset<N>& out, bool& any) {
    any = false;
    std::stringstream ss(field);
    std::string part;
    bool seen = false;
    while (std::getline(ss, part, ',')) {
        seen = true;
        int step = 1;
        auto slash = part.find('/');
        std::string range = part.substr(0, slash);
        if (slash != std::string::npos) {
            try {
                std::size_t used = 0;
                step = std::stoi(part.substr(slash + 1), &used);
                if (used != part.size() - slash - 1 || step <= 0) throw std::invalid_argument("step");
            } catch (const std::exception&) {
                return common::fail(fmt::format("bad step in schedule field \"{}\"", field));
            }
        }
        int a = lo, b = hi;
        if (range == "*" || range == "?") {
            if (slash == std::string::npos) any = true;
        } else {
            try {
                auto dash = range.find('-');
                std::size_t used = 0;
                a = std::stoi(range.substr(0, dash), &used);
                if (used != (dash == std::string::npos ? range.size() : dash)) throw std::invalid_argument("a");
                b = a;
                if (dash != std::string::npos) {
                    b = std::stoi(range.substr(dash + 1), &used);
                    if (used != range.size() - dash - 1) throw std::invalid_argument("b");
                } else if (slash != std::string::npos) {
                    b = hi;
                }
            } catch (const std::exception&) {
                return common::fail(fmt::format("bad value in schedule field \"{}\"", field));
            }
        }
        if (a < lo || b > hi || a > b)
            return common::fail(fmt::format("schedule field \"{}\" outside {}-{}", field, lo, hi));
        for (int v = a; v <= b; v += step) out.set(static_cast<std::size_t>(v));
    }
    if (!seen) return common::fail("empty schedule field");
    return {};
}

}  // namespace

common::Result<CronExpr> CronExpr::parse(const std::string& text) {
    std::stringstream ss(text);
    std::vector<std::string> f;
    // Splitting on whitespace allows repeated blanks between fields; a five-field expression is
    // rejected by the count check.
    for (std::string w; ss >> w;) f.push_back(w);
    if (f.size() != 6) return common::fail(fmt::format("expected 6 schedule fields, got {}: \"{}\"", f.size(), text));
    CronExpr s;
    bool any;
    if (auto r = parseField(f[0], 0, 59, s.sec_, any); !r) return common::fail(r.error());
    if (auto r = parseField(f[1], 0, 59, s.min_, any); !r) return common::fail(r.error());
    if (auto r = parseField(f[2], 0, 23, s.hour_, any); !r) return common::fail(r.error());
    if (auto r = parseField(f[3], 1, 31, s.dom_, s.domAny_); !r) return common::fail(r.error());
    if (auto r = parseField(f[4], 1, 12, s.month_, any); !r) return common::fail(r.error());
    if (auto r = parseField(f[5], 0, 7, s.dow_, s.dowAny_); !r) return common::fail(r.error());
    // tm_wday runs 0-6, so a 7 for Sunday is copied to bit 0, which is where dayMatches looks.
    if (s.dow_.test(7)) s.dow_.set(0);
    return s;
}

bool CronExpr::dayMatches(const std::tm& tm) const {
    bool dom = dom_.test(static_cast<std::size_t>(tm.tm_mday));
    bool dow = dow_.test(static_cast<std::size_t>(tm.tm_wday));
    // When either day field is a bare "*", its bits are all set, so the AND leaves the other field
    // to decide. When both are restricted, a day matching either one is enough, so "0 0 0 1 * 1"
    // fires on the 1st and on every Monday.
    if (domAny_ || dowAny_) return dom && dow;
    return dom || dow;
}

// Starts at the next whole second and bumps the coarsest field that does not match, zeroing all
// finer fields, then re-checks from the month down. For "0 30 9 * * *" after 10:00:00, the hour
// steps through 11 to 23 and hour 24 normalises to the next day at 00:00. The hours then step to 9
// and the minute to 30, and 09:30:00 is returned.
std::time_t CronExpr::next(std::time_t after) const {
    std::time_t t = after + 1;
    std::tm tm;
    localtime_r(&t, &tm);
    const int yearLimit = tm.tm_year + 5;
    // mktime folds overflowing fields, such as day 32 or hour 24, into the next month or day, and
    // with tm_isdst of -1 it chooses the DST offset itself. Reading back through localtime_r keeps
    // tm and t on the same instant.
    auto normalise = [&](std::tm& x) {
        x.tm_isdst = -1;
        t = std::mktime(&x);
        localtime_r(&t, &x);
    };
    // The five-year bound ends the search for schedules that can never match, such as day 31 in
    // month 2.
    while (tm.tm_year <= yearLimit) {
        if (!month_.test(static_cast<std::size_t>(tm.tm_mon + 1))) {
            tm.tm_mon += 1;
            tm.tm_mday = 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            normalise(tm);
            continue;
        }
        if (!dayMatches(tm)) {
            tm.tm_mday += 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            normalise(tm);
            continue;
        }
        if (!hour_.test(static_cast<std::size_t>(tm.tm_hour))) {
            tm.tm_hour += 1;
            tm.tm_min = tm.tm_sec = 0;
            normalise(tm);
            continue;
        }
        if (!min_.test(static_cast<std::size_t>(tm.tm_min))) {
            tm.tm_min += 1;
            tm.tm_sec = 0;
            normalise(tm);
            continue;
        }
        if (!sec_.test(static_cast<std::size_t>(tm.tm_sec))) {
            tm.tm_sec += 1;
            normalise(tm);
            continue;
        }
        return t;
    }
    return -1;
}

void CronScheduler::Start(CronExpr expr, std::function<void()> job) {
    std::lock_guard lk(mu_);
    if (running_) return;
    running_ = true;
    stop_ = false;
    thread_ = std::thread([this, expr, job = std::move(job)] {
        std::unique_lock lk(mu_);
        std::time_t lastDue = 0;
        while (!stop_) {
            // time() may read a coarser clock than system_clock: never fire a second
            // time for the same second.
            std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
            // Searching after max(now, lastDue) means that a wake-up still inside the second that
            // just fired asks for the following second, not the same one again.
            std::time_t due = expr.next(std::max(now, lastDue));
            if (due < 0) break;
            auto when = std::chrono::system_clock::from_time_t(due);
            // wait_until releases mu_ while it sleeps and returns true only when Stop has set
            // stop_, which ends the thread.
            if (cv_.wait_until(lk, when, [&] { return stop_; })) break;
            if (std::chrono::system_clock::now() < when) continue;  // woken early
            lastDue = due;
            // Each run gets its own copy of job on a detached thread, so a long run neither delays
            // the next due time nor is waited for by Stop.
            std::thread(job).detach();
        }
    });
}

void CronScheduler::Stop() {
    std::thread t;
    {
        std::lock_guard lk(mu_);
        if (!running_) return;
        stop_ = true;
        running_ = false;
        cv_.notify_all();
        // The thread is moved out and joined only after mu_ is released, because the timing thread
        // must take mu_ again to leave wait_until.
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
}

bool CronScheduler::running() const {
    std::lock_guard lk(mu_);
    return running_;
}

}  // namespace release
