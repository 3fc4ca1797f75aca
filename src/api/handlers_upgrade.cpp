#include <mutex>
#include <thread>

#include "api/handler.h"
#include "common/ops_lock.h"
#include "config/config.h"
#include "status/status.h"
#include "status/status_handler.h"
#include "upgrade/launcher.h"

namespace api {

namespace {
// What a run reports once the pre-check has found a newer release: applying a
// release (backup, release steps, content replacement, restart, rollback) is not
// part of this agent yet, so the run stops before changing anything and says so.
constexpr const char* kApplyUnavailable =
    "applying a release is not available in this agent version; nothing was changed";

// The upgrade task: pre-check, then the report of the outcome, always ending with
// "serving" and the closing of the status queues.
void runUpgrade(std::shared_ptr<config::Setting> setting, WsHandler* ws) {
    auto launcher = upgrade::NewLauncher();  // may talk to the engine: not on a network thread
    status::StatusHandler sh(ws);
    sh.consumeStatus();
    {
        // A backup, a restore or a scan pass in progress is waited for.
        std::lock_guard ops(common::OperationsLock());
        auto latest = launcher->checkCondition(*setting, sh);
        std::string failure = latest ? kApplyUnavailable : latest.error().msg;
        config::Log().error(failure);
        sh.handlerStatus(status::ObtainAppStatus(), failure);
    }
    sh.handlerStatus(status::kServing, "");
    sh.close();
    launcher->Close();
}
}  // namespace

// Accepts an upgrade only from "serving" (check and move to "checking" in one step
// under the start lock) and replies at once; the run reports over the progress channel.
Reply handleStartUpgrade(const ServerContext& ctx, const HttpRequest&) {
    if (status::ObtainAppStatus() != status::kServing || !status::TryStartUpgrade())
        return writeResult(IsUpgradingFailedResult("Server is upgrading"));
    std::thread(runUpgrade, ctx.setting, ctx.ws).detach();
    return writeResult(SuccessResult(json::object{{"data", "server start upgrading"}}));
}

}  // namespace api
