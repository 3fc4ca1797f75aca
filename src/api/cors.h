// The cross-origin layer: any origin; methods GET, POST, HEAD; request headers
// Origin, Accept, Content-Type, X-Requested-With; no credentials.
#pragma once

#include <boost/beast/http.hpp>

namespace api {

namespace http = boost::beast::http;

// True when req is a preflight; res then holds the whole answer (200, empty body).
bool corsPreflight(const http::request<http::string_body>& req, http::response<http::string_body>& res);
// Adds the headers of an actual request's reply.
void corsActual(const http::request<http::string_body>& req, http::response<http::string_body>& res);

}  // namespace api
