/*
 * Answers list and get calls from an indexer's in-memory objects: lists narrow by namespace first,
 * then by label selector, while gets build a key and turn a null result into a not-found error.
 */
#include "kubernetes/kube/lister.h"

#include <algorithm>

#include "kubernetes/kube/errors.h"

namespace velka::kube {

std::vector<ObjectPtr> FilterBySelector(std::vector<ObjectPtr> objs, const Selector& selector) {
  if (selector.Empty()) return objs;
  // Works on the by-value vector, so dropping a pointer here leaves the indexer's own contents
  // alone.
  std::erase_if(objs, [&](const ObjectPtr& o) { return !selector.Matches(o->Labels()); });
  return objs;
}

std::vector<ObjectPtr> GenericLister::List(const Selector& selector) const {
  return FilterBySelector(indexer_->List(), selector);
}

Result<ObjectPtr> GenericLister::Get(std::string_view name) const {
  ObjectPtr obj = indexer_->GetByKey(name);
  if (!obj) return Fail(NewNotFound(resource_, name));
  return obj;
}

std::vector<ObjectPtr> GenericNamespaceLister::List(const Selector& selector) const {
  // An empty namespace means all namespaces, so no narrowing is done.
  if (ns_.empty()) return FilterBySelector(indexer_->List(), selector);
  auto items = indexer_->ByIndex(kNamespaceIndex, ns_);
  if (items) return FilterBySelector(std::move(*items), selector);
  // Without the namespace index, the namespace is read off every object.
  std::vector<ObjectPtr> all = indexer_->List();
  std::erase_if(all, [&](const ObjectPtr& o) { return o->Namespace() != ns_; });
  return FilterBySelector(std::move(all), selector);
}

Result<ObjectPtr> GenericNamespaceLister::Get(std::string_view name) const {
  // Keys join namespace and name with a slash: "default" and "web" look up "default/web".
  ObjectPtr obj = indexer_->GetByKey(ns_ + "/" + std::string(name));
  if (!obj) return Fail(NewNotFound(resource_, name));
  return obj;
}

}  // namespace velka::kube
