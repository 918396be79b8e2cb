/*
 * Appends to a page of listed objects stubs for objects that change requests name and the page
 * lacks. mergeCCRIntoItems drives it: it keys the page's items, fetches each agent's requests with
 * listCCRWithPending, turns them into targets, filters these by kind, namespace and key, and
 * appends what BuildStub makes. Targets come from embedded JSON objects or from manifest texts,
 * which are split into documents first. The key set carries over from request to request, so order
 * decides which request owns a stub. Failures along the way are logged and cost stubs, not the
 * page.
 */
#include "proxy/server/http/handlers/k8s/ccr_overlay.h"

#include <optional>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "kubernetes/kube/object.h"
#include "kubernetes/operator/intent/intent.h"
#include "proxy/agent/client/informer_manager.h"
#include "proxy/agent/resource/resource_types.h"
#include "proxy/manager/manager_interface.h"
#include "shared/crd/api/v1alpha1/objects.h"
#include "shared/yaml/yaml.h"

namespace velka::http::handlers::k8s {

namespace {

constexpr std::string_view kBlank = " \t\n\r\v\f";

// The result is a view into the argument's bytes and must not outlive them. For " prod\t" first is
// 1 and last is 4, giving substr(1, 4); the early return keeps npos out of that arithmetic.
std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

bool Blank(std::string_view s) { return Trim(s).empty(); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// Gives a pointer into obj. A value that is no object counts as having no members, so the readers
// below can walk malformed metadata and labels without an exception.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A string member, "" when absent or of another type (as a generic accessor reads it).
std::string StringMember(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

std::string MetadataString(const Json& obj, std::string_view key) {
  const Json* md = Member(obj, "metadata");
  return md != nullptr ? StringMember(*md, key) : "";
}

std::string LabelValue(const Json& obj, std::string_view key) {
  const Json* md = Member(obj, "metadata");
  const Json* labels = md != nullptr ? Member(*md, "labels") : nullptr;
  return labels != nullptr ? StringMember(*labels, key) : "";
}

// Page items and stubs must both be keyed here, or duplicates would slip through. A cluster-scoped
// object has an empty middle part, as in "agent-a||team-x"; Kubernetes names cannot contain the
// separator.
std::string ItemKey(std::string_view agent_id, std::string_view ns, std::string_view name) {
  return fmt::format("{}|{}|{}", agent_id, ns, name);
}

// ---- the YAML-or-JSON stream decoder

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parser's description of a fault without the text it last read: manifests may hold
// secrets, and these errors reach the logs.
std::string WithoutContent(std::string msg) {
  // The JSON library puts the text it read last after this marker, so cutting here keeps the
  // position and the kind of fault and drops the input.
  if (size_t at = msg.find("; last read"); at != std::string::npos) msg.erase(at);
  return msg;
}

// Appends a decoded document: nothing for null or an empty mapping, a failure for anything
// that is no mapping.
Status TakeDocument(Json doc, size_t index, std::vector<Json>& out) {
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) {
    return Fail(Errorf("document {}: cannot decode a {} into an object", index, doc.type_name()));
  }
  if (!doc.empty()) out.push_back(std::move(doc));
  return Ok();
}

// Consecutive JSON values separated by white space, read one at a time by the parser after
// the caps have been checked on the whole text.
Result<std::vector<Json>> SplitJsonStream(std::string_view text, const yaml::Limits& limits) {
  // Both caps look at the raw text, so an oversized or deeply nested input is refused before the
  // parser builds anything from it.
  if (text.size() > limits.max_bytes) return Fail(Errorf("document exceeds {} bytes", limits.max_bytes));
  if (JsonDeeperThan(text, limits.max_depth)) {
    return Fail(Errorf("document nested deeper than {} levels", limits.max_depth));
  }
  std::vector<Json> out;
  std::istringstream in{std::string(text)};
  for (size_t index = 0;; ++index) {
    while (IsJsonBlank(static_cast<char>(in.peek()))) in.get();
    // Checked after the blanks are gone, so a trailing newline ends the text instead of failing as
    // an empty value. As a char, eof is not blank, which stops the skipping loop.
    if (in.peek() == std::char_traits<char>::eof()) break;
    Json doc;
    // Extraction stops after one value and leaves the rest in the stream, so "{}null" is read as
    // two documents. A syntax error throws, and the earlier documents are lost with it.
    try {
      in >> doc;
    } catch (const Json::exception& e) {
      return Fail(Errorf("document {}: {}", index, WithoutContent(e.what())));
    }
    if (auto st = TakeDocument(std::move(doc), index, out); !st) return Fail(st.error());
  }
  return out;
}

Result<std::vector<Json>> SplitYamlStream(std::string_view text, const yaml::Limits& limits) {
  // One conversion of the whole stream: the alias and size budget covers every document at
  // once, and a bad document anywhere fails the text.
  auto docs = yaml::ToJsonAll(text, limits);
  if (!docs) return Fail(docs.error());
  std::vector<Json> out;
  for (size_t index = 0; index < docs->size(); ++index) {
    if (auto st = TakeDocument(std::move((*docs)[index]), index, out); !st) return Fail(st.error());
  }
  return out;
}

// ---- embedded objects

// What decoding an embedded object gives: a single object, or a list (which has no object
// metadata).
enum class Decoded { kObject, kList };

Result<Decoded> DecodeEmbedded(const Json& raw) {
  if (!raw.is_object()) return Fail(Errorf("cannot decode a JSON {} as an object", raw.type_name()));
  // The document is not quoted: embedded objects may be Secrets.
  if (StringMember(raw, "kind").empty()) return Fail(Error("Object 'Kind' is missing"));
  // Any items member that is not null makes a list, even an empty array; "items": null still
  // counts as a single object.
  if (const Json* items = Member(raw, "items"); items != nullptr && !items->is_null()) return Decoded::kList;
  return Decoded::kObject;
}

// The stub of one target, in the listed type's form.
Result<kube::ObjectPtr> BuildStub(const ccrSpecTarget& target, std::string_view api_version, std::string_view kind,
                                  std::string_view ccr_name, std::string_view pr_url, bool label_agent,
                                  const std::string& agent_id, const kube::KindInfo* item_type) {
  // Label keys in sorted order, as typed objects write their maps.
  Json labels = Json::object();
  if (label_agent) labels[std::string(kCCRAgentLabel)] = agent_id;
  labels[std::string(kCCRNameLabel)] = std::string(ccr_name);
  labels[std::string(kCCRPendingLabel)] = "true";
  labels[std::string(kCCRPendingSourceLabel)] = "ccr";

  Json metadata = Json::object();
  metadata["name"] = target.Name;
  if (!Blank(target.Namespace)) metadata["namespace"] = target.Namespace;
  metadata["labels"] = std::move(labels);
  if (!pr_url.empty()) metadata["annotations"] = Json{{std::string(kPRURLAnnotation), std::string(pr_url)}};

  Json stub = Json::object();
  stub["kind"] = std::string(kind);
  stub["apiVersion"] = std::string(api_version);
  stub["metadata"] = std::move(metadata);

  // The pointer is dereferenced for ToTyped below, so a null must end here; the caller logs the
  // failure and goes on to the next target.
  if (item_type == nullptr) return Fail(Error("no item type for the listed resource type"));
  auto obj = kube::Object::FromJson(std::move(stub));
  if (!obj) return Fail(obj.error());
  return kube::ToTyped(*obj, *item_type);
}

}  // namespace

// ---- target extraction

ccrSpecTarget buildTargetFromUnstructured(const Json* obj) {
  ccrSpecTarget t;
  if (obj == nullptr) return t;
  std::string kind = StringMember(*obj, "kind");
  // The label counts only when kind is absent, empty or no string. It matters for manifest
  // documents, as extractTargetsFromObjects turns away kindless objects before they get here.
  if (kind.empty()) kind = LabelValue(*obj, kCCRKindLabel);
  t.KindLower = Lower(kind);
  t.Name = MetadataString(*obj, "name");
  t.Namespace = MetadataString(*obj, "namespace");
  // The merge compares WorkloadNamespace with the namespace asked for, while Namespace goes into
  // the key and the stub. A DatabaseCluster kept in control and aimed at prod is found under prod
  // but appears in control.
  if (auto wns = intent::WorkloadNamespaceOfUnstructured(*obj)) {
    t.WorkloadNamespace = *wns;
  } else {
    t.WorkloadNamespace = t.Namespace;
  }
  return t;
}

Result<std::vector<Json>> splitYAMLDocuments(std::string_view text) {
  const yaml::Limits limits;
  if (text.size() > limits.max_bytes) return Fail(Errorf("document larger than {} bytes", limits.max_bytes));
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::vector<Json>{};
  // One byte decides: "---" followed by a JSON object goes to the YAML reader, while a text that
  // opens with "{" must be JSON to its end, so a later "---" fails it.
  if (text[first] == '{') return SplitJsonStream(text, limits);
  return SplitYamlStream(text, limits);
}

std::vector<ccrSpecTarget> extractTargetsFromObjects(const Json& objects, const logger::ExtendedLogger& log) {
  std::vector<ccrSpecTarget> out;
  if (!objects.is_array()) return out;
  for (size_t index = 0; index < objects.size(); ++index) {
    const Json& raw = objects[index];
    if (raw.is_null()) continue;
    auto decoded = DecodeEmbedded(raw);
    if (!decoded) {
      log.Warn("CCR merge: failed to decode embedded object", "index", index, "error", decoded.error());
      continue;
    }
    if (*decoded != Decoded::kObject) {
      log.Warn("CCR merge: embedded object missing accessor", "index", index, "error",
               Error("object does not implement the Object interfaces"));
      continue;
    }
    // The name is not checked here, unlike in extractTargetsFromResources; a nameless object
    // becomes a target, and mergeCCRIntoItems drops it.
    out.push_back(buildTargetFromUnstructured(&raw));
  }
  return out;
}

std::vector<ccrSpecTarget> extractTargetsFromResources(const std::vector<std::string>& resources,
                                                       const logger::ExtendedLogger& log) {
  std::vector<ccrSpecTarget> out;
  for (size_t index = 0; index < resources.size(); ++index) {
    // Each text stands alone: a bad document loses the others of its own text, while the remaining
    // texts are still read.
    auto docs = splitYAMLDocuments(resources[index]);
    if (!docs) {
      log.Warn("CCR merge: failed to split YAML resource", "index", index, "error", docs.error());
      continue;
    }
    for (size_t doc_index = 0; doc_index < docs->size(); ++doc_index) {
      ccrSpecTarget t = buildTargetFromUnstructured(&(*docs)[doc_index]);
      if (Blank(t.Name)) {
        log.Debug("CCR merge: spec target missing name, skipping", "resourceIndex", index, "documentIndex",
                  doc_index);
        continue;
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<ccrSpecTarget> extractTargetsFromCCRSpec(const crd::v1alpha1::ClusterChangeRequest* ccr,
                                                     const logger::ExtendedLogger& log) {
  if (ccr == nullptr) return {};
  const Json& objects = ccr->Objects();
  // The choice rests on the array holding elements, not on their decoding. An array of kindless
  // objects gives no targets, and resources stay unread.
  if (objects.is_array() && !objects.empty()) return extractTargetsFromObjects(objects, log);
  std::vector<std::string> resources = ccr->Resources();
  if (!resources.empty()) return extractTargetsFromResources(resources, log);
  return {};
}

// ---- the overlay

Result<std::vector<resource::ResourceWrapper>> listCCRWithPending(const Context& ctx,
                                                                  manager::ManagerInterface* manager,
                                                                  const logger::ExtendedLogger& log,
                                                                  std::string_view resource_type,
                                                                  const listRequestParams& params,
                                                                  const std::string& agent_id) {
  // Starts from empty parameters, not a copy: the caller's limit and selectors belong to the
  // listed type and would cut the requests. The agent is the one being scanned, since
  // params.AgentID may be blank.
  listRequestParams nested;
  nested.AgentID = agent_id;
  // Intent objects live in a control namespace, not in the one they aim at.
  if (!intentKindForResourceType(resource_type).second) nested.Namespace = params.Namespace;
  auto listed =
      listResourcesInternal(ctx, manager, log, resource::ResourceTypeClusterChangeRequest, false, nested);
  if (!listed) return Fail(listed.error());
  return std::move(listed->Items);
}

// Takes the page by value and returns it with the stubs behind it; page items keep their order.
// There is no error result: without a client manager or a known type the page comes back as it
// was, and trouble with one agent, request or target skips just that one.
std::vector<resource::ResourceWrapper> mergeCCRIntoItems(const Context& ctx, manager::ManagerInterface* manager,
                                                         const logger::ExtendedLogger& log,
                                                         std::string_view resource_type,
                                                         const listRequestParams& params,
                                                         std::vector<resource::ResourceWrapper> items) {
  log.Debug("CCR merge: starting", "resourceType", resource_type, "agentId", params.AgentID);

  auto client_manager = manager != nullptr ? manager->GetClientManager() : nullptr;
  if (client_manager == nullptr) {
    log.Warn("CCR merge: client manager unavailable, skipping pending CCR overlay");
    return items;
  }

  std::unordered_set<std::string> existing;
  existing.reserve(items.size());
  for (const auto& item : items) {
    if (item.Resource == nullptr) {
      log.Warn("CCR merge: failed to convert item to unstructured", "agentId", item.AgentID, "error",
               Error("the item holds no object"));
      continue;
    }
    existing.insert(ItemKey(item.AgentID.str(), item.Resource->Namespace(), item.Resource->Name()));
  }
  log.Debug("CCR merge: existing items in response", "count", items.size());

  auto gvr = resource::GetGVRForResourceType(resource_type);
  if (!gvr) {
    log.Warn("CCR merge: failed to resolve GVR", "resourceType", resource_type, "error", gvr.error());
    return items;
  }
  auto gvk = resource::GetGVKForResourceType(resource_type);
  const std::string target_kind = gvk ? std::string(Trim(gvk->kind)) : std::string();
  const std::string target_kind_lower = Lower(target_kind);
  const std::string api_version =
      Blank(gvr->group) ? gvr->version : fmt::format("{}/{}", gvr->group, gvr->version);
  const kube::KindInfo* item_type = ItemTypeFor(resource_type);

  // Trimmed once and used for both the choice of agents and the keys, so " agent-a\t" matches
  // items that carry "agent-a"; an id of only blanks means every agent.
  const std::string named_agent(Trim(params.AgentID));
  const bool label_agent = named_agent.empty();
  std::vector<std::string> agents;
  if (!named_agent.empty()) {
    agents.push_back(named_agent);
  } else {
    for (const auto& a : manager->GetAllAgents()) agents.push_back(a.AgentID);
  }
  log.Debug("CCR merge: scanning agents", "count", agents.size(), "agents", agents);

  size_t appended = 0;
  for (const std::string& agent_id : agents) {
    auto informers = client_manager->GetInformerManager(agent_id);
    if (!informers || *informers == nullptr) {
      std::optional<Error> err;
      if (!informers) err = informers.error();
      log.Debug("CCR merge: informer manager not available, skipping agent", "agentId", agent_id, "error", err);
      continue;
    }
    if ((*informers)->GetInformerFactory() == nullptr) {
      log.Debug("CCR merge: informer factory not initialized, skipping agent", "agentId", agent_id);
      continue;
    }

    auto ccrs = listCCRWithPending(ctx, manager, log, resource_type, params, agent_id);
    if (!ccrs) {
      log.Warn("CCR merge: failed to list CCRs", "agentId", agent_id, "error", ccrs.error());
      continue;
    }
    log.Debug("CCR merge: fetched CCRs", "agentId", agent_id, "count", ccrs->size(), "to", resource_type);

    for (const auto& wrapped : *ccrs) {
      // Stays empty when the wrapper holds no object. The null passed on then gives no targets, so
      // such a request leaves through the check for empty targets.
      std::optional<crd::v1alpha1::ClusterChangeRequest> ccr;
      if (wrapped.Resource != nullptr) {
        ccr = crd::v1alpha1::ClusterChangeRequest::FromNormalized(wrapped.Resource->Doc());
      }
      // A request to delete brings no new object, so it is passed over before its targets are even
      // read. Case and surrounding blanks do not matter: " Delete " counts.
      if (ccr && EqualFold(Trim(ccr->Action()), "delete")) continue;
      const std::string ccr_name = ccr ? std::string(ccr->Name()) : std::string();
      std::vector<ccrSpecTarget> targets = extractTargetsFromCCRSpec(ccr ? &*ccr : nullptr, log);
      if (targets.empty()) {
        log.Debug("CCR merge: no resource targets extracted from spec, skipping", "agentId", agent_id, "ccr",
                  ccr_name);
        continue;
      }
      const std::string pr_url = ccr ? std::string(Trim(ccr->PRURL())) : std::string();

      for (const ccrSpecTarget& target : targets) {
        if (target.KindLower != target_kind_lower) {
          log.Debug("CCR merge: spec target kind mismatch, skipping", "agentId", agent_id, "refKind",
                    target.KindLower, "targetKind", target_kind_lower);
          continue;
        }
        // An empty params.Namespace lets every target through. Otherwise the match is exact and
        // made on the workload namespace, so a target in control aimed at prod passes for prod and
        // not for control.
        if (!params.Namespace.empty() && target.WorkloadNamespace != params.Namespace) {
          log.Debug("CCR merge: spec target workload namespace mismatch, skipping", "agentId", agent_id,
                    "refWorkloadNamespace", target.WorkloadNamespace, "targetNamespace", params.Namespace);
          continue;
        }
        if (Blank(target.Name)) {
          log.Debug("CCR merge: spec target name is empty, skipping", "agentId", agent_id, "refName", target.Name);
          continue;
        }
        // Built from metadata.namespace, as the page's keys are; with the workload namespace, a
        // live intent object would miss its own target when the two differ.
        const std::string key = ItemKey(agent_id, target.Namespace, target.Name);
        // Catches repeats within and across requests as well as page items. The first request to
        // name an object therefore owns the stub and its labels, and live requests precede pending
        // ones in the list.
        if (existing.contains(key)) {
          log.Debug("CCR merge: spec target already present, skipping", "agentId", agent_id, "key", key);
          continue;
        }
        auto stub = BuildStub(target, api_version, target_kind, ccr_name, pr_url, label_agent, agent_id, item_type);
        if (!stub) {
          log.Warn("CCR merge: failed to convert stub", "agentId", agent_id, "error", stub.error());
          continue;
        }
        items.push_back(resource::ResourceWrapper{std::move(*stub), agent_id});
        // Recorded only after the stub was built, so a target that fails to convert does not block
        // a later request that names the same object.
        existing.insert(key);
        ++appended;
      }
    }
  }

  log.Debug("CCR merge: appended pending items", "totalAppended", appended, "to", resource_type);
  return items;
}

}  // namespace velka::http::handlers::k8s
