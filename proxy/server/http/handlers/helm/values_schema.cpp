/*
 * Infers a JSON Schema from sample values by mutual recursion: generateJSONSchemaFromValues
 * handles each key of an object and calls inferSchemaForValue, which calls back for nested
 * objects. A non-object given to the former yields empty properties.
 */
#include "proxy/server/http/handlers/helm/values_schema.h"

namespace velka::http::handlers::helm {

Json generateJSONSchemaFromValues(const Json& values) {
  Json properties = Json::object();
  if (values.is_object()) {
    for (auto it = values.begin(); it != values.end(); ++it) properties[it.key()] = inferSchemaForValue(it.value());
  }
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

Json inferSchemaForValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return generateJSONSchemaFromValues(value);
    case Json::value_t::array:
      // Later elements have no say: ["a", 1] gives string items. The emptiness test guards
      // front(), which needs an element.
      return Json{{"type", "array"}, {"items", value.empty() ? Json::object() : inferSchemaForValue(value.front())}};
    case Json::value_t::string:
      return Json{{"type", "string"}};
    case Json::value_t::boolean:
      return Json{{"type", "boolean"}};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Json{{"type", "integer"}};
    case Json::value_t::number_float:
      return Json{{"type", "number"}};
    default:
      // null (and nothing else a JSON value can be) is no object when written and read back.
      return Json{{"type", "string"}};
  }
}

}  // namespace velka::http::handlers::helm
