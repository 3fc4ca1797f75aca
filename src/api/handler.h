// What an endpoint handler sees and answers. Handlers marked blocking run on the
// worker pool, never on the network threads; the reply is posted back.
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <string>

#include "api/result.h"
#include "config/config.h"

namespace api {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;

class WsHandler;

struct Reply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// What the server hands every handler.
struct ServerContext {
    std::shared_ptr<config::Setting> setting;
    WsHandler* ws = nullptr;
};

// writeResult: the envelope as compact JSON, status 200, application/json.
Reply writeResult(const Result& r);

using Handler = std::function<Reply(const ServerContext&, const HttpRequest&)>;

// The JSON endpoints (route table). Each lives in the file of its subsystem.
Reply handleObtainVersion(const ServerContext&, const HttpRequest&);
Reply handleAppStatus(const ServerContext&, const HttpRequest&);
Reply handleGetAppStatus(const ServerContext&, const HttpRequest&);
Reply handleInspectUpdate(const ServerContext&, const HttpRequest&);  // blocking
Reply handleStartUpgrade(const ServerContext&, const HttpRequest&);
Reply handleUpdateAgent(const ServerContext&, const HttpRequest&);  // blocking
Reply handleBackup(const ServerContext&, const HttpRequest&);       // blocking
Reply handleBackupList(const ServerContext&, const HttpRequest&);   // blocking
Reply handleRestore(const ServerContext&, const HttpRequest&);      // blocking

}  // namespace api
