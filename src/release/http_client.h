// libcurl settings shared by the update check and the packet download: proxies from
// the environment, redirects, and the limits that keep a stalled server from holding
// an upgrade run forever.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"

namespace release {

// Limits of every request to the update server. A connection must be made within
// connectTimeout; a transfer that receives less than lowSpeedBytes per second for
// lowSpeedTime is aborted. Tests may shorten them in-process (set before a request).
struct NetLimits {
    std::chrono::milliseconds connectTimeout{30000};
    long lowSpeedBytes = 1024;
    std::chrono::seconds lowSpeedTime{60};
};
NetLimits& netLimits();

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A new easy handle for url with the common settings: proxy chosen from the
// environment, redirects followed (at most 10, http and https only), the limits
// above, and an error buffer (errbuf must outlive the handle's use).
common::Result<CurlHandle> newRequest(const std::string& url, char* errbuf);

// The proxy a request to url goes through, as HTTP_PROXY/http_proxy,
// HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy say (upper case first). Requests to
// localhost and loopback addresses are never proxied. Empty: direct.
std::string proxyFor(const std::string& url);

// The text of a failed transfer: the error buffer when it says something, else the
// library's text for the code.
std::string curlErrorText(CURLcode code, const char* errbuf);

// "Not Found" for 404 and so on; empty for an unknown code.
std::string reasonPhrase(long status);

}  // namespace release
