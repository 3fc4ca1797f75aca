/*
 * Turns dotted version strings into lists of int64 parts and compares them position by position,
 * up to the shorter list.
 */
#include "common/version.h"

#include <limits>

namespace common {

namespace {
// Returns 0 for empty, sign-only or non-digit text, so "3rc1" counts as 0.
std::int64_t parsePart(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return 0;
    // Accumulate as a negative number so INT64_MIN fits; clamp on overflow.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t acc = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return 0;
        int d = c - '0';
        if (!overflow) {
            // acc < (kMin + d) / 10 is exactly the case where acc*10 - d would pass kMin. Later
            // digits are still checked for validity.
            if (acc < (kMin + d) / 10) {
                overflow = true;
            } else {
                acc = acc * 10 - d;
            }
        }
    }
    if (overflow) return neg ? kMin : kMax;
    if (neg) return acc;
    // "9223372036854775808" accumulates to kMin, whose negation does not fit, so it gives kMax.
    if (acc == kMin) return kMax;
    return -acc;
}
}  // namespace

std::vector<std::int64_t> versionSplit(std::string_view version) {
    std::vector<std::int64_t> out;
    // A text without a dot, such as "7", yields an empty list, and Compare then answers 0 against
    // anything.
    if (version.find('.') == std::string_view::npos) return out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = version.find('.', start);
        std::string_view part =
            version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Empty parts count as 0: "1..3" gives {1, 0, 3}.
        out.push_back(parsePart(part));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

int compareVersion(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

int Compare(std::string_view first, std::string_view second) {
    return compareVersion(versionSplit(first), versionSplit(second));
}

}  // namespace common
