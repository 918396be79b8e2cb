#include "kubernetes/kube/indexer.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <fmt/format.h>

namespace velka::kube {

namespace {

// Where an object stands in the order: the object, and the key it is stored under when that is
// not its own (held by the store's entry, which outlives the position). Read through pointers
// so that the order costs two words per object. A probe (no object) stands before every object
// of the namespace its key names.
struct Position {
  const Object* obj = nullptr;
  const std::string* key = nullptr;

  static Position Probe(const std::string& ns) { return Position{nullptr, &ns}; }

  std::string_view Namespace() const { return obj != nullptr ? std::string_view(obj->Namespace()) : *key; }
  std::string_view Name() const { return obj != nullptr ? std::string_view(obj->Name()) : std::string_view(); }
  std::string Key() const { return key != nullptr ? *key : MetaNamespaceKey(*obj); }

  friend bool operator<(const Position& a, const Position& b) {
    if (int c = a.Namespace().compare(b.Namespace()); c != 0) return c < 0;
    if (a.obj == nullptr || b.obj == nullptr) return a.obj == nullptr && b.obj != nullptr;
    if (int c = a.Name().compare(b.Name()); c != 0) return c < 0;
    // Two objects of one name are stored under their own key at most once: the keys differ
    // only where one was stored under another key.
    if (a.key == nullptr && b.key == nullptr) return false;
    return a.Key() < b.Key();
  }
};

// A balanced tree that also knows each subtree's size, so the n-th object and the rank of a
// position are found in O(log n).
using OrderTree = __gnu_pbds::tree<Position, ObjectPtr, std::less<Position>, __gnu_pbds::rb_tree_tag,
                                   __gnu_pbds::tree_order_statistics_node_update>;

// The range of a tree's objects in namespace `ns`.
std::pair<size_t, size_t> NamespaceRange(const OrderTree& tree, std::string_view ns) {
  const std::string from(ns);
  // The smallest namespace after `ns` is `ns` followed by a zero byte.
  const std::string after = from + '\0';
  return {tree.order_of_key(Position::Probe(from)), tree.order_of_key(Position::Probe(after))};
}

// True for the index function over objects' namespaces, which the order answers by itself.
bool IsNamespaceIndex(const IndexFunc& fn) {
  using Plain = std::vector<std::string> (*)(const Object&);
  const Plain* plain = fn.target<Plain>();
  return plain != nullptr && *plain == &MetaNamespaceIndexFunc;
}

// From this many objects on, a Replace orders them on a second thread while it indexes them.
constexpr size_t kOrderAside = 8192;

// The one value a requirement asks a label to have, if it asks for exactly one.
const std::string* RequiredValue(const Requirement& r) {
  switch (r.Op()) {
    case Operator::kEquals:
    case Operator::kDoubleEquals:
    case Operator::kIn:
      return r.Values().size() == 1 ? &r.Values().front() : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

// Every object in order, and for each label key a page has selected on by its value, the objects
// with that label in the same order: such a page then reads only the objects that carry the
// value (the keys are few, and only the asked ones cost memory).
struct Indexer::Ordered {
  OrderTree tree;
  // label key -> label value -> the objects with that label
  std::unordered_map<std::string, std::unordered_map<std::string, OrderTree>> by_label;

  void Insert(const Position& pos, const ObjectPtr& obj) {
    tree.insert({pos, obj});
    for (auto& [label, by_value] : by_label) {
      auto it = obj->Labels().find(label);
      if (it != obj->Labels().end()) by_value[std::string(it->second)].insert({pos, obj});
    }
  }

  void Erase(const Position& pos, const ObjectPtr& obj) {
    tree.erase(pos);
    for (auto& [label, by_value] : by_label) {
      auto it = obj->Labels().find(label);
      if (it == obj->Labels().end()) continue;
      auto trees = by_value.find(std::string(it->second));
      if (trees == by_value.end()) continue;
      trees->second.erase(pos);
      if (trees->second.size() == 0) by_value.erase(trees);
    }
  }

  // Orders the objects by the values of `label`.
  void AddLabel(const std::string& label) {
    auto& by_value = by_label[label];
    for (const auto& [pos, obj] : tree) {
      auto it = obj->Labels().find(label);
      if (it != obj->Labels().end()) by_value[std::string(it->second)].insert({pos, obj});
    }
  }
};

std::string MetaNamespaceKey(const Object& obj) {
  if (obj.Namespace().empty()) return std::string(obj.Name());
  std::string key;
  key.reserve(obj.Namespace().size() + 1 + obj.Name().size());
  key.append(obj.Namespace()).append("/").append(obj.Name());
  return key;
}

Result<std::pair<std::string, std::string>> SplitMetaNamespaceKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return std::pair<std::string, std::string>{"", std::string(key)};
  if (key.find('/', slash + 1) != std::string_view::npos) {
    return Fail(fmt::format("unexpected key format: {}", Quote(key)));
  }
  return std::pair<std::string, std::string>{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

std::vector<std::string> MetaNamespaceIndexFunc(const Object& obj) { return {std::string(obj.Namespace())}; }

Indexers NamespaceIndexers() {
  Indexers idx;
  idx.emplace(std::string(kNamespaceIndex), MetaNamespaceIndexFunc);
  return idx;
}

const ObjectPtr& ObjectOf(const DeleteNotification& n) {
  if (const auto* tomb = std::get_if<DeletedFinalStateUnknown>(&n)) return tomb->obj;
  return std::get<ObjectPtr>(n);
}

Indexer::Indexer(Indexers indexers) : indexers_(std::move(indexers)) {
  for (const auto& [name, fn] : indexers_) {
    if (IsNamespaceIndex(fn)) by_order_.push_back(name);
  }
  if (!by_order_.empty()) ordered_ = std::make_unique<Ordered>();
}

bool Indexer::ByOrder(std::string_view index) const {
  return std::find(by_order_.begin(), by_order_.end(), index) != by_order_.end();
}

Indexer::~Indexer() = default;

Indexer::KeyParts Indexer::PartsOf(const Object& obj) {
  if (obj.Namespace().empty()) return {obj.Name(), {}, false};
  return {obj.Namespace(), obj.Name(), true};
}

Indexer::KeyParts Indexer::Entry::Key() const { return key ? PartsOf(*key) : PartsOf(*obj); }

std::string Indexer::Entry::KeyText() const { return key ? *key : MetaNamespaceKey(*obj); }

size_t Indexer::KeyHash::operator()(const KeyParts& k) const {
  // FNV-1a over the key's bytes, whichever parts hold them.
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](std::string_view part) {
    for (unsigned char c : part) h = (h ^ c) * 1099511628211ull;
  };
  mix(k.head);
  if (k.joined) {
    mix("/");
    mix(k.tail);
  }
  return static_cast<size_t>(h);
}

bool Indexer::KeyEqual::operator()(const KeyParts& a, const KeyParts& b) const {
  const auto size = [](const KeyParts& k) { return k.head.size() + (k.joined ? 1 + k.tail.size() : 0); };
  if (size(a) != size(b)) return false;
  if (!a.joined && !b.joined) return a.head == b.head;
  if (a.joined && b.joined) return a.head == b.head && a.tail == b.tail;
  // One joined, one written whole: the whole one is head "/" tail at the joined one's seams.
  const KeyParts& whole = a.joined ? b : a;
  const KeyParts& parts = a.joined ? a : b;
  return whole.head.starts_with(parts.head) && whole.head[parts.head.size()] == '/' &&
         whole.head.substr(parts.head.size() + 1) == parts.tail;
}

void Indexer::IndexLocked(std::string_view key, const ObjectPtr& old_obj, const ObjectPtr& new_obj) {
  for (const auto& [name, fn] : indexers_) {
    if (ByOrder(name)) continue;
    auto& index = indices_[name];
    if (old_obj) {
      for (const auto& v : fn(*old_obj)) {
        auto it = index.find(v);
        if (it == index.end()) continue;
        if (auto k = it->second.find(key); k != it->second.end()) it->second.erase(k);
        if (it->second.empty()) index.erase(it);
      }
    }
    if (new_obj) {
      for (auto& v : fn(*new_obj)) index[std::move(v)].emplace(key);
    }
  }
}

void Indexer::PutLocked(std::string_view key, const ObjectPtr& obj) {
  if (!obj) return;
  // The key is held only when it is not the object's own.
  const bool own = KeyEqual()(PartsOf(key), PartsOf(*obj));
  auto it = items_.find(PartsOf(key));
  ObjectPtr old;
  if (it == items_.end()) {
    Entry e{obj, own ? nullptr : std::make_unique<const std::string>(key)};
    it = items_.insert(std::move(e)).first;
  } else {
    old = std::move(it->obj);
    if (ordered_) ordered_->Erase(Position{old.get(), it->key.get()}, old);
    it->obj = obj;
    if (own) {
      it->key.reset();
    } else if (!it->key) {
      it->key = std::make_unique<const std::string>(key);
    }
  }
  if (ordered_) ordered_->Insert(Position{obj.get(), it->key.get()}, obj);
  IndexLocked(key, old, obj);
}

void Indexer::RemoveLocked(std::string_view key) {
  auto it = items_.find(PartsOf(key));
  if (it == items_.end()) return;
  if (ordered_) ordered_->Erase(Position{it->obj.get(), it->key.get()}, it->obj);
  IndexLocked(key, it->obj, nullptr);
  items_.erase(it);
}

void Indexer::Add(const ObjectPtr& obj) {
  if (!obj) return;
  Put(MetaNamespaceKey(*obj), obj);
}

void Indexer::Update(const ObjectPtr& obj) { Add(obj); }

void Indexer::Delete(const Object& obj) { Remove(MetaNamespaceKey(obj)); }

void Indexer::Put(const std::string& key, const ObjectPtr& obj) {
  std::unique_lock lock(mu_);
  PutLocked(key, obj);
}

void Indexer::Remove(std::string_view key) {
  std::unique_lock lock(mu_);
  RemoveLocked(key);
}

void Indexer::Replace(const std::vector<ObjectPtr>& objs, std::string resource_version) {
  std::unique_lock lock(mu_);
  // The labels pages selected on stay ordered by; the order itself is made again below.
  std::vector<std::string> labels;
  if (ordered_) {
    for (const auto& [label, by_value] : ordered_->by_label) labels.push_back(label);
    ordered_.reset();
  }
  items_.clear();
  indices_.clear();
  items_.reserve(objs.size());
  for (const auto& obj : objs) {
    if (!obj) continue;
    // The last object of a key stands.
    if (auto [it, inserted] = items_.insert(Entry{obj, nullptr}); !inserted) it->obj = obj;
  }
  // A whole content at once (a start from the store, a fresh list) is ordered here, sorted once,
  // so the first page asked for finds it ready instead of ordering it while others wait. The
  // indices and the order only read items_: a large content is ordered beside the indexing.
  std::optional<std::jthread> orderer;
  if (items_.size() >= kOrderAside && indexers_.size() > by_order_.size()) {
    try {
      orderer.emplace([this] { OrderLocked(); });
    } catch (const std::system_error&) {
      // No thread to spare: ordered below, after the indices.
    }
  }
  if (indexers_.size() > by_order_.size()) {
    for (const Entry& e : items_) IndexLocked(e.KeyText(), nullptr, e.obj);
  }
  if (orderer) {
    orderer->join();
  } else {
    OrderLocked();
  }
  for (const auto& label : labels) ordered_->AddLabel(label);
  resource_version_ = std::move(resource_version);
}

void Indexer::OrderLocked() const {
  // Sorted first, then inserted in order: each insert walks the tree's rightmost path, which
  // stays in cache, instead of a random one.
  std::vector<std::pair<Position, const ObjectPtr*>> all;
  all.reserve(items_.size());
  for (const Entry& e : items_) all.emplace_back(Position{e.obj.get(), e.key.get()}, &e.obj);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto ordered = std::make_unique<Ordered>();
  for (const auto& [pos, obj] : all) ordered->tree.insert({pos, *obj});
  ordered_ = std::move(ordered);
}

ObjectPtr Indexer::GetByKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(PartsOf(key));
  return it == items_.end() ? nullptr : it->obj;
}

ObjectPtr Indexer::Get(const Object& obj) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(PartsOf(obj));
  return it == items_.end() ? nullptr : it->obj;
}

std::vector<ObjectPtr> Indexer::List() const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const Entry& e : items_) out.push_back(e.obj);
  return out;
}

