#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kubernetes/kube/object.h"
#include "kubernetes/kube/schema.h"
#include "proxy/agent/resource/provider.h"
#include "proxy/agent/resource/resource_types.h"
#include "proxy/models/agent.h"
#include "shared/base/pieced_text.h"
#include "shared/base/shared_text.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

// Lists of one resource type from one agent or from every stored agent, as typed objects
// tagged with the agent that holds them.
namespace velka::resource {

// The agent manager as the resource client sees it.
class Manager {
 public:
  virtual ~Manager() = default;
  // Every stored agent, in agent id order.
  virtual std::vector<models::AgentInfo> GetAllAgents() = 0;
  virtual std::shared_ptr<ClientManager> GetClientManager() = 0;
};

// One listed object with its agent. JSON: {"resource": <the object>, "agentId": "..."}. The items
// of one agent share its id's text.
struct ResourceWrapper {
  kube::ObjectPtr Resource;
  SharedText AgentID;
};

// One agent's failure in a list over all agents. JSON: {"agentId": "...", "error": "..."}.
struct AgentError {
  std::string AgentID;
  std::string Error;

  friend bool operator==(const AgentError&, const AgentError&) = default;
};

// What ListResources returns. JSON: "items" (always an array), "nextToken" (always),
// "resourceType", "errors" (left out when empty).
struct ListResourcesResult {
  std::vector<ResourceWrapper> Items;
  std::string NextToken;
  ::velka::resource::ResourceType ResourceType;
  std::vector<AgentError> Errors;
};

// The body the list endpoints write. JSON: "items" (always an array), "nextToken" (left out
// when empty), "limit" (left out when 0), "errors" (left out when empty).
struct PaginatedResponse {
  std::vector<ResourceWrapper> Items;
  std::string NextToken;
  int64_t Limit = 0;
  std::vector<AgentError> Errors;
};

// Compact JSON text, assembled from each object's own text.
std::string MarshalJSON(const ResourceWrapper& wrapper);
std::string MarshalJSON(const AgentError& err);
std::string MarshalJSON(const ListResourcesResult& result);
std::string MarshalJSON(const PaginatedResponse& response);
// The text of MarshalJSON(response) in pieces: each item's stored text stands as it is between
// the wrappers around it. The pieces own the response's items.
PiecedText MarshalPieces(PaginatedResponse response);

// Lists one resource type for one request. The item type (the typed object the caller wants,
// such as kube::kinds::Pod()) is given as its kind descriptor; the key alone selects what is
// listed. Holds no state between calls; runs on the caller's thread.
//
// With an agent id it asks that agent once through the given provider; tokens are the
// provider's. Without one it asks every stored agent in turn, each through a provider of its
// own, reports each agent's failure in Errors, and pages across agents with a composite token
// (continue_token.h): a page asks the agents from the token's position on, each for the items
// still missing from the page, and ends where it is full or where an agent has more to give.
// An agent that fails is reported once and skipped for the rest of that paging.
class ResourceClient {
 public:
  ResourceClient(const kube::KindInfo& item_type, std::shared_ptr<Manager> manager, std::string agent_id,
                 std::shared_ptr<ResourceProvider> provider, logger::ExtendedLogger logger);

  // Fails only with an unknown key ("unsupported resource type: %s") or, for one agent, with
  // "failed to list resources via provider: %w".
  Result<ListResourcesResult> ListResources(const Context& ctx, std::string_view resource_type,
                                            const ListOptions& opts) const;
  // The same without a waiting thread where the agent's provider allows it: `done` runs once
  // with ListResources' result, on the thread that completes the list (this one for a list over
  // every agent). The client must live until `done` has run.
  void ListResourcesAsync(const Context& ctx, std::string_view resource_type, const ListOptions& opts,
                          std::function<void(Result<ListResourcesResult>)> done) const;

 private:
  ListOptions convertListOptions(const ListOptions& opts) const;
  ListResourcesResult listResourcesFromAllAgents(const Context& ctx, std::string_view resource_type,
                                                 const kube::GroupVersionResource& gvr, const ListOptions& opts) const;
  Result<ListGenericResult> listResourcesFromAgent(const Context& ctx, ResourceProvider& provider,
                                                   const kube::GroupVersionResource& gvr,
                                                   const ListOptions& opts) const;
  // One agent's page as ListResources returns it.
  Result<ListResourcesResult> agentPage(Result<ListGenericResult> page, const kube::GroupVersionResource& gvr,
                                        std::string_view resource_type) const;
  // Items are taken, not copied: a page's objects change hands without touching their counts.
  std::vector<kube::ObjectPtr> convertItems(std::vector<kube::ObjectPtr> items) const;
  Result<kube::ObjectPtr> convertTo(const kube::ObjectPtr& obj) const;
  std::vector<ResourceWrapper> wrapResourcesWithAgentID(std::vector<kube::ObjectPtr> items,
                                                        const SharedText& agent_id) const;
  // The name of the item type as messages print it ("v1.Pod").
  std::string_view itemTypeName() const;

  const kube::KindInfo& item_type_;
  const std::shared_ptr<Manager> manager_;
  const std::string agent_id_;
  const logger::ExtendedLogger logger_;
  const std::shared_ptr<ResourceProvider> provider_;
};

// A client with a new child logger named "resource_client" unless one is given.
std::unique_ptr<ResourceClient> NewResourceClient(const kube::KindInfo& item_type, std::shared_ptr<Manager> manager,
                                                  std::string agent_id, std::shared_ptr<ResourceProvider> provider,
                                                  std::optional<logger::ExtendedLogger> logger = std::nullopt);

}  // namespace velka::resource
