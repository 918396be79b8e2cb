#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/time.h"
#include "shared/crd/meta/schema.h"

// The standard Kubernetes records that objects carry, in their standard JSON form: schema
// tables for normalising them inside objects, and plain structs for code that works with
// metadata and conditions by name.
namespace velka::crd::meta {

// Schema tables of the standard records.
extern const Record kObjectMetaRecord;
extern const Record kOwnerReferenceRecord;
extern const Record kManagedFieldsEntryRecord;
extern const Record kListMetaRecord;
extern const Record kConditionRecord;
extern const Record kResourceRequirementsRecord;
extern const Record kPersistentVolumeClaimTemplateRecord;

// A reference from an object to its owner.
struct OwnerReference {
  std::string apiVersion;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> blockOwnerDeletion;
};

// Standard object metadata. Managed-field entries are kept in their JSON form.
struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespace_;  // JSON "namespace"
  std::string selfLink;
  std::string uid;
  std::string resourceVersion;
  int64_t generation = 0;
  Time creationTimestamp;  // zero: unset, written as null
  std::optional<Time> deletionTimestamp;
  std::optional<int64_t> deletionGracePeriodSeconds;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<std::vector<OwnerReference>> ownerReferences;
  std::optional<std::vector<std::string>> finalizers;
  Json managedFields;  // null or an array of managed-field entries

  // Reads the JSON form; a value of the wrong type fails.
  static Result<ObjectMeta> FromJson(const Json& in);
  // The standard JSON form ("creationTimestamp": null when unset, empty keys left out).
  Json ToJson() const;
};

// Standard list metadata.
struct ListMeta {
  std::string selfLink;
  std::string resourceVersion;
  std::string continue_;  // JSON "continue"
  std::optional<int64_t> remainingItemCount;

  static Result<ListMeta> FromJson(const Json& in);
  Json ToJson() const;
};

// The standard condition record; every key but observedGeneration is always written.
struct Condition {
  std::string type;
  std::string status;  // "True", "False" or "Unknown"
  int64_t observedGeneration = 0;
  Time lastTransitionTime;  // zero: unset, written as null
  std::string reason;
  std::string message;

  static Result<Condition> FromJson(const Json& in);
  Json ToJson() const;
  friend bool operator==(const Condition&, const Condition&) = default;
};

}  // namespace velka::crd::meta
