#pragma once

#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace velka::manager {
class ManagerInterface;
}

// The plain list endpoints under /k8s: each names its resource type and filters and hands the
// request to the list pipeline.
namespace velka::http::handlers::k8s {

// The fields every list handler record holds: the manager, the handler's own logger, and the
// resource type it lists when its answers may come from the cache alone.
class ListHandler {
 public:
  ListHandler(manager::ManagerInterface* manager, logger::ExtendedLogger logger,
              std::string_view cached_type = {})
      : manager(manager), logger(std::move(logger)), cached_type_(cached_type) {}

  // Whether the request is answered from memory (see listServedFromCache).
  bool ServedFromCache(const Request& request) const;
  // Whether the request's chain never blocks: served from the cache, or answered when the
  // agent's reply arrives (see listServedWithoutWaiting).
  bool ServedWithoutWaiting(const Request& request) const;

 protected:
  manager::ManagerInterface* manager;  // not owned; outlives the handlers
  logger::ExtendedLogger logger;

 private:
  std::string_view cached_type_;  // "" when lists of this handler also read elsewhere
};

// GET /k8s/appbundle
class AppBundlesHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListAppBundles(RequestContext& c) const;
};
AppBundlesHandler NewAppBundlesHandler(manager::ManagerInterface* manager);

// GET /k8s/backups
class BackupsHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListBackups(RequestContext& c) const;
};
BackupsHandler NewBackupsHandler(manager::ManagerInterface* manager);

// GET /k8s/backupschedules
class BackupSchedulesHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListBackupSchedules(RequestContext& c) const;
};
BackupSchedulesHandler NewBackupSchedulesHandler(manager::ManagerInterface* manager);

// GET /k8s/ccr
class CCRHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListCCR(RequestContext& c) const;
};
CCRHandler NewCCRHandler(manager::ManagerInterface* manager);

// GET /k8s/clusters
class ClustersHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListClusters(RequestContext& c) const;
};
ClustersHandler NewClustersHandler(manager::ManagerInterface* manager);

// GET /k8s/jobs
class JobsHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListJobs(RequestContext& c) const;
};
JobsHandler NewJobsHandler(manager::ManagerInterface* manager);

// GET /k8s/namespaces
class NamespacesHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListNamespaces(RequestContext& c) const;
};
NamespacesHandler NewNamespacesHandler(manager::ManagerInterface* manager);

// GET /k8s/nodes
class NodesHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListNodes(RequestContext& c) const;
};
NodesHandler NewNodesHandler(manager::ManagerInterface* manager);

// GET /k8s/operators
class OperatorsHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListOperators(RequestContext& c) const;
};
OperatorsHandler NewOperatorsHandler(manager::ManagerInterface* manager);

// GET /k8s/rolebindings
class RoleBindingsHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListRoleBindings(RequestContext& c) const;
};
RoleBindingsHandler NewRoleBindingsHandler(manager::ManagerInterface* manager);

// GET /k8s/services
class ServicesHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListServices(RequestContext& c) const;
};
ServicesHandler NewServicesHandler(manager::ManagerInterface* manager);

// GET /k8s/storageclasses
class StorageClassesHandler : public ListHandler {
 public:
  using ListHandler::ListHandler;
  void HandleListStorageClasses(RequestContext& c) const;
};
StorageClassesHandler NewStorageClassesHandler(manager::ManagerInterface* manager);

}  // namespace velka::http::handlers::k8s
