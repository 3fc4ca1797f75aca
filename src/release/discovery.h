// Which release is the newest available, and where it comes from: the release
// already unpacked in the unpack folder (offline) first, the update server (online)
// second.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "release/host_latest.h"

namespace release {

// The packet folder and the unpack folder, relative to the working directory (the
// agent never changes it).
inline constexpr const char* workPacket = config::kPacketDir;
inline constexpr const char* WorkDecomp = config::kDecompressDir;

enum class SourceKind { Offline, Online };

// A source of releases. Variants hold no state; a fresh one is made for every check.
class upgradeFactory {
public:
    virtual ~upgradeFactory() = default;
    virtual SourceKind kind() const = 0;
    // The source's release; nullopt without an error when it has none.
    virtual Result<std::optional<HostLatest>> AvailableVersion(const config::Setting& setting) = 0;
};

// Looks in the unpack folder.
class offline : public upgradeFactory {
public:
    SourceKind kind() const override { return SourceKind::Offline; }
    Result<std::optional<HostLatest>> AvailableVersion(const config::Setting& setting) override;
    // The first top-level entry of the unpack folder whose name contains "version",
    // read as a release description; nullopt when there is none. Creates the folder
    // when it is missing.
    Result<std::optional<HostLatest>> validatePath();
};

// Asks the update server at "<Servurl>/<Checkuri>".
class online : public upgradeFactory {
public:
    SourceKind kind() const override { return SourceKind::Online; }
    Result<std::optional<HostLatest>> AvailableVersion(const config::Setting& setting) override;
    // Download, then relocate.
    Status onlineDoing(const HostLatest& latest);
    // Unpacks the first non-empty file of the packet folder into the unpack folder.
    Status relocate();
};

std::unique_ptr<offline> newOffline();

// Reads one version file.
Result<std::optional<HostLatest>> offlineVersion(const std::string& path);

struct Available {
    std::unique_ptr<upgradeFactory> source;
    std::optional<HostLatest> latest;
};

// The online variant and its answer.
Result<Available> startOnline(const config::Setting& setting);

// Offline first (returned only when newer than the installed release), then online
// (returned whether newer or not). Downloads nothing.
Result<Available> AvailableVersion(const config::Setting& setting);

// As AvailableVersion; an online release must be newer ("Current local server is
// latest version" otherwise) and is then downloaded and unpacked. On success the
// release lies unpacked in the unpack folder.
Result<std::optional<HostLatest>> ChooseModel(const config::Setting& setting);

// The one place where a packet is accepted for unpacking, whether downloaded or
// dropped by an operator. A check of the packet's origin belongs here.
Status acceptPacket(const std::string& packetPath);

}  // namespace release
