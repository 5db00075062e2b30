// The one place JSON is written. Compact form for events and the peer list,
// indented form (two blanks a level) for stored files. Strings escape '"', '\\',
// control characters, "<", ">", "&" (as \u003c, \u003e, \u0026) and U+2028/9;
// other text stays UTF-8 and invalid UTF-8 becomes \ufffd. Object keys come out
// in the order the value holds them: an ordered Json keeps insertion (field)
// order, a SortedJson keeps its keys sorted by bytes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ferrowick::base {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// No blanks between tokens and no trailing newline.
std::string EncodeCompact(const Json& value);
std::string EncodeCompact(const SortedJson& value);

// One key or element per line, two blanks per level, "[]" and "{}" for empty
// containers; no trailing newline.
std::string EncodeIndented(const Json& value);
std::string EncodeIndented(const SortedJson& value);

// A JSON string literal for `s`, quotes included.
std::string EncodeString(std::string_view s);

// Parses a whole document. Fails with a description of where the text went wrong.
Result<Json> ParseJson(std::string_view text);

}  // namespace ferrowick::base
