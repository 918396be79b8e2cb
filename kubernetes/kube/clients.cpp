/*
 * Turns typed and dynamic calls into REST requests and decodes the replies. A clientset derives
 * one REST client per group version from a single configuration, and its accessors hand out light
 * clients that share that REST client and add a kind and namespace. A call builds a fresh request,
 * adds its options, then sends it and decodes the reply by kind. The dynamic side has one REST
 * client with no group version, so it writes the path prefix into each request and keeps objects
 * generic even when the scheme knows the kind.
 */
#include "kubernetes/kube/clients.h"

#include <fmt/format.h>

namespace velka::kube {

// The configuration arrives by value, so one base can serve several group versions without being
// changed.
RestConfig ConfigForGroupVersion(RestConfig config, const GroupVersion& gv) {
  config.api_path = gv.group.empty() ? "/api" : "/apis";
  config.group_version = gv;
  return config;
}

// Just the address of the kind is kept, so the kind must outlive the client; a temporary would
// leave it dangling.
TypedClient::TypedClient(std::shared_ptr<const RestClient> rest, const KindInfo& kind, std::string ns)
    : rest_(std::move(rest)), kind_(&kind), ns_(std::move(ns)) {}

Request TypedClient::NewRequest() const {
  Request req = rest_->Get();
  // Starts each typed path: with ns "db" a namespaced kind gets namespaces/db before its plural
  // name, while for a cluster-scoped kind the namespace is dropped.
  req.NamespaceIfScoped(ns_, kind_->namespaced).Resource(kind_->resource);
  return req;
}

Result<ObjectPtr> TypedClient::Get(const Context& ctx, std::string_view name, const GetOptions& opts) const {
  Request req = NewRequest();
  req.Name(name).Params(opts);
  return req.Do(ctx).Into(kind_);
}

Result<ObjectList> TypedClient::List(const Context& ctx, const ListOptions& opts) const {
  Request req = NewRequest();
  req.Params(opts);
  return req.Do(ctx).IntoList(kind_);
}

Result<std::unique_ptr<Watcher>> TypedClient::Watch(const Context& ctx, ListOptions opts) const {
  // opts is a private copy, so the caller's options keep their own watch value.
  opts.watch = true;
  Request req = NewRequest();
  req.Params(opts);
  return req.Watch(ctx, kind_);
}

Request PodClient::GetLogs(std::string_view name, const PodLogOptions& opts) const {
  Request req = NewRequest();
  req.Name(name).SubResource("log").Params(opts);
  return req;
}

PodClient CoreV1Client::Pods(std::string ns) const { return PodClient(rest_, kinds::Pod(), std::move(ns)); }
TypedClient CoreV1Client::Services(std::string ns) const { return {rest_, kinds::Service(), std::move(ns)}; }
TypedClient CoreV1Client::ConfigMaps(std::string ns) const { return {rest_, kinds::ConfigMap(), std::move(ns)}; }
TypedClient CoreV1Client::Secrets(std::string ns) const { return {rest_, kinds::Secret(), std::move(ns)}; }
TypedClient CoreV1Client::Namespaces() const { return {rest_, kinds::Namespace(), ""}; }
TypedClient CoreV1Client::Nodes() const { return {rest_, kinds::Node(), ""}; }

TypedClient AppsV1Client::Deployments(std::string ns) const { return {rest_, kinds::Deployment(), std::move(ns)}; }
TypedClient AppsV1Client::StatefulSets(std::string ns) const { return {rest_, kinds::StatefulSet(), std::move(ns)}; }
TypedClient AppsV1Client::DaemonSets(std::string ns) const { return {rest_, kinds::DaemonSet(), std::move(ns)}; }
TypedClient AppsV1Client::ReplicaSets(std::string ns) const { return {rest_, kinds::ReplicaSet(), std::move(ns)}; }

TypedClient BatchV1Client::Jobs(std::string ns) const { return {rest_, kinds::Job(), std::move(ns)}; }
TypedClient BatchV1Client::CronJobs(std::string ns) const { return {rest_, kinds::CronJob(), std::move(ns)}; }

TypedClient StorageV1Client::StorageClasses() const { return {rest_, kinds::StorageClass(), ""}; }

// Builds five REST clients and gives up at the first that fails, returning its error, so a partly
// built set never gets out.
Result<std::shared_ptr<const Clientset>> Clientset::NewForConfig(const RestConfig& config) {
  auto make = [&](const GroupVersion& gv) { return RestClient::New(ConfigForGroupVersion(config, gv)); };
  auto core = make({"", "v1"});
  if (!core) return Fail(core.error());
  auto apps = make({"apps", "v1"});
  if (!apps) return Fail(apps.error());
  auto batch = make({"batch", "v1"});
  if (!batch) return Fail(batch.error());
  auto storage = make({"storage.k8s.io", "v1"});
  if (!storage) return Fail(storage.error());
  // Discovery isn't tied to one group, so the path and version are cleared in a copy.
  RestConfig disc = config;
  disc.api_path.clear();
  disc.group_version = {};
  auto discovery = RestClient::New(std::move(disc));
  if (!discovery) return Fail(discovery.error());
  return std::shared_ptr<const Clientset>(new Clientset(CoreV1Client(*core), AppsV1Client(*apps),
                                                        BatchV1Client(*batch), StorageV1Client(*storage),
                                                        DiscoveryClient(*discovery)));
}

Result<std::shared_ptr<const DynamicClient>> DynamicClient::NewForConfig(const RestConfig& config) {
  RestConfig c = config;
  c.api_path.clear();
  c.group_version = {};
  auto rest = RestClient::New(std::move(c));
  if (!rest) return Fail(rest.error());
  return std::shared_ptr<const DynamicClient>(new DynamicClient(*rest));
}

// Starts with no namespace; Namespace() returns a narrowed copy and leaves this one as it was.
DynamicResourceClient DynamicClient::Resource(const GroupVersionResource& gvr) const {
  return DynamicResourceClient(rest_, gvr, "");
}

DynamicResourceClient DynamicResourceClient::Namespace(std::string ns) const {
  return DynamicResourceClient(rest_, gvr_, std::move(ns));
}

const KindInfo* DynamicResourceClient::Known() const { return DefaultScheme().ByResource(gvr_); }

Result<Request> DynamicResourceClient::NewRequest(std::string_view name) const {
  if (gvr_.resource.empty()) return Fail("resource name may not be empty");
  Request req = rest_->Get();
  // The REST client carries no group, so the prefix is built here: group "apps", version "v1"
  // gives "/apis/apps/v1", and the empty core group gives "/api/v1".
  req.AbsPrefix(gvr_.group.empty() ? "/api/" + gvr_.version : "/apis/" + gvr_.group + "/" + gvr_.version);
  req.Namespace(ns_).Resource(gvr_.resource);
  if (!name.empty()) req.Name(name);
  return req;
}

Result<ObjectList> DynamicResourceClient::List(const Context& ctx, const ListOptions& opts) const {
  auto req = NewRequest("");
  if (!req) return Fail(req.error());
  req->Params(opts);
  return req->Do(ctx).IntoList(Known(), /*typed=*/false);
}

void DynamicResourceClient::ListAsync(const Context& ctx, const ListOptions& opts,
                                      std::function<void(Result<ObjectList>)> done) const {
  auto req = NewRequest("");
  // On an empty resource name, done runs on the calling thread before ListAsync returns.
  if (!req) {
    done(Fail(req.error()));
    return;
  }
  req->Params(opts);
  // The kind is looked up now and captured as a pointer, so the callback doesn't refer to this
  // client, which may be gone by then.
  req->DoAsync(ctx, [known = Known(), done = std::move(done)](RestResult result) {
    done(result.IntoList(known, /*typed=*/false));
  });
}

Result<ObjectPtr> DynamicResourceClient::Get(const Context& ctx, std::string_view name, const GetOptions& opts) const {
  // Without this check an empty name would make NewRequest address the whole collection, and Get
  // would ask for a list.
  if (name.empty()) return Fail("name is required");
  auto req = NewRequest(name);
  if (!req) return Fail(req.error());
  req->Params(opts);
  return req->Do(ctx).Into(Known(), /*typed=*/false);
}

Result<std::unique_ptr<Watcher>> DynamicResourceClient::Watch(const Context& ctx, ListOptions opts) const {
  opts.watch = true;
  auto req = NewRequest("");
  if (!req) return Fail(req.error());
  req->Params(opts);
  return req->Watch(ctx, Known(), DecodeMode::kUnstructured);
}

}  // namespace velka::kube
