/*
 * Defines the custom-kind listers declared in the header by expanding one macro per kind, each
 * wrapping a generic lister over the caller's index.
 */
#include "kubernetes/crd/client/listers.h"

#include "kubernetes/crd/client/kinds.h"

namespace velka::crd::client {

// Naming kinds::Kind() here registers the custom kinds on first use, before the generic lister is
// built.
#define VELKA_CRD_LISTER_IMPL(Kind)                                                  \
  Kind##Lister::Kind##Lister(std::shared_ptr<const kube::Indexer> indexer)           \
      : lister_(std::move(indexer), kinds::Kind().ListerResource()) {}               \
  Kind##Lister New##Kind##Lister(std::shared_ptr<const kube::Indexer> indexer) {     \
    return Kind##Lister(std::move(indexer));                                         \
  }

VELKA_CRD_LISTER_IMPL(AppBundle)
VELKA_CRD_LISTER_IMPL(ClusterChangeRequest)
VELKA_CRD_LISTER_IMPL(DatabaseBackup)
VELKA_CRD_LISTER_IMPL(DatabaseBackupSchedule)
VELKA_CRD_LISTER_IMPL(DatabaseCluster)
VELKA_CRD_LISTER_IMPL(DatabaseOperator)

#undef VELKA_CRD_LISTER_IMPL

}  // namespace velka::crd::client
