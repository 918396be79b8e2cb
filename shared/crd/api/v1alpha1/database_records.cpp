// Field tables of the shared records and of the kinds DatabaseCluster, DatabaseOperator,
// DatabaseBackup and DatabaseBackupSchedule. Columns: key, type, written (A always, S if
// set), optional (O: may be absent, written whenever present), nested record.
#include "shared/crd/api/v1alpha1/records.h"

#include "shared/crd/meta/records.h"

namespace velka::crd::v1alpha1 {

using meta::Field;
using meta::Record;
using enum meta::FieldType;
namespace {
// The letters live in an unnamed namespace, so another file with its own tables can define the
// same ones without a clash.
constexpr meta::Emit A = meta::Emit::kAlways;
constexpr meta::Emit S = meta::Emit::kIfSet;
constexpr bool O = true;
constexpr bool V = false;  // held by value
}  // namespace

// ---- shared records ----

namespace {
// The two type keys are always written, while namespace and name appear only if set. An empty
// reference held by value therefore still has apiVersion and kind in its JSON.
constinit const Field kObjectRefFields[] = {
    {"apiVersion", kString, A},
    {"kind", kString, A},
    {"namespace", kString, S},
    {"name", kString, S},
};
constinit const Field kIntentTargetFields[] = {
    {"namespace", kString, S},
};
// Each storage backend that needs credentials points at this layout: only the secret's name and
// namespace are stored, never the credentials themselves.
constinit const Field kSecretReferenceFields[] = {
    {"name", kString, A},
    {"namespace", kString, S},
};
}  // namespace

// The three shared records have external names because tables in other files take the address of
// some of them. Since constinit forces initialization at compile time, such a table can never see
// one half built, whatever order the files are linked in.
constinit const Record kObjectRefRecord{"ObjectRef", kObjectRefFields};
constinit const Record kIntentTargetRecord{"IntentTarget", kIntentTargetFields};
constinit const Record kSecretReferenceRecord{"SecretReference", kSecretReferenceFields};

// ---- DatabaseCluster ----

namespace {
// The cluster spec has this record under "storage" and a richer one under "storageSpec". Both are
// optional and the table does not rule out both being present, so precedence is up to the code
// that reads the spec.
constinit const Field kDatabaseClusterStorageFields[] = {
    {"size", kString, A},
    {"storageClass", kString, S},
};
constinit const Record kDatabaseClusterStorage{"DatabaseClusterStorage", kDatabaseClusterStorageFields};

// Four flat strings, used for "resources" in the cluster spec; "compute" instead carries the
// nested Kubernetes resource requirements. A change to one form does not reach the other.
constinit const Field kDatabaseClusterResourcesFields[] = {
    {"requestsCpu", kString, S},
    {"requestsMemory", kString, S},
    {"limitsCpu", kString, S},
    {"limitsMemory", kString, S},
};
constinit const Record kDatabaseClusterResources{"DatabaseClusterResources", kDatabaseClusterResourcesFields};

// The requirements are held by value and always written, so a present compute record has a
// "resources" key even when no request or limit is given.
constinit const Field kDatabaseComputeFields[] = {
    {"resources", kRecord, A, V, &meta::kResourceRequirementsRecord},
};
constinit const Record kDatabaseCompute{"DatabaseCompute", kDatabaseComputeFields};

// The size can be left out here, unlike in DatabaseClusterStorage, where its key is always
// written. The claim template is optional, so a volume without one has no "template" key.
constinit const Field kStorageVolumeFields[] = {
    {"size", kString, S},
    {"storageClass", kString, S},
    {"template", kRecord, S, O, &meta::kPersistentVolumeClaimTemplateRecord},
};
constinit const Record kStorageVolume{"StorageVolume", kStorageVolumeFields};

// The data volume has a fixed key and is always written. The others form a map whose keys are
// chosen by the user, so the table cannot list them; the nested record describes each value. An
// entry "wal" with size "10Gi" is written as "volumes":{"wal":{"size":"10Gi"}}.
constinit const Field kDatabaseStorageSpecFields[] = {
    {"data", kRecord, A, V, &kStorageVolume},
    {"volumes", kRecordMap, S, V, &kStorageVolume},
};
constinit const Record kDatabaseStorageSpec{"DatabaseStorageSpec", kDatabaseStorageSpecFields};

constinit const Field kDatabaseSchedulingFields[] = {
    {"priorityClassName", kString, S},
    {"spreadPolicy", kString, S},
};
constinit const Record kDatabaseScheduling{"DatabaseScheduling", kDatabaseSchedulingFields};

// Name and port are always written. A targetPort or nodePort of 0 counts as unset and is dropped,
// so 0 cannot be passed on as a deliberate choice.
constinit const Field kServicePortFields[] = {
    {"name", kString, A},
    {"port", kInt32, A},
    {"targetPort", kInt32, S},
    {"nodePort", kInt32, S},
    {"protocol", kString, S},
};
constinit const Record kServicePort{"ServicePort", kServicePortFields};

// The enabled flag is always written, so a present record that is switched off reads
// "loadBalancer":{"enabled":false} and keeps its meaning. Being present is not the same as being
// enabled: readers must check the flag as well.
constinit const Field kLoadBalancerAccessFields[] = {
    {"enabled", kBool, A},
    {"annotations", kStringMap, S},
    {"ports", kRecordList, S, V, &kServicePort},
    {"loadBalancerIP", kString, S},
    {"loadBalancerSourceRanges", kStringList, S},
};
constinit const Record kLoadBalancerAccess{"LoadBalancerAccess", kLoadBalancerAccessFields};

// Shares the port layout with the load balancer, but has neither its fixed address nor its source
// ranges.
constinit const Field kNodePortAccessFields[] = {
    {"enabled", kBool, A},
    {"annotations", kStringMap, S},
    {"ports", kRecordList, S, V, &kServicePort},
};
constinit const Record kNodePortAccess{"NodePortAccess", kNodePortAccessFields};

// The two ways of access are independent optional records, so one, both or neither may be given.
constinit const Field kDatabaseExternalAccessFields[] = {
    {"loadBalancer", kRecord, S, O, &kLoadBalancerAccess},
    {"nodePort", kRecord, S, O, &kNodePortAccess},
};
constinit const Record kDatabaseExternalAccess{"DatabaseExternalAccess", kDatabaseExternalAccessFields};

// The overrides map holds one set of resource requirements for each user-chosen key. The percent
// is held by value and dropped when 0, so a percent of 0 reads back just like one that was never
// given.
constinit const Field kSidecarPolicyFields[] = {
    {"mode", kString, S},
    {"percent", kInt32, S},
    {"overrides", kRecordMap, S, V, &meta::kResourceRequirementsRecord},
};
constinit const Record kSidecarPolicy{"SidecarPolicy", kSidecarPolicyFields};

constinit const Field kJobResourcesFields[] = {
    {"resources", kRecord, A, V, &meta::kResourceRequirementsRecord},
};
constinit const Record kJobResources{"JobResources", kJobResourcesFields};

// Both jobs are held by value and always written. Overriding only the backup still produces a
// "restore" key, whose "resources" key is also written, so an empty entry must not be taken as a
// request to override.
constinit const Field kJobResourceOverridesFields[] = {
    {"backup", kRecord, A, V, &kJobResources},
    {"restore", kRecord, A, V, &kJobResources},
};
constinit const Record kJobResourceOverrides{"JobResourceOverrides", kJobResourceOverridesFields};

// False flags are not written. A present record with everything off becomes "monitoring":{}, kept
// apart from no monitoring settings only because the parent field is optional.
constinit const Field kMonitoringSpecFields[] = {
    {"enabled", kBool, S},
    {"podMonitor", kBool, S},
    {"exporter", kBool, S},
};
constinit const Record kMonitoringSpec{"MonitoringSpec", kMonitoringSpecFields};

// The backup name is always written once the record exists, so presence of the "bootstrap" key
// alone does not prove that a backup was named.
constinit const Field kDatabaseClusterBootstrapFields[] = {
    {"backupName", kString, A},
};
constinit const Record kDatabaseClusterBootstrap{"DatabaseClusterBootstrap", kDatabaseClusterBootstrapFields};

// The type, size and manageLifecycle are always written: an empty spec has an empty type, size 0
// and manageLifecycle false. Writing false matters, since a dropped key could be filled in with a
// default by whoever reads it. The advanced settings and database parameters are raw JSON, so
// engine-specific options pass through without being listed here.
constinit const Field kDatabaseClusterSpecFields[] = {
    {"type", kString, A},
    {"namespace", kString, S},
    {"target", kRecord, S, O, &kIntentTargetRecord},
    {"size", kInt32, A},
    {"version", kString, S},
    {"storage", kRecord, S, O, &kDatabaseClusterStorage},
    {"resources", kRecord, S, O, &kDatabaseClusterResources},
    {"compute", kRecord, S, O, &kDatabaseCompute},
    {"storageSpec", kRecord, S, O, &kDatabaseStorageSpec},
    {"scheduling", kRecord, S, O, &kDatabaseScheduling},
    {"externalAccess", kRecord, S, O, &kDatabaseExternalAccess},
    {"sidecars", kRecord, S, O, &kSidecarPolicy},
    {"jobResourceOverrides", kRecord, S, O, &kJobResourceOverrides},
    {"monitoring", kRecord, S, O, &kMonitoringSpec},
    {"advanced", kRaw, S, O},
    {"databaseParams", kRaw, S, O},
    {"bootstrap", kRecord, S, O, &kDatabaseClusterBootstrap},
    {"manageLifecycle", kBool, A},
};
constinit const Record kDatabaseClusterSpec{"DatabaseClusterSpec", kDatabaseClusterSpecFields};

// A container that is not ready, or has never restarted, leaves out those keys, so readers have to
// take a missing "ready" as false and a missing "restartCount" as 0.
constinit const Field kDatabaseClusterInstanceContainerFields[] = {
    {"name", kString, A},
    {"type", kString, S},
    {"image", kString, S},
    {"ready", kBool, S},
    {"restartCount", kInt32, S},
};
constinit const Record kDatabaseClusterInstanceContainer{"DatabaseClusterInstanceContainer",
                                                         kDatabaseClusterInstanceContainerFields};

// The start time is optional rather than always written, so an instance that has not started has
// no "startTime" key instead of an empty time.
constinit const Field kDatabaseClusterInstanceStatusFields[] = {
    {"name", kString, A},
    {"role", kString, A},
    {"phase", kString, A},
    {"startTime", kTime, S, O},
    {"containers", kRecordList, S, V, &kDatabaseClusterInstanceContainer},
};
constinit const Record kDatabaseClusterInstanceStatus{"DatabaseClusterInstanceStatus",
                                                      kDatabaseClusterInstanceStatusFields};

// Used for both the internal and the external endpoint lists. The port is a number and always
// written, whereas targetPort is a string, so the two cannot be compared without a conversion.
constinit const Field kDatabaseClusterEndpointFields[] = {
    {"type", kString, A},
    {"dbRole", kString, S},
    {"targetPort", kString, S},
    {"host", kString, A},
    {"port", kInt32, A},
};
constinit const Record kDatabaseClusterEndpoint{"DatabaseClusterEndpoint", kDatabaseClusterEndpointFields};

// The two times are separately optional: a restore under way can have startedAt with no
// completedAt, and neither needs a placeholder value.
constinit const Field kDatabaseClusterRestoreStatusFields[] = {
    {"phase", kString, S},
    {"backupName", kString, S},
    {"backupUid", kString, S},
    {"reason", kString, S},
    {"message", kString, S},
    {"startedAt", kTime, S, O},
    {"completedAt", kTime, S, O},
};
constinit const Record kDatabaseClusterRestoreStatus{"DatabaseClusterRestoreStatus",
                                                     kDatabaseClusterRestoreStatusFields};

// Nothing here is always written, so a cluster without any reported state has "status":{} in its
// JSON. The "restore" record is optional, which separates a cluster with no restore from one whose
// restore has no details yet.
constinit const Field kDatabaseClusterStatusFields[] = {
    {"phase", kString, S},
    {"observedGeneration", kInt64, S},
    {"conditions", kRecordList, S, V, &meta::kConditionRecord},
    {"instances", kRecordList, S, V, &kDatabaseClusterInstanceStatus},
    {"endpoints", kRecordList, S, V, &kDatabaseClusterEndpoint},
    {"externalEndpoints", kRecordList, S, V, &kDatabaseClusterEndpoint},
    {"restore", kRecord, S, O, &kDatabaseClusterRestoreStatus},
    {"providerSummary", kStringMap, S},
};
constinit const Record kDatabaseClusterStatus{"DatabaseClusterStatus", kDatabaseClusterStatusFields};

// ---- DatabaseOperator ----

constinit const Field kDatabaseOperatorSpecFields[] = {
    {"type", kString, A},
    {"namespace", kString, S},
    {"version", kString, S},
    {"manifestUrls", kStringList, S},
    {"skipCRDs", kBool, S},
    {"overrideSettings", kStringMap, S},
    {"manageLifecycle", kBool, A},
};
// As in the cluster spec, manageLifecycle is written even when false, while skipCRDs false is
// simply left out.
constinit const Record kDatabaseOperatorSpec{"DatabaseOperatorSpec", kDatabaseOperatorSpecFields};

// The update time is optional and missing until one is recorded; the conditions use the general
// record from meta, unlike those of the backup kinds below.
constinit const Field kDatabaseOperatorStatusFields[] = {
    {"status", kString, S},
    {"installedVersion", kString, S},
    {"lastUpdated", kTime, S, O},
    {"conditions", kRecordList, S, V, &meta::kConditionRecord},
};
constinit const Record kDatabaseOperatorStatus{"DatabaseOperatorStatus", kDatabaseOperatorStatusFields};

// ---- DatabaseBackup ----

constinit const Field kBackupTargetFields[] = {
    {"operatorType", kString, A},
    {"name", kString, A},
    {"namespace", kString, S},
};
// Shared by single backups and schedules, so both name their database in the same way. The
// operator type and name are always written, the namespace only if set.
constinit const Record kBackupTarget{"BackupTarget", kBackupTargetFields};

// The target is held by value and always written, so the key exists even in an empty spec. A
// missing scheduleName is the only sign in this table that no schedule is named.
constinit const Field kDatabaseBackupSpecFields[] = {
    {"target", kRecord, A, V, &kBackupTarget},
    {"backupName", kString, S},
    {"scheduleName", kString, S},
};
constinit const Record kDatabaseBackupSpec{"DatabaseBackupSpec", kDatabaseBackupSpecFields};

// The backup kinds use this table in place of meta::kConditionRecord, so a field added to one does
// not appear in the other. The transition time is always written, even when it was never set.
constinit const Field kDatabaseBackupConditionFields[] = {
    {"type", kString, A},
    {"status", kString, A},
    {"lastTransitionTime", kTime, A},
    {"reason", kString, S},
    {"message", kString, S},
};
}  // namespace

// Defined outside the unnamed namespace so that other files can refer to it; both the backup and
// the schedule status below use it.
constinit const Record kDatabaseBackupConditionRecord{"DatabaseBackupCondition", kDatabaseBackupConditionFields};

namespace {
// The size is an optional number, so a backup of 0 bytes is written as "size":0, while an unknown
// size has no key. Held by value, the two would look alike. The times work in the same way: a
// running backup has no completionTime.
constinit const Field kDatabaseBackupStatusFields[] = {
    {"phase", kString, S},
    {"startTime", kTime, S, O},
    {"completionTime", kTime, S, O},
    {"size", kInt64, S, O},
    {"location", kString, S},
    {"message", kString, S},
    {"backupId", kString, S},
    {"conditions", kRecordList, S, V, &kDatabaseBackupConditionRecord},
    {"refs", kRecordList, S, V, &kObjectRefRecord},
    {"podRef", kRecord, S, O, &kObjectRefRecord},
    {"observedResourceState", kString, S},
};
constinit const Record kDatabaseBackupStatus{"DatabaseBackupStatus", kDatabaseBackupStatusFields};

// ---- DatabaseBackupSchedule ----

constinit const Field kS3StorageFields[] = {
    {"bucket", kString, A},
    {"region", kString, S},
    {"endpoint", kString, S},
    {"pathStyle", kBool, S},
    {"credentialsSecretRef", kRecord, A, V, &kSecretReferenceRecord},
};
constinit const Record kS3Storage{"S3Storage", kS3StorageFields};

// Only the bucket and the credentials reference are kept; the region, endpoint and path style
// exist in the S3 table alone.
constinit const Field kGCSStorageFields[] = {
    {"bucket", kString, A},
    {"credentialsSecretRef", kRecord, A, V, &kSecretReferenceRecord},
};
constinit const Record kGCSStorage{"GCSStorage", kGCSStorageFields};

constinit const Field kAzureBlobStorageFields[] = {
    {"container", kString, A},
    {"credentialsSecretRef", kRecord, A, V, &kSecretReferenceRecord},
};
constinit const Record kAzureBlobStorage{"AzureBlobStorage", kAzureBlobStorageFields};

// The one backend without a credentials reference, so code that handles all backends must not
// expect one here.
constinit const Field kLocalStorageFields[] = {
    {"path", kString, A},
};
constinit const Record kLocalStorage{"LocalStorage", kLocalStorageFields};

// The type is always written and each backend sits under its own optional key. The table does not
// check that the type agrees with the backend present, so for an unmatched pair the reader may
// find a type whose record is absent.
constinit const Field kBackupStorageFields[] = {
    {"type", kString, A},
    {"s3", kRecord, S, O, &kS3Storage},
    {"gcs", kRecord, S, O, &kGCSStorage},
    {"azureBlob", kRecord, S, O, &kAzureBlobStorage},
    {"local", kRecord, S, O, &kLocalStorage},
};
constinit const Record kBackupStorage{"BackupStorage", kBackupStorageFields};

// Both limits are held by value and dropped when 0, so 0 cannot be told from unset. The schedule
// spec always writes this record, which gives "retention":{} when neither limit is set.
constinit const Field kBackupRetentionFields[] = {
    {"count", kInt64, S},
    {"days", kInt64, S},
};
constinit const Record kBackupRetention{"BackupRetention", kBackupRetentionFields};

// A false flag leaves no key, so uncompressed and unspecified look the same in the JSON.
constinit const Field kBackupOptionsFields[] = {
    {"compress", kBool, S},
    {"encrypted", kBool, S},
};
constinit const Record kBackupOptions{"BackupOptions", kBackupOptionsFields};

// Most of these plain values are optional because their zero has a meaning of its own. In a
// Kubernetes CronJob, a history limit of 0 keeps no finished jobs, while a missing one takes the
// default; with the optional flag, 0 is written and the difference survives. The same holds for
// suspend set to false. Only concurrencyPolicy is held by value, so an empty policy means unset.
constinit const Field kBackupCronJobConfigFields[] = {
    {"successfulJobsHistoryLimit", kInt32, S, O},
    {"failedJobsHistoryLimit", kInt32, S, O},
    {"concurrencyPolicy", kString, S},
    {"startingDeadlineSeconds", kInt64, S, O},
    {"suspend", kBool, S, O},
    {"timeZone", kString, S, O},
};
constinit const Record kBackupCronJobConfig{"BackupCronJobConfig", kBackupCronJobConfigFields};

// Storage, retention and options are held by value, so their keys are always there, even when
// empty. Only "cronJob" can be absent, so its settings need a presence check before they are read.
constinit const Field kDatabaseBackupScheduleSpecFields[] = {
    {"target", kRecord, A, V, &kBackupTarget},
    {"schedule", kString, A},
    {"storage", kRecord, A, V, &kBackupStorage},
    {"retention", kRecord, A, V, &kBackupRetention},
    {"options", kRecord, A, V, &kBackupOptions},
    {"cronJob", kRecord, S, O, &kBackupCronJobConfig},
    {"manageLifecycle", kBool, A},
};
constinit const Record kDatabaseBackupScheduleSpec{"DatabaseBackupScheduleSpec", kDatabaseBackupScheduleSpecFields};

// The three times are optional, so a schedule that has not run yet can give nextScheduled alone.
// An inactive schedule has no "active" key, since false is not written.
constinit const Field kDatabaseBackupScheduleStatusFields[] = {
    {"lastScheduled", kTime, S, O},
    {"lastSuccessfulBackup", kTime, S, O},
    {"nextScheduled", kTime, S, O},
    {"active", kBool, S},
    {"message", kString, S},
    {"conditions", kRecordList, S, V, &kDatabaseBackupConditionRecord},
    {"providerSummary", kStringMap, S},
};
constinit const Record kDatabaseBackupScheduleStatus{"DatabaseBackupScheduleStatus",
                                                     kDatabaseBackupScheduleStatusFields};

// ---- envelopes: kind, apiVersion, metadata, spec, status; lists: kind, apiVersion, metadata, items ----

constinit const Field kDatabaseClusterFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kObjectMetaRecord},
    {"spec", kRecord, A, V, &kDatabaseClusterSpec},
    {"status", kRecord, A, V, &kDatabaseClusterStatus},
};
// Here as in the other envelopes, the spec and status records are the only rows that differ from
// kind to kind; mixing up two kinds' records would still compile, because every record has the
// same C++ type.
constinit const Field kDatabaseOperatorFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kObjectMetaRecord},
    {"spec", kRecord, A, V, &kDatabaseOperatorSpec},
    {"status", kRecord, A, V, &kDatabaseOperatorStatus},
};
constinit const Field kDatabaseBackupFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kObjectMetaRecord},
    {"spec", kRecord, A, V, &kDatabaseBackupSpec},
    {"status", kRecord, A, V, &kDatabaseBackupStatus},
};
constinit const Field kDatabaseBackupScheduleFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kObjectMetaRecord},
    {"spec", kRecord, A, V, &kDatabaseBackupScheduleSpec},
    {"status", kRecord, A, V, &kDatabaseBackupScheduleStatus},
};
}  // namespace

