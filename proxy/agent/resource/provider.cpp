/*
 * Lists one resource type of one agent, either live through the agent's Kubernetes API or from its
 * informer cache. A live list first gets the agent's shared client, then goes by API group to the
 * dynamic client or to the typed client of a custom kind; both ends meet in PageOf, so pages and
 * failures look the same whichever client ran. The cache path gets an informer client and reads it
 * only once it has synced. Errors from below are wrapped with the step that failed, and null
 * clients become errors before they are used.
 */
#include "proxy/agent/resource/provider.h"

#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/crd/client/clientset.h"
#include "kubernetes/kube/rest.h"
#include "kubernetes/resources/registry.h"
#include "proxy/agent/resource/resource_types.h"

namespace velka::resource {
namespace {

using crd::client::CustomResourceClient;

// The custom kinds listed through their typed client: those the registry caches.
const resources::ResourceType* FindCustomResource(const kube::GroupVersionResource& gvr) {
  // Version counts as well as group: databaseclusters in v1 gives null here although v1alpha1 is
  // known. Null makes List answer "unsupported GVR".
  if (gvr.group != "agent.quillmesh" || gvr.version != "v1alpha1") return nullptr;
  return resources::CachedByGVR(gvr);
}

// The page of a live list, or the list's failure as the provider reports it.
Result<ListGenericResult> PageOf(Result<kube::ObjectList> list, const kube::GroupVersionResource& gvr) {
  // Used by the blocking and the asynchronous list alike, so both report a failure in the same
  // words.
  if (!list) {
    return Fail(Wrap(list.error(), fmt::format("failed to list resources directly for GVR {}", gvr.String())));
  }
  // A decoded list always carries its items and metadata, so neither can be missing here.
  return ListGenericResult{std::move(list->items), std::move(list->metadata.continue_token)};
}

// The namespace is left out because it goes into the request path through Namespace(). No resource
// version is set, so the query carries none.
kube::ListOptions KubeListOptions(const ListOptions& opts) {
  kube::ListOptions list_opts;
  list_opts.label_selector = opts.LabelSelector;
  list_opts.limit = opts.Limit;
  list_opts.continue_token = opts.Continue;
  return list_opts;
}

}  // namespace

bool ListsViaDynamicClient(std::string_view group) {
  // The empty group is the core API. List and ListAsync both branch on this answer; a group
  // missing here, such as batch, falls through to the custom kinds and ends as unsupported.
  return group.empty() || group == "apps" || group == "storage.k8s.io" || group == "rbac.authorization.k8s.io";
}

Result<std::shared_ptr<kclient::SharedClient>> DirectApiProvider::sharedClient() const {
  // Checked before the manager is touched, so an empty id never reaches a look-up.
  if (agent_id_.empty()) return Fail("DirectApiProvider requires a specific agentID");
  if (client_manager_ == nullptr) {
    return Fail(Errorf("failed to get informer manager for agent {}: client manager is not set", agent_id_));
  }
  auto shared = client_manager_->GetSharedClient(agent_id_);
  if (!shared) return Fail(Wrap(shared.error(), fmt::format("failed to get informer manager for agent {}", agent_id_)));
  // A successful look-up may still hold null while the agent has no client stack; turning it into
  // an error here lets callers dereference the result.
  if (*shared == nullptr) return Fail(Errorf("could not get shared client for agent {}", agent_id_));
  return *shared;
}

Result<std::shared_ptr<const kube::DynamicClient>> DirectApiProvider::dynamicClient() const {
  auto shared = sharedClient();
  if (!shared) return Fail(shared.error());
  auto dynamic = (*shared)->Dynamic();
  // The same words as for a missing shared client, so callers cannot tell the two cases apart.
  if (dynamic == nullptr) return Fail(Errorf("could not get shared client for agent {}", agent_id_));
  return dynamic;
}

void DirectApiProvider::ListAsync(const Context& ctx, const kube::GroupVersionResource& gvr, const ListOptions& opts,
                                  std::function<void(Result<ListGenericResult>)> done) {
  // The typed client is only used in its blocking form here, so List runs on the caller's thread
  // and done is called before this returns. Unsupported groups take this way too and get List's
  // error.
  if (!ListsViaDynamicClient(gvr.group)) {
    done(List(ctx, gvr, opts));
    return;
  }
  auto dynamic = dynamicClient();
  if (!dynamic) {
    // Without a client no request starts, so done must be called here; returning alone would leave
    // the caller waiting.
    done(Fail(dynamic.error()));
    return;
  }
  (*dynamic)->Resource(gvr).Namespace(opts.Namespace).ListAsync(
      ctx, KubeListOptions(opts),
      [gvr, done = std::move(done)](Result<kube::ObjectList> list) { done(PageOf(std::move(list), gvr)); });
}

Result<ListGenericResult> DirectApiProvider::List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                                  const ListOptions& opts) {
  if (ListsViaDynamicClient(gvr.group)) {
    auto dynamic = dynamicClient();
    if (!dynamic) return Fail(dynamic.error());
    return PageOf((*dynamic)->Resource(gvr).Namespace(opts.Namespace).List(ctx, KubeListOptions(opts)), gvr);
  }
  auto shared = sharedClient();
  if (!shared) return Fail(shared.error());
  // The reference stays valid because shared lives until the end of the function.
  const kclient::SharedClient& client = **shared;

  // Looked up after the shared client, so an agent without one is reported before an unsupported
  // resource is.
  const resources::ResourceType* cr = FindCustomResource(gvr);
  if (cr == nullptr) return Fail(Errorf("unsupported GVR for direct API call: {}", gvr.String()));
  auto clientset = client.AgentClientset();
  if (clientset == nullptr) return Fail(Errorf("could not get shared client for agent {}", agent_id_));
  return PageOf(CustomResourceClient(clientset->AgentV1alpha1().RESTClient(), cr->Info(), opts.Namespace)
                    .List(ctx, KubeListOptions(opts)),
                gvr);
}

Result<ListGenericResult> InformerProvider::List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                                 const ListOptions& opts) {
  if (agent_id_.empty()) return Fail("InformerProvider requires a specific agentID");
  if (client_manager_ == nullptr) {
    return Fail(Errorf("failed to get informer client for agent {}: client manager is not set", agent_id_));
  }
  // An unsupported resource also fails here, with the manager's error wrapped.
  auto informer = client_manager_->GetInformerClient(agent_id_, gvr);
  if (!informer) {
    return Fail(Wrap(informer.error(), fmt::format("failed to get informer client for agent {}", agent_id_)));
  }
  if (*informer == nullptr) {
    return Fail(Errorf("failed to get informer client for agent {}: no informer client", agent_id_));
  }
  // Must come before the read: a cache still filling would give a short page that looks complete.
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
  // Only one branch runs, so the arguments are moved once. The choice also fixes what the token
  // means, an offset or a Kubernetes token, so a type has to keep its provider between pages.
  if (UsesDirectProvider(resource_type)) return NewDirectApiProvider(std::move(client_manager), std::move(agent_id));
  return NewInformerProvider(std::move(client_manager), std::move(agent_id));
}

}  // namespace velka::resource
