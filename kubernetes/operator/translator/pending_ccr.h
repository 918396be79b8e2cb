#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

// Pending ClusterChangeRequest stubs: placeholders shown for a change submitted through
// GitOps until the cluster reports the real object. Everything here is a pure function,
// safe on any thread; none fails but ParseResourceDocument, and none logs.
namespace velka::translator {

inline constexpr std::string_view kPendingLabel = "changerequest.quillmesh/pending";
inline constexpr std::string_view kCCRLabel = "changerequest.quillmesh/ccr";
inline constexpr std::string_view kAgentLabel = "changerequest.quillmesh/agent";
inline constexpr std::string_view kRecordIDAnnotation = "changerequest.quillmesh/record-id";
inline constexpr std::string_view kEnabledMarker = "changerequest.quillmesh/enabled";
inline constexpr std::string_view kPathMarker = "changerequest.quillmesh/path";

// The input of a stub. Only the first seven fields are filled by the apply handler; the
// others take their defaults when empty.
struct PendingCCRStubInput {
  std::string Name;
  std::string Namespace;
  std::string DefaultNamespace;
  std::string RecordID;
  std::string DeliveryType;
  std::vector<std::string> Resources;
  std::string AgentID;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<Json> ObservedRefs;  // ready-made references; a null element is an absent map
  std::string Phase;
  std::string Message;
  std::string StatusDeliveryType;
  std::string LastReconciledTime;
  std::string UID;
  std::string ResourceVersion;
  std::string CreationTimestamp;
};

// The input of the status builder.
struct PendingCCRStatusInput {
  std::string DeliveryType;
  std::string StatusDeliveryType;
  std::string Phase;
  std::string Message;
  std::string LastReconciledTime;
  std::vector<Json> ObservedRefs;
  std::vector<std::string> Resources;
};

// Decodes one YAML or JSON document into a generic object; the object must name a kind.
// Keys are held sorted at every level, as a generic map writes them.
Result<Json> DecodeDocument(std::string_view document);

// The stub: kind, apiVersion, name and namespace at the top level, metadata (labels, and
// namespace, annotations, resourceVersion, uid, creationTimestamp when set; no name), spec
// and status.
Json BuildPendingCCRStub(PendingCCRStubInput in);
// {action: "apply", delivery: {type}, resources: [...]}; the type is "gitops" when blank.
Json BuildCCRSpec(std::string_view delivery_type, const std::vector<std::string>& resources);
// {phase, deliveryType, message} and, when available, observedRefs and lastReconciledTime.
Json BuildPendingCCRStatus(PendingCCRStatusInput in);
// One reference {kind, name, namespace, apiVersion} (non-empty trimmed keys only) per
// document that decodes and names at least one of them.
std::vector<Json> BuildObservedRefs(const std::vector<std::string>& documents);
// The trimmed documents of a multi-document text that are marked for GitOps.
std::vector<std::string> ExtractGitOpsDocs(std::string_view text);
// One trimmed document: nullopt for a blank one, the object, or the decoder's error.
Result<std::optional<Json>> ParseResourceDocument(std::string_view document);

}  // namespace velka::translator
