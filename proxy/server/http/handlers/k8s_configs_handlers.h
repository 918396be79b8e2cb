#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/agent/client/pending/registry.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/http/context.h"

namespace velka::manager {
class ManagerInterface;
}

namespace velka::http::handlers {

// The body of POST /k8s-configs/apply.
struct ApplyConfigRequest {
  std::string AgentID;    // required
  std::string Namespace;  // sent to the agent as it is; default namespace of GitOps stubs
  std::string Content;    // required: one or more YAML or JSON documents
  bool RegisterPending = false;
  bool Force = false;
};

// The body of POST /k8s-configs/delete and POST /k8s-configs/patch.
struct DeleteConfigRequest {
  std::string AgentID;  // required
  std::string Namespace;
  std::string Content;  // required
};

// Manifests handed to one agent to apply, delete or patch in its own cluster; applied objects
// may be remembered as pending until the agent's caches show them.
class K8sConfigsHandlers {
 public:
  explicit K8sConfigsHandlers(manager::ManagerInterface* manager) : manager(manager) {}

  // POST /k8s-configs/apply
  void HandleApplyConfig(RequestContext& c) const;
  // POST /k8s-configs/delete
  void HandleDeleteConfig(RequestContext& c) const;
  // POST /k8s-configs/patch
  void HandlePatchConfig(RequestContext& c) const;

  // Registers a pending stub for every element of `resources` (a JSON array; anything else
  // holds none) that can become one; the request's own documents in `manifests` lend their
  // spec to stubs reported without one. Returns how many were registered.
  int registerPendingResources(const Context& ctx, const std::string& agent_id, const std::string& default_namespace,
                               std::string_view manifests, const Json& resources) const;

 private:
  // Answers a GitOps submission with the pending ClusterChangeRequests it announces.
  void handleGitOpsPending(RequestContext& c, std::string_view content, const ApplyConfigRequest& request) const;

  manager::ManagerInterface* manager;  // not owned; outlives the handlers
};

K8sConfigsHandlers NewK8sConfigsHandlers(manager::ManagerInterface* manager);

// The HTTP status of an agent's error text, judged by what it says.
int statusForAgentError(std::string_view text);
// The agent refused the command: the status from its text, the text as the error.
void failFromAgent(RequestContext& c, std::string_view text);
// The command did not get through or got no reply: 504 for a time-out, else 500.
void failFromTransport(RequestContext& c, std::string_view text, const Error& err);
// 500 with the text.
void failInternal(RequestContext& c, std::string_view text);

// Identifies a document of the request by its trimmed apiVersion, kind and metadata.name.
struct requestSpecKey {
  std::string apiVersion;
  std::string kind;
  std::string name;
  auto operator<=>(const requestSpecKey&) const = default;
};
// The spec of each document of a request, by the document's identity.
using RequestSpecIndex = std::map<requestSpecKey, Json>;

// The index of a manifest text; nullopt for a blank text. Documents that do not decode or
// whose spec is no object are left out; a later document replaces an earlier one.
std::optional<RequestSpecIndex> parseRequestSpecs(std::string_view manifests);

// A pending object and the registry key it goes under.
struct PendingStub {
  Json object;
  pending::Key key;
};
// The stub of one object as an agent reports it, or why it cannot be one.
Result<PendingStub> buildPendingStub(const std::string& agent_id, const std::string& default_namespace,
                                     const Json& resource, const std::optional<RequestSpecIndex>& specs);

// The object elements of status.observedRefs, each with its kind, name, namespace and
// apiVersion as trimmed texts.
std::vector<Json> extractObservedRefs(const Json& status);
// The text elements of spec.resources.
std::vector<std::string> extractResources(const Json& resource);
// A value as text: "" for none or null, a string as it is, anything else as its JSON text.
std::string getString(const Json* value);
// The members of an object whose text is not empty; empty for anything else.
std::map<std::string, std::string> toStringMap(const Json* value);

}  // namespace velka::http::handlers
