#include "kubernetes/client/store/store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kubernetes/kube/object.h"
#include "shared/logger/logger.h"

namespace velka::kclient {

namespace {

using namespace std::chrono_literals;

// Queued writes of one bucket sent as one batch, with one wait for their acks.
constexpr size_t kMaxBatch = 2048;
// Pauses after a batch with failed writes, doubling up to the longest.
constexpr auto kFirstRetryPause = 100ms;
constexpr auto kLongestRetryPause = 5s;
// How long Cleanup waits for queued writes.
constexpr auto kCleanupFlushWait = 5s;


// Values handed to one decoding call.
constexpr size_t kDecodeBatch = 1024;

// The version of a key that the store knows its bucket holds, remembered for every key of every
// cached object: in one word. Resource versions are nearly always decimal numbers, kept as the
// number; any other text (a digest, a number written otherwise) is kept behind a pointer.
class KnownVersion {
 public:
  KnownVersion() = default;
  KnownVersion(std::string_view text) {  // NOLINT: assigned from version texts
    if (text.empty()) return;
    if (auto n = Number(text)) {
      bits_ = (*n << 1) | 1;
    } else {
      bits_ = reinterpret_cast<uintptr_t>(new std::string(text));
    }
  }
  KnownVersion(const std::string& text) : KnownVersion(std::string_view(text)) {}  // NOLINT
  KnownVersion(KnownVersion&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  KnownVersion& operator=(KnownVersion&& other) noexcept {
    if (this != &other) {
      Drop();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  KnownVersion(const KnownVersion&) = delete;
  KnownVersion& operator=(const KnownVersion&) = delete;
  ~KnownVersion() { Drop(); }

  // Forgets the version: the key is held, in a version not known.
  void clear() { Drop(); }

  friend bool operator==(const KnownVersion& known, std::string_view text) {
    if (known.bits_ == 0) return text.empty();
    if ((known.bits_ & 1) != 0) {
      auto n = Number(text);
      return n && *n == known.bits_ >> 1;
    }
    return *reinterpret_cast<const std::string*>(known.bits_) == text;
  }

 private:
  // Up to 18 digits, with no leading zero, so that the number gives the text back exactly.
  static std::optional<uint64_t> Number(std::string_view text) {
    if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }

  void Drop() {
    if (bits_ != 0 && (bits_ & 1) == 0) delete reinterpret_cast<std::string*>(bits_);
    bits_ = 0;
  }

  uintptr_t bits_ = 0;
};

// Batches of values decoded on a few threads of their own while the reader goes on; the
// threads start as batches come and end with Finish (or the destructor).
class DecodePool {
 public:
  using Decode = std::function<void(size_t first, std::vector<std::string>& values)>;
  DecodePool(size_t workers, const Decode& decode) : workers_(std::max<size_t>(workers, 1)), decode_(decode) {}
  ~DecodePool() { Finish(); }

  void Add(std::vector<std::string> values) {
    const size_t first = next_;
    next_ += values.size();
    {
      std::lock_guard lk(mu_);
      queue_.emplace_back(first, std::move(values));
      // A batch waiting while every thread is busy is a reason for one more.
      if (threads_.size() < workers_ && queue_.size() > idle_) threads_.emplace_back([this] { Run(); });
    }
    cv_.notify_one();
  }

  // Waits until every batch is decoded.
  void Finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    // Without any thread (nothing came, or no thread could start) the batches left are decoded here.
    while (!queue_.empty()) {
      auto [first, values] = std::move(queue_.front());
      queue_.pop_front();
      decode_(first, values);
    }
  }

  size_t Count() const { return next_; }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [this] { return done_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto [first, values] = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      decode_(first, values);
      lk.lock();
    }
  }

  const size_t workers_;
  const Decode& decode_;
  size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, std::vector<std::string>>> queue_;
  size_t idle_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

const logger::ExtendedLogger& Log() {
  static const logger::ExtendedLogger log = logger::GetLogger("kubernetes.sharedClient.jetstream_store");
  return log;
}

Error SecretRefused() { return Error("secrets are not written to the persistent store"); }

// What a shared writer does with a store after one of its batches: queue it again (more is
// waiting), after a pause when the batch failed.
struct WriterNext {
  bool again = false;
  std::chrono::milliseconds pause{0};
};

class JetStreamStore;

// The writers that every store of the process shares, so that threads do not grow with agents
// or resource types: a few threads, started as stores have changes queued and ended once
// nothing is queued or waiting for a retry. Stores take turns, one batch at a time; a store
// whose batch failed waits out its pause without holding a thread up.
class WriterPool {
 public:
  static constexpr size_t kThreads = 4;

  void Post(std::weak_ptr<JetStreamStore> store) {
    std::lock_guard lk(mu_);
    ready_.push_back(std::move(store));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_ < kThreads) {
      ++threads_;
      std::thread([this] { Run(); }).detach();
    }
  }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::weak_ptr<JetStreamStore>> ready_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<JetStreamStore>> later_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool timer_waiter_ = false;
};

// The process's writers; never destroyed, as a store may still finish during exit.
WriterPool& Writers() {
  static WriterPool* pool = new WriterPool();
  return *pool;
}

class JetStreamStore final : public Store, public std::enable_shared_from_this<JetStreamStore> {
 public:
  JetStreamStore(std::shared_ptr<kvstore::Driver> driver, std::string prefix)
      : driver_(std::move(driver)), prefix_(std::move(prefix)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    prune_ctx_ = ctx;
    prune_cancel_ = std::move(cancel);
  }

