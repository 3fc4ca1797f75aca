// Shared libraries opened on first use. The agent spends most of its life idle, and
// libcurl and libarchive (with the thirty-odd libraries they pull in) are needed only
// while a release is fetched or unpacked or a backup is packed: loading them at start
// would cost several megabytes of resident memory for nothing.
//
// Each wrapped library gets forwarding definitions of the functions the agent calls
// (curl_lazy.cpp, archive_lazy.cpp); callers use the library's own header unchanged.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace common {

class LazyLib {
public:
    explicit LazyLib(const char* soname) : soname_(soname) {}
    LazyLib(const LazyLib&) = delete;
    LazyLib& operator=(const LazyLib&) = delete;

    // The address of name in the library, opening it on the first call. Null when
    // the library cannot be opened or lacks the function; error() then says why.
    void* symbol(const char* name);
    // Why the last failed symbol() failed.
    std::string error() const;
    // Whether the library has been opened (for tests and diagnostics).
    bool loaded() const { return handle_.load() != nullptr; }

private:
    void* open();
    const char* soname_;
    std::atomic<void*> handle_{nullptr};
    mutable std::mutex mu_;
    std::string error_;
    bool tried_ = false;
};

LazyLib& curlLib();
LazyLib& archiveLib();

}  // namespace common

// Defines the C function name with the header's signature, forwarding to the lazily
// opened library lib (an expression giving the LazyLib, evaluated on the first
// call only). When the library is not available the call returns fail (empty
// for void functions) and the library's error says why.
#define LAZY_FORWARD(lib, fail, ret, name, params, args)                               \
    extern "C" ret name params {                                                       \
        static const auto fn = reinterpret_cast<decltype(&::name)>(lib.symbol(#name)); \
        if (!fn) return fail;                                                          \
        return fn args;                                                                \
    }
