#include "proxy/agent/resource/provider.h"

#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/crd/client/clientset.h"
#include "kubernetes/kube/rest.h"
#include "kubernetes/resources/registry.h"
#include "proxy/agent/resource/resource_types.h"

namespace velka::resource {
namespace {

using crd::client::CustomResourceClient;

// Groups whose resources the dynamic client lists.
bool listsViaDynamicClient(std::string_view group) {
  return group.empty() || group == "apps" || group == "storage.k8s.io" || group == "rbac.authorization.k8s.io";
}

// The custom kinds listed through their typed client: those the registry caches.
const resources::ResourceType* FindCustomResource(const kube::GroupVersionResource& gvr) {
  if (gvr.group != "agent.quillmesh" || gvr.version != "v1alpha1") return nullptr;
  return resources::CachedByGVR(gvr);
}

}  // namespace

Result<ListGenericResult> DirectApiProvider::List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                                  const ListOptions& opts) {
  if (agent_id_.empty()) return Fail("DirectApiProvider requires a specific agentID");
  if (client_manager_ == nullptr) {
    return Fail(Errorf("failed to get informer manager for agent {}: client manager is not set", agent_id_));
  }
  auto shared = client_manager_->GetSharedClient(agent_id_);
  if (!shared) return Fail(Wrap(shared.error(), fmt::format("failed to get informer manager for agent {}", agent_id_)));
  if (*shared == nullptr) return Fail(Errorf("could not get shared client for agent {}", agent_id_));
  const kclient::SharedClient& client = **shared;

  kube::ListOptions list_opts;
  list_opts.label_selector = opts.LabelSelector;
  list_opts.limit = opts.Limit;
  list_opts.continue_token = opts.Continue;

  Result<kube::ObjectList> list = Fail("no list made");
  if (listsViaDynamicClient(gvr.group)) {
    auto dynamic = client.Dynamic();
    if (dynamic == nullptr) return Fail(Errorf("could not get shared client for agent {}", agent_id_));
    list = dynamic->Resource(gvr).Namespace(opts.Namespace).List(ctx, list_opts);
  } else if (const resources::ResourceType* cr = FindCustomResource(gvr)) {
    auto clientset = client.AgentClientset();
    if (clientset == nullptr) return Fail(Errorf("could not get shared client for agent {}", agent_id_));
    list = CustomResourceClient(clientset->AgentV1alpha1().RESTClient(), cr->Info(), opts.Namespace)
               .List(ctx, list_opts);
  } else {
    return Fail(Errorf("unsupported GVR for direct API call: {}", gvr.String()));
  }
  if (!list) {
    return Fail(Wrap(list.error(), fmt::format("failed to list resources directly for GVR {}", gvr.String())));
  }
  // A decoded list always carries its items and metadata, so neither can be missing here.
  return ListGenericResult{std::move(list->items), std::move(list->metadata.continue_token)};
}

Result<ListGenericResult> InformerProvider::List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                                 const ListOptions& opts) {
  if (agent_id_.empty()) return Fail("InformerProvider requires a specific agentID");
  if (client_manager_ == nullptr) {
    return Fail(Errorf("failed to get informer client for agent {}: client manager is not set", agent_id_));
  }
  auto informer = client_manager_->GetInformerClient(agent_id_, gvr);
  if (!informer) {
    return Fail(Wrap(informer.error(), fmt::format("failed to get informer client for agent {}", agent_id_)));
  }
  if (*informer == nullptr) {
    return Fail(Errorf("failed to get informer client for agent {}: no informer client", agent_id_));
  }
  if (!(*informer)->HasSynced()) {
    return Fail(Errorf("informer cache for {} is not synced on agent {}", gvr.String(), agent_id_));
  }
  auto page = (*informer)->ListResources(ctx, opts);
  if (!page) return Fail(Wrap(page.error(), "failed to list resources from informer"));
  return std::move(*page);
}

std::shared_ptr<ResourceProvider> NewDirectApiProvider(std::shared_ptr<ClientManager> client_manager,
                                                       std::string agent_id) {
  return std::make_shared<DirectApiProvider>(std::move(client_manager), std::move(agent_id));
}

std::shared_ptr<ResourceProvider> NewInformerProvider(std::shared_ptr<ClientManager> client_manager,
                                                      std::string agent_id) {
  return std::make_shared<InformerProvider>(std::move(client_manager), std::move(agent_id));
}

std::shared_ptr<ResourceProvider> NewProviderFor(std::string_view resource_type,
                                                 std::shared_ptr<ClientManager> client_manager, std::string agent_id) {
  if (UsesDirectProvider(resource_type)) return NewDirectApiProvider(std::move(client_manager), std::move(agent_id));
  return NewInformerProvider(std::move(client_manager), std::move(agent_id));
}

}  // namespace velka::resource
