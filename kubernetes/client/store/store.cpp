#include "kubernetes/client/store/store.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "kubernetes/kube/object.h"
#include "shared/logger/logger.h"

namespace velka::kclient {

namespace {

// Writes of one bulk call that run at once: the store's round trips overlap on the connection.
constexpr size_t kMaxParallelWrites = 8;
// Entries per writer before another writer is worth its thread.
constexpr size_t kEntriesPerWriter = 32;

const logger::ExtendedLogger& Log() {
  static const logger::ExtendedLogger log = logger::GetLogger("kubernetes.sharedClient.jetstream_store");
  return log;
}

Error SecretRefused() { return Error("secrets are not written to the persistent store"); }

class JetStreamStore final : public Store {
 public:
  JetStreamStore(std::shared_ptr<kvstore::Driver> driver, std::string prefix)
      : driver_(std::move(driver)), prefix_(std::move(prefix)) {}

  Status Put(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
             std::string_view data) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    const std::string key = StoreKey(ns, name);
    Log().Debug("JetStreamStore.Put", "bucket", bucket, "key", key);
    if (IsSecretResource(gvr)) return Fail(Wrap(SecretRefused(), "jetstream put failed"));
    auto kv = getBucket(bucket);
    if (!kv) return Fail(kv.error());
    auto rev = (*kv)->Put(Context::Background(), key, data);
    if (!rev) return Fail(Wrap(rev.error(), "jetstream put failed"));
    return Ok();
  }

  std::vector<Status> PutMany(const GroupVersionResource& gvr, std::span<const StoreEntry> entries) override {
    std::vector<Status> out(entries.size(), Ok());
    if (entries.empty()) return out;
    const std::string bucket = BucketForGVR(prefix_, gvr);
    Log().Debug("JetStreamStore.PutMany", "bucket", bucket, "count", entries.size());
    if (IsSecretResource(gvr)) {
      std::fill(out.begin(), out.end(), Fail(Wrap(SecretRefused(), "jetstream put failed")));
      return out;
    }
    auto kv = getBucket(bucket);
    if (!kv) {
      std::fill(out.begin(), out.end(), Fail(kv.error()));
      return out;
    }
    const std::shared_ptr<kvstore::KVStore>& store = *kv;
    const Context bg = Context::Background();
    std::atomic<size_t> next{0};
    auto writer = [&] {
      for (size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1)) {
        const StoreEntry& e = entries[i];
        auto rev = store->Put(bg, StoreKey(e.Namespace, e.Name), e.Data);
        if (!rev) out[i] = Fail(Wrap(rev.error(), "jetstream put failed"));
      }
    };
    const size_t writers = std::clamp<size_t>(entries.size() / kEntriesPerWriter, 1, kMaxParallelWrites);
    {
      std::vector<std::jthread> helpers;
      helpers.reserve(writers - 1);
      for (size_t i = 1; i < writers; ++i) helpers.emplace_back(writer);
      writer();
    }
    return out;
  }

