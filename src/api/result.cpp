/*
 * Builds the reply envelopes and writes them as compact JSON by hand, so the envelope keys keep a
 * fixed order while every data object reached through objects has its members sorted by name.
 */
#include "api/result.h"

#include <algorithm>

namespace api {

namespace {
// An object written with its member names sorted; other values as they are.
void writeSorted(std::string& out, const json::value& v) {
    // Arrays are serialized as they are, so objects nested inside an array keep their insertion
    // order.
    if (!v.is_object()) {
        out += json::serialize(v);
        return;
    }
    const auto& o = v.get_object();
    std::vector<const json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    // Keys compare as byte strings, so uppercase sorts first: "Zeta" is written before "alpha".
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += '{';
    bool first = true;
    for (auto* kv : members) {
        if (!first) out += ',';
        first = false;
        out += json::serialize(json::string(kv->key()));
        out += ':';
        writeSorted(out, kv->value());
    }
    out += '}';
}
}  // namespace

Result SuccessResult(json::value data) { return Result{kSuccessCode, "success", true, std::move(data)}; }

Result FailedResult(const std::string& reason) {
    return Result{kFailedCode, "failed", false, json::object{{"reason", reason}}};
}

// Differs from FailedResult only in resMsg; both use kFailedCode and put the reason under data.
Result IsUpgradingFailedResult(const std::string& reason) {
    return Result{kFailedCode, "正在更新", false, json::object{{"reason", reason}}};
}

Result FailedWsResult(const std::string& currentStatus, const std::string& reason) {
    return Result{kFailedCode, "failed", false, json::object{{"appStatus", currentStatus}, {"reason", reason}}};
}

std::string serialize(const Result& r) {
    std::string out;
    out.reserve(128);
    out += "{\"resCode\":";
    out += std::to_string(r.ResCode);
    out += ",\"resMsg\":";
    out += json::serialize(json::string(r.ResMsg));
    out += ",\"success\":";
    out += r.Success ? "true" : "false";
    out += ",\"data\":";
    writeSorted(out, r.Data);
    out += '}';
    return out;
}

}  // namespace api