std::vector<std::string> Indexer::ListKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const Entry& e : items_) out.push_back(e.KeyText());
  return out;
}

size_t Indexer::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

OrderedPage Indexer::Page(std::string_view ns, const Selector* selector, int64_t offset, int64_t limit,
                          bool count_all) const {
  if (selector != nullptr && selector->Empty()) selector = nullptr;
  // What the page needs ordered that is not yet: made once, under the exclusive lock.
  const auto missing = [&] {
    std::vector<std::string> labels;
    if (!ordered_) labels.emplace_back();
    if (selector == nullptr) return labels;
    for (const auto& r : selector->Requirements()) {
      if (RequiredValue(r) != nullptr && (!ordered_ || !ordered_->by_label.contains(r.Key()))) {
        labels.push_back(r.Key());
      }
    }
    return labels;
  };
  std::shared_lock lock(mu_);
  if (!missing().empty()) {
    lock.unlock();
    {
      std::unique_lock build(mu_);
      if (!ordered_) OrderLocked();
      for (const auto& label : missing()) {
        if (!label.empty()) ordered_->AddLabel(label);
      }
    }
    lock.lock();
  }

  // The objects to read: every one, or only those with the rarest value the selector requires.
  static const OrderTree kNone;
  const OrderTree* tree = &ordered_->tree;
  // The requirement that chose the tree: each of its objects meets it.
  const Requirement* met = nullptr;
  if (selector != nullptr) {
    for (const auto& r : selector->Requirements()) {
      const std::string* value = RequiredValue(r);
      if (value == nullptr) continue;
      auto by_value = ordered_->by_label.find(r.Key());
      if (by_value == ordered_->by_label.end()) continue;
      auto found = by_value->second.find(*value);
      const OrderTree* candidate = found == by_value->second.end() ? &kNone : &found->second;
      if (candidate->size() < tree->size() || met == nullptr) {
        tree = candidate;
        met = &r;
      }
    }
    // Nothing else to check: the tree's objects are the matches, and a page of them is a slice.
    if (met != nullptr && selector->Requirements().size() == 1) selector = nullptr;
  }
  size_t first = 0;
  size_t last = tree->size();
  if (!ns.empty()) std::tie(first, last) = NamespaceRange(*tree, ns);
  OrderedPage page;
  const auto in_page = [&](int64_t n) { return n >= offset && (limit <= 0 || n - offset < limit); };
  if (selector == nullptr) {
    page.total = static_cast<int64_t>(last - first);
    if (offset < 0 || offset >= page.total) return page;
    const int64_t count = (limit <= 0 || limit > page.total - offset) ? page.total - offset : limit;
    page.items.reserve(static_cast<size_t>(count));
    auto it = tree->find_by_order(first + static_cast<size_t>(offset));
    for (int64_t i = 0; i < count; ++i, ++it) page.items.push_back(it->second);
    return page;
  }
  const auto matches = [&](const LabelSet& labels) {
    for (const auto& r : selector->Requirements()) {
      if (&r != met && !r.Matches(labels)) return false;
    }
    return true;
  };
  auto it = tree->find_by_order(first);
  for (size_t i = first; i < last; ++i, ++it) {
    if (!matches(it->second->Labels())) continue;
    const bool past_page = limit > 0 && page.total - offset >= limit;
    if (in_page(page.total)) page.items.push_back(it->second);
    ++page.total;
    if (past_page && !count_all) break;
  }
  return page;
}

