// Placeholder until the subsystem lands: answers a failure reply.
#include "api/handler.h"

namespace api {

Reply handleBackup(const ServerContext&, const HttpRequest&) { return writeResult(FailedResult("not available")); }

Reply handleBackupList(const ServerContext&, const HttpRequest&) { return writeResult(FailedResult("not available")); }

Reply handleRestore(const ServerContext&, const HttpRequest&) { return writeResult(FailedResult("not available")); }

}  // namespace api
