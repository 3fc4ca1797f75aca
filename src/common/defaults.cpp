/*
 * Parses signed decimal text and stores each field's default, converted according to its kind,
 * through the field's untyped target pointer; optionFields provides that table for Options.
 */
#include "common/defaults.h"

#include <limits>

namespace common {

Result<std::int64_t> parseInt64(const std::string& text) {
    auto syntax = [&] { return fail("strconv.ParseInt: parsing \"" + text + "\": invalid syntax"); };
    if (text.empty()) return syntax();
    std::size_t i = 0;
    bool neg = false;
    if (text[0] == '+' || text[0] == '-') {
        neg = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return syntax();
    unsigned __int128 acc = 0;
    bool range = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return syntax();
        acc = acc * 10 + static_cast<unsigned>(c - '0');
        // range stays set once the value passes 2^63, so digits that later wrap the 128-bit
        // accumulator cannot hide an overflow.
        if (acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) range = true;
    }
    const auto maxv = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    // Example: "9223372036854775808" is maxv+1, out of range as a positive value but exactly the
    // magnitude of INT64_MIN when preceded by '-'.
    if (range || (!neg && acc > maxv) || (neg && acc > maxv + 1))
        return fail("strconv.ParseInt: parsing \"" + text + "\": value out of range");
    // INT64_MIN is returned directly because its magnitude does not fit in int64_t and could not
    // be negated.
    if (neg) return acc == maxv + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(acc);
    return static_cast<std::int64_t>(acc);
}

Status ApplyDefaultValues(std::span<const FieldDesc> fields) {
    for (const auto& f : fields) {
        // Other kinds are skipped without checking their text, while Bool and Int64 texts are
        // validated even when the field is not exported.
        if (f.defaultText == nullptr || *f.defaultText == '\0') continue;
        std::string text = f.defaultText;
        switch (f.kind) {
            case FieldDesc::Kind::Bool: {
                bool v;
                if (text == "true")
                    v = true;
                else if (text == "false")
                    v = false;
                else
                    return fail("invalid bool expression: " + text + ", use true/false");
                if (f.exported) *static_cast<bool*>(f.target) = v;
                break;
            }
            case FieldDesc::Kind::Int64: {
                auto v = parseInt64(text);
                if (!v) return fail(v.error());
                if (f.exported) *static_cast<std::int64_t*>(f.target) = *v;
                break;
            }
            case FieldDesc::Kind::Text:
                if (f.exported) *static_cast<std::string*>(f.target) = text;
                break;
            case FieldDesc::Kind::Other:
                break;
        }
    }
    return {};
}

// The targets point into o, so the table is usable only while o lives.
std::array<FieldDesc, 2> optionFields(Options& o) {
    return {{
        {"Address", "0.0.0.0", FieldDesc::Kind::Text, &o.Address},
        {"Port", "9900", FieldDesc::Kind::Text, &o.Port},
    }};
}

}  // namespace common