  ~JetStreamStore() override {
    // A key scan still running is cut short; prunes not started are dropped (the next
    // complete list prunes again).
    prune_cancel_();
    std::thread pruner;
    {
      std::lock_guard lk(wmu_);
      stopping_ = true;
      pruner = std::move(pruner_);
    }
    if (pruner.joinable()) pruner.join();
    // No writer thread holds the store now (it holds a reference while it writes). What is
    // still queued gets one last try here, bucket by bucket, until a batch fails.
    std::unique_lock lk(wmu_);
    std::string last_bucket;
    while (HasPending()) {
      if (WriteOneBatch(lk, last_bucket) > 0) break;
    }
    size_t left = 0;
    for (const auto& [name, b] : buckets_state_) left += b.pending.size();
    if (left > 0) Log().Error("Persistent store closed with writes not done", "count", left);
  }

  // One batch for the shared writers: what they do with the store next.
  WriterNext RunOnce() {
    std::unique_lock lk(wmu_);
    WriterNext next;
    if (!stopping_ && HasPending()) {
      const size_t failed = WriteOneBatch(lk, last_bucket_);
      if (failed > 0) {
        pause_ = pause_.count() == 0
                     ? std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetryPause)
                     : std::min(pause_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetryPause));
        Log().Error("Failed to write objects to the persistent store, retrying", "bucket", last_bucket_, "count",
                    failed, "error", last_error_.value_or(Error("no outcome")), "retryIn", pause_);
        next.pause = pause_;
      } else {
        pause_ = std::chrono::milliseconds(0);
      }
      next.again = HasPending();
    }
    scheduled_ = next.again;
    lk.unlock();
    wcv_.notify_all();
    return next;
  }

  Status Write(const GroupVersionResource& gvr, std::string_view ns, std::string_view name, std::string_view version,
               std::string_view data, std::shared_ptr<const void> owner) override {
    if (IsSecretResource(gvr)) return Fail(Wrap(SecretRefused(), "jetstream put failed"));
    std::lock_guard lk(wmu_);
    if (WriteLocked(buckets_state_[BucketForGVR(prefix_, gvr)], StoreKey(ns, name), version, data, std::move(owner))) {
      ScheduleLocked();
    }
    return Ok();
  }

  std::vector<std::pair<size_t, Error>> WriteAll(const GroupVersionResource& gvr,
                                                 std::span<const StoreWrite> writes) override {
    std::vector<std::pair<size_t, Error>> failed;
    if (IsSecretResource(gvr)) {
      for (size_t i = 0; i < writes.size(); ++i) failed.emplace_back(i, Wrap(SecretRefused(), "jetstream put failed"));
      return failed;
    }
    std::lock_guard lk(wmu_);
    BucketState& b = buckets_state_[BucketForGVR(prefix_, gvr)];
    bool queued = false;
    for (const StoreWrite& w : writes) queued |= WriteLocked(b, StoreKey(w.Namespace, w.Name), w.Version, w.Data, w.Owner);
    if (queued) ScheduleLocked();
    return failed;
  }