Result<std::vector<std::string>> Indexer::IndexKeys(std::string_view index, std::string_view value) const {
  std::shared_lock lock(mu_);
  if (indexers_.find(index) == indexers_.end()) return Fail(fmt::format("Index with name {} does not exist", index));
  std::vector<std::string> out;
  if (ByOrder(index)) {
    const auto [first, last] = NamespaceRange(ordered_->tree, value);
    out.reserve(last - first);
    auto it = ordered_->tree.find_by_order(first);
    for (size_t i = first; i < last; ++i, ++it) out.push_back(it->first.Key());
    return out;
  }
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return out;
  auto it = idx->second.find(std::string(value));
  if (it == idx->second.end()) return out;
  out.reserve(it->second.size());
  for (const auto& key : it->second) out.emplace_back(key);
  return out;
}

Result<std::vector<ObjectPtr>> Indexer::ByIndex(std::string_view index, std::string_view value) const {
  std::shared_lock lock(mu_);
  if (indexers_.find(index) == indexers_.end()) return Fail(fmt::format("Index with name {} does not exist", index));
  std::vector<ObjectPtr> out;
  if (ByOrder(index)) {
    AppendNamespaceLocked(value, out);
    return out;
  }
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return out;
  auto it = idx->second.find(std::string(value));
  if (it == idx->second.end()) return out;
  out.reserve(it->second.size());
  for (const auto& key : it->second) {
    auto item = items_.find(PartsOf(key));
    if (item != items_.end()) out.push_back(item->obj);
  }
  return out;
}

