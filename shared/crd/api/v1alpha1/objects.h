#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/crd/api/v1alpha1/types.h"
#include "shared/crd/meta/object.h"
#include "shared/crd/meta/records.h"

// The seven kinds of group agent.quillmesh, version v1alpha1, and their list kinds. Each
// object holds its normalised JSON document (see meta::Object); the members that other
// parts of the system read have accessors by name, everything else is reached with
// Spec()/Status()/Field().
namespace velka::crd::v1alpha1 {

extern const meta::KindInfo kAppBundleInfo;
extern const meta::KindInfo kAppBundleListInfo;
extern const meta::KindInfo kClusterChangeRequestInfo;
extern const meta::KindInfo kClusterChangeRequestListInfo;
extern const meta::KindInfo kConfigVersionInfo;
extern const meta::KindInfo kConfigVersionListInfo;
extern const meta::KindInfo kDatabaseBackupInfo;
extern const meta::KindInfo kDatabaseBackupListInfo;
extern const meta::KindInfo kDatabaseBackupScheduleInfo;
extern const meta::KindInfo kDatabaseBackupScheduleListInfo;
extern const meta::KindInfo kDatabaseClusterInfo;
extern const meta::KindInfo kDatabaseClusterListInfo;
extern const meta::KindInfo kDatabaseOperatorInfo;
extern const meta::KindInfo kDatabaseOperatorListInfo;

// A database cluster that one database operator runs.
class DatabaseCluster final : public meta::Typed<DatabaseCluster> {
 public:
  using Typed::Typed;
  static const meta::KindInfo& StaticInfo() { return kDatabaseClusterInfo; }
  std::string_view Type() const;  // spec.type
  std::string_view Phase() const;  // status.phase
};

// A database operator installed or observed in the agent's cluster.
class DatabaseOperator final : public meta::Typed<DatabaseOperator> {
 public:
  using Typed::Typed;
  static const meta::KindInfo& StaticInfo() { return kDatabaseOperatorInfo; }
  std::string_view Type() const;  // spec.type
};

// One backup of one database cluster.
class DatabaseBackup final : public meta::Typed<DatabaseBackup> {
 public:
  using Typed::Typed;
  static const meta::KindInfo& StaticInfo() { return kDatabaseBackupInfo; }
  std::string_view Phase() const;  // status.phase
};

// A recurring backup of one database cluster.
class DatabaseBackupSchedule final : public meta::Typed<DatabaseBackupSchedule> {
 public:
  using Typed::Typed;
  static const meta::KindInfo& StaticInfo() { return kDatabaseBackupScheduleInfo; }
  // The status conditions as standard conditions (observedGeneration 0); nullopt when
  // there are none.
  std::optional<std::vector<meta::Condition>> MetaConditions() const;
  // Replaces the status conditions with one schedule condition per standard condition,
  // dropping observedGeneration; an empty argument leaves no conditions.
  void SetMetaConditions(std::span<const meta::Condition> conditions);
};

// An application installed into a workload namespace by a delivery provider.
class AppBundle final : public meta::Typed<AppBundle> {
 public:
  using Typed::Typed;
  static const meta::KindInfo& StaticInfo() { return kAppBundleInfo; }
  std::string_view Phase() const;  // status.phase
};

// A change of Kubernetes objects delivered through GitOps or as a manual bundle.
class ClusterChangeRequest final : public meta::Typed<ClusterChangeRequest> {
 public:
  using Typed::Typed;
  static const meta::KindInfo& StaticInfo() { return kClusterChangeRequestInfo; }
  std::string_view Action() const;  // spec.action
  // spec.objects: null when absent, else an array of embedded objects (each as read; null
  // for an empty one).
  const Json& Objects() const;
  std::vector<std::string> Resources() const;  // spec.resources
  std::string_view PRURL() const;              // status.url
  std::string_view Phase() const;              // status.phase
  std::string_view DeliveryType() const;       // status.deliveryType
};

// A stored version of applied YAML content.
class ConfigVersion final : public meta::Typed<ConfigVersion> {
 public:
  using Typed::Typed;
  static const meta::KindInfo& StaticInfo() { return kConfigVersionInfo; }
  std::string_view Content() const;  // spec.content
};

#define VELKA_CRD_LIST_KIND(List, Item)                                 \
  class List final : public meta::TypedList<List, Item> {               \
   public:                                                              \
    using TypedList::TypedList;                                         \
    static const meta::KindInfo& StaticInfo() { return k##List##Info; } \
  }

// The list kinds: list metadata and the items in order.
VELKA_CRD_LIST_KIND(AppBundleList, AppBundle);
VELKA_CRD_LIST_KIND(ClusterChangeRequestList, ClusterChangeRequest);
VELKA_CRD_LIST_KIND(ConfigVersionList, ConfigVersion);
VELKA_CRD_LIST_KIND(DatabaseBackupList, DatabaseBackup);
VELKA_CRD_LIST_KIND(DatabaseBackupScheduleList, DatabaseBackupSchedule);
VELKA_CRD_LIST_KIND(DatabaseClusterList, DatabaseCluster);
VELKA_CRD_LIST_KIND(DatabaseOperatorList, DatabaseOperator);

#undef VELKA_CRD_LIST_KIND

}  // namespace velka::crd::v1alpha1
