// libcurl, opened on first use: the functions the agent calls.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "common/lazy_lib.h"

// clang-format off
LAZY_FORWARD(common::curlLib(), , void, curl_easy_cleanup, (CURL *a0), (a0))
LAZY_FORWARD(common::curlLib(), nullptr, CURL *, curl_easy_init, (), ())
LAZY_FORWARD(common::curlLib(), CURLE_FAILED_INIT, CURLcode, curl_easy_perform, (CURL *a0), (a0))
LAZY_FORWARD(common::curlLib(), "libcurl is not available", const char *, curl_easy_strerror, (CURLcode a0), (a0))
LAZY_FORWARD(common::curlLib(), nullptr, char *, curl_easy_unescape, (CURL *a0, const char *a1, int a2, int *a3), (a0, a1, a2, a3))
LAZY_FORWARD(common::curlLib(), , void, curl_free, (void *a0), (a0))
LAZY_FORWARD(common::curlLib(), CURLE_FAILED_INIT, CURLcode, curl_global_init, (long a0), (a0))
LAZY_FORWARD(common::curlLib(), nullptr, CURLU *, curl_url, (), ())
LAZY_FORWARD(common::curlLib(), , void, curl_url_cleanup, (CURLU *a0), (a0))
LAZY_FORWARD(common::curlLib(), CURLUE_OUT_OF_MEMORY, CURLUcode, curl_url_get, (CURLU *a0, CURLUPart a1, char **a2, unsigned int a3), (a0, a1, a2, a3))
LAZY_FORWARD(common::curlLib(), CURLUE_OUT_OF_MEMORY, CURLUcode, curl_url_set, (CURLU *a0, CURLUPart a1, const char *a2, unsigned int a3), (a0, a1, a2, a3))
// clang-format on

// The option's value is one argument whose type the option number tells, as libcurl
// itself reads it: long, object or function pointer, curl_off_t, or blob pointer.
extern "C" CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
    static const auto fn =
        reinterpret_cast<decltype(&::curl_easy_setopt)>(common::curlLib().symbol("curl_easy_setopt"));
    if (!fn) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = fn(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = fn(curl, option, va_arg(ap, void *));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = fn(curl, option, va_arg(ap, curl_off_t));
    } else {
        rc = fn(curl, option, va_arg(ap, void *));
    }
    va_end(ap);
    return rc;
}

// Every information query takes one pointer for the answer.
extern "C" CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
    static const auto fn =
        reinterpret_cast<decltype(&::curl_easy_getinfo)>(common::curlLib().symbol("curl_easy_getinfo"));
    if (!fn) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void *out = va_arg(ap, void *);
    va_end(ap);
    return fn(curl, info, out);
}
