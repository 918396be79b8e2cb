// Field tables of the kinds AppBundle, ClusterChangeRequest and ConfigVersion. Columns: key,
// type, written (A always, S if set), optional (O: may be absent, written whenever present),
// nested record.
#include "shared/crd/api/v1alpha1/records.h"

#include "shared/crd/meta/records.h"

namespace velka::crd::v1alpha1 {

using meta::Field;
using meta::Record;
using enum meta::FieldType;
namespace {
// One-letter names keep each table row on a single line. With A, a key is present even when its
// value is empty, so readers can count on finding it; with S, an empty value leaves no trace in
// the output.
constexpr meta::Emit A = meta::Emit::kAlways;
constexpr meta::Emit S = meta::Emit::kIfSet;
constexpr bool O = true;
// Needed because the nested record is the last column: a row that names one must fill in the
// optional column first. Rows without a nested record can stop early and take the defaults of
// Field.
constexpr bool V = false;  // held by value

// ---- AppBundle ----

constinit const Field kValuesFromRefFields[] = {
    {"kind", kString, A},
    {"name", kString, A},
    {"key", kString, A},
    {"optional", kBool, S},
};
// A record ties a type name to its field table. Tables point at the records nested in them, so a
// record has to be declared before the first table that uses it; this is why the order runs from
// the innermost types outwards.
constinit const Record kValuesFromRef{"ValuesFromRef", kValuesFromRefFields};

// The "values" entry is raw JSON and optional, so a present value is written whatever it holds,
// while an absent one leaves out the key. The "valuesFrom" list needs no such flag: an empty list
// is simply not written.
constinit const Field kAppBundleHelmSourceFields[] = {
    {"repoURL", kString, A},
    {"chart", kString, A},
    {"version", kString, S},
    {"values", kRaw, S, O},
    {"valuesFrom", kRecordList, S, V, &kValuesFromRef},
};
constinit const Record kAppBundleHelmSource{"AppBundleHelmSource", kAppBundleHelmSourceFields};

constinit const Field kAppInstallGitSourceFields[] = {
    {"url", kString, A},
    {"ref", kString, A},
    {"path", kString, A},
    {"include", kString, S},
    {"recurse", kBool, S},
};
constinit const Record kAppInstallGitSource{"AppInstallGitSource", kAppInstallGitSourceFields};

constinit const Field kAppInstallOCISourceFields[] = {
    {"url", kString, A},
    {"ref", kString, A},
    {"path", kString, S},
};
constinit const Record kAppInstallOCISource{"AppInstallOCISource", kAppInstallOCISourceFields};

// The kind is always written, and the three source records are independent optional fields.
// Nothing in the table ties the kind to the record that is present, or stops two from being
// present at once; code that fills in or reads a source has to keep them in step.
constinit const Field kAppInstallSourceFields[] = {
    {"kind", kString, A},
    {"helm", kRecord, S, O, &kAppBundleHelmSource},
    {"git", kRecord, S, O, &kAppInstallGitSource},
    {"oci", kRecord, S, O, &kAppInstallOCISource},
};
constinit const Record kAppInstallSource{"AppInstallSource", kAppInstallSourceFields};

// The object is held by value and always written, and ObjectRef in turn always writes two of its
// keys. An empty check therefore has the keys type, object and condition, with apiVersion and kind
// inside the object.
constinit const Field kHealthCheckFields[] = {
    {"type", kString, A},
    {"object", kRecord, A, V, &kObjectRefRecord},
    {"condition", kString, A},
};
constinit const Record kHealthCheck{"HealthCheck", kHealthCheckFields};

// No key here is always written, so an empty check in the resolver's list comes out as {}.
constinit const Field kDependencyCheckSpecFields[] = {
    {"apiGroup", kString, S},
    {"crd", kString, S},
    {"resource", kRecord, S, O, &kObjectRefRecord},
};
constinit const Record kDependencyCheckSpec{"DependencyCheckSpec", kDependencyCheckSpecFields};

constinit const Field kDependencyResolverSpecFields[] = {
    {"mode", kString, S},
    {"checks", kRecordList, S, V, &kDependencyCheckSpec},
};
constinit const Record kDependencyResolverSpec{"DependencyResolverSpec", kDependencyResolverSpecFields};

// The source uses the same record as the bundle's own spec, so a field added to kAppInstallSource
// shows up in both places. It is held by value: a dependency always has a source key, whereas its
// resolver may be missing altogether.
constinit const Field kAppBundleDependencyFields[] = {
    {"name", kString, A},
    {"shared", kBool, S},
    {"namespace", kString, S},
    {"source", kRecord, A, V, &kAppInstallSource},
    {"healthChecks", kRecordList, S, V, &kHealthCheck},
    {"resolver", kRecord, S, O, &kDependencyResolverSpec},
};
constinit const Record kAppBundleDependency{"AppBundleDependency", kAppBundleDependencyFields};

// All three values are written only if set, but the retry spec holds this record as optional. A
// present backoff with nothing set is thus written as "backoff":{}, which differs from no backoff
// at all.
constinit const Field kRetryBackoffFields[] = {
    {"duration", kString, S},
    {"factor", kInt32, S},
    {"maxDuration", kString, S},
};
constinit const Record kRetryBackoff{"RetryBackoff", kRetryBackoffFields};

constinit const Field kRetrySpecFields[] = {
    {"limit", kInt32, S},
    {"backoff", kRecord, S, O, &kRetryBackoff},
};
constinit const Record kRetrySpec{"RetrySpec", kRetrySpecFields};

// The flags are held by value, so a flag that is false and one that was missing in the input look
// the same once read. Only "retry" can tell absent from empty.
constinit const Field kSyncSpecFields[] = {
    {"createNamespace", kBool, S},
    {"serverSideApply", kBool, S},
    {"skipDryRunOnMissingResource", kBool, S},
    {"prunePropagationPolicy", kString, S},
    {"replaceOnConflicts", kBool, S},
    {"allowEmpty", kBool, S},
    {"retry", kRecord, S, O, &kRetrySpec},
};
constinit const Record kSyncSpec{"SyncSpec", kSyncSpecFields};

constinit const Field kDestinationSpecFields[] = {
    {"name", kString, S},
    {"server", kString, S},
    {"kubeconfigSecretRef", kString, S},
};
constinit const Record kDestinationSpec{"DestinationSpec", kDestinationSpecFields};

// Only the name is written unconditionally; a missing namespace or key is left for the reader of
// the reference to deal with.
constinit const Field kGitOpsCredentialsRefFields[] = {
    {"name", kString, A},
    {"namespace", kString, S},
    {"key", kString, S},
};
constinit const Record kGitOpsCredentialsRef{"GitOpsCredentialsRef", kGitOpsCredentialsRefFields};

// Used by the bundle spec and also by the delivery spec of ClusterChangeRequest, so a change here
// alters the JSON of both kinds. The repoURL is the one key always written: a present but empty
// record still has it.
constinit const Field kGitOpsSpecFields[] = {
    {"vcs", kString, S},
    {"baseURL", kString, S},
    {"repoURL", kString, A},
    {"baseBranch", kString, S},
    {"basePath", kString, S},
    {"clusterID", kString, S},
    {"reviewers", kStringList, S},
    {"credentialsRef", kRecord, S, O, &kGitOpsCredentialsRef},
};
constinit const Record kGitOpsSpec{"GitOpsSpec", kGitOpsSpecFields};

// Both times are held by value and always written, so their keys are there even when no time has
// been recorded. The two counters are dropped when unset, which means that a remaining count of 0
// cannot be told from an unknown one.
constinit const Field kGitOpsRateStatusFields[] = {
    {"provider", kString, S},
    {"limit", kInt32, S},
    {"remaining", kInt32, S},
    {"resetTime", kTime, A},
    {"observedAt", kTime, A},
};
constinit const Record kGitOpsRateStatus{"GitOpsRateStatus", kGitOpsRateStatusFields};

// Only targetNamespace and source are always written, so an empty spec comes out with an empty
// targetNamespace and a source holding just its empty kind. The settings in "gitOps" and the
// reference in "gitOpsFrom" are separate optional fields, and the table allows both at once.
constinit const Field kAppBundleSpecFields[] = {
    {"provider", kString, S},
    {"targetNamespace", kString, A},
    {"target", kRecord, S, O, &kIntentTargetRecord},
    {"releaseName", kString, S},
    {"serviceAccountName", kString, S},
    {"useServiceAccountAsArgoClusterCred", kBool, S},
    {"deletionPolicy", kString, S},
    {"prune", kBool, S},
    {"driftDetection", kString, S},
    {"interval", kString, S},
    {"source", kRecord, A, V, &kAppInstallSource},
    {"renderer", kString, S},
    {"dependsOn", kRecordList, S, V, &kAppBundleDependency},
    {"sync", kRecord, S, O, &kSyncSpec},
    {"destination", kRecord, S, O, &kDestinationSpec},
    {"deliveryMode", kString, S},
    {"gitOps", kRecord, S, O, &kGitOpsSpec},
    {"gitOpsFrom", kRecord, S, O, &kObjectRefRecord},
    {"manageLifecycle", kBool, S},
};
constinit const Record kAppBundleSpec{"AppBundleSpec", kAppBundleSpecFields};

// The last reconciled time is always written, so the status of a bundle that was never reconciled
// still has that key and is not {}. The managed references come in two separate lists that share
// the ObjectRef layout.
constinit const Field kAppBundleStatusFields[] = {
    {"phase", kString, S},
    {"lastAppliedManifestsCount", kInt32, S},
    {"conditions", kRecordList, S, V, &meta::kConditionRecord},
    {"managedRefs", kRecordList, S, V, &kObjectRefRecord},
    {"providerManagedRefs", kRecordList, S, V, &kObjectRefRecord},
    {"providerSummary", kStringMap, S},
    {"gitOpsRate", kRecord, S, O, &kGitOpsRateStatus},
    {"observedGeneration", kInt64, S},
    {"lastReconciledTime", kTime, A},
};
constinit const Record kAppBundleStatus{"AppBundleStatus", kAppBundleStatusFields};

// ---- ClusterChangeRequest ----

constinit const Field kPlacementFields[] = {
    {"mode", kString, S},
    {"explicitPath", kString, S},
    {"app", kString, S},
};
constinit const Record kPlacement{"Placement", kPlacementFields};

// With a single flag written only if set, a present record with autoStamp false becomes
// "observe":{}. The optional flag on the parent's field is what keeps that apart from no observe
// settings.
constinit const Field kObserveSpecFields[] = {
    {"autoStamp", kBool, S},
};
constinit const Record kObserveSpec{"ObserveSpec", kObserveSpecFields};

constinit const Field kManualOutputSpecFields[] = {
    {"format", kString, S},
    {"storage", kString, S},
    {"namespace", kString, S},
    {"name", kString, S},
};
constinit const Record kManualOutputSpec{"ManualOutputSpec", kManualOutputSpecFields};

// The output is optional inside a record that is itself optional in the delivery spec, so code has
// to check both levels before it reads a format or a name.
constinit const Field kManualDeliverySpecFields[] = {
    {"output", kRecord, S, O, &kManualOutputSpec},
};
constinit const Record kManualDeliverySpec{"ManualDeliverySpec", kManualDeliverySpecFields};

// As with install sources, the type and the two optional records are not tied together by the
// table; a type may be set while its record is absent.
constinit const Field kDeliverySpecFields[] = {
    {"type", kString, S},
    {"gitOps", kRecord, S, O, &kGitOpsSpec},
    {"manual", kRecord, S, O, &kManualDeliverySpec},
};
constinit const Record kDeliverySpec{"DeliverySpec", kDeliverySpecFields};

// No field is always written, so an empty spec is {}. The objects are carried as raw JSON, which
// lets any resource kind pass through without a field table of its own.
constinit const Field kClusterChangeRequestSpecFields[] = {
    {"resources", kStringList, S},
    {"singleFile", kBool, S},
    {"placement", kRecord, S, O, &kPlacement},
    {"delivery", kRecord, S, O, &kDeliverySpec},
    {"action", kString, S},
    {"objects", kRawList, S},  // EmbeddedObject: raw JSON, a null element kept as null
    {"observe", kRecord, S, O, &kObserveSpec},
};
constinit const Record kClusterChangeRequestSpec{"ClusterChangeRequestSpec", kClusterChangeRequestSpecFields};

// The size is held by value and written only if set, so 0 bytes and an unknown size give the same
// output: no key.
constinit const Field kManualDeliveryStatusFields[] = {
    {"storageRef", kRecord, S, O, &kObjectRefRecord},
    {"inlineBundle", kString, S},
    {"artifactSHA", kString, S},
    {"sizeBytes", kInt64, S},
};
constinit const Record kManualDeliveryStatus{"ManualDeliveryStatus", kManualDeliveryStatusFields};

constinit const Field kNextActionFields[] = {
    {"kind", kString, S},
    {"title", kString, S},
    {"command", kString, S},
};
constinit const Record kNextAction{"NextAction", kNextActionFields};

// The number, branch and URLs vanish from the output while unset; lastReconciledTime is the one
// key always present. The "manual" record is optional, so its absence can be told from a manual
// delivery that has reported nothing yet.
constinit const Field kClusterChangeRequestStatusFields[] = {
    {"phase", kString, S},
    {"observedRefs", kRecordList, S, V, &kObjectRefRecord},
    {"paths", kStringList, S},
    {"message", kString, S},
    {"prNumber", kInt32, S},
    {"url", kString, S},  // PRURL
    {"branch", kString, S},
    {"baseBranch", kString, S},
    {"repoURL", kString, S},
    {"providerSummary", kStringMap, S},
    {"deliveryType", kString, S},
    {"manual", kRecord, S, O, &kManualDeliveryStatus},
    {"nextActions", kRecordList, S, V, &kNextAction},
    {"observedGeneration", kInt64, S},
    {"lastReconciledTime", kTime, A},
};
constinit const Record kClusterChangeRequestStatus{"ClusterChangeRequestStatus", kClusterChangeRequestStatusFields};

// ---- ConfigVersion ----

constinit const Field kConfigVersionSpecFields[] = {
    {"content", kString, A},
    {"resourceUIDs", kStringList, S},
};
constinit const Record kConfigVersionSpec{"ConfigVersionSpec", kConfigVersionSpecFields};

// No key is always written, unlike the other two statuses in this file, so an empty status is
// written as {}.
constinit const Field kConfigVersionStatusFields[] = {
    {"observedGeneration", kInt64, S},
    {"conditions", kRecordList, S, V, &meta::kConditionRecord},
};
constinit const Record kConfigVersionStatus{"ConfigVersionStatus", kConfigVersionStatusFields};

// ---- envelopes ----

constinit const Field kAppBundleFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kObjectMetaRecord},
    {"spec", kRecord, A, V, &kAppBundleSpec},
    {"status", kRecord, A, V, &kAppBundleStatus},
};
// Metadata, spec and status are held by value and always written, so even a new object without a
// status has a "status" key. The kind and apiVersion are dropped when empty.
constinit const Field kClusterChangeRequestFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kObjectMetaRecord},
    {"spec", kRecord, A, V, &kClusterChangeRequestSpec},
    {"status", kRecord, A, V, &kClusterChangeRequestStatus},
};
constinit const Field kConfigVersionFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kObjectMetaRecord},
    {"spec", kRecord, A, V, &kConfigVersionSpec},
    {"status", kRecord, A, V, &kConfigVersionStatus},
};
}  // namespace

