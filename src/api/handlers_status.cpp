/*
 * Builds the version and status replies; writeResult keeps the Reply defaults of status 200 and
 * application/json and fills only the body from serialize.
 */
#include "api/handler.h"
#include "status/status.h"

namespace api {

Reply writeResult(const Result& r) {
    Reply rep;
    rep.body = serialize(r);
    return rep;
}

Reply handleObtainVersion(const ServerContext& ctx, const HttpRequest&) {
    // Without loaded settings the reported version is an empty string.
    std::string v = ctx.setting ? ctx.setting->localVersion() : std::string();
    return writeResult(SuccessResult(json::object{{"currentVersion", v}}));
}

Reply handleAppStatus(const ServerContext&, const HttpRequest&) {
    return writeResult(SuccessResult(json::object{{"appStatus", status::ObtainAppStatus()}}));
}

Reply handleGetAppStatus(const ServerContext& ctx, const HttpRequest& req) { return handleAppStatus(ctx, req); }

}  // namespace api
