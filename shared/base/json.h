#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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

// How many bytes of `text` from `pos` on stand in a JSON string as they are: ASCII from the
// blank up (DEL included), but for the quote and the backslash. Readers of string contents skip
// such runs eight bytes at a time and look at the byte that ends them one by one.
inline size_t PlainStringRun(std::string_view text, size_t pos) {
  static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const size_t begin = pos;
  while (pos + 8 <= text.size()) {
    uint64_t w;
    std::memcpy(&w, text.data() + pos, 8);
    // Each term flags its first matching byte exactly (a false flag only follows a true one),
    // so the lowest flag of them all is the first byte that ends the run.
    const uint64_t special = zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
                             ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
    if (special != 0) return pos - begin + static_cast<size_t>(__builtin_ctzll(special) / 8);
    pos += 8;
  }
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++pos;
  }
  return pos - begin;
}

}  // namespace velka
