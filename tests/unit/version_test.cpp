/*
 * Table-driven checks pin down how common::Compare orders dotted version strings, how versionSplit
 * turns one into numbers, and how the path and whitespace helpers in common/files.h behave.
 */
#include "common/version.h"

#include <gtest/gtest.h>

#include "common/files.h"

namespace {

// One Compare expectation: want is the result expected for a against b, and it is 0 both for equal
// versions and for pairs whose part counts differ.
struct CompareCase {
    const char* a;
    const char* b;
    int want;
};

TEST(Version, CompareTable) {
    // Parts compare as numbers, not text, so "1.10.0" beats "1.9.3" because 10 > 9.
    const CompareCase cases[] = {
        {"1.10.0", "1.9.3", 1},
        {"2.0.1", "2.0.10", -1},
        {"3.1.0", "3.1.0", 0},
        {"1.2", "1.2.1", 0},
        {"1.2.1", "1.2", 0},
        {"2", "1.0", 0},
        {"", "1.0", 0},
        {"1.x", "1.0", 0},
        {"r2.0", "1.0", -1},
        {"1..2", "1.0.1", 1},
        {"-1.0", "0.0", -1},
        {"+2.0", "1.9", 1},
        {"99999999999999999999.0", "9223372036854775807.0", 0},
        {"-99999999999999999999.0", "-9223372036854775808.0", 0},
        {"1. 2", "1.0", 0},
        {"1.-", "1.0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(common::Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, Split) {
    EXPECT_TRUE(common::versionSplit("2").empty());
    // An empty part between two dots is expected to become 0.
    EXPECT_EQ(common::versionSplit("1..3"), (std::vector<std::int64_t>{1, 0, 3}));
}

TEST(Files, ChecksOnMissingPath) {
    EXPECT_TRUE(common::IsFile("/nonexistent/x"));
    EXPECT_FALSE(common::IsDir("/nonexistent/x"));
    EXPECT_FALSE(common::IsExist("/nonexistent/x"));
    EXPECT_TRUE(common::IsDir("/tmp"));
    EXPECT_FALSE(common::IsFile("/tmp"));
}

TEST(Files, StripSpaces) {
    EXPECT_EQ(common::StripSpaces(" a b\tc\n"), "abc");
    EXPECT_EQ(common::StripSpaces("x\u00a0y\u0085z\u3000中"), "xyz中");
    EXPECT_EQ(common::StripSpaces("\v\f\r"), "");
}

}  // namespace
