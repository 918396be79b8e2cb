/*
 * Turns registry ConfigMaps into checked entries and cuts Secrets down to the data keys their own
 * annotation allows. Both paths split their key lists with parseKeys, so the two lists follow the
 * same rules. Lookups treat a missing member and one of the wrong type alike, which makes
 * malformed input end as a failed entry or as an empty allow list. Redact rests on that: with no
 * usable allow list, no data is kept.
 */
#include "shared/expose/expose.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/crd/meta/unstructured.h"

namespace velka::expose {
namespace {

using crd::meta::TrimSpace;

// The member `key` of an object, or null when the value is no object or lacks it.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Points into `obj`, so it is valid only while that document is alive and the member is in
  // place.
  return it == obj.end() ? nullptr : &*it;
}

// A string member, "" when absent or of another type.
std::string StringMember(const Json* obj, std::string_view key) {
  // Accepting null lets callers pass on the result of a failed Member lookup unchecked.
  if (obj == nullptr) return "";
  const Json* v = Member(*obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// For "a,,b" the commas at 1 and 2 give "a", then an empty part that is skipped, then start 3 and
// the rest, "b". Text without a comma is a single part.
std::vector<std::string> parseKeys(std::string_view text) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view part =
        TrimSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!part.empty()) keys.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

Status validateEntry(std::string_view secret_name, const std::vector<std::string>& keys, std::string_view /*username*/,
                     std::string_view owner, std::string_view ns) {
  if (TrimSpace(secret_name).empty()) return Fail(Errorf("{} is required", RegistryKeySecretName));
  // Sees the list after parsing, so a text such as " , ," counts as missing too.
  if (keys.empty()) return Fail(Errorf("{} is required (at least one data key)", RegistryKeyKeys));
  if (TrimSpace(owner).empty()) return Fail(Errorf("{} is required", RegistryKeyOwner));
  if (TrimSpace(ns).empty()) return Fail("namespace is required");
  return Ok();
}

Result<RegistryEntry> ParseRegistryEntry(const Json* config_map) {
  if (config_map == nullptr) return Fail("registry configmap is nil");
  const Json* data = Member(*config_map, "data");
  const Json* metadata = Member(*config_map, "metadata");

  RegistryEntry entry;
  // TrimSpace yields a view into the temporary string, so the copy has to be made within the same
  // statement.
  entry.SecretName = std::string(TrimSpace(StringMember(data, RegistryKeySecretName)));
  entry.Keys = parseKeys(StringMember(data, RegistryKeyKeys));
  entry.Username = std::string(TrimSpace(StringMember(data, RegistryKeyUsername)));
  entry.Owner = std::string(TrimSpace(StringMember(data, RegistryKeyOwner)));
  entry.Namespace = StringMember(metadata, "namespace");

  if (auto valid = validateEntry(entry.SecretName, entry.Keys, entry.Username, entry.Owner, entry.Namespace); !valid) {
    return Fail(
        Wrap(valid.error(), fmt::format("registry configmap {}/{}", entry.Namespace, StringMember(metadata, "name"))));
  }
  return entry;
}

std::vector<std::string> Keys(const Json& secret) {
  const Json* metadata = Member(secret, "metadata");
  if (metadata == nullptr) return {};
  const Json* annotations = Member(*metadata, "annotations");
  if (annotations == nullptr) return {};
  const Json* value = Member(*annotations, AnnotationExposeKeys);
  if (value == nullptr || !value->is_string()) return {};
  // get_ref throws on another type, which the check above rules out.
  return parseKeys(value->get_ref<const std::string&>());
}

void Redact(Json& secret) {
  if (!secret.is_object()) return;
  const std::vector<std::string> allowed = Keys(secret);
  const std::set<std::string, std::less<>> allow(allowed.begin(), allowed.end());

  // Kept in key order, as the API server writes a Secret's data.
  std::map<std::string, Json, std::less<>> kept;
  if (auto data = secret.find("data"); data != secret.end() && data->is_object()) {
    for (auto it = data->begin(); it != data->end(); ++it) {
      // Walking the data rather than the allow list means that an allowed key the Secret lacks
      // adds nothing. Moved-from values stay behind in `data`, which is erased or replaced below.
      if (allow.contains(it.key())) kept.emplace(it.key(), std::move(it.value()));
    }
  }
  // Also reached when `data` is not an object, so a malformed value is removed rather than passed
  // on.
  if (kept.empty()) {
    secret.erase("data");
  } else {
    Json data = Json::object();
    for (auto& [key, value] : kept) data[key] = std::move(value);
    secret["data"] = std::move(data);
  }
  // Must come before the metadata check, whose early return would otherwise leave stringData in a
  // Secret without metadata.
  secret.erase("stringData");

  auto metadata = secret.find("metadata");
  if (metadata == secret.end() || !metadata->is_object()) return;
  metadata->erase("managedFields");
  if (auto annotations = metadata->find("annotations"); annotations != metadata->end() && annotations->is_object()) {
    annotations->erase(std::string(AnnotationLastApplied));
    // An empty map is no different from none, and the typed form leaves it out.
    if (annotations->empty()) metadata->erase("annotations");
  }
}

}  // namespace velka::expose
