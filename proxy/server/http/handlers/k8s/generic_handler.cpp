/*
 * Answers list requests for Kubernetes kinds with the live objects, overlaid with pending objects
 * that are not live yet. A request's query becomes a listRequestParams, and handleListResources
 * then either defers the answer until the agent replies or blocks on listResourcesInternal. Both
 * routes end in listResourcesInternalAsync, which reads the pending registry, starts the list and,
 * in its callback, filters intents, merges pending entries and optionally mixes in change requests
 * before calling done. Merging works only while the two OverlayKey overloads build the same text
 * for the same object.
 */
#include "proxy/server/http/handlers/k8s/generic_handler.h"

#include <charconv>
#include <climits>
#include <future>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kubernetes/kube/object.h"
#include "kubernetes/resources/registry.h"
#include "proxy/agent/resource/adapters.h"
#include "proxy/agent/resource/provider.h"
#include "proxy/agent/resource/resource_types.h"
#include "proxy/manager/manager_interface.h"
#include "proxy/server/http/middleware/middleware.h"

namespace velka::http::handlers::k8s {

namespace {

// Used when the limit text does not parse; an absent limit goes through the literal "50" in
// extractListRequestParams, so change both together.
constexpr int64_t kDefaultLimit = 50;

// The registry's query takes an int; an enormous page size still bounds nothing in practice.
int ClampToInt(int64_t v) {
  // Saturates instead of wrapping: 3000000000 becomes 2147483647, where a bare cast would give a
  // negative number.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The handlers hold the manager by plain pointer; the resource engine's adapters want a shared
// one. The manager outlives every request, so a non-owning handle is enough.
std::shared_ptr<manager::ManagerInterface> Unowned(manager::ManagerInterface* m) {
  // The aliasing constructor with an empty owner gives a pointer that is non-null yet has a use
  // count of 0, so nothing is deleted when it goes away. A weak_ptr made from it counts as expired
  // at once.
  return std::shared_ptr<manager::ManagerInterface>(std::shared_ptr<void>(), m);
}

// Points into obj, so the result lasts only as long as obj is alive and unchanged. A key that is
// present with a JSON null value still gives a non-null pointer.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string StringAt(const Json& obj, std::string_view a, std::string_view b) {
  const Json* m = Member(obj, a);
  if (m == nullptr) return "";
  const Json* v = Member(*m, b);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// An object named web with no namespace on agent a1 gives "a1|default|web". Cluster-scoped objects
// get "default" too, which does no harm as long as both overloads do it.
std::string OverlayKey(std::string_view agent_id, const Json& obj) {
  return fmt::format("{}|{}|{}", agent_id, getObjectNamespace(obj), getObjectName(obj));
}

// The same key read off an object's header.
std::string OverlayKey(std::string_view agent_id, const kube::Object& obj) {
  return fmt::format("{}|{}|{}", agent_id, obj.Namespace().empty() ? "default" : obj.Namespace(), obj.Name());
}

}  // namespace

const kube::KindInfo* ItemTypeFor(std::string_view resource_type) {
  const resources::ResourceType* row = resources::ByKey(resource_type);
  return row != nullptr ? &row->Info() : nullptr;
}

std::string buildLabelSelector(const RequestContext& c, std::span<const FilterPair> filters) {
  // The caller's own selector comes first and each non-empty filter is joined with a comma, which
  // Kubernetes reads as AND: "app=web" plus a tier filter of "db" gives "app=web,tier=db".
  std::string selector = c.Query("labelSelector");
  for (const auto& f : filters) {
    std::string value = c.Query(f.query);
    if (value.empty()) continue;
    if (!selector.empty()) selector += ',';
    selector += f.label;
    selector += '=';
    selector += value;
  }
  return selector;
}

// Works on the raw Request, so it can be asked without a RequestContext. Kinds with a direct
// provider are refused here and are the only ones listAnsweredOnReply accepts, so the two never
// both hold for one kind.
bool listServedFromCache(manager::ManagerInterface* manager, std::string_view resource_type, const Request& request) {
  if (manager == nullptr || resource::UsesDirectProvider(resource_type)) return false;
  const std::string* agent = nullptr;
  for (const auto& [k, v] : request.query) {
    // The first agentID decides: if it is empty the answer is false, even when a later one has a
    // value.
    if (k == "agentID") {
      agent = &v;
      break;
    }
  }
  if (agent == nullptr || agent->empty()) return false;
  auto gvr = resource::GetGVRForResourceType(resource_type);
  if (!gvr) return false;
  auto clients = manager->GetClientManager();
  return clients != nullptr && clients->CacheReady(*agent, gvr->group, gvr->version, gvr->resource);
}

// True only for direct-provider kinds whose group is listed through the dynamic client and whose
// agent can take a live list without holding a thread. handleListResources uses this to decide
// whether deferring is worthwhile.
bool listAnsweredOnReply(manager::ManagerInterface* manager, std::string_view resource_type,
                         const std::string& agent_id) {
  if (manager == nullptr || agent_id.empty() || !resource::UsesDirectProvider(resource_type)) return false;
  auto gvr = resource::GetGVRForResourceType(resource_type);
  if (!gvr || !resource::ListsViaDynamicClient(gvr->group)) return false;
  auto clients = manager->GetClientManager();
  return clients != nullptr && clients->LiveListsWithoutWaiting(agent_id);
}

bool listServedWithoutWaiting(manager::ManagerInterface* manager, std::string_view resource_type,
                              const Request& request) {
  if (listServedFromCache(manager, resource_type, request)) return true;
  for (const auto& [k, v] : request.query) {
    if (k == "agentID") return listAnsweredOnReply(manager, resource_type, v);
  }
  return false;
}

listRequestParams extractListRequestParams(const RequestContext& c, std::string_view resource_type,
                                           std::span<const FilterPair> filters) {
  listRequestParams p;
  p.AgentID = c.Query("agentID");
  // Text that does not parse or overflows falls back to 50, but zero and negative numbers parse
  // and are passed on as given.
  p.Limit = parseInt64(c.GetQuery("limit").value_or("50")).value_or(kDefaultLimit);
  p.Continue = c.Query("continue");
  // Namespaces are cluster-scoped, so a namespace parameter is dropped for them and neither the
  // list options nor the pending query is narrowed by it.
  if (resource_type != resource::ResourceTypeNamespace) p.Namespace = c.Query("namespace");
  p.LabelSelector = buildLabelSelector(c, filters);
  return p;
}

void handleListResources(RequestContext& c, manager::ManagerInterface* manager, const logger::ExtendedLogger& req_log,
                         std::string_view resource_type, bool merge_ccr, const listRequestParams& params) {
  req_log.Debug("Handling list resource request", "agentId", params.AgentID, "resourceType", resource_type);
  // Captures copies, not the references and the view passed in, because on the deferred route it
  // runs after this function has returned. Its own c parameter hides the outer one, so the reply
  // goes to the context that resume supplies.
  auto answer = [req_log, agent_id = params.AgentID, type = std::string(resource_type),
                 limit = params.Limit](RequestContext& c, Result<ListOutcome> listed) {
    if (!listed) {
      req_log.Error("Failed to list resources", "agentId", agent_id, "resourceType", type, "error", listed.error());
      c.JSON(500, ErrorJSON(listed.error().Message()));
      return;
    }
    resource::PaginatedResponse response;
    response.Items = std::move(listed->Items);
    response.NextToken = std::move(listed->NextToken);
    response.Limit = limit;
    // Errors from agents travel beside the items in a 200 answer; only a failed list as a whole
    // becomes a 500.
    response.Errors = std::move(listed->Errors);
    // The items' stored texts go to the client as they are, not copied into one answer first.
    c.JSONPieces(200, resource::MarshalPieces(std::move(response)));
  };
  // A list that waits for the agent is answered when its reply arrives, by the thread that reads
  // the reply, instead of holding a request thread for the round trip.
  if (listAnsweredOnReply(manager, resource_type, params.AgentID)) {
    // An empty resume means the request could not be deferred, and control falls through to the
    // blocking call below.
    if (ResumeFunc resume = c.Defer()) {
      listResourcesInternalAsync(c.Ctx(), manager, req_log, resource_type, merge_ccr, params,
                                 [resume, answer](Result<ListOutcome> listed) {
                                   // The shared pointer lets the inner callback be copied without
                                   // copying the items. The outcome is moved out when it runs, so
                                   // it must run only once.
                                   auto outcome = std::make_shared<Result<ListOutcome>>(std::move(listed));
                                   resume([answer, outcome](RequestContext& c) { answer(c, std::move(*outcome)); });
                                 });
      return;
    }
  }
  answer(c, listResourcesInternal(c.Ctx(), manager, req_log, resource_type, merge_ccr, params));
}

Result<ListOutcome> listResourcesInternal(const Context& ctx, manager::ManagerInterface* manager,
                                          const logger::ExtendedLogger& log, std::string_view resource_type,
                                          bool merge_ccr, const listRequestParams& params) {
  // The callback refers to this local promise, which stays in place because get() below waits for
  // it. Every path of the async version must therefore call done exactly once; a path that skipped
  // it would block this thread forever.
  std::promise<Result<ListOutcome>> outcome;
  auto listed = outcome.get_future();
  listResourcesInternalAsync(ctx, manager, log, resource_type, merge_ccr, params,
                             [&outcome](Result<ListOutcome> result) { outcome.set_value(std::move(result)); });
  return listed.get();
}

void listResourcesInternalAsync(const Context& ctx, manager::ManagerInterface* manager,
                                const logger::ExtendedLogger& log, std::string_view resource_type, bool merge_ccr,
                                const listRequestParams& params, std::function<void(Result<ListOutcome>)> done) {
  // A separate copy, so clearing its namespace for intents leaves params.Namespace intact for the
  // later filter.
  resource::ListOptions opts = params;

  // Intent kinds are paged over every namespace and filtered by workload namespace afterwards:
  // their objects live in a control namespace, not in the one they aim at.
  const auto intent = intentKindForResourceType(resource_type);
  const intent::Kind& intent_kind = intent.first;
  const bool is_intent = intent.second;
  // For an intent kind with namespace=shop, the list runs over all namespaces and "shop" is
  // applied to the returned page. A page can thus hold fewer items than the limit, or none, and
  // still carry a next token.
  const bool filter_by_workload = is_intent && !params.Namespace.empty();
  if (is_intent) opts.Namespace.clear();

  // The options' JSON is only made for a line that is written.
  if (logger::Enabled(logger::Level::Debug)) {
    log.Debug("Listing resources with options", "agentId", params.AgentID, "resourceType", resource_type, "options",
              opts.ToJson());
  }

  // Read before the live list starts. An object that goes live in between shows up in both and is
  // deduplicated; in the opposite order it could be missing from both if another request had
  // already removed its entry.
  std::vector<pending::Result> pending_items;
  if (auto registry = manager->GetPendingRegistry()) {
    pending::Query q;
    q.AgentID = params.AgentID;
    q.ResourceType = std::string(resource_type);
    q.Namespace = params.Namespace;
    q.LabelSelector = params.LabelSelector;
    q.Limit = ClampToInt(params.Limit);
    pending_items = registry->List(q);
    log.Debug("Pending overlay: fetched items", "count", pending_items.size(), "resourceType", resource_type,
              "agentId", params.AgentID);
  }

  const kube::KindInfo* item_type = ItemTypeFor(resource_type);
  if (item_type == nullptr) {
    // Here done runs on the caller's thread before this function returns, so callers must not
    // assume that the callback comes later.
    done(Fail(Errorf("failed to list resources via resource client: unsupported resource type: {}", resource_type)));
    return;
  }
  auto resources = resource::ManagerFrom(Unowned(manager));
  auto provider = resource::NewProviderFor(resource_type, resources->GetClientManager(), params.AgentID);
  static const logger::ExtendedLogger client_log = logger::GetLogger("resource_client");
  std::shared_ptr<const resource::ResourceClient> client =
      resource::NewResourceClient(*item_type, resources, params.AgentID, provider, client_log);
  // The callback below takes over the client pointer and so keeps the client alive until the list
  // completes. Moving the pointer does not move the object, so this reference stays valid for the
  // call.
  const resource::ResourceClient& lister = *client;
  // The callback may outlive this call, so params, the type name and the intent kind are captured
  // by value. The manager is captured as a plain pointer and has to outlive the list.
  lister.ListResourcesAsync(
      ctx, resource_type, opts,
      [client = std::move(client), ctx, manager, log, type = std::string(resource_type), merge_ccr, params,
       intent_kind, filter_by_workload, pending_items = std::move(pending_items),
       done = std::move(done)](Result<resource::ListResourcesResult> result) {
        if (!result) {
          done(Fail(Wrap(result.error(), "failed to list resources via resource client")));
          return;
        }
        auto registry = manager->GetPendingRegistry();
        auto items = overlayListItems(std::move(result->Items), intent_kind, filter_by_workload, params.Namespace,
                                      pending_items, registry.get(), type, log);
        // Runs after the overlay, so the merge also sees pending items. The change request kind
        // itself is left out, as its list would otherwise be merged with itself.
        if (merge_ccr && type != resource::ResourceTypeClusterChangeRequest) {
          items = mergeCCRIntoItems(ctx, manager, log, type, params, std::move(items));
        }
        done(ListOutcome{std::move(items), std::move(result->NextToken), std::move(result->Errors)});
      });
}

// Keeps the first of each agent and message pair, in the original order; one agent with two
// different messages keeps both. The set holds its own copies of the strings, which is why e can
// be moved afterwards.
std::vector<resource::AgentError> dedupeAgentErrors(std::vector<resource::AgentError> errors) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<resource::AgentError> out;
  out.reserve(errors.size());
  for (auto& e : errors) {
    if (!seen.emplace(e.AgentID, e.Error).second) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<resource::ResourceWrapper> overlayListItems(std::vector<resource::ResourceWrapper> items,
                                                        const intent::Kind& intent_kind, bool filter_by_workload,
                                                        const std::string& requested_namespace,
                                                        const std::vector<pending::Result>& pending_items,
                                                        pending::Registry* registry, std::string_view resource_type,
                                                        const logger::ExtendedLogger& log) {
  if (filter_by_workload) {
    // Filters live items before pending ones are added, so this filter never touches pending
    // entries; their query already carried the requested namespace.
    items = filterIntentItemsByWorkloadNamespace(std::move(items), intent_kind, requested_namespace, log);
  }
  if (pending_items.empty()) return items;
  items = mergePending(std::move(items), pending_items, registry, log, resource_type);
  log.Debug("Pending overlay: merged items", "finalCount", items.size(), "to", resource_type);
  return items;
}

// The live object wins over a pending one with the same key, and the outdated entry is also taken
// out of the registry, so listing changes shared state. Without a registry the duplicate is still
// left out of the result.
std::vector<resource::ResourceWrapper> mergePending(std::vector<resource::ResourceWrapper> items,
                                                    const std::vector<pending::Result>& pending_items,
                                                    pending::Registry* registry, const logger::ExtendedLogger& log,
                                                    std::string_view resource_type) {
  if (pending_items.empty()) return items;
  std::unordered_set<std::string> live;
  live.reserve(items.size());
  for (const auto& item : items) {
    if (item.Resource == nullptr) continue;
    live.insert(OverlayKey(item.AgentID.str(), *item.Resource));
  }
  const kube::KindInfo* item_type = ItemTypeFor(resource_type);
  // Pending entries are appended without cutting the list back to the limit: 50 live items and 3
  // that are still pending give 53.
  items.reserve(items.size() + pending_items.size());
  for (const auto& entry : pending_items) {
    const std::string key = OverlayKey(entry.AgentID, entry.Object);
    if (live.contains(key)) {
      if (registry != nullptr) {
        // The registry key takes its namespace from KeyNamespaceFor; the overlay key, with its
        // "default" filler, serves only for comparison.
        registry->Remove(pending::Key{entry.AgentID, std::string(resource_type),
                                      pending::KeyNamespaceFor(&entry.Object), StringAt(entry.Object, "metadata", "name")});
        log.Debug("Removed pending item from registry (now live)", "key", key);
      }
      continue;
    }
    auto obj = kube::Object::FromJson(entry.Object.is_null() ? Json::object() : entry.Object);
    // Conversion goes from generic to typed, and a failure in either step leaves obj holding the
    // error. Such an entry is logged and skipped, so one bad object does not fail the whole list.
    if (obj && item_type != nullptr) obj = kube::ToTyped(*obj, *item_type);
    if (!obj) {
      log.Warn("Failed to convert pending item", "key", key, "error", obj.error());
      continue;
    }
    items.push_back(resource::ResourceWrapper{std::move(*obj), entry.AgentID});
  }
  return items;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    // std::from_chars does not accept a leading plus, so one is stripped. "+-5" has to be refused
    // here, since the remaining "-5" would parse.
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be used up: "12a" stops early and is refused, as are leading spaces, empty
  // text and values outside the 64-bit range.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Never returns an empty string: a missing, non-string or empty namespace reads as "default",
// matching the fallback in the header-based OverlayKey.
std::string getObjectNamespace(const Json& obj) {
  std::string ns = StringAt(obj, "metadata", "namespace");
  return ns.empty() ? "default" : ns;
}

// Gives an empty string when the name is missing or not a string, so callers that need a name must
// check for that.
std::string getObjectName(const Json& obj) { return StringAt(obj, "metadata", "name"); }

}  // namespace velka::http::handlers::k8s
