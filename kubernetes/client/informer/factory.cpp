/*
 * Creates, starts and stops the informers of one agent, at most one per resource type in each
 * factory. A typed accessor such as Pods() leads to InformerFor, which builds an informer from a
 * list-watch, an optional transform and the shared cache's write-through handlers. Start runs the
 * informers on an executor, and the end of its context, Shutdown or the destructor stops them.
 * State changes happen under mu_, but stopping and waiting are done outside it, so handlers may
 * call back into the factory.
 */
#include "kubernetes/client/informer/factory.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kubernetes/client/cache/shared_cache.h"
#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/client/watch/list_watch.h"
#include "kubernetes/client/watch/watch_manager.h"
#include "kubernetes/crd/client/kinds.h"
#include "shared/executor/executor.h"
#include "shared/logger/logger.h"

namespace velka::kclient {

namespace {

const logger::ExtendedLogger& Log() {
  static const logger::ExtendedLogger log = logger::GetLogger("kubernetes.sharedClient.factory");
  return log;
}

// The object the earlier cache holds under the key of `obj`, when its text is the same: it is in
// the form this informer's transform gives, since the earlier informer was of the same resource.
kube::ObjectPtr HeldEarlier(const std::weak_ptr<kube::Indexer>& earlier, const kube::ObjectPtr& obj) {
  // The earlier cache is held weakly, so it may be gone by now; the caller then transforms the new
  // object as usual.
  auto indexer = earlier.lock();
  if (!indexer || !obj) return nullptr;
  kube::ObjectPtr held = indexer->GetByKey(kube::MetaNamespaceKey(*obj));
  // Equal text means an unchanged object, and returning the held one lets both caches share it
  // instead of keeping a second copy.
  if (!held || held->Text() != obj->Text()) return nullptr;
  return held;
}

// Its life runs one way: not started, started, closed. After closed_ is set Start does nothing,
// and InformerFor still creates informers but does not start them.
class sharedInformerFactory final : public SharedInformerFactory {
 public:
  sharedInformerFactory(std::shared_ptr<SharedClient> client, std::shared_ptr<WatchManager> watch_manager,
                        std::shared_ptr<SharedCache> shared_cache,
                        std::shared_ptr<ConnectionManager> connection_manager, std::chrono::nanoseconds resync,
                        std::string ns, FactoryOptions options)
      : client_(std::move(client)),
        watch_manager_(std::move(watch_manager)),
        shared_cache_(std::move(shared_cache)),
        connection_manager_(std::move(connection_manager)),
        resync_period_(resync),
        namespace_(std::move(ns)),
        options_(std::move(options)) {
    // Without an executor from the caller the factory makes one with a single worker and must stop
    // it itself. ForNamespace passes on options_ with the executor filled in, so a factory made
    // there only borrows it.
    if (!options_.executor) {
      options_.executor = std::make_shared<exec::Executor>(1);
      owns_executor_ = true;
    }
  }

  ~sharedInformerFactory() override {
    {
      // The order of the teardown matters. The flags go first, so nothing new starts; then the
      // context callback, which uses this object; then the informers; and the executor last, as
      // the informers' work runs on it.
      std::unique_lock lk(mu_);
      started_ = false;
      closed_ = true;
    }
    // Waits for a callback running now; none starts afterwards.
    caller_end_.reset();
    StopInformers();
    if (owns_executor_) options_.executor->Stop();
  }

  // The new factory shares the client, watch manager, cache and connection flag, but has its own
  // informers and must be started on its own.
  std::shared_ptr<SharedInformerFactory> ForNamespace(std::string ns) override {
    return std::make_shared<sharedInformerFactory>(client_, watch_manager_, shared_cache_, connection_manager_,
                                                   resync_period_, std::move(ns), options_);
  }

  std::shared_ptr<kube::SharedIndexInformer> InformerFor(const kube::GroupVersionResource& gvr,
                                                         const kube::KindInfo* kind) override {
    // An exclusive lock from lookup to insert, so two callers asking for the same type at once get
    // the same informer.
    std::unique_lock lk(mu_);
    // The kind matters only on the first call for a type: a later call gets the existing informer,
    // with or without the transform that was chosen then.
    if (auto it = informers_.find(gvr); it != informers_.end()) return it->second;
    auto informer = createInformerForGVR(gvr, kind);
    informers_.emplace(gvr, informer);
    // An informer first asked for after Start would otherwise never run, since Start goes through
    // the map only once.
    if (started_) StartInformer(informer);
    return informer;
  }

