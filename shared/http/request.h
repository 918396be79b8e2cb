#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.h"

namespace velka::http {

// Header fields in arrival order; names compare without regard to case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when it is absent.
  std::string Get(std::string_view name) const;
  // The first value of the field, or nullopt when it is absent.
  std::optional<std::string> Lookup(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Query parameters in their order in the URL, keys and values decoded.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Parses a raw query the way browsers encode it: pairs split at "&", "+" as a blank,
// %XX escapes. Pairs holding ";" or a bad escape are skipped, the others kept.
QueryValues ParseQuery(std::string_view raw_query);
// Decodes %XX escapes of a URL path ("+" stays "+"); fails on a bad escape.
Result<std::string> PathUnescape(std::string_view raw_path);
// Encodes a query component ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);

// One HTTP request as read from the connection.
struct Request {
  std::string method;
  // The request target as sent ("/kv/a?x=1").
  std::string target;
  // The decoded path without the query.
  std::string path;
  std::string raw_query;
  QueryValues query;
  Header header;
  std::string body;
  // The peer: "ip:port", an IPv6 address in brackets.
  std::string remote_addr;
};

// The reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int code);

}  // namespace velka::http
