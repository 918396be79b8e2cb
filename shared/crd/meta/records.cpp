/*
 * Describes the standard Kubernetes metadata, condition and volume claim records as tables, and
 * converts some of them between JSON and structs. Reading passes the input through Normalize
 * first, which drops unknown keys and refuses wrong types, so the struct code can simply pick
 * members. ObjectMeta and ListMeta are written by filling a loose object and letting Normalize
 * order and prune it, while Condition writes its members itself. The order of rows in a table is
 * the order of the written JSON.
 */
#include "shared/crd/meta/records.h"

#include <utility>

namespace velka::crd::meta {

namespace {

using enum FieldType;
// A rows are written even when empty, S rows only when set.
constexpr Emit A = Emit::kAlways;
constexpr Emit S = Emit::kIfSet;
// Marks a member whose absence differs from its zero value, so a present false, 0 or "" is still
// written.
constexpr bool kOpt = true;

constinit const Field kOwnerReferenceFields[] = {
    {"apiVersion", kString, A},
    {"kind", kString, A},
    {"name", kString, A},
    {"uid", kString, A},
    {"controller", kBool, S, kOpt},
    {"blockOwnerDeletion", kBool, S, kOpt},
};

// An absent time is left out here, unlike creationTimestamp in the object metadata. fieldsV1 is
// raw, so its content passes through in its own order with no table to describe it.
constinit const Field kManagedFieldsEntryFields[] = {
    {"manager", kString, S},
    {"operation", kString, S},
    {"apiVersion", kString, S},
    {"time", kTime, S, kOpt},
    {"fieldsType", kString, S},
    {"fieldsV1", kRaw, S, kOpt},
    {"subresource", kString, S},
};

}  // namespace

// constinit makes the compiler build the tables, so they are ready even for code that runs during
// static initialisation in another file.
constinit const Record kOwnerReferenceRecord{"OwnerReference", kOwnerReferenceFields};
constinit const Record kManagedFieldsEntryRecord{"ManagedFieldsEntry", kManagedFieldsEntryFields};

namespace {

// creationTimestamp is the one A row, which is why empty metadata is written as
// {"creationTimestamp":null}. A generation of 0 is left out, but a deletionGracePeriodSeconds of 0
// is kept. A row added here also needs a place in ObjectMeta::FromJson and ToJson, or the struct
// loses it.
constinit const Field kObjectMetaFields[] = {
    {"name", kString, S},
    {"generateName", kString, S},
    {"namespace", kString, S},
    {"selfLink", kString, S},
    {"uid", kString, S},
    {"resourceVersion", kString, S},
    {"generation", kInt64, S},
    {"creationTimestamp", kTime, A},
    {"deletionTimestamp", kTime, S, kOpt},
    {"deletionGracePeriodSeconds", kInt64, S, kOpt},
    {"labels", kStringMap, S},
    {"annotations", kStringMap, S},
    {"ownerReferences", kRecordList, S, false, &kOwnerReferenceRecord},
    {"finalizers", kStringList, S},
    {"managedFields", kRecordList, S, false, &kManagedFieldsEntryRecord},
};

constinit const Field kListMetaFields[] = {
    {"selfLink", kString, S},
    {"resourceVersion", kString, S},
    {"continue", kString, S},
    {"remainingItemCount", kInt64, S, kOpt},
};

// Condition::ToJson repeats this order and these omission rules by hand, so change both together.
constinit const Field kConditionFields[] = {
    {"type", kString, A},
    {"status", kString, A},
    {"observedGeneration", kInt64, S},
    {"lastTransitionTime", kTime, A},
    {"reason", kString, A},
    {"message", kString, A},
};

constinit const Field kResourceClaimFields[] = {
    {"name", kString, A},
    {"request", kString, S},
};
constinit const Record kResourceClaimRecord{"ResourceClaim", kResourceClaimFields};

}  // namespace

constinit const Record kObjectMetaRecord{"ObjectMeta", kObjectMetaFields};
constinit const Record kListMetaRecord{"ListMeta", kListMetaFields};
constinit const Record kConditionRecord{"Condition", kConditionFields};

namespace {

constinit const Field kResourceRequirementsFields[] = {
    {"limits", kQuantityMap, S},
    {"requests", kQuantityMap, S},
    {"claims", kRecordList, S, false, &kResourceClaimRecord},
};

// The volume claim template and the records inside it.
constinit const Field kVolumeResourceRequirementsFields[] = {
    {"limits", kQuantityMap, S},
    {"requests", kQuantityMap, S},
};
constinit const Record kVolumeResourceRequirementsRecord{"VolumeResourceRequirements",
                                                         kVolumeResourceRequirementsFields};

constinit const Field kLabelSelectorRequirementFields[] = {
    {"key", kString, A},
    {"operator", kString, A},
    {"values", kStringList, S},
};
constinit const Record kLabelSelectorRequirementRecord{"LabelSelectorRequirement", kLabelSelectorRequirementFields};

constinit const Field kLabelSelectorFields[] = {
    {"matchLabels", kStringMap, S},
    {"matchExpressions", kRecordList, S, false, &kLabelSelectorRequirementRecord},
};
constinit const Record kLabelSelectorRecord{"LabelSelector", kLabelSelectorFields};

// apiGroup is both always written and optional: absent gives null, while an empty text stays "".
constinit const Field kTypedLocalObjectReferenceFields[] = {
    {"apiGroup", kString, A, kOpt},
    {"kind", kString, A},
    {"name", kString, A},
};
constinit const Record kTypedLocalObjectReferenceRecord{"TypedLocalObjectReference",
                                                        kTypedLocalObjectReferenceFields};

constinit const Field kTypedObjectReferenceFields[] = {
    {"apiGroup", kString, A, kOpt},
    {"kind", kString, A},
    {"name", kString, A},
    {"namespace", kString, S, kOpt},
};
constinit const Record kTypedObjectReferenceRecord{"TypedObjectReference", kTypedObjectReferenceFields};

// An empty storageClassName must stay distinct from an absent one: in Kubernetes the empty name
// asks for a volume without a class, while absence leaves room for the cluster's default class.
// kOpt keeps the two apart.
constinit const Field kPersistentVolumeClaimSpecFields[] = {
    {"accessModes", kStringList, S},
    {"selector", kRecord, S, kOpt, &kLabelSelectorRecord},
    {"resources", kRecord, S, false, &kVolumeResourceRequirementsRecord},
    {"volumeName", kString, S},
    {"storageClassName", kString, S, kOpt},
    {"volumeMode", kString, S, kOpt},
    {"dataSource", kRecord, S, kOpt, &kTypedLocalObjectReferenceRecord},
    {"dataSourceRef", kRecord, S, kOpt, &kTypedObjectReferenceRecord},
    {"volumeAttributesClassName", kString, S, kOpt},
};
constinit const Record kPersistentVolumeClaimSpecRecord{"PersistentVolumeClaimSpec", kPersistentVolumeClaimSpecFields};

// metadata is not optional, so a template without it still writes the empty metadata object.
constinit const Field kPersistentVolumeClaimTemplateFields[] = {
    {"metadata", kRecord, S, false, &kObjectMetaRecord},
    {"spec", kRecord, A, false, &kPersistentVolumeClaimSpecRecord},
};

}  // namespace

constinit const Record kResourceRequirementsRecord{"ResourceRequirements", kResourceRequirementsFields};
constinit const Record kPersistentVolumeClaimTemplateRecord{"PersistentVolumeClaimTemplate",
                                                            kPersistentVolumeClaimTemplateFields};

namespace {

// A missing member gives "", which loses nothing for a kIfSet text row, since Normalize leaves it
// out exactly when it is empty.
std::string Str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absent reads as 0 for the same reason. Optional counts must not be read with this, because it
// would turn absence into 0.
int64_t Int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// A time of normalised JSON: its text parses, null is the zero time.
Time TimeOf(const Json& v) {
  if (!v.is_string()) return Time();
  auto t = Time::Parse(v.get_ref<const std::string&>());
  // Normalize has already refused text that does not parse, so callers here do not rely on this
  // fallback.
  return t ? *t : Time();
}

// Has to give the same text as Normalize, because Condition::ToJson uses it with no Normalize pass
// afterwards.
Json TimeJson(const Time& t) {
  if (t.IsZero()) return nullptr;
  return t.UTC().Truncate().FormatRFC3339();
}

// Expects normalised JSON: get<std::string>() throws on a value that is not text, and the
// kStringMap row has refused those by then. Normalize also leaves out empty maps, so reading
// {"labels":{}} gives nullopt and not an empty map.
std::optional<std::map<std::string, std::string>> StringMap(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto e = it->begin(); e != it->end(); ++e) out.emplace(e.key(), e.value().get<std::string>());
  return out;
}

}  // namespace

