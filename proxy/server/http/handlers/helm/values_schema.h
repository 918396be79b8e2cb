#pragma once

#include "shared/base/json.h"

// JSON Schemas inferred from a chart's default values, for charts that ship none.
namespace velka::http::handlers::helm {

// {"type": "object", "properties": {key: schema of its value, ...}} for an object of values.
Json generateJSONSchemaFromValues(const Json& values);

// The schema of one value: objects recurse; a list's items follow its first element; texts,
// booleans, integers and other numbers get their type; anything else counts as text.
Json inferSchemaForValue(const Json& value);

}  // namespace velka::http::handlers::helm
