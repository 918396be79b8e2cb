#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kubernetes/kube/object.h"
#include "shared/base/error.h"

namespace velka::kube {

// The key of an object in a cache: "<namespace>/<name>", or "<name>" for a cluster-scoped one.
std::string MetaNamespaceKey(const Object& obj);
// Splits a key into namespace and name; more than one "/" fails ("unexpected key format: %q").
Result<std::pair<std::string, std::string>> SplitMetaNamespaceKey(std::string_view key);

// The values an object is indexed under.
using IndexFunc = std::function<std::vector<std::string>(const Object&)>;
// Index functions by index name.
using Indexers = std::map<std::string, IndexFunc, std::less<>>;

// The name of the index over objects' namespaces.
inline constexpr std::string_view kNamespaceIndex = "namespace";
// Indexes an object under its namespace.
std::vector<std::string> MetaNamespaceIndexFunc(const Object& obj);
// The indexers with only the "namespace" index.
Indexers NamespaceIndexers();

// The last known state of an object whose deletion was not seen (it vanished between lists).
struct DeletedFinalStateUnknown {
  std::string key;
  ObjectPtr obj;
};

// What a delete notification carries: the deleted object, or a tombstone.
using DeleteNotification = std::variant<ObjectPtr, DeletedFinalStateUnknown>;
// The object inside a delete notification (the tombstone's last known state for a tombstone).
const ObjectPtr& ObjectOf(const DeleteNotification& n);

// One page of an Indexer's objects in (namespace, name) order.
struct OrderedPage {
  // The cache's own objects (shared, not copied).
  std::vector<ObjectPtr> items;
  // How many objects the query matches in all, before the page was cut; when the count was
  // not asked for, only as many as the page and, if there is one, the first match after it.
  int64_t total = 0;
};

// A thread-safe store of objects under string keys with named indices. Readers share the lock;
// objects are shared, never copied. The objects are also kept ordered by namespace, then name
// (then key), so that a page at an offset is found without sorting; the order also answers the
// index over namespaces, which then needs no map of its own. A store without that index keeps
// the order only from the first Replace or the first page asked for on.
class Indexer {
 public:
  explicit Indexer(Indexers indexers = NamespaceIndexers());
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Under the object's own key.
  void Add(const ObjectPtr& obj);
  void Update(const ObjectPtr& obj);
  void Delete(const Object& obj);

  // Under an explicit key.
  void Put(const std::string& key, const ObjectPtr& obj);
  void Remove(std::string_view key);

  // Replaces the whole content; keys come from the objects.
  void Replace(const std::vector<ObjectPtr>& objs, std::string resource_version);

  // The object under the key, or null.
  ObjectPtr GetByKey(std::string_view key) const;
  ObjectPtr Get(const Object& obj) const;
  std::vector<ObjectPtr> List() const;
  std::vector<std::string> ListKeys() const;
  size_t Size() const;

  // The objects of namespace `ns` (every namespace when empty) whose labels match `selector`
  // (every object when null or empty), in (namespace, name) order, from the `offset`-th match
  // on and at most `limit` of them (no bound when 0 or less). Without a selector this costs
  // O(log n + limit); with one, a single pass over the namespace's objects, which stops at the
  // first match after the page unless `count_all` asks for the exact total.
  OrderedPage Page(std::string_view ns, const Selector* selector, int64_t offset, int64_t limit,
                   bool count_all = true) const;

  // The objects indexed under `value`; an unknown index fails ("Index with name %s does not exist").
  Result<std::vector<ObjectPtr>> ByIndex(std::string_view index, std::string_view value) const;
  // The objects sharing any index value with `obj`.
  Result<std::vector<ObjectPtr>> Index(std::string_view index, const Object& obj) const;
  Result<std::vector<std::string>> IndexKeys(std::string_view index, std::string_view value) const;
  // The values present in an index.
  std::vector<std::string> ListIndexFuncValues(std::string_view index) const;
  Indexers GetIndexers() const;
  // Adds indices (existing objects are indexed at once); a name already in use fails.
  Status AddIndexers(Indexers more);

  // The resource version of the last Replace or Bookmark.
  void Bookmark(std::string resource_version);
  std::string LastStoreSyncResourceVersion() const;
  // No periodic resync exists; kept for the store's interface.
  void Resync() {}

 private:
  void IndexLocked(std::string_view key, const ObjectPtr& old_obj, const ObjectPtr& new_obj);
  void PutLocked(std::string_view key, const ObjectPtr& obj);
  void RemoveLocked(std::string_view key);
  // Orders every entry of items_ anew.
  void OrderLocked() const;
  // True for an index that the order answers (the index over namespaces), which keeps no map.
  bool ByOrder(std::string_view index) const;
  // Appends the objects of namespace `ns`, in order; for an index the order answers.
  void AppendNamespaceLocked(std::string_view ns, std::vector<ObjectPtr>& out) const;

  struct Ordered;

  // A key, written as `head`, or as `head` "/" `tail` when `joined` (an object's own key, not
  // made into a string of its own).
  struct KeyParts {
    std::string_view head;
    std::string_view tail;
    bool joined = false;
  };
  // One stored object. Its key is the object's own ("<namespace>/<name>", or "<name>"), kept by
  // nothing but the object, unless it was stored under another key, which it then holds.
  struct Entry {
    mutable ObjectPtr obj;
    mutable std::unique_ptr<const std::string> key;

    KeyParts Key() const;
    std::string KeyText() const;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyParts& k) const;
    size_t operator()(const Entry& e) const { return (*this)(e.Key()); }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const KeyParts& a, const KeyParts& b) const;
    bool operator()(const Entry& a, const Entry& b) const { return (*this)(a.Key(), b.Key()); }
    bool operator()(const KeyParts& a, const Entry& b) const { return (*this)(a, b.Key()); }
    bool operator()(const Entry& a, const KeyParts& b) const { return (*this)(a.Key(), b); }
  };
  static KeyParts PartsOf(std::string_view key) { return {key, {}, false}; }
  static KeyParts PartsOf(const Object& obj);

  mutable std::shared_mutex mu_;
  std::unordered_set<Entry, KeyHash, KeyEqual> items_;
  // Every entry of items_, by (namespace, name, key), once a page was asked for (from the
  // start while the order answers an index); its places point at the objects and entries.
  mutable std::unique_ptr<Ordered> ordered_;
  Indexers indexers_;
  // index name -> index value -> keys, for each index the order does not answer
  std::map<std::string, std::unordered_map<std::string, std::set<std::string, std::less<>>>, std::less<>> indices_;
  // The indices the order answers; while there is one, the order is kept from the start.
  std::vector<std::string> by_order_;
  std::string resource_version_;
};

}  // namespace velka::kube