  Result<std::vector<std::string>> List(const GroupVersionResource& gvr, std::string_view ns) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    const std::string prefix = ns.empty() ? std::string() : std::string(ns) + "/";
    Log().Debug("JetStreamStore.List", "bucket", bucket, "prefix", prefix);
    auto kv = getBucket(bucket);
    if (!kv) return Fail(kv.error());
    auto res = (*kv)->List(Context::Background(), kvstore::ListOptions{prefix});
    if (!res) return Fail(Wrap(res.error(), "jetstream list failed"));
    std::vector<std::string> values;
    values.reserve(res->Items.size());
    for (auto& item : res->Items) values.push_back(std::move(item.Value));
    Log().Debug("JetStreamStore.List found objects", "count", values.size());
    return values;
  }

  Result<std::vector<std::string>> Keys(const GroupVersionResource& gvr, std::string_view ns) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    const std::string prefix = ns.empty() ? std::string() : std::string(ns) + "/";
    auto kv = getBucket(bucket);
    if (!kv) return Fail(kv.error());
    auto res = (*kv)->Keys(Context::Background(), kvstore::ListOptions{prefix});
    if (!res) return Fail(Wrap(res.error(), "jetstream keys failed"));
    return std::move(res->Keys);
  }

  Status Delete(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    const std::string key = StoreKey(ns, name);
    Log().Debug("JetStreamStore.Delete", "bucket", bucket, "key", key);
    auto kv = getBucket(bucket);
    if (!kv) return Fail(kv.error());
    auto rev = (*kv)->Delete(Context::Background(), key);
    if (!rev) return Fail(Wrap(rev.error(), "jetstream delete failed"));
    return Ok();
  }

  Status Cleanup() override {
    std::vector<std::shared_ptr<kvstore::KVStore>> handles;
    {
      std::shared_lock lk(mu_);
      handles.reserve(buckets_.size());
      for (const auto& [name, kv] : buckets_) handles.push_back(kv);
    }
    for (const auto& kv : handles) (void)kv->Close();
    return driver_->Close();
  }

 private:
  Result<std::shared_ptr<kvstore::KVStore>> getBucket(const std::string& name) {
    {
      std::shared_lock lk(mu_);
      if (auto it = buckets_.find(name); it != buckets_.end()) return it->second;
    }
    // Opened without the lock: a slow open must not hold up readers of other buckets.
    auto kv = driver_->Bucket(name);
    if (!kv) return Fail(Wrap(kv.error(), fmt::format("failed to get bucket {}", kube::Quote(name))));
    std::unique_lock lk(mu_);
    auto [it, inserted] = buckets_.emplace(name, std::move(*kv));
    return it->second;
  }

  std::shared_ptr<kvstore::Driver> driver_;
  std::string prefix_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<kvstore::KVStore>> buckets_;
};

}  // namespace

std::vector<Status> Store::PutMany(const GroupVersionResource& gvr, std::span<const StoreEntry> entries) {
  std::vector<Status> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(Put(gvr, e.Namespace, e.Name, e.Data));
  return out;
}

Result<size_t> Store::Prune(const GroupVersionResource& gvr, std::string_view ns,
                            const std::set<std::string, std::less<>>& keep) {
  auto keys = Keys(gvr, ns);
  if (!keys) return Fail(keys.error());
  size_t deleted = 0;
  for (const auto& key : *keys) {
    if (keep.contains(key)) continue;
    std::string_view k = key;
    std::string_view key_ns;
    std::string_view name = k;
    if (auto slash = k.find('/'); slash != std::string_view::npos) {
      key_ns = k.substr(0, slash);
      name = k.substr(slash + 1);
    }
    auto st = Delete(gvr, key_ns, name);
    // Gone meanwhile (a delete notification got there first) is what pruning wanted anyway.
    if (!st && !Is(st.error(), kvstore::ErrKeyNotFound())) return Fail(st.error());
    if (st) ++deleted;
  }
  return deleted;
}

std::string BucketForGVR(std::string_view prefix, const GroupVersionResource& gvr) {
  std::string part = fmt::format("{}_{}_{}", gvr.group.empty() ? "core" : gvr.group, gvr.version, gvr.resource);
  std::replace(part.begin(), part.end(), '.', '_');
  if (prefix.empty()) return part;
  return fmt::format("{}_{}", prefix, part);
}

std::string StoreKey(std::string_view ns, std::string_view name) {
  if (ns.empty()) return std::string(name);
  return fmt::format("{}/{}", ns, name);
}

bool IsSecretResource(const GroupVersionResource& gvr) {
  return gvr.group.empty() && gvr.version == "v1" && gvr.resource == "secrets";
}

Result<std::shared_ptr<Store>> NewJetStreamStore(std::shared_ptr<kvstore::Driver> driver, std::string prefix) {
  if (!driver) return Fail("kvstore driver cannot be nil");
  return std::shared_ptr<Store>(std::make_shared<JetStreamStore>(std::move(driver), std::move(prefix)));
}

}  // namespace velka::kclient
