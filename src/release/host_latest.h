// The description of one release: the update server's answer and the version.json at
// the root of every release packet and of the unpack folder.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "common/error.h"

namespace release {

using common::Result;
using common::Status;

struct HostLatest {
    std::string LatestVersion;  // latestVersion
    std::string DownloadUrl;    // downloadUrl
    std::string AgentVersion;   // agentVersion
    bool operator==(const HostLatest&) const = default;
};

// A description larger than this is refused instead of being read into memory.
inline constexpr std::size_t kMaxDescriptionBytes = 16u << 20;

// Decodes one JSON object with the three string members. Keys match without regard
// to letter case, other members are ignored, a missing or null member leaves its
// field empty, and the document `null` gives three empty fields. Anything else
// (not JSON, not an object, a member that is not a string) is an error.
Result<HostLatest> MakeHostLatest(std::string_view data);
// Reads the stream to its end (at most kMaxDescriptionBytes) and decodes it.
Result<HostLatest> MakeHostLatest(std::istream& in);

}  // namespace release
