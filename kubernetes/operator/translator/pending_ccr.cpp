/*
 * Turns submitted documents into a placeholder change request and picks out the documents marked
 * for GitOps. DecodeDocument is the common way in: the extractor, the reference builder and
 * ParseResourceDocument all rely on it to parse, require a kind and sort the keys.
 * BuildPendingCCRStub assembles the metadata itself and leaves the rest to BuildCCRSpec and
 * BuildPendingCCRStatus. Json keeps insertion order, so the builders add members in key order, and
 * moving those statements changes the output.
 */
#include "kubernetes/operator/translator/pending_ccr.h"

#include <algorithm>
#include <utility>

#include "shared/crd/meta/unstructured.h"
#include "shared/yaml/yaml.h"

namespace velka::translator {

namespace {

using crd::meta::TrimSpace;

constexpr std::string_view kDefaultDeliveryType = "gitops";
constexpr std::string_view kDefaultPhase = "Pending";
constexpr std::string_view kDefaultMessage = "Awaiting GitOps reconciliation";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string OrDefault(std::string_view s, std::string_view fallback) {
  std::string t = Trimmed(s);
  return t.empty() ? std::string(fallback) : t;
}

// Members sorted by key at every level, as a generic map is written.
Json SortedDeep(Json v) {
  if (v.is_array()) {
    // Array elements keep their positions; sorting applies to the objects inside them.
    for (Json& e : v) e = SortedDeep(std::move(e));
    return v;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), SortedDeep(std::move(it.value())));
  // Keys compare byte by byte, so "Z" sorts before "a".
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, val] : members) out[k] = std::move(val);
  return out;
}

