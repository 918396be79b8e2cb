#pragma once

#include "shared/crd/meta/schema.h"

// Schema tables of the records of group agent.quillmesh, version v1alpha1: one row per field,
// in the order the fields are written. The kinds' own tables (envelope, spec, status) are
// reached through their KindInfo; the shared records are named here.
namespace velka::crd::v1alpha1 {

extern const meta::Record kObjectRefRecord;
extern const meta::Record kIntentTargetRecord;
extern const meta::Record kSecretReferenceRecord;

extern const meta::Record kDatabaseClusterRecord;
extern const meta::Record kDatabaseClusterListRecord;
extern const meta::Record kDatabaseOperatorRecord;
extern const meta::Record kDatabaseOperatorListRecord;
extern const meta::Record kDatabaseBackupRecord;
extern const meta::Record kDatabaseBackupListRecord;
extern const meta::Record kDatabaseBackupScheduleRecord;
extern const meta::Record kDatabaseBackupScheduleListRecord;
extern const meta::Record kAppBundleRecord;
extern const meta::Record kAppBundleListRecord;
extern const meta::Record kClusterChangeRequestRecord;
extern const meta::Record kClusterChangeRequestListRecord;
extern const meta::Record kConfigVersionRecord;
extern const meta::Record kConfigVersionListRecord;

// The condition record of backups and backup schedules.
extern const meta::Record kDatabaseBackupConditionRecord;

}  // namespace velka::crd::v1alpha1
