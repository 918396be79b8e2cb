#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kubernetes/client/list_options.h"
#include "kubernetes/kube/labels.h"
#include "kubernetes/kube/lister.h"
#include "shared/base/error.h"

namespace velka::kclient {

// The lister's own pages; its query is the one of the list endpoints, whose token here is the
// decimal offset of the page's first item and whose limit of 0 or less means no limit.
namespace lister {

// One page: the cache's own objects (shared, not copied), sorted by namespace then name.
struct ListResult {
  std::vector<kube::ObjectPtr> Items;
  // The offset of the next page; empty on the last one.
  std::string Continue;
  int64_t RemainingItemCount = 0;
};

// A page without the count of what follows it.
struct Page {
  std::vector<kube::ObjectPtr> Items;
  // The offset of the next page; empty on the last one.
  std::string Continue;
};

}  // namespace lister

// A lister of one namespace with label selection and offset pagination.
// The query's namespace is not read: the view's own one applies.
class ExtendedNamespaceLister {
 public:
  explicit ExtendedNamespaceLister(kube::GenericNamespaceLister lister) : lister_(std::move(lister)) {}

  Result<kube::ObjectPtr> Get(std::string_view name) const { return lister_.Get(name); }
  std::vector<kube::ObjectPtr> List(const kube::Selector& selector) const { return lister_.List(selector); }
  // A malformed selector fails with the parser's error; a bad token reads as the first page.
  Result<lister::ListResult> ListWithOptions(const ListOptions& opts) const;
  // The items and token of ListWithOptions, without the remaining count: a selector page then
  // reads the cache only as far as the first match after the page.
  Result<lister::Page> ListPage(const ListOptions& opts) const;

 private:
  kube::GenericNamespaceLister lister_;
};

// An informer lister with label selection and offset pagination over all namespaces, or over the
// query's namespace when it names one.
class ExtendedLister {
 public:
  explicit ExtendedLister(kube::GenericLister lister) : lister_(std::move(lister)) {}

  ExtendedNamespaceLister ByNamespace(std::string ns) const {
    return ExtendedNamespaceLister(lister_.ByNamespace(std::move(ns)));
  }
  Result<kube::ObjectPtr> Get(std::string_view name) const { return lister_.Get(name); }
  std::vector<kube::ObjectPtr> List(const kube::Selector& selector) const { return lister_.List(selector); }
  // A malformed selector fails with the parser's error; a bad token reads as the first page.
  Result<lister::ListResult> ListWithOptions(const ListOptions& opts) const;
  // The items and token of ListWithOptions, without the remaining count: a selector page then
  // reads the cache only as far as the first match after the page.
  Result<lister::Page> ListPage(const ListOptions& opts) const;

 private:
  kube::GenericLister lister_;
};

inline std::shared_ptr<ExtendedLister> NewExtendedLister(kube::GenericLister lister) {
  return std::make_shared<ExtendedLister>(std::move(lister));
}

// Sorts `objs` stably by namespace, then name, and cuts the page that `continue_token` and
// `limit` select (the token is a non-negative decimal offset, anything else reads as 0; a
// limit of 0 or less means the rest of the list).
lister::ListResult Paginate(std::vector<kube::ObjectPtr> objs, std::string_view continue_token, int64_t limit);

}  // namespace velka::kclient
