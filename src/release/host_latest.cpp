/*
 * Decodes a release description from JSON text or from a stream, using Boost.JSON. Input is
 * size-limited before parsing. Only the three known keys, matched without regard to case, are
 * copied into a HostLatest, and a type mismatch gives an error message naming the JSON kind found.
 */
#include "release/host_latest.h"

#include <fmt/format.h>
#include <strings.h>

#include <boost/json.hpp>

namespace release {

namespace json = boost::json;

namespace {

// Signed, unsigned and double values all fall to the default and are named "number".
const char* kindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::array:
            return "array";
        case json::kind::object:
            return "object";
        case json::kind::string:
            return "string";
        case json::kind::bool_:
            return "bool";
        case json::kind::null:
            return "null";
        default:
            return "number";
    }
}

}  // namespace

Result<HostLatest> MakeHostLatest(std::string_view data) {
    // The limit is checked before parsing, so a huge string is never turned into a JSON tree.
    if (data.size() > kMaxDescriptionBytes)
        return common::fail(fmt::format("release description larger than {} bytes", kMaxDescriptionBytes));
    json::error_code ec;
    json::value v = json::parse(data, ec);
    if (ec) return common::fail(fmt::format("invalid release description: {}", ec.message()));
    HostLatest h;
    if (v.is_null()) return h;
    if (!v.is_object())
        return common::fail(fmt::format("json: cannot unmarshal {} into release description", kindName(v)));
    struct Field {
        const char* key;
        std::string HostLatest::*member;
    };
    static constexpr Field fields[] = {{"latestVersion", &HostLatest::LatestVersion},
                                       {"downloadUrl", &HostLatest::DownloadUrl},
                                       {"agentVersion", &HostLatest::AgentVersion}};
    for (const auto& kv : v.get_object()) {
        std::string key(kv.key());
        for (const auto& f : fields) {
            // The length test comes first so that strcasecmp, which stops at a NUL byte, compares
            // the whole key. For example, "DownloadURL" (11 characters) matches "downloadUrl".
            if (key.size() != std::char_traits<char>::length(f.key) || ::strcasecmp(key.c_str(), f.key) != 0) continue;
            const json::value& m = kv.value();
            // A null value leaves the field as it is rather than failing.
            if (m.is_null()) break;
            if (!m.is_string())
                return common::fail(fmt::format(
                    "json: cannot unmarshal {} into release description field {} of type string", kindName(m), f.key));
            h.*f.member = std::string(m.get_string());
            break;
        }
    }
    return h;
}

Result<HostLatest> MakeHostLatest(std::istream& in) {
    std::string data;
    char buf[16384];
    // Reads 16 KiB at a time and checks the limit after each chunk, so memory never exceeds the
    // limit by more than one chunk. The loop ends once a short read sets eof or fail.
    while (in) {
        in.read(buf, sizeof buf);
        data.append(buf, static_cast<std::size_t>(in.gcount()));
        if (data.size() > kMaxDescriptionBytes)
            return common::fail(fmt::format("release description larger than {} bytes", kMaxDescriptionBytes));
    }
    // Reaching end of file sets failbit as well, so only badbit marks a real read error.
    if (in.bad()) return common::fail("read release description: " + common::sysError(errno));
    return MakeHostLatest(data);
}

}  // namespace release