// Folds ASCII letters by hand, which keeps the result independent of the locale. "TRUE" matches,
// while "yes" already fails on its length. Blanks are not skipped, so the caller trims first.
bool EqualsTrueIgnoringCase(std::string_view s) {
  constexpr std::string_view kTrue = "true";
  if (s.size() != kTrue.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

// A map of text at metadata.<key>; a map holding any value that is not text counts as empty.
std::vector<std::pair<std::string, std::string>> StringMapAt(const Json& obj, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* m = crd::meta::NestedField(obj, {"metadata", key});
  if (m == nullptr || !m->is_object()) return out;
  for (auto it = m->begin(); it != m->end(); ++it) {
    // Entries collected so far are discarded too: {"a": "x", "b": 1} gives nothing, not just "a".
    if (!it.value().is_string()) return {};
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// True when the document is marked for GitOps; labels hide annotations of the same key.
bool IsGitOpsDocument(const Json& obj) {
  std::map<std::string, std::string> markers;
  for (auto& [k, v] : StringMapAt(obj, "labels")) markers[k] = v;
  // emplace leaves an existing key alone, which is what lets the label win. Plain assignment here
  // would let the annotation replace it.
  for (auto& [k, v] : StringMapAt(obj, "annotations")) markers.emplace(k, v);
  if (auto it = markers.find(std::string(kEnabledMarker)); it != markers.end() &&
                                                           EqualsTrueIgnoringCase(TrimSpace(it->second))) {
    return true;
  }
  // An enabled marker with another value does not settle the matter: enabled "false" with path
  // "a/b" still counts as marked.
  auto it = markers.find(std::string(kPathMarker));
  return it != markers.end() && !TrimSpace(it->second).empty();
}

Json ObservedRefOf(const Json& obj) {
  Json ref = Json::object();
  // Blank values leave no key behind, so a reference may hold fewer than four members or none.
  auto put = [&](const char* key, std::string_view value) {
    std::string t = Trimmed(value);
    if (!t.empty()) ref[key] = std::move(t);
  };
  put("apiVersion", crd::meta::GetAPIVersion(obj));
  put("kind", crd::meta::GetKind(obj));
  put("name", crd::meta::GetName(obj));
  put("namespace", crd::meta::GetNamespace(obj));
  return ref;
}

}  // namespace

Result<Json> DecodeDocument(std::string_view document) {
  auto json = yaml::ToJson(document);
  if (!json) return Fail(Wrap(json.error(), "error converting YAML to JSON"));
  if (json->is_array() || (!json->is_object() && !json->is_null())) {
    return Fail("cannot decode the document into an object: it is no mapping");
  }
  // A document that converts to null passes the check above and is reported here as lacking a
  // kind. The object test stands first so that GetKind is asked about objects alone.
  if (!json->is_object() || crd::meta::GetKind(*json).empty()) return Fail("Object 'Kind' is missing");
  return SortedDeep(std::move(*json));
}

// Callers have two levels to check: first the Result for a decoding error, then the optional,
// which is empty for blank input.
Result<std::optional<Json>> ParseResourceDocument(std::string_view document) {
  std::string_view doc = TrimSpace(document);
  if (doc.empty()) return std::optional<Json>();
  auto obj = DecodeDocument(doc);
  if (!obj) return Fail(obj.error());
  return std::optional<Json>(std::move(*obj));
}

std::vector<std::string> ExtractGitOpsDocs(std::string_view text) {
  std::vector<std::string> out;
  if (TrimSpace(text).empty()) return out;
  // The newline is part of the separator, so a "---" at the very start of the text does not split.
  // Just the three dashes are matched: "\n----" also splits and leaves "-" at the head of the next
  // part.
  constexpr std::string_view kSeparator = "\n---";
  size_t start = 0;
  // When the text ends with a separator, start equals the size. substr accepts that position and
  // gives an empty part, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find(kSeparator, start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view doc = TrimSpace(part);
    if (!doc.empty()) {
      // Decoding serves as a test here. The output is the trimmed source text, not the decoded
      // object, and parts that fail to decode are dropped without an error.
      if (auto obj = DecodeDocument(doc); obj && IsGitOpsDocument(*obj)) out.emplace_back(doc);
    }
    if (end == std::string_view::npos) break;
    start = end + kSeparator.size();
  }
  return out;
}

std::vector<Json> BuildObservedRefs(const std::vector<std::string>& documents) {
  std::vector<Json> refs;
  for (const std::string& d : documents) {
    std::string_view doc = TrimSpace(d);
    if (doc.empty()) continue;
    auto obj = DecodeDocument(doc);
    // Skipped documents leave no gap, so positions in the result need not match positions in the
    // input.
    if (!obj) continue;
    Json ref = ObservedRefOf(*obj);
    if (!ref.empty()) refs.push_back(std::move(ref));
  }
  return refs;
}

Json BuildCCRSpec(std::string_view delivery_type, const std::vector<std::string>& resources) {
  Json spec = Json::object();
  spec["action"] = "apply";
  spec["delivery"] = Json{{"type", OrDefault(delivery_type, kDefaultDeliveryType)}};
  // Set even without resources, so that the spec then holds [] and not a missing member.
  spec["resources"] = Json::array();
  for (const std::string& r : resources) spec["resources"].push_back(r);
  return spec;
}

Json BuildPendingCCRStatus(PendingCCRStatusInput in) {
  Json status = Json::object();
  std::string delivery = Trimmed(in.StatusDeliveryType);
  // The status type wins, then the spec's type, then the default: a blank status type with "
  // manual " gives "manual".
  if (delivery.empty()) delivery = OrDefault(in.DeliveryType, kDefaultDeliveryType);
  status["deliveryType"] = std::move(delivery);
  std::string last = Trimmed(in.LastReconciledTime);
  if (!last.empty()) status["lastReconciledTime"] = std::move(last);
  status["message"] = OrDefault(in.Message, kDefaultMessage);

  Json refs = Json::array();
  if (!in.ObservedRefs.empty()) {
    // Ready-made references replace the documents, even when none of them is present.
    for (Json& ref : in.ObservedRefs) {
      // Null elements are dropped but empty objects stay: {null, {}} becomes [{}].
      if (ref.is_object()) refs.push_back(SortedDeep(std::move(ref)));
    }
  } else {
    for (Json& ref : BuildObservedRefs(in.Resources)) refs.push_back(std::move(ref));
  }
  if (!refs.empty()) status["observedRefs"] = std::move(refs);
  status["phase"] = OrDefault(in.Phase, kDefaultPhase);
  return status;
}

Json BuildPendingCCRStub(PendingCCRStubInput in) {
  std::string name = Trimmed(in.Name);
  std::string ns = Trimmed(in.Namespace);
  if (ns.empty()) ns = Trimmed(in.DefaultNamespace);

  std::map<std::string, std::string> labels;
  labels[std::string(kPendingLabel)] = "true";
  if (!name.empty()) labels[std::string(kCCRLabel)] = name;
  if (std::string agent = Trimmed(in.AgentID); !agent.empty()) labels[std::string(kAgentLabel)] = agent;
  // Written after the built-in labels, so a caller's label replaces a built-in one with the same
  // key. Values are trimmed, keys are not.
  for (const auto& [k, v] : in.Labels) labels[k] = Trimmed(v);

  std::map<std::string, std::string> annotations;
  // The record ID is tested and stored as given, with any surrounding blanks.
  if (!in.RecordID.empty()) annotations[std::string(kRecordIDAnnotation)] = in.RecordID;
  for (const auto& [k, v] : in.Annotations) annotations[k] = Trimmed(v);

  // std::map iterates in key order, so the maps below are already sorted.
  Json metadata = Json::object();
  if (!annotations.empty()) metadata["annotations"] = annotations;
  // Emptiness is tested before trimming, so a value of blanks is written as "". The same holds for
  // resourceVersion and uid below.
  if (!in.CreationTimestamp.empty()) metadata["creationTimestamp"] = Trimmed(in.CreationTimestamp);
  metadata["labels"] = labels;
  if (!ns.empty()) metadata["namespace"] = ns;
  if (!in.ResourceVersion.empty()) metadata["resourceVersion"] = Trimmed(in.ResourceVersion);
  if (!in.UID.empty()) metadata["uid"] = Trimmed(in.UID);

  std::vector<std::string> resources = in.Resources;
  // The initializer is positional and has to follow the field order of PendingCCRStatusInput. The
  // resources are copied into it because the spec below needs them again.
  Json status = BuildPendingCCRStatus({in.DeliveryType, in.StatusDeliveryType, in.Phase, in.Message,
                                       in.LastReconciledTime, std::move(in.ObservedRefs), resources});

  Json stub = Json::object();
  stub["apiVersion"] = "agent.quillmesh/v1alpha1";
  stub["kind"] = "ClusterChangeRequest";
  stub["metadata"] = std::move(metadata);
  // The name and namespace are moved out here, after their last use in the labels and metadata.
  stub["name"] = std::move(name);
  stub["namespace"] = std::move(ns);
  stub["spec"] = BuildCCRSpec(in.DeliveryType, resources);
  stub["status"] = std::move(status);
  return stub;
}

}  // namespace velka::translator
