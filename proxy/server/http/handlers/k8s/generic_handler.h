#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kubernetes/kube/schema.h"
#include "kubernetes/operator/intent/intent.h"
#include "proxy/agent/client/pending/registry.h"
#include "proxy/agent/resource/resource_client.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace velka::manager {
class ManagerInterface;
}

// The one road every list endpoint under /k8s answers through: read the query, list the live
// objects of one agent or of every agent, lay the pending and ClusterChangeRequest overlays
// over the page and write the paginated envelope. Nothing is kept between requests.
namespace velka::http::handlers::k8s {

// A query parameter whose value, when not empty, becomes the requirement label=value.
struct FilterPair {
  std::string_view query;
  std::string_view label;
};

// The list request as read from the query: the list query the providers take, and the agent
// it is for.
struct listRequestParams : resource::ListOptions {
  std::string AgentID;  // empty: every stored agent
};

// What one list gives: the page's items, the next token and the agents that failed.
struct ListOutcome {
  std::vector<resource::ResourceWrapper> Items;
  std::string NextToken;
  std::vector<resource::AgentError> Errors;
};

// The typed kind that lists of a resource type carry; null for a key without a list.
const kube::KindInfo* ItemTypeFor(std::string_view resource_type);

// Reads agentID, namespace (always empty for "namespace"), limit (50 when absent or not an
// integer), continue and the label selector with the filter pairs appended. Never fails.
listRequestParams extractListRequestParams(const RequestContext& c, std::string_view resource_type,
                                           std::span<const FilterPair> filters);

// The raw labelSelector query value followed by ",label=value" for each non-empty filter
// value, without a leading comma.
std::string buildLabelSelector(const RequestContext& c, std::span<const FilterPair> filters);

// Whether a list of the resource type answers this request from memory, told before the
// request is read any further: it names one agent whose cache of the type stands and has
// synced, so the list asks nothing of the agent and waits on nothing.
bool listServedFromCache(manager::ManagerInterface* manager, std::string_view resource_type, const Request& request);
// Whether a list of the resource type for this agent goes live through the agent and is
// answered when the agent's reply arrives, with no thread waiting for it: the agent is named,
// its client stack stands over a channel that answers without a waiting thread, and the type is
// listed through the dynamic client.
bool listAnsweredOnReply(manager::ManagerInterface* manager, std::string_view resource_type,
                         const std::string& agent_id);
// listServedFromCache or listAnsweredOnReply for the request's agent: the route's chain never
// blocks for it.
bool listServedWithoutWaiting(manager::ManagerInterface* manager, std::string_view resource_type,
                              const Request& request);

// Runs listResourcesInternal with the request's context and writes 200 with the paginated
// envelope, or 500 with the error envelope. `req_log` is the handler's logger with the request's
// context fields already on it (made once per request: they cost a render each time).
void handleListResources(RequestContext& c, manager::ManagerInterface* manager, const logger::ExtendedLogger& req_log,
                         std::string_view resource_type, bool merge_ccr, const listRequestParams& params);

// Lists one page through a resource client built for this request and lays the overlays
// over it. Fails only when the resource client fails.
Result<ListOutcome> listResourcesInternal(const Context& ctx, manager::ManagerInterface* manager,
                                          const logger::ExtendedLogger& log, std::string_view resource_type,
                                          bool merge_ccr, const listRequestParams& params);
// The same without a waiting thread where the list allows it (listAnsweredOnReply): `done`
// runs once with listResourcesInternal's result, on the thread that completes the list (this
// one for any other list).
void listResourcesInternalAsync(const Context& ctx, manager::ManagerInterface* manager,
                                const logger::ExtendedLogger& log, std::string_view resource_type, bool merge_ccr,
                                const listRequestParams& params, std::function<void(Result<ListOutcome>)> done);

// The errors with repeats (same agent and text) dropped, first occurrences in their order.
std::vector<resource::AgentError> dedupeAgentErrors(std::vector<resource::AgentError> errors);

// --- pending overlay and workload-namespace filter

// The intent kind listed under a resource type key, when it has one.
std::pair<intent::Kind, bool> intentKindForResourceType(std::string_view resource_type);

// Filters intent items by workload namespace (when asked), then appends the pending objects
// not live on the page and drops from the registry those that are. Never fails.
std::vector<resource::ResourceWrapper> overlayListItems(std::vector<resource::ResourceWrapper> items,
                                                        const intent::Kind& intent_kind, bool filter_by_workload,
                                                        const std::string& requested_namespace,
                                                        const std::vector<pending::Result>& pending_items,
                                                        pending::Registry* registry, std::string_view resource_type,
                                                        const logger::ExtendedLogger& log);

// The items whose workload namespace is exactly `ns`, in their order.
std::vector<resource::ResourceWrapper> filterIntentItemsByWorkloadNamespace(
    std::vector<resource::ResourceWrapper> items, const intent::Kind& intent_kind, const std::string& ns,
    const logger::ExtendedLogger& log);

std::vector<resource::ResourceWrapper> mergePending(std::vector<resource::ResourceWrapper> items,
                                                    const std::vector<pending::Result>& pending_items,
                                                    pending::Registry* registry, const logger::ExtendedLogger& log,
                                                    std::string_view resource_type);

// A base-10 integer with an optional sign that fits in 64 bits, the whole text and nothing else.
std::optional<int64_t> parseInt64(std::string_view s);

// metadata.namespace, "default" when empty.
std::string getObjectNamespace(const Json& obj);
// metadata.name, "" when absent.
std::string getObjectName(const Json& obj);

// --- ClusterChangeRequest overlay

// Appends a stub for every object of the listed kind that the agents' ClusterChangeRequests
// name and the page does not hold. Never fails; problems are logged and skip what they concern.
std::vector<resource::ResourceWrapper> mergeCCRIntoItems(const Context& ctx, manager::ManagerInterface* manager,
                                                         const logger::ExtendedLogger& log,
                                                         std::string_view resource_type,
                                                         const listRequestParams& params,
                                                         std::vector<resource::ResourceWrapper> items);

}  // namespace velka::http::handlers::k8s
