/*
 * Decides CORS headers for the HTTP server. corsPreflight answers an OPTIONS request that carries
 * Access-Control-Request-Method with 200, and grants access only when an Origin is present, the
 * method is GET, POST or HEAD, and every requested header is in a fixed list of four. A grant
 * allows any origin and echoes back the method and the canonical header names. corsActual adds the
 * same wildcard origin to ordinary responses under the same Origin and method rules, and both set
 * Vary.
 */
#include "api/cors.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace api {

namespace {
bool allowedMethod(std::string_view m) { return m == "GET" || m == "POST" || m == "HEAD"; }

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Header names in canonical form: "content-type" -> "Content-Type".
std::string canonical(std::string_view h) {
    // Every letter after a dash, and the first, is uppercased, the rest lowercased. "CONTENT-type"
    // becomes "Content-Type" and "x-requested-with" becomes "X-Requested-With".
    std::string out(h);
    bool up = true;
    for (char& c : out) {
        c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
               : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        up = c == '-';
    }
    return out;
}
}  // namespace

bool corsPreflight(const http::request<http::string_body>& req, http::response<http::string_body>& res) {
    // false means the request isn't a preflight and res is left untouched.
    if (req.method() != http::verb::options) return false;
    auto reqMethod = req.find("Access-Control-Request-Method");
    if (reqMethod == req.end()) return false;
    // From here on every preflight is answered 200 with Vary, even a refused one; a refusal is
    // just the absence of the Allow headers.
    res.result(http::status::ok);
    res.set(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    res.body().clear();
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return true;
    std::string method(reqMethod->value());
    // The method is uppercased first, so "post" passes and is echoed back as "POST".
    std::transform(method.begin(), method.end(), method.begin(), ::toupper);
    if (!allowedMethod(method)) return true;
    std::vector<std::string> headers;
    if (auto rh = req.find("Access-Control-Request-Headers"); rh != req.end()) {
        std::string_view v = rh->value();
        while (!v.empty()) {
            // Splits on commas and trims spaces and tabs, skipping empty items. "content-type,
            // ,x-requested-with" gives "Content-Type" and "X-Requested-With".
            auto comma = v.find(',');
            std::string h = trim(v.substr(0, comma));
            if (!h.empty()) headers.push_back(canonical(h));
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    static const char* allowed[] = {"Origin", "Accept", "Content-Type", "X-Requested-With"};
    for (const auto& h : headers) {
        // A single header outside the list refuses the whole preflight. Names are compared after
        // canonical form, so case doesn't matter.
        if (std::none_of(std::begin(allowed), std::end(allowed), [&](const char* a) { return h == a; })) return true;
    }
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_methods, method);
    if (!headers.empty()) {
        std::string joined;
        for (const auto& h : headers) {
            if (!joined.empty()) joined += ", ";
            joined += h;
        }
        res.set(http::field::access_control_allow_headers, joined);
    }
    return true;
}

void corsActual(const http::request<http::string_body>& req, http::response<http::string_body>& res) {
    // Vary: Origin is set even when no CORS header follows, since the reply differs by Origin.
    res.set(http::field::vary, "Origin");
    if (req.find(http::field::origin) == req.end()) return;
    if (!allowedMethod(req.method_string())) return;
    res.set(http::field::access_control_allow_origin, "*");
}

}  // namespace api
