#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/crd/meta/gvk.h"

namespace velka {
using Json = nlohmann::ordered_json;  // the same alias as shared/base/json.h
}

// Reading generic ("unstructured") Kubernetes objects held as JSON. A value of another
// type than the one asked for reads as absent; nothing here changes the object.
namespace velka::crd::meta {

// The value at a path of object keys, or null when a key is missing or a step is no object.
const Json* NestedField(const Json& obj, std::initializer_list<std::string_view> path);
// The string at a path, or nullopt when absent or not a string.
std::optional<std::string_view> NestedString(const Json& obj, std::initializer_list<std::string_view> path);

// Top-level and metadata strings; "" when absent or not a string.
std::string_view GetAPIVersion(const Json& obj);
std::string_view GetKind(const Json& obj);
std::string_view GetName(const Json& obj);
std::string_view GetNamespace(const Json& obj);

// The object's group/version/kind; an apiVersion that cannot be parsed gives the empty value.
GroupVersionKind GroupVersionKindOf(const Json& obj);

// Drops leading and trailing white space (ASCII and the Unicode space characters).
std::string_view TrimSpace(std::string_view s);

}  // namespace velka::crd::meta
