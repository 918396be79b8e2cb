/*
 * Writes JSON text and parses it into a Result. ParseJson measures nesting with a flat scan before
 * the parser runs, then turns the library's exceptions into errors.
 */
#include "shared/base/json.h"

namespace velka {

std::string DumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpJsonIndented(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Counts brackets without matching their kinds; malformed text is left to the parser. With a limit
// of 2, "[[[" returns true at the third bracket.
bool JsonDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

Result<Json> ParseJson(std::string_view text) {
  if (JsonDeeperThan(text, kMaxJsonDepth)) {
    return Fail(Error("json: document nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace velka
