/*
 * Opens a shared library at most once, on the first symbol lookup, and hands out function
 * addresses from it. Failures are printed on standard error and kept for error().
 */
#include "common/lazy_lib.h"

#include <dlfcn.h>

#include <cstdio>

namespace common {

void* LazyLib::open() {
    if (void* h = handle_.load(std::memory_order_acquire)) return h;
    std::lock_guard lk(mu_);
    if (void* h = handle_.load(std::memory_order_relaxed)) return h;
    // A failed dlopen is never retried: later calls return null, and error_ keeps the first
    // reason.
    if (tried_) return nullptr;
    tried_ = true;
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at a later call.
    void* h = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = ::dlerror();
        error_ = std::string("cannot load ") + soname_ + ": " + (why ? why : "unknown error");
        std::fprintf(stderr, "%s\n", error_.c_str());
        return nullptr;
    }
    handle_.store(h, std::memory_order_release);
    return h;
}

void* LazyLib::symbol(const char* name) {
    void* h = open();
    if (!h) return nullptr;
    void* fn = ::dlsym(h, name);
    if (!fn) {
        std::lock_guard lk(mu_);
        error_ = std::string(soname_) + " lacks " + name;
        std::fprintf(stderr, "%s\n", error_.c_str());
    }
    return fn;
}

std::string LazyLib::error() const {
    std::lock_guard lk(mu_);
    return error_;
}

LazyLib& curlLib() {
    static LazyLib lib(AGENT_CURL_SONAME);
    return lib;
}

LazyLib& archiveLib() {
    static LazyLib lib(AGENT_ARCHIVE_SONAME);
    return lib;
}

}  // namespace common