Result<std::vector<ObjectPtr>> Indexer::Index(std::string_view index, const Object& obj) const {
  std::shared_lock lock(mu_);
  auto fn = indexers_.find(index);
  if (fn == indexers_.end()) return Fail(fmt::format("Index with name {} does not exist", index));
  if (ByOrder(index)) {
    std::vector<ObjectPtr> out;
    AppendNamespaceLocked(obj.Namespace(), out);
    return out;
  }
  std::set<std::string_view> keys;
  auto idx = indices_.find(index);
  if (idx != indices_.end()) {
    for (const auto& v : fn->second(obj)) {
      auto it = idx->second.find(v);
      if (it != idx->second.end()) keys.insert(it->second.begin(), it->second.end());
    }
  }
  std::vector<ObjectPtr> out;
  for (const auto& key : keys) {
    auto item = items_.find(PartsOf(key));
    if (item != items_.end()) out.push_back(item->obj);
  }
  return out;
}

std::vector<std::string> Indexer::ListIndexFuncValues(std::string_view index) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (ByOrder(index)) {
    // One jump per namespace: to the first object after the namespace's last.
    const OrderTree& tree = ordered_->tree;
    for (size_t i = 0; i < tree.size();) {
      out.emplace_back(tree.find_by_order(i)->first.Namespace());
      i = NamespaceRange(tree, out.back()).second;
    }
    return out;
  }
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return out;
  for (const auto& [v, keys] : idx->second) out.push_back(v);
  return out;
}

