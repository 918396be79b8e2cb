#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kubernetes/client/list_options.h"
#include "kubernetes/client/lister/extended_lister.h"
#include "kubernetes/kube/informer.h"
#include "kubernetes/kube/object.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace velka::kclient {

class SharedInformerFactory;

// One untyped page: the objects as their source holds them (shared; never to be changed) and
// the token of the next page (empty on the last).
struct ListGenericResult {
  std::vector<kube::ObjectPtr> Items;
  std::string NextToken;
};

// Lists one resource type from an agent's informer cache, page by page.
class InformerClient {
 public:
  InformerClient(std::shared_ptr<kube::SharedIndexInformer> informer, std::shared_ptr<ExtendedLister> lister,
                 kube::GroupVersionResource gvr)
      : informer_(std::move(informer)), lister_(std::move(lister)), gvr_(std::move(gvr)) {}

  const std::shared_ptr<kube::SharedIndexInformer>& Informer() const { return informer_; }
  const std::shared_ptr<ExtendedLister>& Lister() const { return lister_; }
  const kube::GroupVersionResource& GVR() const { return gvr_; }

  // One page sorted by namespace then name; the token is the decimal offset of the next page.
  // The lister's error (an unparsable selector) is returned unchanged. `ctx` is not consulted.
  Result<ListGenericResult> ListResources(const Context& ctx, const ListOptions& opts) const;

 private:
  std::shared_ptr<kube::SharedIndexInformer> informer_;
  std::shared_ptr<ExtendedLister> lister_;
  kube::GroupVersionResource gvr_;
};

// The client of one of the eleven resource types served from the cache, over the factory's
// informer of it (made when missing). Any other type fails with "unsupported GVR: %s".
Result<std::shared_ptr<InformerClient>> NewInformerClient(const std::shared_ptr<SharedInformerFactory>& factory,
                                                          const kube::GroupVersionResource& gvr);

}  // namespace velka::kclient
