#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kubernetes/kube/indexer.h"
#include "kubernetes/kube/labels.h"
#include "kubernetes/kube/lister.h"

// Listers of six custom kinds over an informer's index. Objects are the index's own (shared,
// immutable); a missing object is a not-found error of the kind's group resource.
namespace velka::crd::client {

// Declares the lister of one kind: `Plural(ns)` gives its namespace lister, `List` reads every
// namespace.
#define VELKA_CRD_LISTER(Kind, Plural)                                                         \
  using Kind##NamespaceLister = kube::GenericNamespaceLister;                                  \
  class Kind##Lister {                                                                         \
   public:                                                                                     \
    explicit Kind##Lister(std::shared_ptr<const kube::Indexer> indexer);                       \
    Kind##NamespaceLister Plural(std::string ns) const { return lister_.ByNamespace(std::move(ns)); } \
    std::vector<kube::ObjectPtr> List(const kube::Selector& selector) const { return lister_.List(selector); } \
                                                                                               \
   private:                                                                                    \
    kube::GenericLister lister_;                                                               \
  };                                                                                           \
  Kind##Lister New##Kind##Lister(std::shared_ptr<const kube::Indexer> indexer);

VELKA_CRD_LISTER(AppBundle, AppBundles)
VELKA_CRD_LISTER(ClusterChangeRequest, ClusterChangeRequests)
VELKA_CRD_LISTER(DatabaseBackup, DatabaseBackups)
VELKA_CRD_LISTER(DatabaseBackupSchedule, DatabaseBackupSchedules)
VELKA_CRD_LISTER(DatabaseCluster, DatabaseClusters)
VELKA_CRD_LISTER(DatabaseOperator, DatabaseOperators)

#undef VELKA_CRD_LISTER

}  // namespace velka::crd::client
