/*
 * Turns a request body into a JSON object whose keys are spelled as the record spells them, so
 * that later code can find a field by exact key. Failures come back as texts in a Result, and the
 * caller chooses the HTTP status.
 */
#include "proxy/server/http/handlers/binding.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velka::http::handlers {

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first so that std::equal cannot read past the end of b. The casts matter
  // because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Result<Json> BindBody(std::string_view body, std::string_view record, std::initializer_list<const char*> keys) {
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail("EOF");
  if (JsonDeeperThan(body, kMaxJsonDepth)) {
    return Fail(Errorf("json: document nested deeper than {} levels", kMaxJsonDepth));
  }
  Json value;
  try {
    // The stream operator stops after one value, so {"a":1} followed by other text is still
    // accepted.
    std::istringstream in{std::string(body.substr(first))};
    in >> value;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  Json out = Json::object();
  // A body of null counts as {}.
  if (value.is_null()) return out;
  if (!value.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type models.{}", value.type_name(), record));
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const char* field = nullptr;
    for (const char* k : keys) {
      if (it.key() == k) {
        field = k;
        break;
      }
    }
    if (field == nullptr) {
      for (const char* k : keys) {
        if (EqualFold(it.key(), k)) {
          field = k;
          break;
        }
      }
    }
    // With {"name":"a","NAME":"b"} both members land here, and "name" ends as "b".
    if (field != nullptr) out[field] = it.value();
  }
  return out;
}

Result<std::string> StringField(const Json& bound, std::string_view record, const char* key) {
  auto it = bound.find(key);
  if (it == bound.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  // The library calls this type "boolean", while the message says "bool".
  std::string_view kind = it->is_boolean() ? "bool" : it->type_name();
  return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string", kind, record, key));
}

std::string RequiredFailure(std::string_view record, std::string_view field) {
  return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag", record, field,
                     field);
}

}  // namespace velka::http::handlers
