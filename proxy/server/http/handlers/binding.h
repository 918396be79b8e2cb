#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/json.h"

// Reading JSON request bodies the way every endpoint of the REST API reads them.
namespace velka::http::handlers {

// ASCII comparison without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// Reads the first JSON value of a body and renames its members to the record's keys: a member
// names a field when it equals the field's key, else when it equals it without regard to case;
// other members are dropped, and a later member naming the same field wins. An empty body
// fails with "EOF"; a value that is not an object fails naming the record ("models.<record>").
Result<Json> BindBody(std::string_view body, std::string_view record, std::initializer_list<const char*> keys);

// A text field of a bound body: "" when absent or null; a value of another JSON type fails
// naming the record and the field's key, as the decoder words it.
Result<std::string> StringField(const Json& bound, std::string_view record, const char* key);

// The validator's text for a required field that is missing or empty.
std::string RequiredFailure(std::string_view record, std::string_view field);

}  // namespace velka::http::handlers