  Status Erase(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) override {
    if (IsSecretResource(gvr)) return Ok();
    std::string key = StoreKey(ns, name);
    std::lock_guard lk(wmu_);
    BucketState& b = buckets_state_[BucketForGVR(prefix_, gvr)];
    TouchLocked(b, key);
    EraseLocked(b, std::move(key));
    return Ok();
  }

  Result<size_t> Prune(const GroupVersionResource& gvr, std::string_view ns,
                       const std::set<std::string, std::less<>>& keep) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    uint64_t since = 0;
    {
      std::lock_guard lk(wmu_);
      BucketState& b = buckets_state_[bucket];
      if (b.complete) return PruneKnownLocked(b, ns, keep);
      since = BeginScanLocked(b);
    }
    return ScanAndPrune(bucket, ns, keep, since);
  }

  Status PruneLater(const GroupVersionResource& gvr, std::string ns,
                    std::set<std::string, std::less<>> keep) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    std::lock_guard lk(wmu_);
    if (stopping_) return Fail("persistent store is closing");
    BucketState& b = buckets_state_[bucket];
    if (b.complete) {
      // Every key is known here: the deletes are queued at once, with no read of the bucket.
      LogPruned(bucket, ns, PruneKnownLocked(b, ns, keep));
      return Ok();
    }
    const uint64_t since = BeginScanLocked(b);
    prune_jobs_.push_back(PruneJob{bucket, std::move(ns), std::move(keep), since});
    if (!pruner_busy_) {
      // The previous pruner has left its loop; what remains of it ends without the lock.
      if (pruner_.joinable()) pruner_.join();
      pruner_busy_ = true;
      pruner_ = std::thread([this] { RunPrunes(); });
    }
    return Ok();
  }

  void Remember(const GroupVersionResource& gvr, std::span<const StoredVersion> versions) override {
    std::lock_guard lk(wmu_);
    BucketState& b = buckets_state_[BucketForGVR(prefix_, gvr)];
    b.stored.reserve(b.stored.size() + versions.size());
    for (const auto& v : versions) b.stored[v.Key] = v.Version;
  }

  Status Flush(const Context& ctx) override {
    std::unique_lock lk(wmu_);
    while (!Idle() && !ctx.Err()) wcv_.wait_for(lk, 20ms);
    if (Idle()) return Ok();
    size_t left = 0;
    for (const auto& [name, b] : buckets_state_) left += b.pending.size() + b.inflight.size();
    return Fail(fmt::format("{} writes to the persistent store not done yet", left));
  }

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
    Forget(bucket, key, /*present=*/true);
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
    // One asynchronous batch with one wait for its acknowledgements.
    std::vector<kvstore::WriteOp> ops;
    ops.reserve(entries.size());
    for (const StoreEntry& e : entries) ops.push_back(kvstore::WriteOp{StoreKey(e.Namespace, e.Name), e.Data, false});
    auto results = (*kv)->WriteBatch(Context::Background(), ops);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!results[i]) out[i] = Fail(Wrap(results[i].error(), "jetstream put failed"));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (out[i]) Forget(bucket, StoreKey(entries[i].Namespace, entries[i].Name), /*present=*/true);
    }
    return out;
  }

  Result<std::vector<std::string>> List(const GroupVersionResource& gvr, std::string_view ns) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    const std::string prefix = ns.empty() ? std::string() : std::string(ns) + "/";
    Log().Debug("JetStreamStore.List", "bucket", bucket, "prefix", prefix);
    auto kv = getBucket(bucket, /*create=*/false);
    if (!kv) return Fail(kv.error());
    auto res = *kv ? (*kv)->List(Context::Background(), kvstore::ListOptions{prefix})
                   : Result<kvstore::ListResult>(kvstore::ListResult{});
    if (!res) return Fail(Wrap(res.error(), "jetstream list failed"));
    if (prefix.empty()) NoteAllKeys(bucket, res->Items);
    std::vector<std::string> values;
    values.reserve(res->Items.size());
    for (auto& item : res->Items) values.push_back(std::move(item.Value));
    Log().Debug("JetStreamStore.List found objects", "count", values.size());
    return values;
  }

  Result<size_t> ListDecoded(const GroupVersionResource& gvr, std::string_view ns, size_t workers,
                             const std::function<void(size_t, std::vector<std::string>&)>& decode) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    const std::string prefix = ns.empty() ? std::string() : std::string(ns) + "/";
    Log().Debug("JetStreamStore.ListDecoded", "bucket", bucket, "prefix", prefix);
    auto kv = getBucket(bucket, /*create=*/false);
    if (!kv) return Fail(kv.error());
    std::vector<std::string> keys;
    DecodePool pool(workers, decode);
    auto st = !*kv ? Ok() : (*kv)->ListBatches(Context::Background(), kvstore::ListOptions{prefix}, kDecodeBatch,
                                 [&](std::vector<kvstore::KeyValue>&& items) {
                                   std::vector<std::string> values;
                                   values.reserve(items.size());
                                   for (auto& item : items) {
                                     if (prefix.empty()) keys.push_back(std::move(item.Key));
                                     values.push_back(std::move(item.Value));
                                   }
                                   pool.Add(std::move(values));
                                 });
    pool.Finish();
    if (!st) return Fail(Wrap(st.error(), "jetstream list failed"));
    if (prefix.empty()) NoteAllKeys(bucket, std::move(keys));
    Log().Debug("JetStreamStore.ListDecoded found objects", "count", pool.Count());
    return pool.Count();
  }

  Result<std::vector<std::string>> Keys(const GroupVersionResource& gvr, std::string_view ns) override {
    const std::string bucket = BucketForGVR(prefix_, gvr);
    const std::string prefix = ns.empty() ? std::string() : std::string(ns) + "/";
    auto kv = getBucket(bucket, /*create=*/false);
    if (!kv) return Fail(kv.error());
    if (!*kv) return std::vector<std::string>();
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
    Forget(bucket, key, /*present=*/false);
    return Ok();
  }

  Status Cleanup() override {
    // What is queued reaches the bucket before the stack (or the process) goes.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCleanupFlushWait);
    auto flushed = Flush(ctx);
    cancel();
    if (auto& st = flushed; !st) {
      Log().Error("Persistent store writes still waiting at clean-up", "error", st.error());
    }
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
  // A queued change of one key: its value (with its version) or its delete. The value is held
  // by its owner (the cached object whose text it is) rather than copied; a caller without one
  // gets a copy of its own.
  struct Op {
    bool del = false;
    std::string version;
    std::shared_ptr<const void> owner;
    std::string_view data;
  };

  static Op WriteOf(std::string_view version, std::string_view data, std::shared_ptr<const void> owner) {
    if (!owner) {
      auto copy = std::make_shared<const std::string>(data);
      data = *copy;
      owner = std::move(copy);
    }
    return Op{false, std::string(version), std::move(owner), data};
  }

  // What the store knows of one bucket and what waits to be written to it.
  struct BucketState {
    // Keys the bucket holds, with the version written or read ("" when not known).
    std::unordered_map<std::string, KnownVersion> stored;
    // True once `stored` holds every key of the bucket (it was read whole).
    bool complete = false;
    // Changes not yet sent, the latest per key; and those of the batch on its way.
    std::unordered_map<std::string, Op> pending;
    std::unordered_map<std::string, Op> inflight;
    // While key scans of prunes run: the latest change sequence of each key changed meanwhile.
    size_t scans = 0;
    std::unordered_map<std::string, uint64_t> touched;
  };

  // A prune waiting for its key scan.
  struct PruneJob {
    std::string bucket;
    std::string ns;
    std::set<std::string, std::less<>> keep;
    uint64_t since = 0;
  };

  static bool InNamespace(std::string_view key, std::string_view ns) {
    return ns.empty() || (key.size() > ns.size() && key.starts_with(ns) && key[ns.size()] == '/');
  }

  // Called with wmu_ held: a change of `key` made now, which no prune begun earlier undoes.
  void TouchLocked(BucketState& b, const std::string& key) {
    ++change_seq_;
    if (b.scans > 0) b.touched[key] = change_seq_;
  }

  // Called with wmu_ held: queues the write of `key` unless the store holds that version or is
  // about to write it. True when queued.
  bool WriteLocked(BucketState& b, std::string key, std::string_view version, std::string_view data,
                   std::shared_ptr<const void> owner) {
    TouchLocked(b, key);
    if (auto it = b.pending.find(key); it != b.pending.end()) {
      if (!it->second.del && it->second.version == version) return false;
      it->second = WriteOf(version, data, std::move(owner));
    } else if (auto in = b.inflight.find(key); in != b.inflight.end()) {
      if (!in->second.del && in->second.version == version) return false;
      b.pending.emplace(std::move(key), WriteOf(version, data, std::move(owner)));
    } else if (auto st = b.stored.find(key); st != b.stored.end() && !version.empty() && st->second == version) {
      return false;
    } else {
      b.pending.emplace(std::move(key), WriteOf(version, data, std::move(owner)));
    }
    return true;
  }

  // Called with wmu_ held: queues the delete of `key`, ordered after its earlier changes.
  void EraseLocked(BucketState& b, std::string key) {
    auto in = b.inflight.find(key);
    const bool in_flight = in != b.inflight.end();
    if (auto it = b.pending.find(key); it != b.pending.end()) {
      // Nothing of the key reached the bucket yet: dropping the queued write is the delete.
      if (!in_flight && b.complete && !b.stored.contains(key)) {
        b.pending.erase(it);
      } else {
        it->second = Op{true, {}, {}};
      }
    } else if (in_flight) {
      if (in->second.del) return;
      b.pending.emplace(std::move(key), Op{true, {}, {}});
    } else if (b.complete && !b.stored.contains(key)) {
      return;  // the bucket never held it
    } else {
      b.pending.emplace(std::move(key), Op{true, {}, {}});
    }
    ScheduleLocked();
  }

  // Called with wmu_ held, for a bucket whose keys are all known: queues the deletes of the
  // keys in `ns` that are held or on their way and not in `keep`. Gives their number.
  size_t PruneKnownLocked(BucketState& b, std::string_view ns, const std::set<std::string, std::less<>>& keep) {
    std::unordered_set<std::string> gone;
    auto consider = [&](const std::string& key) {
      if (!InNamespace(key, ns) || keep.contains(key)) return;
      // Already on its way out.
      if (auto it = b.pending.find(key); it != b.pending.end() && it->second.del) return;
      gone.insert(key);
    };
    for (const auto& [key, version] : b.stored) consider(key);
    for (const auto& [key, op] : b.pending) {
      if (!op.del) consider(key);
    }
    for (const auto& [key, op] : b.inflight) {
      if (!op.del) consider(key);
    }
    for (const auto& key : gone) EraseLocked(b, key);
    return gone.size();
  }

  // Called with wmu_ held: a key scan of the bucket begins; changes from now on are noted.
  uint64_t BeginScanLocked(BucketState& b) {
    ++b.scans;
    ++scans_running_;
    return change_seq_;
  }

  // Reads the bucket's keys and queues the deletes of those in `ns` not in `keep` that no
  // change since `since` touched. Gives their number.
  Result<size_t> ScanAndPrune(const std::string& bucket, std::string_view ns,
                              const std::set<std::string, std::less<>>& keep, uint64_t since) {
    const std::string prefix = ns.empty() ? std::string() : std::string(ns) + "/";
    Result<std::vector<std::string>> keys = Fail("no read");
    if (auto kv = getBucket(bucket, /*create=*/false); !kv) {
      keys = Fail(kv.error());
    } else if (!*kv) {
      keys = std::vector<std::string>();
    } else if (auto res = (*kv)->Keys(prune_ctx_, kvstore::ListOptions{prefix}); !res) {
      keys = Fail(Wrap(res.error(), "jetstream keys failed"));
    } else {
      keys = std::move(res->Keys);
    }
    size_t deleted = 0;
    {
      std::lock_guard lk(wmu_);
      BucketState& b = buckets_state_[bucket];
      if (keys) {
        for (auto& key : *keys) {
          if (keep.contains(key)) continue;
          if (auto t = b.touched.find(key); t != b.touched.end() && t->second > since) continue;
          EraseLocked(b, std::move(key));
          ++deleted;
        }
      }
      if (--b.scans == 0) b.touched.clear();
      --scans_running_;
    }
    wcv_.notify_all();
    if (!keys) return Fail(keys.error());
    return deleted;
  }

  void LogPruned(const std::string& bucket, std::string_view ns, size_t count) {
    if (count > 0) {
      Log().Info("Removed cached items absent from the live list", "bucket", bucket, "namespace", ns, "count", count);
    }
  }

  // The pruner thread: runs queued prunes one after another until none is left.
  void RunPrunes() {
    std::unique_lock lk(wmu_);
    while (!prune_jobs_.empty() && !stopping_) {
      PruneJob job = std::move(prune_jobs_.front());
      prune_jobs_.pop_front();
      lk.unlock();
      auto pruned = ScanAndPrune(job.bucket, job.ns, job.keep, job.since);
      if (pruned) {
        LogPruned(job.bucket, job.ns, *pruned);
      } else if (!prune_ctx_.Done()) {
        Log().Error("Failed to remove cached items absent from the live list", "bucket", job.bucket, "namespace",
                    job.ns, "error", pruned.error());
      }
      lk.lock();
    }
    // Prunes dropped at close no longer count as waiting.
    for (auto& job : prune_jobs_) {
      BucketState& b = buckets_state_[job.bucket];
      if (--b.scans == 0) b.touched.clear();
      --scans_running_;
    }
    prune_jobs_.clear();
    pruner_busy_ = false;
    lk.unlock();
    wcv_.notify_all();
  }

  // Called with wmu_ held.
  bool Idle() const {
    if (writing_ || scans_running_ > 0) return false;
    for (const auto& [name, b] : buckets_state_) {
      if (!b.pending.empty() || !b.inflight.empty()) return false;
    }
    return true;
  }

  // Called with wmu_ held: the store joins the shared writers' queue unless it is in it (or
  // being written) already.
  void ScheduleLocked() {
    if (scheduled_ || stopping_) return;
    scheduled_ = true;
    Writers().Post(weak_from_this());
  }

  // Called with wmu_ held.
  bool HasPending() const {
    for (const auto& [name, b] : buckets_state_) {
      if (!b.pending.empty()) return true;
    }
    return false;
  }

  // A synchronous write changed the key: its version is no longer known.
  void Forget(const std::string& bucket, const std::string& key, bool present) {
    std::lock_guard lk(wmu_);
    BucketState& b = buckets_state_[bucket];
    TouchLocked(b, key);
    if (present) {
      b.stored[key].clear();
    } else {
      b.stored.erase(key);
    }
  }

  void NoteAllKeys(const std::string& bucket, const std::vector<kvstore::KeyValue>& items) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(item.Key);
    NoteAllKeys(bucket, std::move(keys));
  }

  void NoteAllKeys(const std::string& bucket, std::vector<std::string> all) {
    std::lock_guard lk(wmu_);
    BucketState& b = buckets_state_[bucket];
    std::unordered_map<std::string, KnownVersion> keys;
    keys.reserve(all.size());
    for (auto& key : all) {
      auto it = b.stored.find(key);
      KnownVersion version = it != b.stored.end() ? std::move(it->second) : KnownVersion();
      keys.emplace(std::move(key), std::move(version));
    }
    // Writes on their way may land after the read: their keys count as held.
    for (const auto& [key, op] : b.inflight) {
      if (!op.del) keys.try_emplace(key);
    }
    b.stored.swap(keys);
    b.complete = true;
  }

  // Writes a batch of one bucket's queued changes (the bucket after `last_bucket` that has
  // some) with one wait for the acks, with wmu_ held by `lk` except while it writes. What
  // failed is queued again unless a newer change of the key came meanwhile. Gives the number of
  // failed writes.
  size_t WriteOneBatch(std::unique_lock<std::mutex>& lk, std::string& last_bucket) {
    auto it = buckets_state_.upper_bound(last_bucket);
    auto pick = buckets_state_.end();
    for (size_t n = 0; n < buckets_state_.size(); ++n, ++it) {
      if (it == buckets_state_.end()) it = buckets_state_.begin();
      if (!it->second.pending.empty()) {
        pick = it;
        break;
      }
    }
    if (pick == buckets_state_.end()) return 0;
    last_bucket = pick->first;
    BucketState& b = pick->second;
    std::vector<kvstore::WriteOp> ops;
    std::vector<std::string> versions;
    ops.reserve(std::min(kMaxBatch, b.pending.size()));
    while (!b.pending.empty() && ops.size() < kMaxBatch) {
      auto node = b.pending.extract(b.pending.begin());
      Op& op = node.mapped();
      ops.push_back(kvstore::WriteOp{node.key(), op.del ? std::string_view() : op.data, op.del});
      versions.push_back(op.version);
      b.inflight.insert(std::move(node));
    }
    writing_ = true;
    const std::string bucket = pick->first;
    lk.unlock();

    std::vector<Status> results;
    auto kv = getBucket(bucket);
    if (kv) {
      results = (*kv)->WriteBatch(Context::Background(), ops);
    } else {
      results.assign(ops.size(), Fail(kv.error()));
    }

    lk.lock();
    writing_ = false;
    BucketState& after = buckets_state_[bucket];
    size_t failed = 0;
    last_error_.reset();
    for (size_t i = 0; i < ops.size(); ++i) {
      auto node = after.inflight.extract(ops[i].Key);
      const bool ok = i < results.size() && results[i].has_value();
      if (ok) {
        if (ops[i].Delete) {
          after.stored.erase(ops[i].Key);
        } else {
          after.stored[ops[i].Key] = std::move(versions[i]);
        }
        continue;
      }
      ++failed;
      if (!last_error_) last_error_ = i < results.size() ? results[i].error() : Error("no outcome");
      // A newer change of the key replaces the failed one; otherwise it is tried again.
      if (!node.empty() && !after.pending.contains(ops[i].Key)) after.pending.insert(std::move(node));
    }
    return failed;
  }

  // Reads pass create=false: to them a bucket that was never written is an empty one, and
  // making it would cost the NATS server two open files for each of an agent's resource
  // types, which thousands of agents with few kinds of object run out of. They get null then.
  Result<std::shared_ptr<kvstore::KVStore>> getBucket(const std::string& name, bool create = true) {
    {
      std::shared_lock lk(mu_);
      if (auto it = buckets_.find(name); it != buckets_.end()) return it->second;
    }
    // Opened without the lock: a slow open must not hold up readers of other buckets.
    auto kv = create ? driver_->Bucket(name) : driver_->Find(name);
    if (!kv) return Fail(Wrap(kv.error(), fmt::format("failed to get bucket {}", kube::Quote(name))));
    if (!*kv) return kv;
    std::unique_lock lk(mu_);
    auto [it, inserted] = buckets_.emplace(name, std::move(*kv));
    return it->second;
  }

  std::shared_ptr<kvstore::Driver> driver_;
  std::string prefix_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<kvstore::KVStore>> buckets_;

  // Guards what follows; never held while talking to the store.
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::map<std::string, BucketState> buckets_state_;
  bool writing_ = false;
  bool stopping_ = false;
  // In the shared writers' queue, being written, or waiting out a retry pause.
  bool scheduled_ = false;
  std::chrono::milliseconds pause_{0};
  std::string last_bucket_;
  std::optional<Error> last_error_;
  // Orders changes against prunes whose key scan runs meanwhile.
  uint64_t change_seq_ = 0;
  size_t scans_running_ = 0;
  std::deque<PruneJob> prune_jobs_;
  bool pruner_busy_ = false;
  std::thread pruner_;
  Context prune_ctx_ = Context::Background();
  Context::CancelFunc prune_cancel_;
};

