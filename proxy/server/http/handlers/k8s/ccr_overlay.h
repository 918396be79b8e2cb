#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proxy/agent/resource/resource_client.h"
#include "proxy/server/http/handlers/k8s/generic_handler.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::crd::v1alpha1 {
class ClusterChangeRequest;
}
namespace velka::manager {
class ManagerInterface;
}

// The pieces of the ClusterChangeRequest overlay (mergeCCRIntoItems, in generic_handler.h):
// which objects a ClusterChangeRequest names, and the nested list of an agent's requests.
namespace velka::http::handlers::k8s {

// Label and annotation keys that stubs carry.
inline constexpr std::string_view kCCRPendingLabel = "changerequest.quillmesh/pending";
inline constexpr std::string_view kCCRPendingSourceLabel = "changerequest.quillmesh/pending-source";
inline constexpr std::string_view kCCRNameLabel = "changerequest.quillmesh/ccr";
inline constexpr std::string_view kCCRAgentLabel = "changerequest.quillmesh/agent";
inline constexpr std::string_view kCCRKindLabel = "changerequest.quillmesh/kind";
inline constexpr std::string_view kPRURLAnnotation = "gitops.quillmesh/pr-url";

// One object that a ClusterChangeRequest names.
struct ccrSpecTarget {
  std::string Name;
  std::string Namespace;          // metadata.namespace
  std::string KindLower;          // kind in lower case
  std::string WorkloadNamespace;  // an intent object's workload namespace, else Namespace

  friend bool operator==(const ccrSpecTarget&, const ccrSpecTarget&) = default;
};

// Every ClusterChangeRequest of one agent (live, then pending) through the list pipeline, in
// the request's namespace unless the listed type is an intent kind; no limit, token or selector.
Result<std::vector<resource::ResourceWrapper>> listCCRWithPending(const Context& ctx,
                                                                  manager::ManagerInterface* manager,
                                                                  const logger::ExtendedLogger& log,
                                                                  std::string_view resource_type,
                                                                  const listRequestParams& params,
                                                                  const std::string& agent_id);

// The targets of spec.objects when it holds any, else of spec.resources; none for no request.
std::vector<ccrSpecTarget> extractTargetsFromCCRSpec(const crd::v1alpha1::ClusterChangeRequest* ccr,
                                                     const logger::ExtendedLogger& log);

// One target per embedded object (a JSON array; null elements are skipped) that is a single
// object naming its kind; the others are logged and skipped.
std::vector<ccrSpecTarget> extractTargetsFromObjects(const Json& objects, const logger::ExtendedLogger& log);

// One target per named document of the manifest texts; a text that does not split is logged
// and skipped whole.
std::vector<ccrSpecTarget> extractTargetsFromResources(const std::vector<std::string>& resources,
                                                       const logger::ExtendedLogger& log);

// The non-empty mapping documents of one manifest text: consecutive JSON objects when its first
// non-blank byte is "{", else YAML documents. Any bad document fails the whole text. Sizes,
// nesting and alias expansion are capped.
Result<std::vector<Json>> splitYAMLDocuments(std::string_view text);

// Name, namespace, lower-case kind (the kind label when the kind is empty) and workload
// namespace of an object; four empty fields for none.
ccrSpecTarget buildTargetFromUnstructured(const Json* obj);

}  // namespace velka::http::handlers::k8s
