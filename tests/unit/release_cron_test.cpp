// The scan job's scheduler: parsing six-field schedules and finding the next run.
#include <gtest/gtest.h>

#include <ctime>

#include "release/cron.h"

namespace {

// Builds an instant from local calendar fields; tm_isdst of -1 lets mktime pick standard or
// daylight time itself, so expected runs stay correct across a clock change.
std::time_t local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(CronExpr, NextRun) {
    struct Case {
        const char* expr;
        std::time_t after, want;
    };
    const Case cases[] = {
        {"20 * * * * *", local(2026, 3, 4, 10, 0, 5), local(2026, 3, 4, 10, 0, 20)},
        {"20 * * * * *", local(2026, 3, 4, 10, 0, 20), local(2026, 3, 4, 10, 1, 20)},
        {"20 * * * * *", local(2026, 12, 31, 23, 59, 30), local(2027, 1, 1, 0, 0, 20)},
        {"*/15 * * * * *", local(2026, 3, 4, 10, 0, 46), local(2026, 3, 4, 10, 1, 0)},
        {"0 30 2 * * *", local(2026, 3, 4, 10, 0, 0), local(2026, 3, 5, 2, 30, 0)},
        {"0 0 0 29 2 *", local(2026, 3, 1, 0, 0, 0), local(2028, 2, 29, 0, 0, 0)},
        {"0 0 12 * * 0", local(2026, 3, 4, 10, 0, 0), local(2026, 3, 8, 12, 0, 0)},  // next Sunday
        {"5,10-12 * * * * *", local(2026, 3, 4, 10, 0, 10), local(2026, 3, 4, 10, 0, 11)},
        {"* * * * * *", local(2026, 3, 4, 10, 0, 10), local(2026, 3, 4, 10, 0, 11)},
    };
    for (const auto& c : cases) {
        auto s = release::CronExpr::parse(c.expr);
        // ASSERT ends the case on a parse error, so the next line never dereferences a failed
        // result.
        ASSERT_TRUE(s) << c.expr << ": " << s.error().msg;
        EXPECT_EQ(s->next(c.after), c.want) << c.expr;
    }
}

TEST(CronExpr, RefusesMalformedSchedules) {
    // Refused: five or seven fields, second 60, a zero step, a descending range, day 0, month 13
    // and an empty list item.
    for (const char* bad : {"20 * * * *", "60 * * * * *", "a * * * * *", "*/0 * * * * *", "5-1 * * * * *",
                            "* * * 0 * *", "* * * * 13 *", "1,,2 * * * * *", "", "* * * * * * *"})
        EXPECT_FALSE(release::CronExpr::parse(bad)) << bad;
}

}  // namespace
