// Placeholder until the subsystem lands: answers a failure reply.
#include "api/handler.h"

namespace api {

Reply handleInspectUpdate(const ServerContext&, const HttpRequest&) { return writeResult(FailedResult("not available")); }

}  // namespace api
