#pragma once

#include "kubernetes/kube/schema.h"
#include "shared/base/error.h"

// The seven custom kinds of agent.quillmesh/v1alpha1 as kinds of the Kubernetes client layer,
// converting generic documents through the custom-resource model's tables.
namespace velka::crd::client {

// Adds the seven kinds to `scheme`; kinds it already holds are left as they are.
Status AddToKubeScheme(kube::Scheme& scheme);

// Adds them to kube::DefaultScheme() once (later calls return the first outcome). Every
// accessor below does this on first use; start-up may call it early.
Status RegisterCustomKinds();

namespace kinds {
const kube::KindInfo& AppBundle();
const kube::KindInfo& ClusterChangeRequest();
const kube::KindInfo& ConfigVersion();
const kube::KindInfo& DatabaseBackup();
const kube::KindInfo& DatabaseBackupSchedule();
const kube::KindInfo& DatabaseCluster();
const kube::KindInfo& DatabaseOperator();
}  // namespace kinds

}  // namespace velka::crd::client
