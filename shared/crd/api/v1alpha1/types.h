/*
 * Gives the group's names and value sets one spelling that other code can share. kGroupName and
 * kVersion go into each KindInfo and into the scheme's group version, so both sides agree on the
 * key under which a kind is found. The value sets pair a std::string alias with constants; the
 * compiler treats all the aliases as one type, so it won't catch a value from the wrong set.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Value sets and fixed lists of group agent.quillmesh, version v1alpha1. Value-set types are
// texts: a value outside the set passes through unchanged.
namespace velka::crd::v1alpha1 {

// Being constexpr, these can be used in the constinit descriptors of objects.cpp; a value computed
// at run time would not compile there.
inline constexpr std::string_view kGroupName = "agent.quillmesh";
inline constexpr std::string_view kVersion = "v1alpha1";

using DatabaseOperatorType = std::string;
inline constexpr std::string_view PXCOperator = "pxc";
inline constexpr std::string_view CNPGOperator = "cnpg";
inline constexpr std::string_view StackGresOperator = "stackgres";
inline constexpr std::string_view MOCOOperator = "moco";
inline constexpr std::string_view ECKOperator = "eck";

using DatabaseClusterConditionType = std::string;
// Texts repeat between sets: "Ready", "Progressing" and "Failed" also occur among the backup or
// schedule conditions, so a text alone does not tell which resource it came from.
inline constexpr std::string_view ClusterReady = "Ready";
inline constexpr std::string_view ClusterProgressing = "Progressing";
inline constexpr std::string_view ClusterDegraded = "Degraded";
inline constexpr std::string_view ClusterFailed = "Failed";
inline constexpr std::string_view RestoreInProgress = "RestoreInProgress";
inline constexpr std::string_view RestoreSucceeded = "RestoreSucceeded";
inline constexpr std::string_view RestoreFailed = "RestoreFailed";
inline constexpr std::string_view OperatorAvailable = "OperatorAvailable";

using DatabaseBackupConditionType = std::string;
inline constexpr std::string_view BackupSucceeded = "Succeeded";
inline constexpr std::string_view BackupFailed = "Failed";
inline constexpr std::string_view BackupRunning = "Running";

using DatabaseBackupScheduleConditionType = std::string;
// DatabaseBackupScheduleMetricConditionTypes lists the same three texts as literals, so keep the
// two in step.
inline constexpr std::string_view BackupScheduleReady = "Ready";
inline constexpr std::string_view BackupScheduleError = "Error";
inline constexpr std::string_view BackupScheduleProgressing = "Progressing";

using MonitoredResourceState = std::string;
inline constexpr std::string_view MonitoredResourceStateActive = "Active";
inline constexpr std::string_view MonitoredResourceStateMissing = "Missing";

using AppBundleProvider = std::string;
inline constexpr std::string_view ProviderArgo = "argo";
inline constexpr std::string_view ProviderFlux = "flux";
// The renderer and delivery mode sets below also contain "auto", so compare a value with the
// constant of its own set even though another would match.
inline constexpr std::string_view ProviderAuto = "auto";

using AppBundleRenderer = std::string;
inline constexpr std::string_view RendererAuto = "auto";
inline constexpr std::string_view RendererKustomize = "kustomize";
inline constexpr std::string_view RendererRaw = "raw";

using AppBundleDeliveryMode = std::string;
inline constexpr std::string_view DeliveryDirect = "direct";
inline constexpr std::string_view DeliveryGitOps = "gitops";
inline constexpr std::string_view DeliveryAuto = "auto";

using AppBundleDeletionPolicy = std::string;
// These values start with a capital, unlike the provider, renderer and delivery mode sets, and
// comparison is case-sensitive: "delete" does not match.
inline constexpr std::string_view DeletionDelete = "Delete";
inline constexpr std::string_view DeletionWaitForTermination = "WaitForTermination";
inline constexpr std::string_view DeletionOrphan = "Orphan";

// The phases and condition types that metrics keep one series for; each call returns a new
// list that the caller owns.
std::vector<std::string> DatabaseClusterMetricPhases();
std::vector<std::string> DatabaseBackupMetricPhases();
std::vector<std::string> ClusterChangeRequestMetricPhases();
std::vector<std::string> DatabaseBackupScheduleMetricConditionTypes();
std::vector<std::string> AppBundleMetricConditionTypes();

}  // namespace velka::crd::v1alpha1
