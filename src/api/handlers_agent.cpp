// update_agent: hands the installation over to assist and ends the agent.
#include <unistd.h>

#include <mutex>
#include <thread>

#include "api/handler.h"
#include "common/ops_lock.h"
#include "common/timing.h"
#include "upgrade/self_update.h"

namespace api {

namespace {
constexpr const char* kBusyReason =
    "an upgrade, a backup, a restore or a packet scan is under way; the agent can be updated when it has "
    "finished";
}

Reply handleUpdateAgent(const ServerContext&, const HttpRequest&) {
    auto& log = config::Log();
    // Ending the process in the middle of an upgrade run, a backup, a restore or a scan
    // pass would leave the installation half changed: refuse instead of waiting for it.
    std::unique_lock ops(common::OperationsLock(), std::try_to_lock);
    if (!ops.owns_lock()) {
        log.errorf("update agent refused: {}", kBusyReason);
        return writeResult(FailedResult(kBusyReason));
    }
    log.info("更新agent开始--");
    if (auto s = upgrade::RunAgentAssist(); !s) {
        log.error("start assist failed:" + s.error().msg);
        return writeResult(FailedResult(s.error().msg));
    }
    // assist is running and waits for this process to end. Keep the operations lock
    // until then, so that no upgrade, backup, restore or scan starts in the meantime.
    ops.release();
    std::thread([] {
        std::this_thread::sleep_for(common::timing().exitAfterAgentUpdate);
        config::Log().info("退出 exit 0--");
        ::_exit(0);
    }).detach();
    json::object data;
    data["data"] = "agent is update";
    return writeResult(SuccessResult(std::move(data)));
}

}  // namespace api
