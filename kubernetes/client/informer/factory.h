#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "kubernetes/crd/client/listers.h"
#include "kubernetes/kube/informer.h"
#include "kubernetes/kube/lister.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace velka::exec {
class Executor;
}  // namespace velka::exec

namespace velka::kclient {

class SharedClient;
class WatchManager;
class SharedCache;
class ConnectionManager;
class SharedInformerFactory;

// Whether each informer synced, by resource type.
using SyncResult = std::unordered_map<kube::GroupVersionResource, bool>;

// The informer of one kind, made by the factory on first use of Informer or Lister.
class KindInformer {
 public:
  KindInformer(SharedInformerFactory* factory, const kube::KindInfo& kind) : factory_(factory), kind_(&kind) {}
  std::shared_ptr<kube::SharedIndexInformer> Informer() const;

 protected:
  std::shared_ptr<const kube::Indexer> Indexer() const;
  const kube::KindInfo& Kind() const { return *kind_; }

 private:
  SharedInformerFactory* factory_;
  const kube::KindInfo* kind_;
};

// A kind whose lister is the generic one of its group resource ("pod", "job" ...).
class StandardKindInformer : public KindInformer {
 public:
  using KindInformer::KindInformer;
  kube::GenericLister Lister() const { return {Indexer(), Kind().ListerResource()}; }
};

using PodInformer = StandardKindInformer;
using ServiceInformer = StandardKindInformer;
using SecretInformer = StandardKindInformer;
using NamespaceInformer = StandardKindInformer;
using ConfigMapInformer = StandardKindInformer;
using JobInformer = StandardKindInformer;
using StorageClassInformer = StandardKindInformer;

// Custom kinds, with their own listers.
#define VELKA_CUSTOM_KIND_INFORMER(Kind)                                                             \
  class Kind##Informer : public KindInformer {                                                       \
   public:                                                                                           \
    using KindInformer::KindInformer;                                                                \
    crd::client::Kind##Lister Lister() const { return crd::client::New##Kind##Lister(Indexer()); } \
  };
VELKA_CUSTOM_KIND_INFORMER(AppBundle)
VELKA_CUSTOM_KIND_INFORMER(ClusterChangeRequest)
VELKA_CUSTOM_KIND_INFORMER(DatabaseBackupSchedule)
VELKA_CUSTOM_KIND_INFORMER(DatabaseBackup)
VELKA_CUSTOM_KIND_INFORMER(DatabaseCluster)
VELKA_CUSTOM_KIND_INFORMER(DatabaseOperator)
#undef VELKA_CUSTOM_KIND_INFORMER

// core/v1 informers of a factory.
class CoreV1InformerFactory {
 public:
  explicit CoreV1InformerFactory(SharedInformerFactory* factory) : factory_(factory) {}
  ConfigMapInformer ConfigMaps() const;
  NamespaceInformer Namespaces() const;
  PodInformer Pods() const;
  SecretInformer Secrets() const;
  ServiceInformer Services() const;

 private:
  SharedInformerFactory* factory_;
};

// batch/v1 informers of a factory.
class BatchV1InformerFactory {
 public:
  explicit BatchV1InformerFactory(SharedInformerFactory* factory) : factory_(factory) {}
  JobInformer Jobs() const;

 private:
  SharedInformerFactory* factory_;
};

// storage.k8s.io/v1 informers of a factory.
class StorageV1InformerFactory {
 public:
  explicit StorageV1InformerFactory(SharedInformerFactory* factory) : factory_(factory) {}
  StorageClassInformer StorageClasses() const;

 private:
  SharedInformerFactory* factory_;
};

// agent.quillmesh/v1alpha1 informers of a factory.
class AgentV1alpha1InformerFactory {
 public:
  explicit AgentV1alpha1InformerFactory(SharedInformerFactory* factory) : factory_(factory) {}
  AppBundleInformer AppBundles() const;
  ClusterChangeRequestInformer ClusterChangeRequests() const;
  DatabaseBackupScheduleInformer DatabaseBackupSchedules() const;
  DatabaseBackupInformer DatabaseBackups() const;
  DatabaseClusterInformer DatabaseClusters() const;
  DatabaseOperatorInformer DatabaseOperators() const;

 private:
  SharedInformerFactory* factory_;
};

// One agent stack's informers: at most one per resource type, each listing and watching through
// the agent's watch manager and writing through to its persistent store. The group factories
// and per-kind informers it hands out refer to it and must not outlive it.
class SharedInformerFactory {
 public:
  virtual ~SharedInformerFactory() = default;

  AgentV1alpha1InformerFactory AgentV1alpha1() { return AgentV1alpha1InformerFactory(this); }
  BatchV1InformerFactory BatchV1() { return BatchV1InformerFactory(this); }
  CoreV1InformerFactory CoreV1() { return CoreV1InformerFactory(this); }
  // A new, empty, not started factory over the same parts that covers one namespace.
  virtual std::shared_ptr<SharedInformerFactory> ForNamespace(std::string ns) = 0;
  // The informer of `gvr`, made on first use with objects of `kind` (null: generic objects);
  // once the factory is started, a new informer runs at once.
  virtual std::shared_ptr<kube::SharedIndexInformer> InformerFor(const kube::GroupVersionResource& gvr,
                                                                 const kube::KindInfo* kind) = 0;
  // Stops every informer, removes the cache's handlers, cleans the store up and forgets the
  // informers; returns once none of their work runs. Only cleans the store up when not started.
  virtual void Shutdown() = 0;
  // Runs every informer, now and later, until `ctx` is cancelled or Shutdown; once.
  virtual void Start(const Context& ctx) = 0;
  StorageV1InformerFactory StorageV1() { return StorageV1InformerFactory(this); }
  // Waits for each informer known now to sync, or for the end of `ctx`; never fails.
  virtual SyncResult WaitForCacheSync(const Context& ctx) = 0;
};

// How a factory pauses in Shutdown (tests shorten it); 200 ms by default. Its informers run on
// `executor`, which must outlive the factory's Shutdown or end; unset, the factory makes one of
// its own.
struct FactoryOptions {
  std::chrono::milliseconds shutdown_pause{200};
  std::shared_ptr<exec::Executor> executor;
  // For a factory that takes over from an earlier one of the same agent (a stack rebuilt on
  // reconnect): the index of the earlier informer of a resource, if there is one. What an
  // informer lists with the same text as the earlier cache holds it is kept as that very object,
  // so that a refill leaves the earlier objects in use instead of freeing them scattered among
  // equal copies.
  std::function<std::weak_ptr<kube::Indexer>(const kube::GroupVersionResource&)> earlier;
};

// A factory for all namespaces. Fails with "client cannot be nil", "watchManager cannot be nil",
// "sharedCache cannot be nil" or "connectionManager cannot be nil", checked in that order.
// `resync_period` is kept but informers never resync.
Result<std::shared_ptr<SharedInformerFactory>> NewSharedInformerFactoryWithWatchManager(
    std::shared_ptr<SharedClient> client, std::shared_ptr<WatchManager> watch_manager,
    std::shared_ptr<SharedCache> shared_cache, std::shared_ptr<ConnectionManager> connection_manager,
    std::chrono::nanoseconds resync_period, FactoryOptions options = {});

// The live list of a resource through the client's dynamic client in `ns` (all when empty);
// it has no watch of its own.
std::shared_ptr<kube::ListerWatcher> NewDelegateListWatcher(std::shared_ptr<SharedClient> client,
                                                           kube::GroupVersionResource gvr, std::string ns);

}  // namespace velka::kclient
