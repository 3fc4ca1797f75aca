// Fetching a release packet from the address an online release names into the
// packet folder, streamed to disk with progress lines in the main log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "release/host_latest.h"

namespace release {

// Settings of one download (made afresh for each).
struct DownloadClient {
    std::string userAgent = "Download client ";
    int workers = 5;
    std::chrono::milliseconds pollInterval{200};
    int ticksPerProgressLine = 10;
    std::string destDir = "work/packet";
};

// Empties the packet folder (creating it, 0777 before the mask) and fetches
// latest.DownloadUrl into it.
Status Download(const HostLatest& latest);

// Fetches every address into client.destDir on the client's workers and logs
// progress. The first failure ends it: "Error downloading <url>\n: <cause>".
Status doDownload(const DownloadClient& client, const std::vector<std::string>& urls);

// The plain file name for a reply: the filename parameter of its Content-Disposition
// header, else the last segment of the final URL's path; empty when neither gives one
// (for example a path ending in "/").
std::string fileNameFor(const std::string& contentDisposition, const std::string& finalUrl);

}  // namespace release
