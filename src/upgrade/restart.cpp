/*
 * Restarts the containers of upgraded modules one after another through the engine client. Each
 * restart's start, failure and end are logged, and a failure is returned with a "Restart container
 * failed" prefix.
 */
#include "upgrade/restart.h"

#include "config/config.h"
#include "upgrade/launcher.h"

namespace upgrade {

Status Launcher::restartServer(const std::vector<upMapping>& mappings) const {
    for (const auto& m : mappings) {
        // The web front end serves its new files without a restart; the database and
        // the directory are changed only through scripts.
        if (m.module.find("web") != std::string::npos || m.module.find("postgres") != std::string::npos ||
            m.module.find("fortress") != std::string::npos) {
            config::Log().infof("Skip {} module", m.module);
            continue;
        }
        // The loop stops at the first failure; containers restarted before it stay restarted.
        if (auto st = doRestart(m.containerId); !st) {
            config::Log().error("Restart server failed");
            return st;
        }
    }
    return {};
}

Status Launcher::doRestart(const std::string& containerId) const {
    auto& log = config::Log();
    log.info("准备重启容器,id:" + containerId);
    auto cli = client();
    // A missing client goes through the same failure path and logging as an engine error.
    Status st =
        cli ? (*cli)->ContainerRestart(containerId, kRestartGraceSeconds) : Status(std::unexpected(cli.error()));
    if (!st) {
        log.info("重启容器失败,id:" + containerId);
        log.error("Restart container failed,err:," + st.error().msg);
        return common::failWrap("Restart container failed", st.error());
    }
    log.info("重启容器完成,id:" + containerId);
    return {};
}

}  // namespace upgrade
