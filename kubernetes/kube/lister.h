#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kubernetes/kube/indexer.h"
#include "kubernetes/kube/labels.h"

namespace velka::kube {

// Reads one namespace of an informer's cache.
class GenericNamespaceLister {
 public:
  GenericNamespaceLister(std::shared_ptr<const Indexer> indexer, GroupResource resource, std::string ns)
      : indexer_(std::move(indexer)), resource_(std::move(resource)), ns_(std::move(ns)) {}

  // The namespace's objects whose labels match, in no particular order.
  std::vector<ObjectPtr> List(const Selector& selector) const;
  // The object of that name; a not-found API error naming the group resource when absent.
  Result<ObjectPtr> Get(std::string_view name) const;

  const std::shared_ptr<const Indexer>& GetIndexer() const { return indexer_; }
  const std::string& Namespace() const { return ns_; }

 private:
  std::shared_ptr<const Indexer> indexer_;
  GroupResource resource_;
  std::string ns_;
};

// Reads an informer's cache: label-selected lists and look-ups by name. Objects are the
// cache's own (shared, not copied).
class GenericLister {
 public:
  GenericLister(std::shared_ptr<const Indexer> indexer, GroupResource resource)
      : indexer_(std::move(indexer)), resource_(std::move(resource)) {}

  // Every object whose labels match, in no particular order.
  std::vector<ObjectPtr> List(const Selector& selector) const;
  // A cluster-scoped object by name; a not-found API error naming the group resource when absent.
  Result<ObjectPtr> Get(std::string_view name) const;
  GenericNamespaceLister ByNamespace(std::string ns) const { return {indexer_, resource_, std::move(ns)}; }

  const std::shared_ptr<const Indexer>& GetIndexer() const { return indexer_; }
  const GroupResource& Resource() const { return resource_; }

 private:
  std::shared_ptr<const Indexer> indexer_;
  GroupResource resource_;
};

// Objects of `objs` whose labels match.
std::vector<ObjectPtr> FilterBySelector(std::vector<ObjectPtr> objs, const Selector& selector);

}  // namespace velka::kube