void WriterPool::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    while (!later_.empty() && later_.begin()->first <= now) {
      ready_.push_back(std::move(later_.begin()->second));
      later_.erase(later_.begin());
    }
    if (!ready_.empty()) {
      std::weak_ptr<JetStreamStore> weak = std::move(ready_.front());
      ready_.pop_front();
      lk.unlock();
      WriterNext next;
      if (auto store = weak.lock()) next = store->RunOnce();
      // The store may have ended with the reference just dropped; the weak one tells.
      lk.lock();
      if (next.again && next.pause.count() > 0) {
        later_.emplace(std::chrono::steady_clock::now() + next.pause, std::move(weak));
        cv_.notify_all();  // a thread waiting for a later retry waits for this one first
      } else if (next.again) {
        ready_.push_back(std::move(weak));
      }
      continue;
    }
    // Nothing to write now: one thread waits for the next retry, the others end.
    if (later_.empty() || timer_waiter_) {
      --threads_;
      return;
    }
    timer_waiter_ = true;
    ++idle_;
    cv_.wait_until(lk, later_.begin()->first);
    --idle_;
    timer_waiter_ = false;
  }
}

}  // namespace

std::vector<Status> Store::PutMany(const GroupVersionResource& gvr, std::span<const StoreEntry> entries) {
  std::vector<Status> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(Put(gvr, e.Namespace, e.Name, e.Data));
  return out;
}