void Indexer::AppendNamespaceLocked(std::string_view ns, std::vector<ObjectPtr>& out) const {
  const auto [first, last] = NamespaceRange(ordered_->tree, ns);
  out.reserve(out.size() + (last - first));
  auto it = ordered_->tree.find_by_order(first);
  for (size_t i = first; i < last; ++i, ++it) out.push_back(it->second);
}

Indexers Indexer::GetIndexers() const {
  std::shared_lock lock(mu_);
  return indexers_;
}

Status Indexer::AddIndexers(Indexers more) {
  std::unique_lock lock(mu_);
  for (const auto& [name, fn] : more) {
    if (indexers_.find(name) != indexers_.end()) return Fail(fmt::format("indexer conflict: {}", name));
  }
  for (auto& [name, fn] : more) {
    if (IsNamespaceIndex(fn)) {
      by_order_.push_back(name);
      if (!ordered_) OrderLocked();
      indexers_.emplace(name, std::move(fn));
      continue;
    }
    auto& index = indices_[name];
    for (const Entry& e : items_) {
      for (auto& v : fn(*e.obj)) index[std::move(v)].insert(e.KeyText());
    }
    indexers_.emplace(name, std::move(fn));
  }
  return Ok();
}

void Indexer::Bookmark(std::string resource_version) {
  std::unique_lock lock(mu_);
  resource_version_ = std::move(resource_version);
}

std::string Indexer::LastStoreSyncResourceVersion() const {
  std::shared_lock lock(mu_);
  return resource_version_;
}

}  // namespace velka::kube
