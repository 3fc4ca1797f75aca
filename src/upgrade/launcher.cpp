/*
 * Finds the product's running containers and the release modules to upgrade, and hands container
 * ids to the script steps. candidateContainers lists all containers through the engine client,
 * keeps those whose image name matches, and keys them by moduleName. The postgres and fortress id
 * lookups and scanModule all read that map, and scriptContext passes the lookups to the script
 * steps as callbacks bound to this launcher. The Launcher owns the client; when the client could
 * not be opened, client() turns every container operation into a failure carrying clientError_.
 * checkCondition decides whether an upgrade is due by comparing the installed version with the
 * newest release version.
 */
#include "upgrade/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>

#include "common/files.h"
#include "common/version.h"
#include "release/discovery.h"
#include "status/status_handler.h"

namespace upgrade {

namespace fs = std::filesystem;
using common::fail;
using common::failWrap;

// Without an underscore the name starts at 0, and the colon ends it only when it lies after that
// underscore. For example, "web:1" has no underscore, so start is 0 and the colon at 3 ends it,
// giving "web".
std::string moduleName(std::string_view image) {
    const auto u = image.rfind('_');
    const auto c = image.rfind(':');
    const std::size_t start = u == std::string_view::npos ? 0 : u + 1;
    const bool colonAfter = c != std::string_view::npos && (u == std::string_view::npos || c > u);
    const std::size_t end = colonAfter ? c : image.size();
    return std::string(image.substr(start, end - start));
}

// "web" is matched anywhere in the name, so any module whose name merely contains it also gets the
// document root.
std::string appFolder(std::string_view module) {
    if (module.find("web") != std::string_view::npos) return "/usr/share/nginx/html/.";
    return "/opt/tidepool/.";
}

Launcher::Launcher(std::unique_ptr<engine::Client> cli, std::string clientError)
    : dockerCli_(std::move(cli)), clientError_(std::move(clientError)) {
    // A null client without a reason still gets a message, so client() and scriptContext never
    // report an empty error.
    if (!dockerCli_ && clientError_.empty()) clientError_ = "docker client is not available";
}

Launcher::~Launcher() { Close(); }

void Launcher::Close() {
    if (dockerCli_) dockerCli_->Close();
}

Result<engine::Client*> Launcher::client() const {
    // A default-constructed Launcher has no client and an empty clientError_, so the fixed message
    // is used here.
    if (!dockerCli_) return fail(clientError_.empty() ? "docker client is not available" : clientError_);
    return dockerCli_.get();
}

Result<ContainerMap> Launcher::candidateContainers() const {
    auto cli = client();
    if (!cli) return failWrap("List containers failed", cli.error());
    auto list = (*cli)->ContainerList(true);
    if (!list) return failWrap("List containers failed", list.error());
    ContainerMap out;
    for (auto& c : *list) {
        if (c.Image.find("tidepool") == std::string::npos) continue;
        out[moduleName(c.Image)] = std::move(c);  // a later entry replaces an earlier one
    }
    // Empty means the engine listed no container whose image name matched.
    if (out.empty()) return fail("Tidepool containers is not running");
    return out;
}

Result<std::string> Launcher::GetPostgresContainerId() const {
    auto m = candidateContainers();
    if (!m) return std::unexpected(m.error());
    auto it = m->find("postgres");
    if (it == m->end()) return fail("postgres containers is not running");
    return it->second.Id;
}

Result<std::string> Launcher::GetFortressContainerId() const {
    auto m = candidateContainers();
    if (!m) return std::unexpected(m.error());
    auto it = m->find("fortress");
    if (it == m->end()) return fail("fortress containers is not running");
    return it->second.Id;
}

// ChooseModel may succeed with no value. That case, or an empty LatestVersion, is an error.
// Otherwise the release is returned only when Compare reports the local version as lower; an equal
// or higher local version counts as latest.
Result<release::HostLatest> Launcher::checkCondition(const config::Setting& setting, status::StatusHandler& sh) const {
    sh.handlerStatus("checking", "");
    auto latest = release::ChooseModel(setting);
    if (!latest) return std::unexpected(latest.error());
    if (!latest->has_value() || (*latest)->LatestVersion.empty()) {
        config::Log().error("Obtain host latest version error");
        return fail("Obtain host latest version error");
    }
    if (common::Compare(setting.localVersion(), (*latest)->LatestVersion) < 0) return **latest;
    return fail("Current local server is latest version");
}

ScriptContext Launcher::scriptContext(const std::string& ldapPassword) const {
    ScriptContext ctx;
    ctx.cli = dockerCli_.get();
    if (!clientError_.empty()) ctx.cliError = clientError_;
    // The lambdas capture this and call the lookups only when a script step runs. Each call lists
    // the containers again, so the id is current at that moment.
    ctx.postgresId = [this] { return GetPostgresContainerId(); };
    ctx.fortressId = [this] { return GetFortressContainerId(); };
    ctx.ldapPassword = ldapPassword;
    return ctx;
}

std::unique_ptr<Launcher> NewLauncher() {
    auto cli = engine::Client::FromEnv();
    if (!cli) {
        std::cout << "create docker client error " << cli.error().msg << std::endl;
        return std::make_unique<Launcher>(nullptr, "docker client is not available: " + cli.error().msg);
    }
    return std::make_unique<Launcher>(std::move(*cli));
}

namespace {

// The names in folder, sorted.
Result<std::vector<std::string>> sortedNames(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("open " + folder + ": " + ec.message());
    std::vector<std::string> names;
    // An error from increment ends the loop and turns the whole listing into a failure rather than
    // a partial list.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    if (ec) return fail("read " + folder + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

std::string workingDir() {
    std::error_code ec;
    auto p = fs::current_path(ec);
    // If the current directory cannot be read, the update path is resolved against ".".
    return ec ? std::string(".") : p.string();
}

}  // namespace

Result<std::vector<upMapping>> scanModule(const ContainerMap& containers, const std::string& updatePath) {
    // regex_search with "$" means the name only has to end in tar, zip or gz. Names are sorted, so
    // with "a.zip" and "b.tar" the package is "a.zip".
    static const std::regex reg(".+(tar|zip|gz)$");
    const std::string root = common::joinPath(workingDir(), updatePath);
    auto modules = sortedNames(root);
    if (!modules) return std::unexpected(modules.error());
    std::vector<upMapping> out;
    for (const auto& name : *modules) {
        const std::string dir = common::joinPath(root, name);
        struct stat st {};
        // lstat does not follow links, so a link to a folder fails the S_ISDIR test below and is
        // skipped.
        if (::lstat(dir.c_str(), &st) != 0) continue;  // gone since it was listed
        if (st.st_size <= 0) continue;
        if (!S_ISDIR(st.st_mode)) continue;
        auto files = sortedNames(dir);
        if (!files) return std::unexpected(files.error());
        if (files->empty()) continue;
        auto pkg =
            std::find_if(files->begin(), files->end(), [](const std::string& f) { return std::regex_search(f, reg); });
        if (pkg == files->end()) continue;
        auto c = containers.find(name);
        // One packaged module without a running container fails the whole scan, even if other
        // modules were already mapped.
        if (c == containers.end()) return fail("Please check " + name + " container is running");
        out.push_back(upMapping{c->second.Id, name, *pkg});
    }
    return out;
}

}  // namespace upgrade
