/*
 * Builds a client that lists one resource type from a shared informer's store. NewInformerClient
 * finds the type's row, takes its informer from the factory and wraps that informer's indexer in a
 * lister, so both read one store. ListResources passes the query to the lister's uncounted page
 * and moves items and token into the untyped result.
 */
#include "kubernetes/client/informer/informer_client.h"

#include <functional>

#include "kubernetes/client/informer/factory.h"
#include "kubernetes/resources/registry.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::kclient {

namespace {

const logger::ExtendedLogger& InformerLog() {
  static const logger::ExtendedLogger log = logger::GetLogger("proxy.agent.client.shared_client");
  return log;
}

}  // namespace

Result<std::shared_ptr<InformerClient>> NewInformerClient(const std::shared_ptr<SharedInformerFactory>& factory,
                                                          const kube::GroupVersionResource& gvr) {
  // The type is looked up before the factory is checked, so an unsupported type gets the
  // "unsupported GVR" error even when the factory is null.
  if (const resources::ResourceType* row = resources::CachedByGVR(gvr); row != nullptr) {
    if (!factory) return Fail("informer factory cannot be nil");
    auto informer = KindInformer(factory.get(), row->Info()).Informer();
    // The lister has to be made before the next line moves `informer` away.
    auto lister = NewExtendedLister(kube::GenericLister(informer->GetIndexer(), {gvr.group, gvr.resource}));
    return std::make_shared<InformerClient>(std::move(informer), std::move(lister), gvr);
  }
  return Fail(Errorf("unsupported GVR: {}", gvr.String()));
}

Result<ListGenericResult> InformerClient::ListResources(const Context&, const ListOptions& opts) const {
  // The line's fields cost more than a page of a small list: made only when it is written.
  if (logger::Enabled(logger::Level::Debug)) {
    InformerLog().Debug("Listing resources", "gvr", gvr_.String(), "options", opts.ToJson());
  }
  auto page = lister_->ListPage(opts);
  if (!page) return Fail(page.error());
  return ListGenericResult{std::move(page->Items), std::move(page->Continue)};
}

}  // namespace velka::kclient
