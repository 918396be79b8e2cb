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
// Deepest nesting ParseJson accepts. Deeper documents would be walked recursively later
// (writing them out, converting them) and could exhaust the stack; no real object comes close.
inline constexpr int kMaxJsonDepth = 512;

// Parses without throwing; the error names what went wrong. Text nested deeper than
// kMaxJsonDepth arrays and objects is refused before parsing.
Result<Json> ParseJson(std::string_view text);

// Whether the brackets of JSON text nest deeper than `limit` (strings are skipped); stops at
// the first bracket past it.
bool JsonDeeperThan(std::string_view text, int limit);

}  // namespace velka
