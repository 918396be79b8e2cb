/*
 * Collects the exposed Secrets of one namespace into a map keyed by itemKey, then answers them
 * sorted, cut to the limit and with the agents' failures beside them. HandleListExposedSecrets
 * runs the registry, the labelled and the legacy cloud source in that order, and the order is the
 * precedence, because the later two skip keys already placed. Each source lists live through
 * list() and puts redacted copies in the map, leaving the listed objects unchanged. A failed list
 * becomes an AgentError instead of failing the request, and an object that cannot be exposed is
 * logged and left out.
 */
#include "proxy/server/http/handlers/k8s/secrets_exposed_handler.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kubernetes/kube/schema.h"
#include "proxy/agent/resource/adapters.h"
#include "proxy/agent/resource/provider.h"
#include "proxy/agent/resource/resource_types.h"
#include "proxy/manager/manager_interface.h"
#include "proxy/server/http/handlers/k8s/generic_handler.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/crd/meta/unstructured.h"

namespace velka::http::handlers::k8s {

namespace {

// parseLimit repeats this number as the text "50" for an absent parameter, so the two must change
// together.
constexpr int64_t kDefaultLimit = 50;
constexpr std::string_view kLegacyBackfillVariable = "EXPOSED_SECRETS_LEGACY_CLOUD_BACKFILL";

// White space as the platform trims it: ASCII and the Unicode space characters.
std::string Trim(std::string_view s) { return std::string(crd::meta::TrimSpace(s)); }

// The handlers hold the manager by plain pointer; the resource engine's adapters want a shared
// one. The manager outlives every request, so a non-owning handle is enough.
std::shared_ptr<manager::ManagerInterface> Unowned(manager::ManagerInterface* m) {
  // The aliasing constructor with an empty owner gives a pointer that counts no references and
  // deletes nothing, so copies of it do not keep the manager alive either.
  return std::shared_ptr<manager::ManagerInterface>(std::shared_ptr<void>(), m);
}

// The member map `key` of the object's metadata, made when missing.
Json& MetadataMap(Json& doc, const char* key) {
  // Indexing a missing member creates it as null, which the object checks then replace with an
  // empty map. The returned reference points into doc and is good only while that map stays in
  // place.
  Json& metadata = doc["metadata"];
  if (!metadata.is_object()) metadata = Json::object();
  Json& map = metadata[key];
  if (!map.is_object()) map = Json::object();
  return map;
}

// A typed Secret over a changed document.
Result<kube::ObjectPtr> SecretFrom(Json doc) {
  auto obj = kube::Object::FromJson(std::move(doc));
  if (!obj) return obj;
  return kube::ToTyped(*obj, kube::kinds::Secret());
}

// The redacted copy of a listed Secret, with `prepare` applied to its document first.
template <typename Prepare>
Result<kube::ObjectPtr> ExposedCopy(const kube::Object& secret, Prepare prepare) {
  // Works on its own copy, because two registry entries may name the same listed Secret and both
  // must start from its unchanged document.
  Json doc = secret.Doc();
  // Must run before Redact, which goes by the expose-keys annotation that prepare may write. In
  // the other order a cloud Secret without that annotation would lose all its data.
  prepare(doc);
  expose::Redact(doc);
  return SecretFrom(std::move(doc));
}

}  // namespace

SecretsExposedHandler NewSecretsExposedHandler(manager::ManagerInterface* manager) {
  return SecretsExposedHandler(manager, logger::GetLogger("secrets_exposed_handler"));
}

// The sources share this key format, which is how they notice a Secret that is already placed.
// Kubernetes names cannot contain "|", so the parts cannot run into each other.
std::string itemKey(std::string_view agent_id, std::string_view ns, std::string_view name) {
  return fmt::format("{}|{}|{}", agent_id, ns, name);
}

std::string andSelectors(const std::vector<std::string>& selectors) {
  std::vector<std::string> parts;
  for (const auto& s : selectors) {
    // An empty part would leave a stray comma. The comma means "and" in a label selector, so a
    // client text with several requirements needs no brackets.
    if (!s.empty()) parts.push_back(s);
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

bool legacyCloudBackfillEnabled() {
  // The string is built because getenv needs a terminated text, which a string_view does not
  // promise; the temporary lives until the call returns.
  const char* raw = std::getenv(std::string(kLegacyBackfillVariable).c_str());
  std::string value = Trim(raw == nullptr ? "" : raw);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return value != "0" && value != "no" && value != "false";
}

int64_t parseLimit(const RequestContext& c) {
  // A present but empty "limit=" is not replaced by value_or; it fails to parse and reaches the
  // default that way. There is no upper bound, so 500 stays 500.
  const auto limit = parseInt64(c.GetQuery("limit").value_or("50"));
  return limit && *limit > 0 ? *limit : kDefaultLimit;
}

Result<kube::ObjectPtr> buildExposedFromEntry(const kube::Object& secret, const expose::RegistryEntry& entry) {
  return ExposedCopy(secret, [&](Json& doc) {
    MetadataMap(doc, "labels")[std::string(expose::LabelExpose)] = "true";
    Json& annotations = MetadataMap(doc, "annotations");
    // The entry's keys replace the Secret's own list and are written as given, even those the data
    // lacks: keys b and zz give "b,zz" while only b has a value.
    annotations[std::string(expose::AnnotationExposeKeys)] = fmt::format("{}", fmt::join(entry.Keys, ","));
    // An entry without a user name leaves an annotation the Secret already carries as it is.
    if (!entry.Username.empty()) annotations[std::string(expose::AnnotationExposeUsername)] = entry.Username;
    annotations[std::string(expose::AnnotationExposeOwner)] = entry.Owner;
  });
}

void SecretsExposedHandler::HandleListExposedSecrets(RequestContext& c) const {
  const Context& ctx = c.Ctx();
  const auto log = logger.WithContext(ctx);

  const std::string ns = Trim(c.Query("namespace"));
  if (ns.empty()) {
    c.JSON(400, ErrorJSON("namespace is required"));
    return;
  }
  const std::string agent_id = c.Query("agentID");
  const int64_t limit = parseLimit(c);

  const std::string selector_text = Trim(c.Query("labelSelector"));
  // Parsed up front so that a malformed text answers 400 before any agent is asked. The registry
  // source matches with the parsed form, while the other two send the text along with their lists.
  auto selector = kube::ParseSelector(selector_text);
  if (!selector) {
    c.JSON(400, ErrorJSON("invalid labelSelector: " + selector.error().Message()));
    return;
  }

  ExposedItems merged;
  std::vector<resource::AgentError> errors = mergeRegistrySecrets(ctx, log, agent_id, ns, merged, *selector);
  auto labeled = mergeLabeledSecrets(ctx, log, agent_id, ns, merged, selector_text);
  errors.insert(errors.end(), labeled.begin(), labeled.end());
  auto legacy = mergeLegacyCloudSecrets(ctx, log, agent_id, ns, merged, selector_text);
  errors.insert(errors.end(), legacy.begin(), legacy.end());

  std::vector<resource::ResourceWrapper> items;
  items.reserve(merged.size());
  // Leaves moved-from wrappers in merged, which is not read again.
  for (auto& [key, item] : merged) items.push_back(std::move(item));
  // The map's key order is not enough: "a-1|shop|x" sorts before "a|shop|x" because "-" comes
  // before "|", although agent "a" belongs first.
  std::sort(items.begin(), items.end(), [](const resource::ResourceWrapper& a, const resource::ResourceWrapper& b) {
    if (a.AgentID != b.AgentID) return a.AgentID < b.AgentID;
    return a.Resource->Name() < b.Resource->Name();
  });
  // Cutting after the sort makes the kept items the first ones in answer order, whichever source
  // they came from.
  if (static_cast<int64_t>(items.size()) > limit) items.resize(static_cast<size_t>(limit));

  resource::PaginatedResponse response;
  response.Items = std::move(items);
  response.Limit = limit;
  // One agent can fail several lists with the same text, so the failures of the three sources are
  // reduced here, after they have been joined.
  response.Errors = dedupeAgentErrors(std::move(errors));
  c.JSONText(200, resource::MarshalJSON(response));
}

std::vector<resource::AgentError> SecretsExposedHandler::mergeRegistrySecrets(
    const Context& ctx, const logger::ExtendedLogger& log, const std::string& agent_id, const std::string& ns,
    ExposedItems& merged, const kube::Selector& selector) const {
  auto config_maps = listConfigMaps(ctx, agent_id, ns, fmt::format("{}=true", expose::LabelExposeRegistry));
  // Every Secret of the namespace: an entry may name any of them.
  auto secrets = listSecrets(ctx, agent_id, ns, "");

  // The pointers refer to objects held by secrets.Items, so that list must stay untouched until
  // the loop below is done.
  std::map<std::string, const kube::Object*> by_key;
  for (const auto& s : secrets.Items) by_key[itemKey(s.AgentID.str(), ns, s.Resource->Name())] = s.Resource.get();

  for (const auto& cm : config_maps.Items) {
    const Json doc = cm.Resource->Doc();
    auto entry = expose::ParseRegistryEntry(&doc);
    if (!entry) {
      log.Warn("Skipping invalid exposure-registry entry", "agentId", cm.AgentID, "configMap", cm.Resource->Name(),
               "error", entry.error());
      continue;
    }
    // Uses the agent of the ConfigMap and the requested namespace, so an entry cannot reach a
    // Secret of another agent or namespace.
    const std::string key = itemKey(cm.AgentID.str(), ns, entry->SecretName);
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      log.Warn("Exposure-registry entry references a missing Secret", "agentId", cm.AgentID, "namespace", ns, "secret",
               entry->SecretName);
      continue;
    }
    auto exposed = buildExposedFromEntry(*found->second, *entry);
    if (!exposed) {
      log.Warn("Skipping exposure-registry entry whose Secret cannot be exposed", "agentId", cm.AgentID, "configMap",
               cm.Resource->Name(), "error", exposed.error());
      continue;
    }
    // The Secret list above was made without a selector, so the client's one has to be applied
    // here.
    if (!selector.Matches((*exposed)->Labels())) continue;
    // Assigns instead of emplacing, so a later entry for the same Secret wins. An entry skipped
    // above does not disturb an earlier one.
    merged[key] = resource::ResourceWrapper{std::move(*exposed), cm.AgentID};
  }

  std::vector<resource::AgentError> errors = std::move(config_maps.Errors);
  errors.insert(errors.end(), secrets.Errors.begin(), secrets.Errors.end());
  return errors;
}

std::vector<resource::AgentError> SecretsExposedHandler::mergeLabeledSecrets(
    const Context& ctx, const logger::ExtendedLogger& log, const std::string& agent_id, const std::string& ns,
    ExposedItems& merged, const std::string& selector) const {
  auto secrets = listSecrets(ctx, agent_id, ns, andSelectors({fmt::format("{}=true", expose::LabelExpose), selector}));
  for (const auto& s : secrets.Items) {
    const std::string key = itemKey(s.AgentID.str(), ns, s.Resource->Name());
    if (merged.contains(key)) continue;
    // Nothing is prepared: the Secret's own expose-keys annotation decides, and without one no
    // data is shown.
    auto exposed = ExposedCopy(*s.Resource, [](Json&) {});
    if (!exposed) {
      log.Warn("Skipping labelled Secret that cannot be exposed", "agentId", s.AgentID, "namespace", ns, "secret",
               s.Resource->Name(), "error", exposed.error());
      continue;
    }
    merged.emplace(key, resource::ResourceWrapper{std::move(*exposed), s.AgentID});
  }
  // A member of a local is not moved implicitly, so std::move spares a copy.
  return std::move(secrets.Errors);
}

std::vector<resource::AgentError> SecretsExposedHandler::mergeLegacyCloudSecrets(
    const Context& ctx, const logger::ExtendedLogger& log, const std::string& agent_id, const std::string& ns,
    ExposedItems& merged, const std::string& selector) const {
  // Checked before listing, so a switched-off source costs no request.
  if (!legacyCloudBackfillEnabled()) return {};
  // A bare label key matches on presence, whatever the cloud type's value is.
  auto secrets = listSecrets(ctx, agent_id, ns, andSelectors({std::string(expose::LabelSecretType), selector}));
  for (const auto& s : secrets.Items) {
    const std::string key = itemKey(s.AgentID.str(), ns, s.Resource->Name());
    // Keeps the allow list of a labelled Secret; going on would replace its "a" with all its keys.
    if (merged.contains(key)) continue;
    auto exposed = ExposedCopy(*s.Resource, [](Json& doc) {
      std::vector<std::string> keys;
      // Missing data leaves keys empty, and the annotation is then an empty text.
      if (auto data = doc.find("data"); data != doc.end() && data->is_object()) {
        for (auto it = data->begin(); it != data->end(); ++it) keys.push_back(it.key());
      }
      // Gives the annotation a stable order: data keys b and a become "a,b".
      std::sort(keys.begin(), keys.end());
      MetadataMap(doc, "annotations")[std::string(expose::AnnotationExposeKeys)] = fmt::format("{}", fmt::join(keys, ","));
      MetadataMap(doc, "labels")[std::string(expose::LabelExpose)] = "true";
    });
    if (!exposed) {
      log.Warn("Skipping cloud secret that cannot be exposed", "agentId", s.AgentID, "namespace", ns, "secret",
               s.Resource->Name(), "error", exposed.error());
      continue;
    }
    merged.emplace(key, resource::ResourceWrapper{std::move(*exposed), s.AgentID});
    log.Debug("Legacy cloud-secret backfill included secret", "agentId", s.AgentID, "namespace", ns, "secret",
              s.Resource->Name());
  }
  return std::move(secrets.Errors);
}

ListedObjects SecretsExposedHandler::listConfigMaps(const Context& ctx, const std::string& agent_id,
                                                    const std::string& ns, const std::string& selector) const {
  return list(ctx, resource::ResourceTypeConfigMap, agent_id, ns, selector);
}

ListedObjects SecretsExposedHandler::listSecrets(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                                 const std::string& selector) const {
  return list(ctx, resource::ResourceTypeSecret, agent_id, ns, selector);
}

ListedObjects SecretsExposedHandler::list(const Context& ctx, std::string_view resource_type,
                                          const std::string& agent_id, const std::string& ns,
                                          const std::string& selector) const {
  // Any type other than ConfigMap is treated as a Secret; the two callers pass just these two.
  const kube::KindInfo& item_type =
      resource_type == resource::ResourceTypeConfigMap ? kube::kinds::ConfigMap() : kube::kinds::Secret();
  auto resources = resource::ManagerFrom(Unowned(manager));
  auto provider = resource::NewDirectApiProvider(resources->GetClientManager(), agent_id);
  auto client =
      resource::NewResourceClient(item_type, resources, agent_id, provider, logger::GetLogger("resource_client"));

  resource::ListOptions opts;
  opts.Namespace = ns;
  // Zero asks for everything. The request's limit must not be used here, since it would drop
  // Secrets before the merge and the sort, and registry entries could miss their Secret.
  opts.Limit = 0;
  opts.LabelSelector = selector;
  auto result = client->ListResources(ctx, resource_type, opts);
  // A list that fails as a whole is recorded under the requested agent id, which is empty when all
  // agents were asked.
  if (!result) return ListedObjects{{}, {resource::AgentError{agent_id, result.error().Message()}}};

  ListedObjects listed{std::move(result->Items), std::move(result->Errors)};
  // Objects that cannot be keyed by name cannot be merged either.
  std::erase_if(listed.Items, [](const resource::ResourceWrapper& w) { return w.Resource == nullptr; });
  return listed;
}

}  // namespace velka::http::handlers::k8s
