// The route table of the REST API. Each handler record is built once here and shared by the
// requests of its routes; rows are added here as their handlers land.
#include <memory>

#include "proxy/server/http/handlers/agent_handlers.h"
#include "proxy/server/http/handlers/credentials_handlers.h"
#include "proxy/server/http/handlers/event_handlers.h"
#include "proxy/server/http/handlers/helm/helm_handlers.h"
#include "proxy/server/http/handlers/k8s_configs_handlers.h"
#include "proxy/server/http/handlers/kvstore_handler.h"
#include "proxy/server/http/handlers/k8s/list_handlers.h"
#include "proxy/server/http/handlers/k8s/logs_handler.h"
#include "proxy/server/http/handlers/k8s/namespace_grants_handler.h"
#include "proxy/server/http/handlers/k8s/pods_handler.h"
#include "proxy/server/http/handlers/k8s/secrets_exposed_handler.h"
#include "proxy/server/http/handlers/k8s/sops_secret_delete_handler.h"
#include "proxy/server/http/handlers/manifests_handlers.h"
#include "proxy/server/http/handlers/watch_handlers.h"
#include "proxy/server/http/http_server.h"

namespace velka::http {

// Fills the server's router. The route lambdas copy the shared_ptr of their record, so a record
// lives as long as a row that uses it and not just until this method returns. The records are
// const because requests share them, so a handler method called here has to be const too. A new
// row must not capture a local of this method by reference, as it would dangle once setup ends.
void HTTPServer::setupRoutes() {
  // A reference, so the rows land in the server's own router and not in a copy of the group.
  RouterGroup& api = *router;
  // The handlers need the manager; a server built without one (tests of the chain alone)
  // serves no API rows.
  if (manager != nullptr) {
    // The null test above is the only one made here: a record built inside this block gets a
    // non-null manager, and a row moved out of the block loses that guarantee.
    auto agents = std::make_shared<const handlers::AgentHandlers>(handlers::NewAgentHandlers(manager));
    api.GET("/agents", [agents](RequestContext& c) { agents->HandleAgents(c); });
    api.POST("/agents/delete", [agents](RequestContext& c) { agents->HandleDeleteAgent(c); });
    api.POST("/agents/update", [agents](RequestContext& c) { agents->HandleUpdateAgent(c); });
    api.POST("/agents/create", [agents](RequestContext& c) { agents->HandleCreateAgent(c); });
    api.GET("/agent-config", [agents](RequestContext& c) { agents->HandleAgentConfig(c); });
    auto configs = std::make_shared<const handlers::K8sConfigsHandlers>(handlers::NewK8sConfigsHandlers(manager));
    api.POST("/k8s-configs/apply", [configs](RequestContext& c) { configs->HandleApplyConfig(c); });
    api.POST("/k8s-configs/delete", [configs](RequestContext& c) { configs->HandleDeleteConfig(c); });
    api.POST("/k8s-configs/patch", [configs](RequestContext& c) { configs->HandlePatchConfig(c); });
    auto events = std::make_shared<const handlers::EventHandlers>(handlers::NewEventHandlers(manager));
    api.GET("/events", [events](RequestContext& c) { events->HandleEventStream(c); });
    auto credentials =
        std::make_shared<const handlers::CredentialsHandlers>(handlers::NewCredentialsHandlers(manager));
    api.GET("/cloud-credentials", [credentials](RequestContext& c) { credentials->HandleGetCloudCredentials(c); });
    auto kv = std::make_shared<const handlers::KVStoreHandler>(handlers::NewKVStoreHandler(manager));
    // The group puts its prefix before its rows, so "/:bucket/:key" below stands for
    // "/kv/:bucket/:key" under the router's own prefix. The group object itself is a local, needed
    // only while rows are being added.
    RouterGroup kv_group = api.Group("/kv");
    kv_group.GET("/:bucket", [kv](RequestContext& c) { kv->HandleListKeys(c); });
    // This row and the three after it share one path, so the HTTP method alone decides which
    // handler runs.
    kv_group.GET("/:bucket/:key", [kv](RequestContext& c) { kv->HandleGetValue(c); });
    kv_group.POST("/:bucket/:key", [kv](RequestContext& c) { kv->HandleCreateValue(c); });
    kv_group.PUT("/:bucket/:key", [kv](RequestContext& c) { kv->HandlePutValue(c); });
    kv_group.DELETE("/:bucket/:key", [kv](RequestContext& c) { kv->HandleDeleteValue(c); });

    namespace k8s = handlers::k8s;
    // The records come before their rows because a cached list needs its record twice: once for
    // the predicate that judges the request and once inside the handler lambda.
    auto watch = std::make_shared<const handlers::WatchHandlers>(handlers::NewWatchHandlers(manager));
    auto operators = std::make_shared<const k8s::OperatorsHandler>(k8s::NewOperatorsHandler(manager));
    auto clusters = std::make_shared<const k8s::ClustersHandler>(k8s::NewClustersHandler(manager));
    auto backup_schedules =
        std::make_shared<const k8s::BackupSchedulesHandler>(k8s::NewBackupSchedulesHandler(manager));
    auto backups = std::make_shared<const k8s::BackupsHandler>(k8s::NewBackupsHandler(manager));
    auto jobs = std::make_shared<const k8s::JobsHandler>(k8s::NewJobsHandler(manager));
    auto cloud_secrets = std::make_shared<const k8s::SecretsCloudHandler>(k8s::NewSecretsCloudHandler(manager));
    auto secrets_exposed =
        std::make_shared<const k8s::SecretsExposedHandler>(k8s::NewSecretsExposedHandler(manager));
    auto sops_delete = std::make_shared<const k8s::SopsSecretDeleteHandler>(k8s::NewSopsSecretDeleteHandler(manager));
    auto services = std::make_shared<const k8s::ServicesHandler>(k8s::NewServicesHandler(manager));
    auto nodes = std::make_shared<const k8s::NodesHandler>(k8s::NewNodesHandler(manager));
    auto role_bindings = std::make_shared<const k8s::RoleBindingsHandler>(k8s::NewRoleBindingsHandler(manager));
    auto app_bundles = std::make_shared<const k8s::AppBundlesHandler>(k8s::NewAppBundlesHandler(manager));
    auto namespaces = std::make_shared<const k8s::NamespacesHandler>(k8s::NewNamespacesHandler(manager));
    auto namespace_grants =
        std::make_shared<const k8s::NamespaceGrantsHandler>(k8s::NewNamespaceGrantsHandler(manager));
    auto ccr = std::make_shared<const k8s::CCRHandler>(k8s::NewCCRHandler(manager));
    auto pods = std::make_shared<const k8s::PodsHandler>(k8s::NewPodsHandler(manager));
    auto logs = std::make_shared<const k8s::LogsHandler>(k8s::NewLogsHandler(manager));
    auto storage_classes =
        std::make_shared<const k8s::StorageClassesHandler>(k8s::NewStorageClassesHandler(manager));

    // Has to be declared before cached_list, which holds a reference to it. That reference is used
    // only while rows are added in this block; neither the handler nor the predicate that gets
    // registered keeps it.
    RouterGroup kube = api.Group("/k8s");
    // A list that its agent's cache alone answers, or that is answered when the agent's reply
    // arrives, is served on the I/O thread that read it.
    auto cached_list = [&kube](std::string_view path, auto record, HandlerFunc handler) {
      // The type of record is deduced at each call, so a list record needs a ServedWithoutWaiting
      // that takes a Request and can be called on a const object; without one the call does not
      // compile. The predicate receives the request itself, so two requests for the same path can
      // be judged differently. It captures record by value and so holds its own share of it. The
      // method is fixed to GET, which means a POST row cannot be added through this helper.
      kube.HandleNonBlocking("GET", path, std::move(handler),
                             [record](const Request& r) { return record->ServedWithoutWaiting(r); });
    };
    // A plain row with no predicate. A handler that may wait belongs in this form, because on an
    // I/O thread it would hold up the other work of that thread.
    kube.GET("/watch", [watch](RequestContext& c) { watch->HandleWatch(c); });
    // The record is named twice, as the argument and in the lambda, and both must be the same
    // object: the predicate speaks for the handler registered beside it. A mismatched pair would
    // still compile, and one list's handler would then be admitted by another list's rule.
    cached_list("/operators", operators, [operators](RequestContext& c) { operators->HandleListOperators(c); });
    cached_list("/clusters", clusters, [clusters](RequestContext& c) { clusters->HandleListClusters(c); });
    cached_list("/backupschedules", backup_schedules, [backup_schedules](RequestContext& c) { backup_schedules->HandleListBackupSchedules(c); });
    cached_list("/backups", backups, [backups](RequestContext& c) { backups->HandleListBackups(c); });
    cached_list("/jobs", jobs, [jobs](RequestContext& c) { jobs->HandleListJobs(c); });
    cached_list("/secrets/cloud", cloud_secrets, [cloud_secrets](RequestContext& c) { cloud_secrets->HandleListCloudSecrets(c); });
    // Registered as a plain GET, unlike "/secrets/cloud" above, so no ServedWithoutWaiting is
    // asked of this record.
    kube.GET("/secrets/exposed",
             [secrets_exposed](RequestContext& c) { secrets_exposed->HandleListExposedSecrets(c); });
    kube.POST("/secrets/sops-delete", [sops_delete](RequestContext& c) { sops_delete->HandleSopsSecretDelete(c); });
    cached_list("/services", services, [services](RequestContext& c) { services->HandleListServices(c); });
    cached_list("/nodes", nodes, [nodes](RequestContext& c) { nodes->HandleListNodes(c); });
    cached_list("/rolebindings", role_bindings, [role_bindings](RequestContext& c) { role_bindings->HandleListRoleBindings(c); });
    cached_list("/appbundle", app_bundles, [app_bundles](RequestContext& c) { app_bundles->HandleListAppBundles(c); });
    cached_list("/namespaces", namespaces, [namespaces](RequestContext& c) { namespaces->HandleListNamespaces(c); });
    // The grants have a record of their own, shared by this row and the two POST rows below; the
    // "/namespaces" list above uses a different one.
    kube.GET("/namespaces/grants",
             [namespace_grants](RequestContext& c) { namespace_grants->HandleListNamespaceGrants(c); });
    kube.POST("/namespaces/grants/request",
              [namespace_grants](RequestContext& c) { namespace_grants->HandleRequestNamespaceGrant(c); });
    kube.POST("/namespaces/grants/revoke",
              [namespace_grants](RequestContext& c) { namespace_grants->HandleRevokeNamespaceGrant(c); });
    cached_list("/ccr", ccr, [ccr](RequestContext& c) { ccr->HandleListCCR(c); });
    cached_list("/pods", pods, [pods](RequestContext& c) { pods->HandleListPods(c); });
    kube.GET("/logs", [logs](RequestContext& c) { logs->Handle(c); });
    cached_list("/storageclasses", storage_classes, [storage_classes](RequestContext& c) { storage_classes->HandleListStorageClasses(c); });
  }
  // The Helm look-ups and the manifests use nothing of the manager.
  api.POST("/helm/fetch", handlers::helm::HandleFetch);
  // The Helm handlers are passed directly as functions: they have no record, so there is nothing
  // to capture or keep alive.
  api.POST("/helm/charts", handlers::helm::HandleListCharts);
  // Built outside the null test, so NewManifestsHandlers can receive a null manager and has to go
  // on accepting one; a use of the manager added there would break a server built without it.
  auto manifests = std::make_shared<const handlers::ManifestsHandlers>(handlers::NewManifestsHandlers(manager));
  api.GET("/manifests/agent", [manifests](RequestContext& c) { manifests->HandleAgentManifests(c); });
  // Runs last, once the rows above are in place, and also when there is no manager. The hook may
  // be unset, hence the test. It gets the top-level group, so its paths are relative to that and
  // not to "/k8s" or "/kv".
  if (extra_routes_) extra_routes_(api);
}

}  // namespace velka::http