// Fails as a whole on the first value of a wrong type, before any member is copied.
Result<ObjectMeta> ObjectMeta::FromJson(const Json& in) {
  auto norm = Normalize(in, kObjectMetaRecord);
  if (!norm) return Fail(norm.error());
  const Json& j = *norm;
  ObjectMeta m;
  m.name = Str(j, "name");
  m.generateName = Str(j, "generateName");
  m.namespace_ = Str(j, "namespace");
  m.selfLink = Str(j, "selfLink");
  m.uid = Str(j, "uid");
  m.resourceVersion = Str(j, "resourceVersion");
  m.generation = Int(j, "generation");
  m.creationTimestamp = TimeOf(j.value("creationTimestamp", Json()));
  // Presence decides here, not the value. Normalize drops a null input but writes a present zero
  // time as null, so a null found at this point becomes a set optional holding the zero time.
  if (auto it = j.find("deletionTimestamp"); it != j.end()) m.deletionTimestamp = TimeOf(*it);
  if (auto it = j.find("deletionGracePeriodSeconds"); it != j.end() && it->is_number_integer()) {
    m.deletionGracePeriodSeconds = it->get<int64_t>();
  }
  m.labels = StringMap(j, "labels");
  m.annotations = StringMap(j, "annotations");
  if (auto it = j.find("ownerReferences"); it != j.end() && it->is_array()) {
    m.ownerReferences.emplace();
    for (const Json& r : *it) {
      // The two trailing braces leave controller and blockOwnerDeletion unset, so false is stored
      // only when the input says false.
      OwnerReference o{Str(r, "apiVersion"), Str(r, "kind"), Str(r, "name"), Str(r, "uid"), {}, {}};
      if (auto c = r.find("controller"); c != r.end() && c->is_boolean()) o.controller = c->get<bool>();
      if (auto b = r.find("blockOwnerDeletion"); b != r.end() && b->is_boolean()) {
        o.blockOwnerDeletion = b->get<bool>();
      }
      m.ownerReferences->push_back(std::move(o));
    }
  }
  if (auto it = j.find("finalizers"); it != j.end() && it->is_array()) {
    m.finalizers = it->get<std::vector<std::string>>();
  }
  // Stays as normalised JSON, so the raw fieldsV1 inside the entries needs no struct.
  if (auto it = j.find("managedFields"); it != j.end()) m.managedFields = *it;
  return m;
}