Result<size_t> Store::ListDecoded(const GroupVersionResource& gvr, std::string_view ns, size_t workers,
                                  const std::function<void(size_t, std::vector<std::string>&)>& decode) {
  auto values = List(gvr, ns);
  if (!values) return Fail(values.error());
  const size_t n = values->size();
  DecodePool pool(workers, decode);
  for (size_t i = 0; i < n; i += kDecodeBatch) {
    const auto begin = values->begin() + static_cast<std::ptrdiff_t>(i);
    const auto end = values->begin() + static_cast<std::ptrdiff_t>(std::min(n, i + kDecodeBatch));
    pool.Add(std::vector<std::string>(std::make_move_iterator(begin), std::make_move_iterator(end)));
  }
  pool.Finish();
  return n;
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
    auto st = Erase(gvr, key_ns, name);
    // Gone meanwhile (a delete notification got there first) is what pruning wanted anyway.
    if (!st && !Is(st.error(), kvstore::ErrKeyNotFound())) return Fail(st.error());
    if (st) ++deleted;
  }
  return deleted;
}

Status Store::Write(const GroupVersionResource& gvr, std::string_view ns, std::string_view name, std::string_view,
                    std::string_view data, std::shared_ptr<const void>) {
  return Put(gvr, ns, name, data);
}

