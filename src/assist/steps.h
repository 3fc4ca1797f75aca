// The steps of assist, in the order main runs them. Every path is relative to the
// work root (the installation folder), which main makes the working directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "config/config.h"

namespace assist {

using common::Result;
using common::Status;

// The release description; only AgentVersion is used.
struct Version {
    std::string LatestVersion;
    std::string DownloadUrl;
    std::string AgentVersion;
};

// The log of assist, log/assist.log under the directory assist was started in.
void initLog(const std::string& startDir);
common::Logger& Log();

// The work root for the directory assist was started in (logs "pwd:" and, when it
// lies inside the installation's work folder, "getWork path:").
std::string GetWorkPath(const std::string& startDir);

// False only when the file system says that nothing exists at path.
bool Exist(const std::string& path);

// The release holds a folder named like assist and the new agent executable.
Status checkCondition();
// Waits for the old agent (checks 2 s apart), then kills it if it still lives.
// Answers whether it was still alive at the end.
bool waitAgentShutdown(pid_t pid);
// Installs work/decompress/assist/agent as ./agent with mode 0755.
Status moveAgent();
// Records the release's agentVersion in conf/property.yml; the previous one.
Result<std::string> PersistAgentVersion();
// Starts ./agent detached, without arguments.
Status runAgent(const std::string& workRoot);
// Puts the previous agentVersion back.
Status RollbackPersistAgentVersion(const std::string& lastVersion);

// work/decompress/version.json
Result<Version> GetVersion();

}  // namespace assist