Json ObjectMeta::ToJson() const {
  // Every member goes in; the schema then applies the standard omission rules.
  Json loose = Json::object();
  loose["name"] = name;
  loose["generateName"] = generateName;
  loose["namespace"] = namespace_;
  loose["selfLink"] = selfLink;
  loose["uid"] = uid;
  loose["resourceVersion"] = resourceVersion;
  loose["generation"] = generation;
  loose["creationTimestamp"] = TimeJson(creationTimestamp);
  // The zero time goes in as text because Normalize takes a null for an absent member and would
  // drop it. Given 0001-01-01T00:00:00Z, it keeps the member and writes null.
  if (deletionTimestamp) {
    // A present zero time is written as null, like any unset time.
    loose["deletionTimestamp"] = deletionTimestamp->IsZero() ? Json("0001-01-01T00:00:00Z") : TimeJson(*deletionTimestamp);
  }
  if (deletionGracePeriodSeconds) loose["deletionGracePeriodSeconds"] = *deletionGracePeriodSeconds;
  if (labels) loose["labels"] = *labels;
  if (annotations) loose["annotations"] = *annotations;
  if (ownerReferences) {
    Json refs = Json::array();
    for (const OwnerReference& o : *ownerReferences) {
      // The order of these pairs does not matter, as Normalize puts them in table order.
      Json r = {{"apiVersion", o.apiVersion}, {"kind", o.kind}, {"name", o.name}, {"uid", o.uid}};
      if (o.controller) r["controller"] = *o.controller;
      if (o.blockOwnerDeletion) r["blockOwnerDeletion"] = *o.blockOwnerDeletion;
      refs.push_back(std::move(r));
    }
    loose["ownerReferences"] = std::move(refs);
  }
  if (finalizers) loose["finalizers"] = *finalizers;
  loose["managedFields"] = managedFields;
  auto norm = Normalize(loose, kObjectMetaRecord);
  // There is no error return: if Normalize refuses the loose object, the caller gets the empty
  // record.
  return norm ? std::move(*norm) : EmptyOf(kObjectMetaRecord);
}

Result<ListMeta> ListMeta::FromJson(const Json& in) {
  auto norm = Normalize(in, kListMetaRecord);
  if (!norm) return Fail(norm.error());
  const Json& j = *norm;
  // Filled by position with several texts in a row, so a changed member order in the struct would
  // still compile but mix up the values.
  ListMeta m{Str(j, "selfLink"), Str(j, "resourceVersion"), Str(j, "continue"), std::nullopt};
  if (auto it = j.find("remainingItemCount"); it != j.end() && it->is_number_integer()) {
    m.remainingItemCount = it->get<int64_t>();
  }
  return m;
}

Json ListMeta::ToJson() const {
  Json loose = {{"selfLink", selfLink}, {"resourceVersion", resourceVersion}, {"continue", continue_}};
  // Added only when set, so a count of 0 is written and an unknown count is left out.
  if (remainingItemCount) loose["remainingItemCount"] = *remainingItemCount;
  auto norm = Normalize(loose, kListMetaRecord);
  return norm ? std::move(*norm) : EmptyOf(kListMetaRecord);
}

Result<Condition> Condition::FromJson(const Json& in) {
  auto norm = Normalize(in, kConditionRecord);
  if (!norm) return Fail(norm.error());
  const Json& j = *norm;
  // Also filled by position. A null lastTransitionTime becomes the zero time.
  return Condition{Str(j, "type"),   Str(j, "status"),  Int(j, "observedGeneration"), TimeOf(j.value("lastTransitionTime", Json())),
                   Str(j, "reason"), Str(j, "message")};
}

// The order of the assignments is the order of the output, since no table pass follows.
Json Condition::ToJson() const {
  Json out = Json::object();
  out["type"] = type;
  out["status"] = status;
  // Applies the kIfSet rule by hand: 0 means unset and is not written.
  if (observedGeneration != 0) out["observedGeneration"] = observedGeneration;
  out["lastTransitionTime"] = TimeJson(lastTransitionTime);
  out["reason"] = reason;
  out["message"] = message;
  return out;
}

}  // namespace velka::crd::meta
