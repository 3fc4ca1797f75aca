// The agent's self-update hand-over, and the pieces of the hand-over contract that
// both sides use: the agent moves the release's `assist` into the installation
// folder and starts it with its own process id and port; `assist` waits for the old
// agent to end, moves the release's `agent` into place and starts it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace upgrade {

using common::Result;
using common::Status;

// Release folder holding the two executables, relative to the installation folder.
inline constexpr const char* kReleaseAssistDir = "work/decompress/assist";
inline constexpr const char* kReleaseVersionFile = "work/decompress/version.json";

// Moves work/decompress/assist/assist to ./assist (mode 0755) and starts it with the
// agent's process id and port, standard streams on the null device. No error means
// that assist is running. Logs to the agent's main log.
Status RunAgentAssist();

// Starts path with args (argv[0] is path itself), not waited for. The child gets the
// caller's environment and working directory, /dev/null as standard input, output and
// error, default signal handling with nothing blocked, and no other descriptor of the
// caller (no listening socket, no log file). newSession puts it in a session of its
// own, detached from the caller's process group and terminal. Returns its pid.
Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& args, bool newSession);

// Sets mode 0755 on the regular file at path. A symbolic link is refused rather than
// followed, so a release cannot make the program change the mode of another file.
Status makeExecutable(const std::string& path);

// Moves from to to, replacing to, so that to is at every moment either the old or the
// whole new file: a rename, or, across file systems, a copy to a temporary name beside
// to, synced, then renamed over it (the source is removed afterwards).
Status moveReplacing(const std::string& from, const std::string& to);

// The process id of assist's first argument: only decimal digits, a positive value
// that fits a pid; nothing otherwise.
std::optional<pid_t> parsePid(std::string_view arg);

// The installation folder for a working directory inside the installation's work
// folder: the folder above the last path component named exactly "work" (so
// /opt/tp/work/decompress/assist gives /opt/tp). Nothing when no component is "work".
std::optional<std::string> workRootOf(std::string_view cwd);

// agentVersion of a version.json document (keys matched regardless of case, others
// ignored); an error for text that is not a JSON object or a non-text agentVersion.
Result<std::string> decodeAgentVersion(std::string_view json);

}  // namespace upgrade