std::vector<std::pair<size_t, Error>> Store::WriteAll(const GroupVersionResource& gvr,
                                                      std::span<const StoreWrite> writes) {
  std::vector<std::pair<size_t, Error>> failed;
  for (size_t i = 0; i < writes.size(); ++i) {
    const StoreWrite& w = writes[i];
    if (auto st = Write(gvr, w.Namespace, w.Name, w.Version, w.Data, w.Owner); !st) failed.emplace_back(i, st.error());
  }
  return failed;
}

Status Store::Erase(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) {
  return Delete(gvr, ns, name);
}

Status Store::PruneLater(const GroupVersionResource& gvr, std::string ns, std::set<std::string, std::less<>> keep) {
  auto pruned = Prune(gvr, ns, keep);
  if (!pruned) return Fail(pruned.error());
  if (*pruned > 0) {
    Log().Info("Removed cached items absent from the live list", "gvr", gvr.String(), "namespace", ns, "count",
               *pruned);
  }
  return Ok();
}

void Store::Remember(const GroupVersionResource&, std::span<const StoredVersion>) {}

Status Store::Flush(const Context&) { return Ok(); }

std::string ObjectVersion(std::string_view resource_version, std::string_view text) {
  if (!resource_version.empty()) return std::string(resource_version);
  return fmt::format("#{:016x}:{}", std::hash<std::string_view>{}(text), text.size());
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
