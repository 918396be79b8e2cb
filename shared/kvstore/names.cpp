/*
 * Checks key and bucket names for length and allowed characters. KeyProblem and BucketNameProblem
 * give the first broken rule as text, or nothing, and CheckKey and CheckBucketName turn that text
 * into a failed Status with a prefix. The order of the tests decides which problem a name with
 * several is reported for.
 */
#include "shared/kvstore/names.h"

#include <string>

#include "shared/base/encoding.h"

namespace velka::kvstore {

namespace {

bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A byte outside the allowed set, described for an error ("character \"*\" is not allowed").
std::string BadCharacter(std::string_view name, size_t at) {
  // Quotes a single byte, so a multi-byte UTF-8 character is reported by its first byte alone.
  return fmt::format("character {} is not allowed", Quote(name.substr(at, 1)));
}

std::string TooLong(size_t size, size_t limit) { return fmt::format("{} bytes, longer than {}", size, limit); }

}  // namespace

std::optional<std::string> KeyProblem(std::string_view key) {
  if (key.empty()) return "empty";
  if (key.size() > kMaxKeyLength) return TooLong(key.size(), kMaxKeyLength);
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!Alnum(c) && c != '-' && c != '/' && c != '_' && c != '=' && c != '.') return BadCharacter(key, i);
  }
  // front() and back() need a non-empty key, which the first test ensures. A lone "." is reported
  // here, as a bad start.
  if (key.front() == '.') return "starts with \".\"";
  if (key.back() == '.') return "ends with \".\"";
  if (key.find("..") != std::string_view::npos) return "empty token (\"..\")";
  return std::nullopt;
}

std::optional<std::string> BucketNameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > kMaxBucketNameLength) return TooLong(name.size(), kMaxBucketNameLength);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!Alnum(c) && c != '-' && c != '_') return BadCharacter(name, i);
  }
  return std::nullopt;
}

Status CheckKey(std::string_view key) {
  if (auto problem = KeyProblem(key)) return Fail(fmt::format("invalid key: {}", *problem));
  return Ok();
}

Status CheckBucketName(std::string_view name) {
  if (auto problem = BucketNameProblem(name)) return Fail(fmt::format("invalid bucket name: {}", *problem));
  return Ok();
}

}  // namespace velka::kvstore