  void Start(const Context& ctx) override {
    {
      std::unique_lock lk(mu_);
      // Once stopped, by Shutdown or the end of the caller's context, the factory runs nothing.
      if (started_ || closed_) return;
      started_ = true;
      // Only the informers asked for so far are started here; InformerFor takes care of later
      // ones.
      for (const auto& [gvr, informer] : informers_) StartInformer(informer);
    }
    // Registered without the lock: a context that has ended already runs it at once. The
    // informers that run stop then, and with Shutdown, so none outlives the factory.
    auto reg = ctx.OnCancel([this] {
      {
        // Taken inside the callback, which is why Start must have released mu_ before registering:
        // with an ended context the callback runs on this same thread and would deadlock.
        std::unique_lock lk(mu_);
        started_ = false;
        closed_ = true;
      }
      StopInformers();
    });
    // A lock apart from mu_, because the callback takes mu_ itself.
    std::lock_guard lk(caller_mu_);
    caller_ctx_.emplace(ctx);
    caller_end_.emplace(std::move(reg));
  }

  SyncResult WaitForCacheSync(const Context& ctx) override {
    // Copies the shared pointers and then waits without the lock, so other calls go on meanwhile.
    // An informer created after this point is not waited for and has no entry in the result.
    std::vector<std::pair<kube::GroupVersionResource, std::shared_ptr<kube::SharedIndexInformer>>> informers;
    {
      std::shared_lock lk(mu_);
      informers.assign(informers_.begin(), informers_.end());
    }
    SyncResult out;
    for (const auto& [gvr, informer] : informers) {
      // The bare pointer is good for the wait, as the vector above holds the informer.
      const kube::InformerSynced synced[] = {[inf = informer.get()] { return inf->HasSynced(); }};
      // The informers are waited on one after another under the same context, and each type gets
      // its own answer: one that fails to sync does not stop the others from being tried.
      out[gvr] = kube::WaitForCacheSync(ctx, synced);
    }
    return out;
  }

  // On a factory that is not running, this only cleans up the store: closed_ is left as it was,
  // and one that was never started can still be started later.
  void Shutdown() override {
    bool was_started = false;
    {
      std::unique_lock lk(mu_);
      // Remembered in a local because the flag is cleared at once, so that a second Shutdown skips
      // the stopping and the pause.
      was_started = started_;
      if (started_) {
        closed_ = true;
        started_ = false;
      }
    }
    if (was_started) {
      // Stops the informers before their handlers are removed, and without mu_, as a handler that
      // is being waited for may need it.
      StopInformers();
      std::unique_lock lk(mu_);
      for (const auto& [gvr, reg] : handler_registrations_) {
        if (auto it = informers_.find(gvr); it != informers_.end()) (void)it->second->RemoveEventHandler(reg);
      }
    }
    // Lets notifications already on their way settle before the store is closed; without the
    // lock, so that readers of the informers are not held up meanwhile.
    if (was_started) std::this_thread::sleep_for(options_.shutdown_pause);
    // Follows the pause, so that late writes come before the cleanup; it also runs when nothing
    // was started.
    CleanupStore();
    if (was_started) {
      std::unique_lock lk(mu_);
      // A Start that came meanwhile keeps what it runs.
      if (!started_) informers_.clear();
      handler_registrations_.clear();
    }
  }

