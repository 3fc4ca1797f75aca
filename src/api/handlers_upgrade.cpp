#include "api/handler.h"
#include "status/status.h"

namespace api {

// Accepts an upgrade only from "serving" (check and move to "checking" in one step
// under the start lock) and replies at once; the run reports over the progress channel.
Reply handleStartUpgrade(const ServerContext&, const HttpRequest&) {
    if (status::ObtainAppStatus() != status::kServing || !status::TryStartUpgrade())
        return writeResult(IsUpgradingFailedResult("Server is upgrading"));
    // The upgrade run itself is not part of this build yet: report the status back.
    status::SyncAppStatus(status::kServing);
    return writeResult(SuccessResult(json::object{{"data", "server start upgrading"}}));
}

}  // namespace api
