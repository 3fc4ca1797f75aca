// Filling a record's fields from their declared default texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace common {

// One field of a record with the text of its declared default.
struct FieldDesc {
    enum class Kind { Bool, Int64, Text, Other };
    const char* name;
    const char* defaultText;  // absent (nullptr) or empty: the field keeps its value
    Kind kind;
    void* target;          // where the value is stored
    bool exported = true;  // a field that cannot be stored into keeps its value
};

// Fills the fields in order. "true"/"false" for booleans (else "invalid bool
// expression: %v, use true/false"); decimal with optional sign for whole numbers
// (else the parser's error); the text itself for text. Stops at the first error;
// fields filled before it keep their new values.
Status ApplyDefaultValues(std::span<const FieldDesc> fields);

// Parses a signed 64-bit decimal the way the fill does; errors read
// `strconv.ParseInt: parsing "<text>": invalid syntax` or `... value out of range`.
Result<std::int64_t> parseInt64(const std::string& text);

// The agent's options; they always hold their defaults.
struct Options {
    std::string Address;  // default "0.0.0.0"
    std::string Port;     // default "9900"
};

// The field table of Options with its declared defaults.
std::array<FieldDesc, 2> optionFields(Options& o);

}  // namespace common
