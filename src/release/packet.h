// Release packets (gzip-compressed tar archives): unpacking into the unpack folder and
// reading the release description a packet carries, both streaming.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "release/host_latest.h"

namespace release {

// Removes dest with all its content, creates it again (0777 before the mask) and
// writes every non-directory entry of the packet at its relative path: parent folders
// 0755, files 0666 (both before the mask), modes, owners and times of the archive not
// applied, links and devices written as plain files with the data the archive holds
// for them. An entry that would land outside dest (a "..", an absolute name, or a path
// through something an earlier entry created) stops the unpacking with an error;
// nothing is ever written outside dest. Not atomic: after an error dest holds what
// was written up to the failing entry.
Status decompress(const std::string& source, const std::string& dest);

// Creates the parent folders of name (0755 before the mask) and name itself (0666,
// truncated) and returns the open descriptor (read and write).
Result<int> createFile(const std::string& name);

// The release description of a packet: the data of the first non-directory entry
// whose base name contains "version", decoded with MakeHostLatest. Stops reading
// there. No such entry: nullopt without an error.
Result<std::optional<HostLatest>> checkValidate(const std::string& file);

// Lexically cleans a tar entry name and checks that it stays below the unpack root:
// the cleaned relative path ("" for the root itself), or an error for an absolute
// name or one that climbs out.
Result<std::string> cleanEntryPath(const std::string& name);

}  // namespace release
