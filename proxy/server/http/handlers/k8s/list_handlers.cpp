/*
 * Serves the plain list endpoints from constant route descriptions, one for each endpoint. A
 * factory builds a handler record with the route's logger and resource type, and the record's
 * Handle method gives the same route to ServeList, which reads the query, may write a debug line
 * and passes the request to handleListResources. Before that, the two Served checks can tell from
 * the request whether it needs a thread that may block. Records keep nothing about a request, so
 * their methods are const.
 */
#include "proxy/server/http/handlers/k8s/list_handlers.h"

#include <array>
#include <span>
#include <string_view>

#include "proxy/server/http/handlers/k8s/generic_handler.h"

namespace velka::http::handlers::k8s {

namespace {

// What distinguishes one plain list endpoint from another.
struct ListRoute {
  // Read once, when the factory makes the handler's logger.
  std::string_view logger_name;
  // Selects what is listed and, unless merge_ccr is set, is also the type the Served checks ask
  // about.
  std::string_view resource_type;
  // Only a view: the array behind it must live as long as the route. Empty means that
  // labelSelector alone narrows the list.
  std::span<const FilterPair> filters;
  bool clear_namespace = false;  // the kind is cluster-scoped: a namespace would only confuse the list
  // Setting this also makes Make withhold the cached type, so both Served checks answer false.
  bool merge_ccr = false;
  std::string_view debug_message;  // "" for none
  // Has an effect only together with a debug_message.
  bool debug_namespace = false;
  // Writes the debug line through the logger that carries the request's context fields instead of
  // the handler's plain one.
  bool debug_request_id = false;
};

constexpr FilterPair kClusterFilter{"cluster", "agent.quillmesh/cluster"};
constexpr FilterPair kOperatorFilter{"operator", "agent.quillmesh/operator"};
// Named arrays, because a route's span would dangle over a temporary one. Their order is the order
// in the selector: cluster=c1 and operator=o1 give
// "agent.quillmesh/cluster=c1,agent.quillmesh/operator=o1".
constexpr std::array kClusterOperatorFilters{kClusterFilter, kOperatorFilter};
constexpr std::array kOperatorFilters{kOperatorFilter};

constexpr ListRoute kAppBundles{.logger_name = "appbundles_handler", .resource_type = "appbundle"};
constexpr ListRoute kBackups{
    .logger_name = "backups_handler", .resource_type = "backup", .filters = kClusterOperatorFilters};
constexpr ListRoute kBackupSchedules{
    .logger_name = "backup_schedules_handler", .resource_type = "backupschedule", .filters = kClusterOperatorFilters};
constexpr ListRoute kCCR{.logger_name = "ccr_handler", .resource_type = "clusterchangerequest"};
// Clusters are narrowed by operator only; a `cluster` query parameter has no effect on this list.
constexpr ListRoute kClusters{.logger_name = "clusters_handler", .resource_type = "cluster", .filters = kOperatorFilters};
constexpr ListRoute kJobs{.logger_name = "jobs_handler",
                          .resource_type = "job",
                          .debug_message = "Listing jobs",
                          .debug_namespace = true,
                          .debug_request_id = true};
// No clear_namespace is needed: extractListRequestParams already leaves the namespace empty for
// this type.
constexpr ListRoute kNamespaces{.logger_name = "namespaces_handler", .resource_type = "namespace", .merge_ccr = true};
// extractListRequestParams empties the namespace for "namespace" alone, so nodes have to ask for
// it here.
constexpr ListRoute kNodes{.logger_name = "nodes_handler",
                           .resource_type = "node",
                           .clear_namespace = true,
                           .debug_message = "Listing nodes"};
constexpr ListRoute kOperators{.logger_name = "operators_handler", .resource_type = "operator"};
constexpr ListRoute kRoleBindings{.logger_name = "rolebindings_handler",
                                  .resource_type = "rolebinding",
                                  .debug_message = "Listing rolebindings",
                                  .debug_namespace = true};
constexpr ListRoute kServices{.logger_name = "services_handler",
                              .resource_type = "service",
                              .debug_message = "Listing services",
                              .debug_namespace = true};
constexpr ListRoute kStorageClasses{.logger_name = "storageclasses_handler",
                                    .resource_type = "storageclass",
                                    .debug_message = "Listing storage classes",
                                    .debug_request_id = true};

// The route given here must be the one the handler was made with, or the Served checks would speak
// for a different list than the one that runs.
void ServeList(RequestContext& c, manager::ManagerInterface* manager, const logger::ExtendedLogger& log,
               const ListRoute& route) {
  listRequestParams params = extractListRequestParams(c, route.resource_type, route.filters);
  // Has to happen before the list call: with ?namespace=prod a node list must still run with an
  // empty namespace.
  if (route.clear_namespace) params.Namespace.clear();
  // Built even when no debug line is written, since handleListResources takes it for its own
  // logging.
  const auto req_log = log.WithContext(c.Ctx());
  if (!route.debug_message.empty()) {
    const auto& l = route.debug_request_id ? req_log : log;
    if (route.debug_namespace) {
      l.Debug(route.debug_message, "agentId", params.AgentID, "namespace", params.Namespace, "labelSelector",
              params.LabelSelector);
    } else {
      l.Debug(route.debug_message, "agentId", params.AgentID, "labelSelector", params.LabelSelector);
    }
  }
  handleListResources(c, manager, req_log, route.resource_type, route.merge_ccr, params);
}

// The record keeps the resource type as a view, which stays valid because the routes point at
// string literals.
template <class Record>
Record Make(manager::ManagerInterface* manager, const ListRoute& route) {
  // The ClusterChangeRequest overlay reads a second cache: those lists always go to a request
  // thread.
  return Record(manager, logger::GetLogger(route.logger_name), route.merge_ccr ? std::string_view() : route.resource_type);
}

}  // namespace

// An empty type answers false at once, without asking the manager.
bool ListHandler::ServedFromCache(const Request& request) const {
  return !cached_type_.empty() && listServedFromCache(manager, cached_type_, request);
}

// True in every case ServedFromCache is, and also for a list that is answered when the agent's
// reply arrives.
bool ListHandler::ServedWithoutWaiting(const Request& request) const {
  return !cached_type_.empty() && listServedWithoutWaiting(manager, cached_type_, request);
}

// Each handler below follows this pattern: its method and its factory name the same route, and the
// record is returned by value, holding only a pointer to the manager.
void AppBundlesHandler::HandleListAppBundles(RequestContext& c) const { ServeList(c, manager, logger, kAppBundles); }
AppBundlesHandler NewAppBundlesHandler(manager::ManagerInterface* manager) { return Make<AppBundlesHandler>(manager, kAppBundles); }

void BackupsHandler::HandleListBackups(RequestContext& c) const { ServeList(c, manager, logger, kBackups); }
BackupsHandler NewBackupsHandler(manager::ManagerInterface* manager) { return Make<BackupsHandler>(manager, kBackups); }

void BackupSchedulesHandler::HandleListBackupSchedules(RequestContext& c) const { ServeList(c, manager, logger, kBackupSchedules); }
BackupSchedulesHandler NewBackupSchedulesHandler(manager::ManagerInterface* manager) { return Make<BackupSchedulesHandler>(manager, kBackupSchedules); }

void CCRHandler::HandleListCCR(RequestContext& c) const { ServeList(c, manager, logger, kCCR); }
CCRHandler NewCCRHandler(manager::ManagerInterface* manager) { return Make<CCRHandler>(manager, kCCR); }

void ClustersHandler::HandleListClusters(RequestContext& c) const { ServeList(c, manager, logger, kClusters); }
ClustersHandler NewClustersHandler(manager::ManagerInterface* manager) { return Make<ClustersHandler>(manager, kClusters); }

void JobsHandler::HandleListJobs(RequestContext& c) const { ServeList(c, manager, logger, kJobs); }
JobsHandler NewJobsHandler(manager::ManagerInterface* manager) { return Make<JobsHandler>(manager, kJobs); }

// Both Served checks are false for this handler, because its route sets merge_ccr and the record
// therefore has no cached type.
void NamespacesHandler::HandleListNamespaces(RequestContext& c) const { ServeList(c, manager, logger, kNamespaces); }
NamespacesHandler NewNamespacesHandler(manager::ManagerInterface* manager) { return Make<NamespacesHandler>(manager, kNamespaces); }

// A namespace in the query is discarded before the list runs.
void NodesHandler::HandleListNodes(RequestContext& c) const { ServeList(c, manager, logger, kNodes); }
NodesHandler NewNodesHandler(manager::ManagerInterface* manager) { return Make<NodesHandler>(manager, kNodes); }

void OperatorsHandler::HandleListOperators(RequestContext& c) const { ServeList(c, manager, logger, kOperators); }
OperatorsHandler NewOperatorsHandler(manager::ManagerInterface* manager) { return Make<OperatorsHandler>(manager, kOperators); }

void RoleBindingsHandler::HandleListRoleBindings(RequestContext& c) const { ServeList(c, manager, logger, kRoleBindings); }
RoleBindingsHandler NewRoleBindingsHandler(manager::ManagerInterface* manager) { return Make<RoleBindingsHandler>(manager, kRoleBindings); }

void ServicesHandler::HandleListServices(RequestContext& c) const { ServeList(c, manager, logger, kServices); }
ServicesHandler NewServicesHandler(manager::ManagerInterface* manager) { return Make<ServicesHandler>(manager, kServices); }

// The debug line of this list leaves the namespace out but carries the request's context fields.
void StorageClassesHandler::HandleListStorageClasses(RequestContext& c) const { ServeList(c, manager, logger, kStorageClasses); }
StorageClassesHandler NewStorageClassesHandler(manager::ManagerInterface* manager) { return Make<StorageClassesHandler>(manager, kStorageClasses); }

}  // namespace velka::http::handlers::k8s
