#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kubernetes/kube/rest.h"

// Typed and dynamic clients over the REST client: the calls the system makes.
namespace velka::kube {

// The configuration of one group version: api path "/api" for the core group, "/apis" else.
RestConfig ConfigForGroupVersion(RestConfig config, const GroupVersion& gv);

// Get, list and watch of one kind in one namespace (ignored for cluster-scoped kinds), with
// objects in their typed form.
class TypedClient {
 public:
  TypedClient(std::shared_ptr<const RestClient> rest, const KindInfo& kind, std::string ns);

  Result<ObjectPtr> Get(const Context& ctx, std::string_view name, const GetOptions& opts = {}) const;
  Result<ObjectList> List(const Context& ctx, const ListOptions& opts = {}) const;
  // Sets the watch parameter itself.
  Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, ListOptions opts) const;

  const KindInfo& Kind() const { return *kind_; }
  const std::string& NamespaceName() const { return ns_; }

 protected:
  Request NewRequest() const;
  std::shared_ptr<const RestClient> rest_;

 private:
  const KindInfo* kind_;
  std::string ns_;
};

// Pods, with their log.
class PodClient : public TypedClient {
 public:
  using TypedClient::TypedClient;
  // The request for a pod's log ("/pods/<name>/log" with the options); send it with DoRaw.
  Request GetLogs(std::string_view name, const PodLogOptions& opts) const;
};

// core/v1.
class CoreV1Client {
 public:
  explicit CoreV1Client(std::shared_ptr<const RestClient> rest) : rest_(std::move(rest)) {}
  PodClient Pods(std::string ns) const;
  TypedClient Services(std::string ns) const;
  TypedClient ConfigMaps(std::string ns) const;
  TypedClient Secrets(std::string ns) const;
  TypedClient Namespaces() const;
  TypedClient Nodes() const;
  const std::shared_ptr<const RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<const RestClient> rest_;
};

// apps/v1.
class AppsV1Client {
 public:
  explicit AppsV1Client(std::shared_ptr<const RestClient> rest) : rest_(std::move(rest)) {}
  TypedClient Deployments(std::string ns) const;
  TypedClient StatefulSets(std::string ns) const;
  TypedClient DaemonSets(std::string ns) const;
  TypedClient ReplicaSets(std::string ns) const;
  const std::shared_ptr<const RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<const RestClient> rest_;
};

// batch/v1.
class BatchV1Client {
 public:
  explicit BatchV1Client(std::shared_ptr<const RestClient> rest) : rest_(std::move(rest)) {}
  TypedClient Jobs(std::string ns) const;
  TypedClient CronJobs(std::string ns) const;
  const std::shared_ptr<const RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<const RestClient> rest_;
};

// storage.k8s.io/v1.
class StorageV1Client {
 public:
  explicit StorageV1Client(std::shared_ptr<const RestClient> rest) : rest_(std::move(rest)) {}
  TypedClient StorageClasses() const;
  const std::shared_ptr<const RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<const RestClient> rest_;
};

// The discovery client: built with the others and never asked anything by this system.
class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<const RestClient> rest) : rest_(std::move(rest)) {}
  const std::shared_ptr<const RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<const RestClient> rest_;
};

// The standard typed clients of one configuration.
class Clientset {
 public:
  static Result<std::shared_ptr<const Clientset>> NewForConfig(const RestConfig& config);

  const CoreV1Client& CoreV1() const { return core_; }
  const AppsV1Client& AppsV1() const { return apps_; }
  const BatchV1Client& BatchV1() const { return batch_; }
  const StorageV1Client& StorageV1() const { return storage_; }
  const DiscoveryClient& Discovery() const { return discovery_; }

 private:
  Clientset(CoreV1Client core, AppsV1Client apps, BatchV1Client batch, StorageV1Client storage,
            DiscoveryClient discovery)
      : core_(std::move(core)),
        apps_(std::move(apps)),
        batch_(std::move(batch)),
        storage_(std::move(storage)),
        discovery_(std::move(discovery)) {}
  CoreV1Client core_;
  AppsV1Client apps_;
  BatchV1Client batch_;
  StorageV1Client storage_;
  DiscoveryClient discovery_;
};

class DynamicClient;

// One resource of the dynamic client, optionally narrowed to a namespace. Objects stay generic;
// list items without kind get the list's item kind.
class DynamicResourceClient {
 public:
  DynamicResourceClient Namespace(std::string ns) const;

  Result<ObjectList> List(const Context& ctx, const ListOptions& opts = {}) const;
  // The same without a waiting thread: `done` runs once with List's result, on the thread that
  // completes the exchange.
  void ListAsync(const Context& ctx, const ListOptions& opts, std::function<void(Result<ObjectList>)> done) const;
  Result<ObjectPtr> Get(const Context& ctx, std::string_view name, const GetOptions& opts = {}) const;
  // Sets the watch parameter itself.
  Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, ListOptions opts) const;

  const GroupVersionResource& GVR() const { return gvr_; }

 private:
  friend class DynamicClient;
  DynamicResourceClient(std::shared_ptr<const RestClient> rest, GroupVersionResource gvr, std::string ns)
      : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}
  Result<Request> NewRequest(std::string_view name) const;
  // The kind of the resource when the scheme knows it (for defaulting), else null.
  const KindInfo* Known() const;

  std::shared_ptr<const RestClient> rest_;
  GroupVersionResource gvr_;
  std::string ns_;
};

// Access to any resource by group, version and resource name.
class DynamicClient {
 public:
  static Result<std::shared_ptr<const DynamicClient>> NewForConfig(const RestConfig& config);
  DynamicResourceClient Resource(const GroupVersionResource& gvr) const;

 private:
  explicit DynamicClient(std::shared_ptr<const RestClient> rest) : rest_(std::move(rest)) {}
  std::shared_ptr<const RestClient> rest_;
};

}  // namespace velka::kube
