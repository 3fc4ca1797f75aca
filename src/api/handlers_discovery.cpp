// inspect_update: the newest available release, found the way an upgrade run would
// find it but without downloading anything.
#include "api/handler.h"
#include "release/discovery.h"

namespace api {

Reply handleInspectUpdate(const ServerContext& ctx, const HttpRequest&) {
    if (!ctx.setting) return writeResult(FailedResult("settings not loaded"));
    auto a = release::AvailableVersion(*ctx.setting);
    if (!a) return writeResult(FailedResult(a.error().msg));
    std::string version = a->latest ? a->latest->LatestVersion : std::string();
    return writeResult(SuccessResult(json::object{{"latestVersion", version}}));
}

}  // namespace api
