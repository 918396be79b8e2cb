/*
 * Holds the fixed label lists for metrics, spelled out as literals apart from the constants in
 * types.h, so a changed spelling has to be made in both places.
 */
#include "shared/crd/api/v1alpha1/types.h"

namespace velka::crd::v1alpha1 {

std::vector<std::string> DatabaseClusterMetricPhases() {
  return {"Error", "PendingMerge", "Synced", "Ready", "Creating", "Running",
          "Failed", "Degraded", "Deleting", "Terminated", "Unknown"};
}

// Phases and condition types are separate vocabularies: this list has "Completed" where the backup
// condition constants have "Succeeded".
std::vector<std::string> DatabaseBackupMetricPhases() { return {"Running", "Completed", "Failed", "Unknown", "Orphaned"}; }

std::vector<std::string> ClusterChangeRequestMetricPhases() {
  return {"Submitted", "PendingUserAction", "PRCreated", "Failed"};
}

std::vector<std::string> DatabaseBackupScheduleMetricConditionTypes() { return {"Ready", "Error", "Progressing"}; }

std::vector<std::string> AppBundleMetricConditionTypes() {
  return {"Ready", "Progressing", "Degraded", "PendingMerge", "PendingDependency", "DeliveryThrottled"};
}

}  // namespace velka::crd::v1alpha1
