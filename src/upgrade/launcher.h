// The Launcher: the engine client of one upgrade run, backup or restore, and the
// container work done through it (discovery and pre-checks here; content
// replacement in content.cpp; restarts in restart.cpp).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "engine/client.h"
#include "release/host_latest.h"
#include "upgrade/scripts.h"

namespace status {
class StatusHandler;
}

namespace upgrade {

using common::Result;
using common::Status;

// One module of a release to upgrade: its running container, its folder name in the
// release (the module name) and its package file's name in that folder.
struct upMapping {
    std::string containerId;
    std::string module;
    std::string modulePkg;
    bool operator==(const upMapping&) const = default;
};

// Running product containers by module name.
using ContainerMap = std::map<std::string, engine::ContainerEntry>;

// The module name of an image: the text after the last "_" up to a ":" that comes
// after it (else to the end); with no "_" from the start.
// tidepool_web:2.1.0 -> web, tidepool_community_postgres:12 -> postgres,
// registry:5000/tidepool_fortress -> fortress.
std::string moduleName(std::string_view image);

// The application folder of a module inside its container: the web document root for
// a module whose name contains "web", /opt/tidepool otherwise ("/." so the engine
// archives and extracts the folder's content).
std::string appFolder(std::string_view module);

class Launcher {
public:
    // A launcher without a client: every container operation fails with clientError.
    Launcher() = default;
    Launcher(std::unique_ptr<engine::Client> cli, std::string clientError = {});
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // The engine client, or null when it could not be opened.
    engine::Client* dockerCli() const { return dockerCli_.get(); }
    // Why there is no client ("docker client is not available: ..."), or empty.
    const std::string& clientError() const { return clientError_; }
    // Closes the engine client's idle connections.
    void Close();

    // The running containers whose image name holds "tidepool", by module name; a
    // later entry of the engine's list replaces an earlier one of the same module.
    // Errors: "List containers failed: <engine error>", "Tidepool containers is not running".
    Result<ContainerMap> candidateContainers() const;
    // The Id of the running postgres / fortress module's container.
    Result<std::string> GetPostgresContainerId() const;
    Result<std::string> GetFortressContainerId() const;

    // Reports checking, finds the newest release (online: downloads and unpacks it)
    // and returns it when it is newer than the installed version.
    Result<release::HostLatest> checkCondition(const config::Setting& setting, status::StatusHandler& sh) const;

    // Saves and replaces the application folder of every mapped module, one task per
    // module (postgres and fortress untouched); the first error is returned as
    // "upgrade completion failed: <error>" after every task has ended.
    Status upgradeContainer(const std::vector<upMapping>& mappings) const;
    // Streams the module's application folder into work/backup/<module>/backup.tar.
    // A folder the engine reports as missing is no error: nothing is saved.
    Status backupContainer(const upMapping& m) const;
    // Sends the tar archive at pkgPath into folder of the container (merged: files the
    // archive does not hold stay).
    Status coverContainer(const std::string& pkgPath, const std::string& folder, const std::string& containerId) const;

    // Restarts the mapped modules' containers in order, skipping every module whose
    // name contains web, postgres or fortress; stops at the first failure.
    Status restartServer(const std::vector<upMapping>& mappings) const;
    // Restarts one container with a 30 s grace time.
    Status doRestart(const std::string& containerId) const;

    // What the script steps and the backup use of this launcher (valid while it lives).
    ScriptContext scriptContext(const std::string& ldapPassword) const;

private:
    Result<engine::Client*> client() const;
    std::unique_ptr<engine::Client> dockerCli_;
    std::string clientError_;
};

// Opens the engine client from the environment. When that fails it prints
// "create docker client error <error>" on standard output and returns a launcher
// without a client.
std::unique_ptr<Launcher> NewLauncher();

// The release's modules to upgrade: every folder of updatePath (relative to the
// working directory), by name, holding a package file (the first entry, by name,
// matching ".+(tar|zip|gz)$"); its module must have a running container
// ("Please check <module> container is running" otherwise).
Result<std::vector<upMapping>> scanModule(const ContainerMap& containers, const std::string& updatePath);

}  // namespace upgrade
