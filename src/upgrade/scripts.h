// Scripts inside containers: SQL files, database dumps and LDIF files copied into the
// database or directory container and run there, the host's preScript shell scripts,
// and the one-file tar archives that carry a host file into a container.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/client.h"

namespace upgrade {

using common::Result;
using common::Status;

// What the script steps use of a Launcher: its engine client and its lookups of the
// running database and directory containers, plus the directory password.
struct ScriptContext {
    engine::Client* cli = nullptr;  // null when the engine client could not be opened
    std::string cliError = "docker client is not available";
    std::function<Result<std::string>()> postgresId;  // GetPostgresContainerId
    std::function<Result<std::string>()> fortressId;  // GetFortressContainerId
    std::string ldapPassword = "k4rvex";              // never logged
};

// The directory's administrator bind and address used by every command run in the
// directory container.
inline constexpr const char* kLdapBindDn = "uid=admin,ou=system";
inline constexpr const char* kLdapPort = "10389";
inline constexpr const char* kLdapHost = "127.0.0.1";

// The commands run for one file (NAME is the file's base name in /tmp/).
std::vector<std::string> psqlCommand(const std::string& name);
std::vector<std::string> pgRestoreCommand(const std::string& name);
std::vector<std::string> ldapAddCommand(const std::string& name, const std::string& password);
// An argument list as a log line shows it: the value after "-w" is masked.
std::string commandForLog(const std::vector<std::string>& cmd);

// Runs every .sh entry of dir with /bin/bash -c PATH in dir, one after another,
// pausing after each (timing().afterHostScript); the first failure is returned.
Status handleOnePreScriptDir(const std::string& dir);
// Run every non-folder entry of dir, in listing order, in the database container
// (psql; pg_restore --clean for the restore) or the directory container (ldapadd -c).
// The container is looked up afresh for each file; the first failure ends the folder.
Status handleOnePostgreDir(const std::string& dir, const ScriptContext& ctx);
Status handleOnePostgreDirRestore(const std::string& dir, const ScriptContext& ctx);
Status handleOneFortressDir(const std::string& dir, const ScriptContext& ctx);

// Copies a host file into folder of the container: a ".tar" file is sent as it is
// (the engine unpacks it), any other file wrapped in a one-entry tar.
Status CopyOneFileToContainer(const ScriptContext& ctx, const std::string& containerId, const std::string& path,
                              const std::string& folder);
// The same, but always wrapped, so a dump ending in ".tar" arrives as one file.
Status CopyOnePostgreRestoreFileToContainer(const ScriptContext& ctx, const std::string& containerId,
                                            const std::string& path, const std::string& folder);
// A tar archive holding the one file at path (name = base name; mode, size, time and
// owner from the file), built in memory.
Result<std::string> GetTarBufferFromFilePath(const std::string& path);
// The same archive as a stream read from disk while it is sent (bounded memory).
Result<engine::Source> TarSourceFromFilePath(const std::string& path);

// Copy the file into /tmp/ of the container, create the exec, record the file's
// rollback twin in RollbackInfo, start the exec and log its output line by line.
// The command's own verdict is never judged; only copy and engine failures return.
Status executeOnePostgreSqlFileOnHost(const ScriptContext& ctx, const std::string& containerId,
                                      const std::string& path);
Status executeOnePostgreRestoreFileOnHost(const ScriptContext& ctx, const std::string& containerId,
                                          const std::string& path);
Status executeOneFortressFileOnHost(const ScriptContext& ctx, const std::string& containerId, const std::string& path);

// <step>/<kind-folder>/F -> <step>/rollback/<kind>/F when it exists, else "".
std::string getRollbackPathFromScriptAbsolutePath(const std::string& path, const std::string& kind);

// Reads an attached exec's output as lines: a line ends at LF and a CR just before
// it is dropped. A line longer than 64 KiB is an error; so is a stream failure.
class ExecLineReader {
public:
    explicit ExecLineReader(engine::ExecStream& s) : s_(s) {}
    Result<std::optional<std::string>> next();

private:
    engine::ExecStream& s_;
    std::string pending_;
    bool ended_ = false;
};

// The whole output of an attached exec, split into its standard-output and
// standard-error frames. A reading failure ends the reading; what came is kept.
struct ExecOutput {
    std::string out;
    std::string err;
};
ExecOutput readExecOutput(engine::ExecStream& s);

// Creates an exec of cmd in the container and starts it attached.
Result<std::unique_ptr<engine::ExecStream>> startExec(const ScriptContext& ctx, const std::string& containerId,
                                                      const std::vector<std::string>& cmd);

}  // namespace upgrade
