#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kubernetes/client/store/store.h"
#include "kubernetes/kube/indexer.h"
#include "kubernetes/kube/informer.h"
#include "shared/base/error.h"

namespace velka::kclient {

// A thread-safe indexed store, plus the informer handlers that write each add, update and
// delete of one agent's objects through to the persistent Store. The handlers only write
// through: the objects an informer sees are read from that informer's own indexer.
class SharedCache {
 public:
  virtual ~SharedCache() = default;

  virtual void Add(const std::string& key, const kube::ObjectPtr& obj) = 0;
  virtual Status AddIndexers(kube::Indexers indexers) = 0;
  virtual void Bookmark(std::string resource_version) = 0;
  virtual Result<std::vector<kube::ObjectPtr>> ByIndex(std::string_view index, std::string_view value) const = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual void DeleteWithObject(std::string_view key, const kube::ObjectPtr& obj) = 0;
  // The object under the key, or null.
  virtual kube::ObjectPtr Get(std::string_view key) const = 0;
  virtual kube::Indexers GetIndexers() const = 0;
  // The store written through to; may be null.
  virtual std::shared_ptr<Store> GetStore() const = 0;
  virtual Result<std::vector<kube::ObjectPtr>> Index(std::string_view index, const kube::Object& obj) const = 0;
  virtual Result<std::vector<std::string>> IndexKeys(std::string_view index, std::string_view value) const = 0;
  virtual std::string LastStoreSyncResourceVersion() const = 0;
  virtual std::vector<kube::ObjectPtr> List() const = 0;
  virtual std::vector<std::string> ListIndexFuncValues(std::string_view index) const = 0;
  virtual std::vector<std::string> ListKeys() const = 0;
  // Replaces the whole content (each object under its own key).
  virtual void Replace(const std::vector<kube::ObjectPtr>& objs, std::string resource_version) = 0;
  // The add, update and delete handlers of one resource type, for an informer of it.
  virtual kube::ResourceEventHandlerFuncs ResourceEventHandlerFuncs(const GroupVersionResource& gvr) = 0;
  virtual void Resync() = 0;
  virtual void Update(const std::string& key, const kube::ObjectPtr& obj) = 0;
};

// A shared cache over `store` (may be null: then nothing is written through).
std::shared_ptr<SharedCache> NewSharedCache(std::shared_ptr<Store> store);

}  // namespace velka::kclient