 private:
  std::shared_ptr<kube::SharedIndexInformer> createInformerForGVR(const kube::GroupVersionResource& gvr,
                                                                  const kube::KindInfo* kind) {
    // The delegate can only list, straight through the dynamic client. The list-watch built around
    // it also gets the watch manager, the shared cache and the connection flag.
    auto delegate = NewDelegateListWatcher(client_, gvr, namespace_);
    auto lw = NewWatchManagerListWatch(watch_manager_, shared_cache_, delegate, connection_manager_, gvr, namespace_,
                                       kind);
    kube::InformerOptions opts;
    opts.name = gvr.String();
    // Without a kind there is no transform, and objects are cached as they arrive.
    if (kind != nullptr) {
      std::weak_ptr<kube::Indexer> earlier;
      // The lookup is optional; when it is not set, the weak pointer stays empty and HeldEarlier
      // finds nothing.
      if (options_.earlier) earlier = options_.earlier(gvr);
      // Captures the kind as a plain pointer, so the KindInfo must live as long as the informer.
      opts.transform = [kind, earlier = std::move(earlier)](const kube::ObjectPtr& obj) {
        // Tried first, so an object that did not change since the earlier informer skips
        // TakeForCache.
        if (auto held = HeldEarlier(earlier, obj)) return held;
        return kube::TakeForCache(obj, *kind);
      };
    }
    auto informer = std::make_shared<kube::SharedIndexInformer>(lw, kube::NamespaceIndexers(), opts);
    // Added before the informer can start, so the objects of its first list are written through
    // too.
    auto reg = informer->AddEventHandler(shared_cache_->ResourceEventHandlerFuncs(gvr));
    // Only logged: the informer is still returned and serves readers, but its objects are not
    // written through, and Shutdown has no registration to remove.
    if (!reg) {
      Log().Error("Failed to add event handler to informer", "error", reg.error());
    } else {
      handler_registrations_[gvr] = *reg;
    }
    return informer;
  }

  void CleanupStore() {
    if (auto store = shared_cache_->GetStore()) {
      if (auto st = store->Cleanup(); !st) Log().Error("Failed to clean up the persistent store", "error", st.error());
    }
  }

  // The caller holds mu_.
  void StartInformer(const std::shared_ptr<kube::SharedIndexInformer>& informer) {
    // Listed for stopping only when Start reports true, so StopInformers deals just with those
    // this factory set going.
    if (informer->Start(*options_.executor)) running_.push_back(informer);
  }

  // Stops every informer started so far and waits until none of their work runs; without the
  // factory's lock, so that a handler that reads the factory is not waited on under it.
  void StopInformers() {
    std::vector<std::shared_ptr<kube::SharedIndexInformer>> running;
    {
      std::unique_lock lk(mu_);
      // Takes the whole list away in one step. If the context's end and Shutdown come together,
      // each informer is stopped by one of them, and the other finds the list empty.
      running.swap(running_);
    }
    for (const auto& informer : running) informer->Stop();
  }

  const std::shared_ptr<SharedClient> client_;
  const std::shared_ptr<WatchManager> watch_manager_;
  const std::shared_ptr<SharedCache> shared_cache_;
  const std::shared_ptr<ConnectionManager> connection_manager_;
  const std::chrono::nanoseconds resync_period_;
  const std::string namespace_;
  // Not const like the members above, since the constructor may fill in the executor.
  FactoryOptions options_;
  bool owns_executor_ = false;

  // Guards the two maps, the two flags and running_. Callers of StartInformer and
  // createInformerForGVR hold it exclusively.
  std::shared_mutex mu_;
  std::unordered_map<kube::GroupVersionResource, std::shared_ptr<kube::SharedIndexInformer>> informers_;
  // Keyed like informers_, so that Shutdown can pair each registration with its informer.
  std::unordered_map<kube::GroupVersionResource, kube::ResourceEventHandlerRegistration> handler_registrations_;
  bool started_ = false;
  // Set by Shutdown after a start and by the end of the caller's context; it stays so.
  bool closed_ = false;
  // Started and not yet stopped; the shared pointers keep these alive even after informers_ is
  // cleared.
  std::vector<std::shared_ptr<kube::SharedIndexInformer>> running_;

