/*
 * Mirrors the add, update and delete notifications of Kubernetes informers into a persistent
 * store, and separately offers an in-memory indexed cache. ResourceEventHandlerFuncs builds the
 * callbacks for one resource type; each rejects a missing object with a logged error, then passes
 * the rest to a store write or erase. The cache operations called directly go to indexer_ and
 * never touch the store, so the two halves share no data. Store failures end in the log, because
 * the callbacks return nothing to the informer.
 */
#include "kubernetes/client/cache/shared_cache.h"

#include <fmt/format.h>

#include "shared/logger/logger.h"

namespace velka::kclient {

namespace {

// Built on the first call and reused after that; a function-local static is initialized once even
// when several threads arrive together.
const logger::ExtendedLogger& Log() {
  static const logger::ExtendedLogger log = logger::GetLogger("kubernetes.sharedClient.shared_cache");
  return log;
}

// The metadata check of a notification's object: a missing object has none.
std::optional<Error> MetaError(const kube::ObjectPtr& obj) {
  // The handlers test this before anything else, since they dereference the object right
  // afterwards.
  if (obj) return std::nullopt;
  return Error("object of type <nil> does not implement metav1.Object");
}

// It can hand out shared pointers to itself because the handlers it makes outlive the call that
// made them and need the cache kept alive.
class sharedCache final : public SharedCache, public std::enable_shared_from_this<sharedCache> {
 public:
  explicit sharedCache(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void Add(const std::string& key, const kube::ObjectPtr& obj) override { indexer_.Put(key, obj); }
  Status AddIndexers(kube::Indexers indexers) override { return indexer_.AddIndexers(std::move(indexers)); }
  void Bookmark(std::string resource_version) override { indexer_.Bookmark(std::move(resource_version)); }
  Result<std::vector<kube::ObjectPtr>> ByIndex(std::string_view index, std::string_view value) const override {
    return indexer_.ByIndex(index, value);
  }
  void Delete(std::string_view key) override { indexer_.Remove(key); }
  // The key alone decides what goes; the object is accepted for the interface and ignored.
  void DeleteWithObject(std::string_view key, const kube::ObjectPtr&) override { indexer_.Remove(key); }
  kube::ObjectPtr Get(std::string_view key) const override { return indexer_.GetByKey(key); }
  kube::Indexers GetIndexers() const override { return indexer_.GetIndexers(); }
  std::shared_ptr<Store> GetStore() const override { return store_; }
  Result<std::vector<kube::ObjectPtr>> Index(std::string_view index, const kube::Object& obj) const override {
    return indexer_.Index(index, obj);
  }
  Result<std::vector<std::string>> IndexKeys(std::string_view index, std::string_view value) const override {
    return indexer_.IndexKeys(index, value);
  }
  std::string LastStoreSyncResourceVersion() const override { return indexer_.LastStoreSyncResourceVersion(); }
  std::vector<kube::ObjectPtr> List() const override { return indexer_.List(); }
  std::vector<std::string> ListIndexFuncValues(std::string_view index) const override {
    return indexer_.ListIndexFuncValues(index);
  }
  std::vector<std::string> ListKeys() const override { return indexer_.ListKeys(); }
  void Replace(const std::vector<kube::ObjectPtr>& objs, std::string resource_version) override {
    indexer_.Replace(objs, std::move(resource_version));
  }
  void Resync() override { indexer_.Resync(); }
  // The same Put as Add, so neither call checks whether the key is there already.
  void Update(const std::string& key, const kube::ObjectPtr& obj) override { indexer_.Put(key, obj); }

  kube::ResourceEventHandlerFuncs ResourceEventHandlerFuncs(const GroupVersionResource& gvr) override {
    Log().Debug("🔄🟡 sharedCache→ResourceEventHandlerFuncs", "gvr", gvr.String());
    // Needs a cache that a shared_ptr already owns, which NewSharedCache ensures; on an object
    // made any other way shared_from_this throws. Each callback below copies this pointer, so a
    // registered handler keeps the cache, and with it the store, alive.
    std::shared_ptr<sharedCache> self = shared_from_this();
    kube::ResourceEventHandlerFuncs funcs;
    // The flag that comes with an add is dropped here: objects of a first list and later ones are
    // written the same way.
    funcs.add_func = [self, gvr](const kube::ObjectPtr& obj, bool) { self->OnAdd(gvr, obj); };
    funcs.add_all_func = [self, gvr](const std::vector<kube::ObjectPtr>& objs, bool) { self->OnAddAll(gvr, objs); };
    // The previous object is dropped; the write needs only the new state.
    funcs.update_func = [self, gvr](const kube::ObjectPtr&, const kube::ObjectPtr& obj) { self->OnUpdate(gvr, obj); };
    // ObjectOf takes the object out of the notification, also when it is wrapped in a tombstone,
    // so OnDelete sees one form.
    funcs.delete_func = [self, gvr](const kube::DeleteNotification& n) { self->OnDelete(gvr, kube::ObjectOf(n)); };
    return funcs;
  }

 private:
  void OnAdd(const GroupVersionResource& gvr, const kube::ObjectPtr& obj) {
    if (auto err = MetaError(obj)) {
      Log().Error("sharedCache→AddFunc: Failed to extract object meta", "gvr", gvr.String(), "error", *err);
      return;
    }
    Log().Debug("🆕🟢 sharedCache→AddFunc: Object added to ThreadSafeStore", "gvr", gvr.String(), "key",
                kube::MetaNamespaceKey(*obj));
    storeFullKubernetesObject(gvr, obj);
  }

  // A list that filled an informer: the store gets its objects in one go.
  void OnAddAll(const GroupVersionResource& gvr, const std::vector<kube::ObjectPtr>& objs) {
    // The version strings stay in a vector of their own until WriteAll returns. With room reserved
    // for one per object, no push_back moves the strings that earlier entries of writes were built
    // from.
    std::vector<std::string> versions;
    std::vector<StoreWrite> writes;
    // Decided once for the whole list, as all its objects are of one resource type. Without a
    // store, or for Secrets, both vectors stay empty.
    const bool persist = store_ && !IsSecretResource(gvr);
    if (persist) {
      versions.reserve(objs.size());
      writes.reserve(objs.size());
    }
    for (const kube::ObjectPtr& obj : objs) {
      // A missing object costs only itself: it is logged and the rest of the list is still
      // written.
      if (auto err = MetaError(obj)) {
        Log().Error("sharedCache→AddFunc: Failed to extract object meta", "gvr", gvr.String(), "error", *err);
        continue;
      }
      // Comes after the check, so missing objects are reported even when nothing is to be
      // persisted.
      if (!persist) continue;
      versions.push_back(ObjectVersion(obj->ResourceVersion(), obj->Text()));
      writes.push_back(StoreWrite{obj->Namespace(), obj->Name(), versions.back(), obj->Text(), obj});
    }
    Log().Debug("🆕🟢 sharedCache→AddFunc: Objects added to ThreadSafeStore", "gvr", gvr.String(), "count", objs.size());
    if (!persist) return;
    // Each failure carries its position in writes, not in objs. For a list of a, null, b the write
    // of b is number 1 although b is object number 2, so the name must be looked up in writes.
    for (const auto& [i, err] : store_->WriteAll(gvr, writes)) {
      Log().Error("Failed to persist full Kubernetes object to backing store", "gvr", gvr.String(), "name",
                  writes[i].Name, "error", err);
    }
  }

  void OnUpdate(const GroupVersionResource& gvr, const kube::ObjectPtr& obj) {
    if (auto err = MetaError(obj)) {
      Log().Error("sharedCache→UpdateFunc: Failed to extract object meta", "gvr", gvr.String(), "error", *err);
      return;
    }
    Log().Debug("🔄🟡 sharedCache→UpdateFunc: Object updated in ThreadSafeStore", "gvr", gvr.String(), "key",
                kube::MetaNamespaceKey(*obj));
    storeFullKubernetesObject(gvr, obj);
  }

  void OnDelete(const GroupVersionResource& gvr, const kube::ObjectPtr& obj) {
    if (auto err = MetaError(obj)) {
      Log().Error("sharedCache→DeleteFunc: Failed to extract object meta", "gvr", gvr.String(), "error", *err);
      return;
    }
    Log().Debug("🗑️🔴 sharedCache→DeleteFunc: Object removed from ThreadSafeStore", "gvr", gvr.String(), "key",
                kube::MetaNamespaceKey(*obj));
    // Only the namespace and name reach the store, so it does not matter whether the object's last
    // state is current.
    deleteFullKubernetesObject(gvr, obj->Namespace(), obj->Name());
  }

  // The object's JSON text is kept with it, so nothing is encoded here. The store queues the
  // write (and skips a state it holds already), so the informer never waits for it.
  void storeFullKubernetesObject(const GroupVersionResource& gvr, const kube::ObjectPtr& ptr) {
    // Secrets must not reach the persistent store. This test and those in OnAddAll and
    // deleteFullKubernetesObject have to stay in step, or one path would persist what another
    // leaves out.
    if (!store_ || IsSecretResource(gvr)) return;
    const kube::Object& obj = *ptr;
    // The version is derived from both the resource version and the text. The object itself goes
    // along as the last argument.
    if (auto st = store_->Write(gvr, obj.Namespace(), obj.Name(), ObjectVersion(obj.ResourceVersion(), obj.Text()),
                                obj.Text(), ptr);
        !st) {
      Log().Error("Failed to persist full Kubernetes object to backing store", "gvr", gvr.String(), "name",
                  obj.Name(), "error", st.error());
      return;
    }
    Log().Debug("Persisted full Kubernetes object to backing store", "gvr", gvr.String(), "name", obj.Name());
  }

  void deleteFullKubernetesObject(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) {
    // Mirrors the guard of the write: what was never written is not erased either, which would
    // otherwise log a failed delete for each Secret that goes away.
    if (!store_ || IsSecretResource(gvr)) return;
    if (auto st = store_->Erase(gvr, ns, name); !st) {
      Log().Error("Failed to delete full Kubernetes object from backing store", "gvr", gvr.String(), "name", name,
                  "error", st.error());
    }
  }

  // Only what is put through the cache's own operations: the handlers leave it alone, as every
  // reader of an informer's objects reads the informer's own indexer, and a second copy of
  // each object kept up to date here cost the start-up a map insert and an index entry per object.
  kube::Indexer indexer_{kube::NamespaceIndexers()};
  // Null when nothing is to be persisted; the write and erase paths test for that before using it.
  std::shared_ptr<Store> store_;
};

}  // namespace

// Must create the cache through make_shared, as ResourceEventHandlerFuncs relies on shared
// ownership.
std::shared_ptr<SharedCache> NewSharedCache(std::shared_ptr<Store> store) {
  auto cache = std::make_shared<sharedCache>(std::move(store));
  Log().Info("✅ NewSharedCache created");
  return cache;
}

}  // namespace velka::kclient
