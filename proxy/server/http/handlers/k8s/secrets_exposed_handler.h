#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kubernetes/kube/labels.h"
#include "kubernetes/kube/object.h"
#include "proxy/agent/resource/resource_client.h"
#include "proxy/server/http/handlers/k8s/generic_handler.h"
#include "shared/base/context.h"
#include "shared/expose/expose.h"
#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace velka::manager {
class ManagerInterface;
}

// GET /k8s/secrets/exposed: the Secrets of one namespace that clients may read, from one agent
// or every agent, each reduced to the data keys it allows. Everything is read live per request.
namespace velka::http::handlers::k8s {

// The exposed Secrets of a request, one per agent|namespace|name.
using ExposedItems = std::map<std::string, resource::ResourceWrapper>;

// Listed objects with the agents that failed to list them.
struct ListedObjects {
  std::vector<resource::ResourceWrapper> Items;
  std::vector<resource::AgentError> Errors;
};

// GET /k8s/secrets/exposed
class SecretsExposedHandler {
 public:
  SecretsExposedHandler(manager::ManagerInterface* manager, logger::ExtendedLogger logger)
      : manager(manager), logger(std::move(logger)) {}

  void HandleListExposedSecrets(RequestContext& c) const;

  // The three sources, run in this order; each adds what is not placed yet (the registry
  // replaces its own earlier entries) and returns the failures of its lists.
  std::vector<resource::AgentError> mergeRegistrySecrets(const Context& ctx, const logger::ExtendedLogger& log,
                                                         const std::string& agent_id, const std::string& ns,
                                                         ExposedItems& merged, const kube::Selector& selector) const;
  std::vector<resource::AgentError> mergeLabeledSecrets(const Context& ctx, const logger::ExtendedLogger& log,
                                                        const std::string& agent_id, const std::string& ns,
                                                        ExposedItems& merged, const std::string& selector) const;
  std::vector<resource::AgentError> mergeLegacyCloudSecrets(const Context& ctx, const logger::ExtendedLogger& log,
                                                            const std::string& agent_id, const std::string& ns,
                                                            ExposedItems& merged, const std::string& selector) const;

  // Live lists of one namespace, of one agent or of every agent, without a limit.
  ListedObjects listConfigMaps(const Context& ctx, const std::string& agent_id, const std::string& ns,
                               const std::string& selector) const;
  ListedObjects listSecrets(const Context& ctx, const std::string& agent_id, const std::string& ns,
                            const std::string& selector) const;

 private:
  ListedObjects list(const Context& ctx, std::string_view resource_type, const std::string& agent_id,
                     const std::string& ns, const std::string& selector) const;

  manager::ManagerInterface* manager;  // not owned; outlives the handlers
  logger::ExtendedLogger logger;
};
SecretsExposedHandler NewSecretsExposedHandler(manager::ManagerInterface* manager);

// The merge key of a Secret: agent id, namespace and name joined by "|".
std::string itemKey(std::string_view agent_id, std::string_view ns, std::string_view name);

// The registry entry's form of a Secret: labelled exposed, annotated with the entry's keys,
// user name (when it has one) and owner, then redacted. The Secret itself is not changed.
Result<kube::ObjectPtr> buildExposedFromEntry(const kube::Object& secret, const expose::RegistryEntry& entry);

// Whether Secrets that carry a cloud-secret type label are exposed with all their data keys:
// EXPOSED_SECRETS_LEGACY_CLOUD_BACKFILL, trimmed and lower-cased, switches it off with "0",
// "no" or "false"; anything else, unset included, leaves it on. Read at every call.
bool legacyCloudBackfillEnabled();

// The non-empty selector texts joined by ",", in their order.
std::string andSelectors(const std::vector<std::string>& selectors);

// The limit query value: 50 when absent, not a decimal integer, 0 or below.
int64_t parseLimit(const RequestContext& c);


}  // namespace velka::http::handlers::k8s
