#include "kubernetes/client/informer/informer_client.h"

#include <functional>

#include "kubernetes/client/informer/factory.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::kclient {

namespace {

const logger::ExtendedLogger& InformerLog() {
  static const logger::ExtendedLogger log = logger::GetLogger("proxy.agent.client.shared_client");
  return log;
}

using InformerOf = std::function<std::shared_ptr<kube::SharedIndexInformer>(SharedInformerFactory&)>;

// The resource types served from the cache, in the order they are compared.
const std::vector<std::pair<kube::GroupVersionResource, InformerOf>>& SupportedResources() {
  static const auto* table = new std::vector<std::pair<kube::GroupVersionResource, InformerOf>>{
      {{"agent.quillmesh", "v1alpha1", "databaseoperators"},
       [](SharedInformerFactory& f) { return f.AgentV1alpha1().DatabaseOperators().Informer(); }},
      {{"agent.quillmesh", "v1alpha1", "databaseclusters"},
       [](SharedInformerFactory& f) { return f.AgentV1alpha1().DatabaseClusters().Informer(); }},
      {{"agent.quillmesh", "v1alpha1", "databasebackups"},
       [](SharedInformerFactory& f) { return f.AgentV1alpha1().DatabaseBackups().Informer(); }},
      {{"agent.quillmesh", "v1alpha1", "databasebackupschedules"},
       [](SharedInformerFactory& f) { return f.AgentV1alpha1().DatabaseBackupSchedules().Informer(); }},
      {{"agent.quillmesh", "v1alpha1", "appbundles"},
       [](SharedInformerFactory& f) { return f.AgentV1alpha1().AppBundles().Informer(); }},
      {{"agent.quillmesh", "v1alpha1", "clusterchangerequests"},
       [](SharedInformerFactory& f) { return f.AgentV1alpha1().ClusterChangeRequests().Informer(); }},
      {{"", "v1", "secrets"}, [](SharedInformerFactory& f) { return f.CoreV1().Secrets().Informer(); }},
      {{"", "v1", "namespaces"}, [](SharedInformerFactory& f) { return f.CoreV1().Namespaces().Informer(); }},
      {{"", "v1", "pods"}, [](SharedInformerFactory& f) { return f.CoreV1().Pods().Informer(); }},
      {{"", "v1", "services"}, [](SharedInformerFactory& f) { return f.CoreV1().Services().Informer(); }},
      {{"batch", "v1", "jobs"}, [](SharedInformerFactory& f) { return f.BatchV1().Jobs().Informer(); }},
  };
  return *table;
}

}  // namespace

Json ListOptions::ToJson() const {
  return Json{{"namespace", Namespace}, {"limit", Limit}, {"continue", Continue}, {"labelSelector", LabelSelector}};
}

Result<std::shared_ptr<InformerClient>> NewInformerClient(const std::shared_ptr<SharedInformerFactory>& factory,
                                                          const kube::GroupVersionResource& gvr) {
  for (const auto& [supported, informer_of] : SupportedResources()) {
    if (supported != gvr) continue;
    if (!factory) return Fail("informer factory cannot be nil");
    auto informer = informer_of(*factory);
    auto lister = NewExtendedLister(kube::GenericLister(informer->GetIndexer(), {gvr.group, gvr.resource}));
    return std::make_shared<InformerClient>(std::move(informer), std::move(lister), gvr);
  }
  return Fail(Errorf("unsupported GVR: {}", gvr.String()));
}

Result<ListGenericResult> InformerClient::ListResources(const Context&, const ListOptions& opts) const {
  InformerLog().Debug("Listing resources", "gvr", gvr_.String(), "options", opts.ToJson());
  lister::ListOptions lopts{opts.LabelSelector, opts.Limit, opts.Continue};
  auto page = opts.Namespace.empty() ? lister_->ListPage(lopts) : lister_->ByNamespace(opts.Namespace).ListPage(lopts);
  if (!page) return Fail(page.error());
  return ListGenericResult{std::move(page->Items), std::move(page->Continue)};
}

}  // namespace velka::kclient
