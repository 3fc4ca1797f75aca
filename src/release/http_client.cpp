/*
 * Builds libcurl easy handles for plain HTTP and HTTPS requests, with shared settings: proxy
 * choice from the environment, redirect limits and the process-wide connection and speed limits.
 * proxyFor splits the address with libcurl's URL parser and skips loopback hosts. Helpers turn
 * libcurl and HTTP status codes into readable text.
 */
#include "release/http_client.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <mutex>

namespace release {

namespace {

// curl_global_init is not thread-safe, so call_once makes sure it runs once per process before any
// handle is made.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The upper-case name wins, and a variable set to an empty string counts as unset.
std::string envFirst(const char* upper, const char* lower) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower); v && *v) return v;
    return {};
}

struct UrlParts {
    std::string scheme, host;
};

// Returns false only when the whole URL fails to parse. A part that cannot be read is left empty.
bool splitUrl(const std::string& url, UrlParts& out) {
    CURLU* u = curl_url();
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* part = nullptr;
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        out.scheme = part;
        curl_free(part);
    }
    part = nullptr;
    if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        out.host = part;
        curl_free(part);
    }
    curl_url_cleanup(u);
    return ok;
}

bool isLoopback(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (::strcasecmp(host.c_str(), "localhost") == 0) return true;
    if (host.size() > 10 && ::strcasecmp(host.c_str() + host.size() - 10, ".localhost") == 0) return true;
    in_addr a4;
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

}  // namespace

// One shared instance, built on first use. Callers may change it, and each newRequest reads it
// afresh.
NetLimits& netLimits() {
    static NetLimits l;
    return l;
}

std::string proxyFor(const std::string& url) {
    UrlParts p;
    // Loopback hosts and addresses that cannot be parsed always go direct.
    if (!splitUrl(url, p) || isLoopback(p.host)) return {};
    if (::strcasecmp(p.scheme.c_str(), "https") == 0) return envFirst("HTTPS_PROXY", "https_proxy");
    if (::strcasecmp(p.scheme.c_str(), "http") == 0) return envFirst("HTTP_PROXY", "http_proxy");
    return {};
}

// errbuf must hold at least CURL_ERROR_SIZE bytes and outlive the handle, because libcurl writes
// into it during the transfer.
common::Result<CurlHandle> newRequest(const std::string& url, char* errbuf) {
    globalInit();
    CurlHandle h(curl_easy_init());
    if (!h) return common::fail("cannot make an HTTP request");
    CURL* c = h.get();
    errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK) return common::fail("invalid address " + url);
    // Without signals, libcurl's timeouts cannot interrupt other threads, so handles can be used
    // from several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Restricting protocols for redirects too keeps a redirect from leading to another scheme such
    // as file:.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // libcurl itself reads only the lower-case http_proxy; choose here so that both
    // spellings and NO_PROXY behave alike for every scheme. An empty proxy means direct.
    std::string proxy = proxyFor(url);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    std::string noProxy = envFirst("NO_PROXY", "no_proxy");
    if (!noProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    const NetLimits& l = netLimits();
    // Connect timeout is in milliseconds. Low-speed rules abort a transfer that stays below
    // lowSpeedBytes per second for lowSpeedTime seconds.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(l.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, l.lowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(l.lowSpeedTime.count()));
    return h;
}

std::string curlErrorText(CURLcode code, const char* errbuf) {
    // libcurl's detailed message is preferred; the generic text for the code is used only when the
    // buffer is empty.
    if (errbuf && *errbuf) return errbuf;
    return curl_easy_strerror(code);
}

std::string reasonPhrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // Codes not listed give an empty phrase, so callers must cope with an empty string.
            return {};
    }
}

}  // namespace release