// The kind records need external names for use in other files, but their field tables do not, so
// the unnamed namespace is closed here and opened again for the list tables, which point back at
// these records.
constinit const Record kDatabaseClusterRecord{"DatabaseCluster", kDatabaseClusterFields};
constinit const Record kDatabaseOperatorRecord{"DatabaseOperator", kDatabaseOperatorFields};
constinit const Record kDatabaseBackupRecord{"DatabaseBackup", kDatabaseBackupFields};
constinit const Record kDatabaseBackupScheduleRecord{"DatabaseBackupSchedule", kDatabaseBackupScheduleFields};

namespace {
// Lists carry list metadata in place of object metadata and have no spec or status. The items key
// is always written, so an empty result can still be recognized as a list.
constinit const Field kDatabaseClusterListFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kListMetaRecord},
    {"items", kRecordList, A, V, &kDatabaseClusterRecord},
};
constinit const Field kDatabaseOperatorListFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kListMetaRecord},
    {"items", kRecordList, A, V, &kDatabaseOperatorRecord},
};
constinit const Field kDatabaseBackupListFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kListMetaRecord},
    {"items", kRecordList, A, V, &kDatabaseBackupRecord},
};
constinit const Field kDatabaseBackupScheduleListFields[] = {
    {"kind", kString, S},
    {"apiVersion", kString, S},
    {"metadata", kRecord, A, V, &meta::kListMetaRecord},
    {"items", kRecordList, A, V, &kDatabaseBackupScheduleRecord},
};
}  // namespace

// A new kind needs the whole chain: spec and status tables, an envelope table with its record, and
// a list table with its record, each placed after what it points at.
constinit const Record kDatabaseClusterListRecord{"DatabaseClusterList", kDatabaseClusterListFields};
constinit const Record kDatabaseOperatorListRecord{"DatabaseOperatorList", kDatabaseOperatorListFields};
constinit const Record kDatabaseBackupListRecord{"DatabaseBackupList", kDatabaseBackupListFields};
constinit const Record kDatabaseBackupScheduleListRecord{"DatabaseBackupScheduleList",
                                                         kDatabaseBackupScheduleListFields};

}  // namespace velka::crd::v1alpha1
