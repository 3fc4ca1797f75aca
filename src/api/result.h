// The JSON reply envelope {resCode, resMsg, success, data} of every endpoint and of
// every WebSocket status message.
#pragma once

#include <boost/json.hpp>
#include <string>

namespace api {

namespace json = boost::json;

inline constexpr int kSuccessCode = 10000;
inline constexpr int kFailedCode = 10001;

struct Result {
    int ResCode = kSuccessCode;
    std::string ResMsg = "success";
    bool Success = true;
    json::value Data;
};

Result SuccessResult(json::value data);
Result FailedResult(const std::string& reason);
Result IsUpgradingFailedResult(const std::string& reason);
Result FailedWsResult(const std::string& currentStatus, const std::string& reason);

// Compact JSON: keys in envelope order, members of data objects in alphabetical order.
std::string serialize(const Result& r);

}  // namespace api
