#pragma once

#include <string>

#include "proxy/manager/manager_interface.h"
#include "shared/base/error.h"
#include "shared/http/context.h"
#include "shared/logger/logger.h"

// The two list endpoints that prepare their selector before the list pipeline: pods by
// workload, and Secrets by cloud type.
namespace velka::http::handlers::k8s {

// The query of GET /k8s/pods; values as given (first value), never trimmed.
struct podsQuery {
  std::string AgentID;
  std::string Namespace;
  std::string WorkloadKind;
  std::string WorkloadName;
  std::string WorkloadUID;
  std::string LabelSelector;
};

// A failure of the pods endpoint with the status it answers.
struct PodsFailure {
  int status;
  velka::Error error;
};

// GET /k8s/pods
class PodsHandler {
 public:
  PodsHandler(manager::ManagerInterface* manager, logger::ExtendedLogger logger)
      : manager(manager), logger(std::move(logger)) {}

  void HandleListPods(RequestContext& c) const;
  // Whether the request is answered from memory: no workload to resolve through the agent, and
  // the agent's pod cache ready (see listServedFromCache).
  bool ServedFromCache(const Request& request) const;
  // Pods are never listed live without a waiting thread: only the cache serves without one.
  bool ServedWithoutWaiting(const Request& request) const { return ServedFromCache(request); }

  // Reads the query and checks that it names an agent and, when it names a workload, both its
  // kind and name and a namespace.
  Result<podsQuery> parseQuery(const RequestContext& c) const;
  // The labels that select the workload's pods, with controller-uid when a UID is given;
  // empty when no workload kind is given.
  Result<manager::LabelMap> resolveWorkloadSelector(const RequestContext& c, const std::string& agent_id,
                                                    const std::string& ns, const std::string& kind,
                                                    const std::string& name, const std::string& uid) const;

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handlers
  logger::ExtendedLogger logger;
};
PodsHandler NewPodsHandler(manager::ManagerInterface* manager);

// The workload's labels (key=value, sorted as texts) joined with the client's selector in its
// canonical form; fails when the client's selector does not parse.
Result<std::string> mergeSelectors(const manager::LabelMap& workload, const std::string& label_selector);

// GET /k8s/secrets/cloud
class SecretsCloudHandler {
 public:
  SecretsCloudHandler(manager::ManagerInterface* manager, logger::ExtendedLogger logger)
      : manager(manager), logger(std::move(logger)) {}

  void HandleListCloudSecrets(RequestContext& c) const;
  bool ServedFromCache(const Request& request) const;
  // Cloud secrets go live through their typed client, which waits: only the cache serves
  // without a waiting thread.
  bool ServedWithoutWaiting(const Request& request) const { return ServedFromCache(request); }

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handlers
  logger::ExtendedLogger logger;
};
SecretsCloudHandler NewSecretsCloudHandler(manager::ManagerInterface* manager);

}  // namespace velka::http::handlers::k8s
