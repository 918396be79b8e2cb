/*
 * Turns the kind descriptors into registration steps and runs them on a scheme. SchemeBuilder
 * makes one step per item kind on first use and AddToScheme replays them; each step reaches the
 * list kind through the counterpart pointer.
 */
#include "shared/crd/api/v1alpha1/register.h"

#include "shared/crd/api/v1alpha1/objects.h"

namespace velka::crd::v1alpha1 {

const meta::GroupVersion& SchemeGroupVersion() {
  static const meta::GroupVersion gv{std::string(kGroupName), std::string(kVersion)};
  return gv;
}

namespace {

meta::SchemeBuilder::Step StepFor(const meta::KindInfo& kind) {
  // The step holds a reference, not a copy, so the KindInfo must outlive the builder, as the
  // namespace-scope descriptors do.
  return [&kind](meta::Scheme& scheme) -> Status {
    if (auto st = scheme.AddKnownType(kind); !st) return st;
    if (auto st = scheme.AddKnownType(*kind.counterpart); !st) return st;
    // Runs in each of the seven steps, so AddMetaTypes has to accept repeats for the same group
    // version.
    scheme.AddMetaTypes(SchemeGroupVersion());
    return Ok();
  };
}

}  // namespace

const meta::SchemeBuilder& SchemeBuilder() {
  static const meta::SchemeBuilder builder = [] {
    meta::SchemeBuilder b(SchemeGroupVersion());
    for (const meta::KindInfo* kind : {&kAppBundleInfo, &kClusterChangeRequestInfo, &kConfigVersionInfo,
                                       &kDatabaseBackupInfo, &kDatabaseBackupScheduleInfo, &kDatabaseClusterInfo,
                                       &kDatabaseOperatorInfo}) {
      b.Register(StepFor(*kind));
    }
    return b;
  }();
  return builder;
}

Status AddToScheme(meta::Scheme& scheme) { return SchemeBuilder().AddToScheme(scheme); }

meta::GroupResource Resource(std::string_view resource) {
  return {std::string(kGroupName), std::string(resource)};
}

}  // namespace velka::crd::v1alpha1
