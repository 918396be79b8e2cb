#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/base/error.h"

namespace velka {

// JSON that keeps the order of members: used wherever key order is part of an interface.
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced rather than thrown.
std::string DumpJson(const Json& value);
// Indented text (two blanks per level).
std::string DumpJsonIndented(const Json& value, int indent = 2);
// Parses without throwing; the error names what went wrong.
Result<Json> ParseJson(std::string_view text);

}  // namespace velka
