/*
 * Translates the custom-resource model's kind tables into the Kubernetes client's kind
 * descriptions and registers them in a scheme. Each accessor goes through Lookup, which first
 * makes sure the default scheme is filled and then returns the scheme's own entry, so repeated
 * calls give the same address.
 */
#include "kubernetes/crd/client/kinds.h"

#include "shared/crd/api/v1alpha1/objects.h"
#include "shared/crd/meta/schema.h"
#include "shared/logger/logger.h"

namespace velka::crd::client {

namespace {

const meta::KindInfo* const kCustomKinds[] = {
    &v1alpha1::kAppBundleInfo,       &v1alpha1::kClusterChangeRequestInfo, &v1alpha1::kConfigVersionInfo,
    &v1alpha1::kDatabaseBackupInfo,  &v1alpha1::kDatabaseBackupScheduleInfo,
    &v1alpha1::kDatabaseClusterInfo, &v1alpha1::kDatabaseOperatorInfo,
};

kube::KindInfo ToKubeKind(const meta::KindInfo& info) {
  kube::KindInfo k;
  k.gvk = info.GVK();
  // Without a counterpart the list kind stays empty.
  k.list_kind = std::string(info.counterpart != nullptr ? info.counterpart->kind : std::string_view());
  k.resource = std::string(info.plural);
  k.singular = std::string(info.singular);
  k.namespaced = info.namespaced;
  // For DatabaseCluster at v1alpha1 this gives "*v1alpha1.DatabaseCluster".
  k.type_name = "*" + std::string(info.version) + "." + std::string(info.kind);
  const meta::Record* record = info.record;
  // Captures the record's address, so that table must outlive the scheme holding this kind.
  k.from_unstructured = [record](const Json& in) { return meta::Normalize(in, *record); };
  return k;
}

const kube::KindInfo& Lookup(const meta::KindInfo& info) {
  (void)RegisterCustomKinds();
  const kube::KindInfo* k = kube::DefaultScheme().ByGVK(info.GVK());
  if (k == nullptr) {
    // Only a resource already registered under another kind gets here: the process cannot work.
    Status st = RegisterCustomKinds();
    // st is the stored outcome, so the message tells a refused registration from a kind that is
    // absent although registration succeeded.
    logger::GetLogger("crd.client").Fatal("Failed to register the custom kinds", "error",
                                          st ? std::string("kind missing from the scheme") : st.error().Message(),
                                          "kind", info.GVK().String());
  }
  return *k;
}

}  // namespace

Status AddToKubeScheme(kube::Scheme& scheme) {
  for (const meta::KindInfo* info : kCustomKinds) {
    if (scheme.ByGVK(info->GVK()) != nullptr) continue;
    // Stops at the first refusal; kinds registered before it stay in the scheme.
    if (auto st = scheme.Register(ToKubeKind(*info)); !st) return st;
  }
  return Ok();
}

Status RegisterCustomKinds() {
  // A static local is initialised once even when several threads arrive together, so a failure is
  // remembered as well and is not retried.
  static const Status result = AddToKubeScheme(kube::DefaultScheme());
  return result;
}

namespace kinds {
const kube::KindInfo& AppBundle() { return Lookup(v1alpha1::kAppBundleInfo); }
const kube::KindInfo& ClusterChangeRequest() { return Lookup(v1alpha1::kClusterChangeRequestInfo); }
const kube::KindInfo& ConfigVersion() { return Lookup(v1alpha1::kConfigVersionInfo); }
const kube::KindInfo& DatabaseBackup() { return Lookup(v1alpha1::kDatabaseBackupInfo); }
const kube::KindInfo& DatabaseBackupSchedule() { return Lookup(v1alpha1::kDatabaseBackupScheduleInfo); }
const kube::KindInfo& DatabaseCluster() { return Lookup(v1alpha1::kDatabaseClusterInfo); }
const kube::KindInfo& DatabaseOperator() { return Lookup(v1alpha1::kDatabaseOperatorInfo); }
}  // namespace kinds

}  // namespace velka::crd::client
