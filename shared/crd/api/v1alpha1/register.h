#pragma once

#include <string_view>

#include "shared/base/error.h"
#include "shared/crd/meta/gvk.h"
#include "shared/crd/meta/scheme.h"

// Registration of the kinds of group agent.quillmesh, version v1alpha1, in a scheme.
namespace velka::crd::v1alpha1 {

// The group version of every kind here.
const meta::GroupVersion& SchemeGroupVersion();

// The registration steps, one per kind (AppBundle, ClusterChangeRequest, ConfigVersion,
// DatabaseBackup, DatabaseBackupSchedule, DatabaseCluster, DatabaseOperator): each adds the
// kind and its list kind, then the meta types. Filled once, on first use.
const meta::SchemeBuilder& SchemeBuilder();

// Runs the steps on a scheme; returns the first error.
Status AddToScheme(meta::Scheme& scheme);

// The group resource {agent.quillmesh, resource}.
meta::GroupResource Resource(std::string_view resource);

}  // namespace velka::crd::v1alpha1
