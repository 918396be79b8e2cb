/*
 * Checks the inferred schemas, first value by value and then for one whole object. Expected
 * schemas are written as JSON text and parsed by J, so the comparison is between JSON values and
 * spacing does not matter.
 */
#include "proxy/server/http/handlers/helm/values_schema.h"

#include <gtest/gtest.h>

namespace velka::http::handlers::helm {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json J(std::string_view text) { return *ParseJson(text); }

TEST(ValuesSchemaTest, InferSchemaForValue) {
  struct Case {
    Json value;
    const char* schema;
  };
  // 3 and 3u take different case labels, signed and unsigned, but both are integers; 3.0 stays a
  // float and gives "number".
  const Case cases[] = {
      {Json("text"), R"({"type":"string"})"},
      {Json(true), R"({"type":"boolean"})"},
      {Json(3), R"({"type":"integer"})"},
      {Json(3u), R"({"type":"integer"})"},
      {Json(3.0), R"({"type":"number"})"},
      {Json(0.5), R"({"type":"number"})"},
      {Json(nullptr), R"({"type":"string"})"},
      {Json::array(), R"({"type":"array","items":{}})"},
      {J(R"(["a", 1, true])"), R"({"type":"array","items":{"type":"string"}})"},
      {J(R"([[1.5]])"), R"({"type":"array","items":{"type":"array","items":{"type":"number"}}})"},
      {J(R"({"a":{"b":false}})"),
       R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"boolean"}}}}})"},
      {Json::object(), R"({"type":"object","properties":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferSchemaForValue(c.value), J(c.schema)) << c.value.dump();
}

TEST(ValuesSchemaTest, GenerateHasOnlyTypeAndProperties) {
  Json values = J(R"({"replicas": 3.0, "image": {"tag": "v1"}, "list": [], "nothing": null})");
  // Full equality means that an added key, such as "required", would fail the test.
  EXPECT_EQ(generateJSONSchemaFromValues(values), J(R"({"type":"object","properties":{
      "replicas":{"type":"number"},
      "image":{"type":"object","properties":{"tag":{"type":"string"}}},
      "list":{"type":"array","items":{}},
      "nothing":{"type":"string"}}})"));
}

}  // namespace
}  // namespace velka::http::handlers::helm
