// Dotted version strings: comparison and splitting.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace common {

// The numeric parts of a version; empty when it holds no ".". A part that is not a
// decimal number counts as 0; numbers beyond int64 clamp to the nearest end.
std::vector<std::int64_t> versionSplit(std::string_view version);

// Compares the positions both lists have: 1, -1 or 0. Extra positions are ignored.
int compareVersion(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

// 1 when first is newer than second, -1 when older, 0 when they count as equal.
int Compare(std::string_view first, std::string_view second);

}  // namespace common