  // The context Start was given, held so that its end still reaches the callback.
  std::mutex caller_mu_;
  std::optional<Context> caller_ctx_;
  // Dropping the registration detaches the callback, which captures the bare factory pointer; the
  // destructor therefore resets it before the members go.
  std::optional<Context::Registration> caller_end_;
};

}  // namespace

// Creates the informer on the first call for this kind, and starts it as well when the factory is
// already running.
std::shared_ptr<kube::SharedIndexInformer> KindInformer::Informer() const {
  return factory_->InformerFor(kind_->GVR(), kind_);
}

// Asking for the indexer creates the informer too. Do so before WaitForCacheSync if that wait is
// to cover this kind.
std::shared_ptr<const kube::Indexer> KindInformer::Indexer() const { return Informer()->GetIndexer(); }

// These accessors only pair the factory with a kind and do not call InformerFor; the informer is
// made when the result is asked for it.
ConfigMapInformer CoreV1InformerFactory::ConfigMaps() const { return {factory_, kube::kinds::ConfigMap()}; }
NamespaceInformer CoreV1InformerFactory::Namespaces() const { return {factory_, kube::kinds::Namespace()}; }
PodInformer CoreV1InformerFactory::Pods() const { return {factory_, kube::kinds::Pod()}; }
SecretInformer CoreV1InformerFactory::Secrets() const { return {factory_, kube::kinds::Secret()}; }
ServiceInformer CoreV1InformerFactory::Services() const { return {factory_, kube::kinds::Service()}; }
JobInformer BatchV1InformerFactory::Jobs() const { return {factory_, kube::kinds::Job()}; }
StorageClassInformer StorageV1InformerFactory::StorageClasses() const {
  return {factory_, kube::kinds::StorageClass()};
}
AppBundleInformer AgentV1alpha1InformerFactory::AppBundles() const {
  return {factory_, crd::client::kinds::AppBundle()};
}
ClusterChangeRequestInformer AgentV1alpha1InformerFactory::ClusterChangeRequests() const {
  return {factory_, crd::client::kinds::ClusterChangeRequest()};
}
DatabaseBackupScheduleInformer AgentV1alpha1InformerFactory::DatabaseBackupSchedules() const {
  return {factory_, crd::client::kinds::DatabaseBackupSchedule()};
}
DatabaseBackupInformer AgentV1alpha1InformerFactory::DatabaseBackups() const {
  return {factory_, crd::client::kinds::DatabaseBackup()};
}
DatabaseClusterInformer AgentV1alpha1InformerFactory::DatabaseClusters() const {
  return {factory_, crd::client::kinds::DatabaseCluster()};
}
DatabaseOperatorInformer AgentV1alpha1InformerFactory::DatabaseOperators() const {
  return {factory_, crd::client::kinds::DatabaseOperator()};
}

// Checks the four collaborators in order and names the first that is missing, because the factory
// later uses them without testing for null.
Result<std::shared_ptr<SharedInformerFactory>> NewSharedInformerFactoryWithWatchManager(
    std::shared_ptr<SharedClient> client, std::shared_ptr<WatchManager> watch_manager,
    std::shared_ptr<SharedCache> shared_cache, std::shared_ptr<ConnectionManager> connection_manager,
    std::chrono::nanoseconds resync_period, FactoryOptions options) {
  if (!client) return Fail("client cannot be nil");
  if (!watch_manager) return Fail("watchManager cannot be nil");
  if (!shared_cache) return Fail("sharedCache cannot be nil");
  if (!connection_manager) return Fail("connectionManager cannot be nil");
  return std::shared_ptr<SharedInformerFactory>(std::make_shared<sharedInformerFactory>(
      std::move(client), std::move(watch_manager), std::move(shared_cache), std::move(connection_manager),
      resync_period, std::string(), options));
}

// Gives the plain list for one resource and namespace. The lambda owns copies of all it needs, so
// it does not depend on the factory that asked for it.
std::shared_ptr<kube::ListerWatcher> NewDelegateListWatcher(std::shared_ptr<SharedClient> client,
                                                           kube::GroupVersionResource gvr, std::string ns) {
  // The informer's context, not a background one: a stopping informer need not wait out a list.
  auto list = [client = std::move(client), gvr = std::move(gvr), ns = std::move(ns)](
                  const Context& ctx, const kube::ListOptions& opts) -> Result<kube::ObjectList> {
    return client->Dynamic()->Resource(gvr).Namespace(ns).List(ctx, opts);
  };
  // Fails on purpose: watches do not go through this delegate, and a caller that tries gets an
  // error instead of a watcher that stays silent.
  auto watch = [](const Context&, const kube::ListOptions&) -> Result<std::unique_ptr<kube::Watcher>> {
    return Fail("the delegate list-watch has no watch");
  };
  return std::make_shared<kube::ListWatchFuncs>(std::move(list), std::move(watch));
}

}  // namespace velka::kclient
