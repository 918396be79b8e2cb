/*
 * Defines the static descriptors of seven kinds and their seven list kinds, and the accessors that
 * read named members out of an object's JSON document. A descriptor ties together names, schema
 * record, partner descriptor and Make function, so code holding only a KindInfo can get from a
 * kind to its list and create either. The accessors look up their path on each call and cache no
 * result. Only SetMetaConditions changes the document here, and it ends by normalising it against
 * the same record that the schedule's descriptor names.
 */
#include "shared/crd/api/v1alpha1/objects.h"

#include "shared/crd/api/v1alpha1/records.h"
#include "shared/crd/meta/unstructured.h"

namespace velka::crd::v1alpha1 {

namespace {
using meta::KindInfo;
// These two names label adjacent bool arguments in the tables below. The compiler would accept the
// two in the wrong order, so check their positions by eye.
constexpr bool kNamespaced = true;
constexpr bool kList = true;
}  // namespace

// constinit makes the build fail unless the entry is constant-initialised, so other static
// initialisers can read it whatever the order of translation units. Item and list entry point at
// each other, which works because only addresses are taken and objects.h has already declared both
// names. Those extern declarations also give the const objects external linkage; without them each
// would be private to this file.
constinit const KindInfo kAppBundleInfo{kGroupName, kVersion, "AppBundle", "appbundles", "appbundle",
                                        kNamespaced, false, &kAppBundleRecord, &kAppBundleListInfo,
                                        &AppBundle::Make};
// The partner pointer leads back to the item entry, so following it twice returns to the start.
// StepFor in register.cpp follows the item's pointer to register the list, so a new kind needs
// both entries, each pointing at the other.
constinit const KindInfo kAppBundleListInfo{kGroupName, kVersion, "AppBundleList", "", "",
                                            kNamespaced, kList, &kAppBundleListRecord, &kAppBundleInfo,
                                            &AppBundleList::Make};
constinit const KindInfo kClusterChangeRequestInfo{kGroupName, kVersion, "ClusterChangeRequest",
                                                   "clusterchangerequests", "clusterchangerequest",
                                                   kNamespaced, false, &kClusterChangeRequestRecord,
                                                   &kClusterChangeRequestListInfo, &ClusterChangeRequest::Make};
constinit const KindInfo kClusterChangeRequestListInfo{kGroupName, kVersion, "ClusterChangeRequestList", "", "",
                                                       kNamespaced, kList, &kClusterChangeRequestListRecord,
                                                       &kClusterChangeRequestInfo, &ClusterChangeRequestList::Make};
constinit const KindInfo kConfigVersionInfo{kGroupName, kVersion, "ConfigVersion", "configversions", "configversion",
                                            kNamespaced, false, &kConfigVersionRecord, &kConfigVersionListInfo,
                                            &ConfigVersion::Make};
constinit const KindInfo kConfigVersionListInfo{kGroupName, kVersion, "ConfigVersionList", "", "",
                                                kNamespaced, kList, &kConfigVersionListRecord, &kConfigVersionInfo,
                                                &ConfigVersionList::Make};
constinit const KindInfo kDatabaseBackupInfo{kGroupName, kVersion, "DatabaseBackup", "databasebackups",
                                             "databasebackup", kNamespaced, false, &kDatabaseBackupRecord,
                                             &kDatabaseBackupListInfo, &DatabaseBackup::Make};
constinit const KindInfo kDatabaseBackupListInfo{kGroupName, kVersion, "DatabaseBackupList", "", "",
                                                 kNamespaced, kList, &kDatabaseBackupListRecord,
                                                 &kDatabaseBackupInfo, &DatabaseBackupList::Make};
constinit const KindInfo kDatabaseBackupScheduleInfo{kGroupName, kVersion, "DatabaseBackupSchedule",
                                                     "databasebackupschedules", "databasebackupschedule",
                                                     kNamespaced, false, &kDatabaseBackupScheduleRecord,
                                                     &kDatabaseBackupScheduleListInfo, &DatabaseBackupSchedule::Make};
constinit const KindInfo kDatabaseBackupScheduleListInfo{kGroupName, kVersion, "DatabaseBackupScheduleList", "", "",
                                                         kNamespaced, kList, &kDatabaseBackupScheduleListRecord,
                                                         &kDatabaseBackupScheduleInfo,
                                                         &DatabaseBackupScheduleList::Make};
constinit const KindInfo kDatabaseClusterInfo{kGroupName, kVersion, "DatabaseCluster", "databaseclusters",
                                              "databasecluster", kNamespaced, false, &kDatabaseClusterRecord,
                                              &kDatabaseClusterListInfo, &DatabaseCluster::Make};
constinit const KindInfo kDatabaseClusterListInfo{kGroupName, kVersion, "DatabaseClusterList", "", "",
                                                  kNamespaced, kList, &kDatabaseClusterListRecord,
                                                  &kDatabaseClusterInfo, &DatabaseClusterList::Make};
constinit const KindInfo kDatabaseOperatorInfo{kGroupName, kVersion, "DatabaseOperator", "databaseoperators",
                                               "databaseoperator", kNamespaced, false, &kDatabaseOperatorRecord,
                                               &kDatabaseOperatorListInfo, &DatabaseOperator::Make};
constinit const KindInfo kDatabaseOperatorListInfo{kGroupName, kVersion, "DatabaseOperatorList", "", "",
                                                   kNamespaced, kList, &kDatabaseOperatorListRecord,
                                                   &kDatabaseOperatorInfo, &DatabaseOperatorList::Make};

// Whenever StringField yields no value the result is "", so callers of these accessors can't tell
// a missing member from an empty text. The result is a view that owns no characters; copy it if it
// must outlive the object.
std::string_view DatabaseCluster::Type() const { return StringField({"spec", "type"}).value_or(""); }
std::string_view DatabaseCluster::Phase() const { return StringField({"status", "phase"}).value_or(""); }
std::string_view DatabaseOperator::Type() const { return StringField({"spec", "type"}).value_or(""); }
std::string_view DatabaseBackup::Phase() const { return StringField({"status", "phase"}).value_or(""); }
std::string_view AppBundle::Phase() const { return StringField({"status", "phase"}).value_or(""); }
std::string_view ConfigVersion::Content() const { return StringField({"spec", "content"}).value_or(""); }

std::string_view ClusterChangeRequest::Action() const { return StringField({"spec", "action"}).value_or(""); }
std::string_view ClusterChangeRequest::PRURL() const { return StringField({"status", "url"}).value_or(""); }
std::string_view ClusterChangeRequest::Phase() const { return StringField({"status", "phase"}).value_or(""); }
std::string_view ClusterChangeRequest::DeliveryType() const {
  return StringField({"status", "deliveryType"}).value_or("");
}

const Json& ClusterChangeRequest::Objects() const {
  // The function returns a reference, so the fallback needs static storage: an ordinary local
  // would be gone on return. A default-built Json is null, and being const it can be shared by all
  // callers.
  static const Json kNull;
  const Json* v = Field({"spec", "objects"});
  // The type is not checked here. Null for an absent member comes from this line, while the array
  // shape has to come from the document itself.
  return v != nullptr ? *v : kNull;
}

// Copies the strings out, so the result does not depend on the object's lifetime. Elements that
// are not strings are skipped, not replaced: ["a", 1, "b"] gives {"a", "b"}, so positions need not
// match the document.
std::vector<std::string> ClusterChangeRequest::Resources() const {
  std::vector<std::string> out;
  const Json* v = Field({"spec", "resources"});
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<meta::Condition>> DatabaseBackupSchedule::MetaConditions() const {
  const Json* conds = Field({"status", "conditions"});
  // An empty array counts as no conditions, so a returned vector has at least one element.
  if (conds == nullptr || !conds->is_array() || conds->empty()) return std::nullopt;
  std::vector<meta::Condition> out;
  out.reserve(conds->size());
  for (const Json& c : *conds) {
    // The schedule condition is the standard one without observedGeneration.
    auto std_cond = meta::Condition::FromJson(c);
    // An element that FromJson can't read becomes a default Condition instead of being dropped, so
    // the result keeps the length and order of the array. With three elements and the second
    // unreadable, three come back and the second is a default one.
    out.push_back(std_cond ? std::move(*std_cond) : meta::Condition{});
    // Overwrites whatever FromJson read, so a number present in the stored document does not reach
    // the caller.
    out.back().observedGeneration = 0;
  }
  return out;
}

// Builds the whole array first and then puts it in place, so stored conditions are replaced, not
// merged by type. A round trip through MetaConditions loses the generation: a condition passed in
// with observedGeneration 5 reads back with 0.
void DatabaseBackupSchedule::SetMetaConditions(std::span<const meta::Condition> conditions) {
  Json list = Json::array();
  for (const meta::Condition& c : conditions) {
    Json j = c.ToJson();
    // Erasing by key does nothing when the member is absent, so no check is needed first.
    j.erase("observedGeneration");
    list.push_back(std::move(j));
  }
  // The JSON library throws when a text key is applied to a string or number, so a status that
  // isn't an object is replaced before the next line indexes it. A status that is an object keeps
  // its other members at this step.
  if (!doc_.contains("status") || !doc_["status"].is_object()) doc_["status"] = Json::object();
  doc_["status"]["conditions"] = std::move(list);
  // Back to the written form: table order, an empty list left out.
  if (auto norm = meta::Normalize(doc_, kDatabaseBackupScheduleRecord)) doc_ = std::move(*norm);
}

}  // namespace velka::crd::v1alpha1
