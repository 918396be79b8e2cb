#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kubernetes/client/informer/informer_client.h"
#include "kubernetes/kube/object.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace velka::kclient {
class SharedClient;
}
namespace velka::kube {
class DynamicClient;
}

// The two ways of listing one resource type of one agent: from its informer cache or live.
namespace velka::resource {

// The list query and one untyped page, as the informer client takes and gives them. Cache
// tokens are decimal offsets; live tokens are the agent's own Kubernetes continue tokens.
using ListOptions = kclient::ListOptions;
using ListGenericResult = kclient::ListGenericResult;

// One agent's informer-cache client of one resource type, as the cache provider uses it.
class InformerLister {
 public:
  virtual ~InformerLister() = default;
  // Whether the informer behind it finished its initial list.
  virtual bool HasSynced() const = 0;
  // One page, sorted by namespace then name; the token is the decimal offset of the next page.
  virtual Result<ListGenericResult> ListResources(const Context& ctx, const ListOptions& opts) = 0;
};

// What the providers reach through the client manager. Safe for concurrent use.
class ClientManager {
 public:
  virtual ~ClientManager() = default;
  // The agent's shared client from its informer manager: the manager's error when it cannot
  // be had (unwrapped), null while it holds no client stack.
  virtual Result<std::shared_ptr<kclient::SharedClient>> GetSharedClient(const std::string& agent_id) = 0;
  // The agent's informer client of the resource, made when missing; its error unwrapped.
  virtual Result<std::shared_ptr<InformerLister>> GetInformerClient(const std::string& agent_id,
                                                                    const kube::GroupVersionResource& gvr) = 0;
};

// Lists one resource type of one agent. Built per request; never shared between requests.
class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;
  virtual Result<ListGenericResult> List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                         const ListOptions& opts) = 0;
  // The same without a waiting thread: `done` runs once with List's result, on the thread that
  // completes the list. Providers that cannot wait without a thread list here and call `done`
  // before returning.
  virtual void ListAsync(const Context& ctx, const kube::GroupVersionResource& gvr, const ListOptions& opts,
                         std::function<void(Result<ListGenericResult>)> done) {
    done(List(ctx, gvr, opts));
  }
};

// Lists live through the agent's tunnelled Kubernetes API: the core, apps, storage and RBAC
// groups through the dynamic client (generic objects), the six custom kinds through their typed
// client. The token is the agent's own Kubernetes continue token.
class DirectApiProvider final : public ResourceProvider {
 public:
  DirectApiProvider(std::shared_ptr<ClientManager> client_manager, std::string agent_id)
      : client_manager_(std::move(client_manager)), agent_id_(std::move(agent_id)) {}
  Result<ListGenericResult> List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                 const ListOptions& opts) override;
  // Without a waiting thread for the groups of the dynamic client; the custom kinds list here.
  void ListAsync(const Context& ctx, const kube::GroupVersionResource& gvr, const ListOptions& opts,
                 std::function<void(Result<ListGenericResult>)> done) override;

 private:
  // The agent's shared client (never null), or why there is none.
  Result<std::shared_ptr<kclient::SharedClient>> sharedClient() const;
  // The agent's dynamic client, or why there is none.
  Result<std::shared_ptr<const kube::DynamicClient>> dynamicClient() const;

  const std::shared_ptr<ClientManager> client_manager_;
  const std::string agent_id_;
};

// Lists from the agent's informer cache; fails at once while that cache has not synced.
class InformerProvider final : public ResourceProvider {
 public:
  InformerProvider(std::shared_ptr<ClientManager> client_manager, std::string agent_id)
      : client_manager_(std::move(client_manager)), agent_id_(std::move(agent_id)) {}
  Result<ListGenericResult> List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                 const ListOptions& opts) override;

 private:
  const std::shared_ptr<ClientManager> client_manager_;
  const std::string agent_id_;
};

std::shared_ptr<ResourceProvider> NewDirectApiProvider(std::shared_ptr<ClientManager> client_manager,
                                                       std::string agent_id);
std::shared_ptr<ResourceProvider> NewInformerProvider(std::shared_ptr<ClientManager> client_manager,
                                                      std::string agent_id);
// Whether a live list of the group goes through the dynamic client (and so can complete
// without a waiting thread).
bool ListsViaDynamicClient(std::string_view group);
// The provider a resource type is listed with: live when UsesDirectProvider holds, else cache.
std::shared_ptr<ResourceProvider> NewProviderFor(std::string_view resource_type,
                                                 std::shared_ptr<ClientManager> client_manager, std::string agent_id);

}  // namespace velka::resource
