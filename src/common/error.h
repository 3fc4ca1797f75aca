// Error values: operations that can fail return Result<T>; nothing is thrown across modules.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// An error carries one message. Wrapped errors read "context: cause".
struct Error {
    std::string msg;
    const std::string& message() const { return msg; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error{std::move(msg)}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Error wrap(std::string_view context, const Error& cause) {
    std::string m(context);
    m += ": ";
    m += cause.msg;
    return Error{std::move(m)};
}
inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
    return std::unexpected<Error>(wrap(context, cause));
}

// Text of the system error errno_value, as strerror gives it.
std::string sysError(int errno_value);

// The error returned by operations ended through their context's cancellation.
inline constexpr std::string_view kCanceled = "context canceled";
inline bool isCanceled(const Error& e) { return e.msg == kCanceled; }

}  // namespace common