// These records stand outside the unnamed namespace so that other files can refer to them, while
// their field tables stay private. They must come before the list tables below, which take their
// addresses.
constinit const Record kAppBundleRecord{"AppBundle", kAppBundleFields};
constinit const Record kClusterChangeRequestRecord{"ClusterChangeRequest", kClusterChangeRequestFields};
constinit const Record kConfigVersionRecord{"ConfigVersion", kConfigVersionFields};

namespace {
// The items key is always written, even for an empty list. Each item is a full object with its own
// metadata, spec and status, plus kind and apiVersion if set.
constinit const Field kAppBundleListFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kListMetaRecord},
    {"items", kRecordList, A, V, &kAppBundleRecord},
};
constinit const Field kClusterChangeRequestListFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kListMetaRecord},
    {"items", kRecordList, A, V, &kClusterChangeRequestRecord},
};
constinit const Field kConfigVersionListFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kListMetaRecord},
    {"items", kRecordList, A, V, &kConfigVersionRecord},
};
}  // namespace

constinit const Record kAppBundleListRecord{"AppBundleList", kAppBundleListFields};
constinit const Record kClusterChangeRequestListRecord{"ClusterChangeRequestList", kClusterChangeRequestListFields};
constinit const Record kConfigVersionListRecord{"ConfigVersionList", kConfigVersionListFields};

}  // namespace velka::crd::v1alpha1
