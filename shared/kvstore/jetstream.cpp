#include "shared/kvstore/jetstream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/base/encoding.h"
#include "shared/kvstore/names.h"
#include "shared/nats/status.h"

namespace velka::kvstore {

namespace {

constexpr int64_t kDefaultWaitMs = 5000;
// Bucket opens and bucket reads of one connection that run at once. Each costs the server a
// stream look-up or a consumer; hundreds at once (many agents starting) overload it into
// time-outs, while a few at once keep it busy.
constexpr std::ptrdiff_t kMaxHeavyRequests = 32;
// A bucket read asks for this many entries (or bytes) at a time.
constexpr int kScanBatch = 4096;
constexpr int64_t kScanBatchBytes = 16 << 20;
// How long the server keeps the consumer of a bucket read whose reader went away.
constexpr auto kScanInactive = std::chrono::seconds(60);
// A large bucket is read in up to this many parts at once.
constexpr uint64_t kScanParts = 4;

struct BatchAcks;

// A JetStream context for batches of asynchronous publishes, with the bookkeeping its acks
// settle. It carries one batch at a time and is kept for the next: the library gives each
// context a thread for its acks, so contexts are as many as batches that run at once, not one
// per batch or per bucket.
struct Publisher {
  jsCtx* js = nullptr;
  std::unique_ptr<BatchAcks> acks;
  ~Publisher();
};

// The JetStream context shared by the driver and its stores; destroyed after the last of them.
struct JsHandle {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  int64_t wait_ms = kDefaultWaitMs;
  std::counting_semaphore<kMaxHeavyRequests> heavy{kMaxHeavyRequests};
  std::mutex publishers_mu;
  std::vector<std::unique_ptr<Publisher>> publishers;  // idle ones
  ~JsHandle() {
    publishers.clear();
    if (js != nullptr) jsCtx_Destroy(js);
  }
};

// True when the failed publish was refused because the key already had an entry.
bool IsWrongLastSequence(natsStatus s, const Error& err) {
  return s == NATS_ERR && err.Message().rfind("wrong last sequence", 0) == 0;
}

// How long one wait of a listing may take: the context's remaining time, capped by the
// JetStream context's own wait.
int64_t WaitBudgetMs(const Context& ctx, int64_t wait_ms) {
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    return std::clamp<int64_t>(left, 1, wait_ms);
  }
  return wait_ms;
}

// A turn among the heavy requests of a connection, waited for as long as `ctx` allows.
class HeavyTurn {
 public:
  HeavyTurn(JsHandle& js, const Context& ctx) : js_(js) {
    while (!js_.heavy.try_acquire_for(std::chrono::milliseconds(50))) {
      if (ctx.Err()) return;
    }
    held_ = true;
  }
  ~HeavyTurn() {
    if (held_) js_.heavy.release();
  }
  HeavyTurn(const HeavyTurn&) = delete;
  HeavyTurn& operator=(const HeavyTurn&) = delete;
  bool Held() const { return held_; }

 private:
  JsHandle& js_;
  bool held_ = false;
};

// Bookkeeping of one batch of asynchronous publishes: which entry each awaited ack belongs to.
// Acks arrive on the connection's thread; the batch ends only when every publish is settled.
struct BatchAcks {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, std::deque<size_t>> waiting;  // subject -> entries, in order
  std::vector<Status>* out = nullptr;
  size_t unsettled = 0;

  // The entry an ack (or a reclaimed message) of `subject` settles; npos when none waits.
  size_t Settle(const char* subject) {
    auto it = waiting.find(subject != nullptr ? subject : "");
    if (it == waiting.end() || it->second.empty()) return std::string::npos;
    size_t i = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) waiting.erase(it);
    --unsettled;
    return i;
  }
};

Publisher::~Publisher() {
  if (js != nullptr) jsCtx_Destroy(js);
}

void OnBatchAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* pae, void* closure);

// An idle publisher of the connection, or a new one.
Result<std::unique_ptr<Publisher>> TakePublisher(JsHandle& h) {
  {
    std::lock_guard lk(h.publishers_mu);
    if (!h.publishers.empty()) {
      auto p = std::move(h.publishers.back());
      h.publishers.pop_back();
      return p;
    }
  }
  auto p = std::make_unique<Publisher>();
  p->acks = std::make_unique<BatchAcks>();
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = h.wait_ms;
  // Publishes wait for room only past this; a batch waits for its own acks anyway.
  o.PublishAsync.MaxPending = 1 << 20;
  o.PublishAsync.AckHandler = OnBatchAck;
  o.PublishAsync.AckHandlerClosure = p->acks.get();
  if (natsStatus s = natsConnection_JetStream(&p->js, h.nc, &o); s != NATS_OK) {
    p->js = nullptr;
    return Fail(nats::StatusError(s));
  }
  return p;
}

void GivePublisherBack(JsHandle& h, std::unique_ptr<Publisher> p) {
  std::lock_guard lk(h.publishers_mu);
  h.publishers.push_back(std::move(p));
}

void OnBatchAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* pae, void* closure) {
  auto* acks = static_cast<BatchAcks*>(closure);
  {
    std::lock_guard lk(acks->mu);
    size_t i = acks->Settle(natsMsg_GetSubject(msg));
    if (i != std::string::npos && pae != nullptr && acks->out != nullptr) {
      std::string text = pae->ErrText != nullptr && *pae->ErrText != '\0' ? pae->ErrText
                                                                          : natsStatus_GetText(pae->Err);
      (*acks->out)[i] = Fail(Error(text));
    }
  }
  acks->cv.notify_all();
  natsMsg_Destroy(msg);
}

class jetstreamKV final : public KVStore {
 public:
  jetstreamKV(std::shared_ptr<JsHandle> js, kvStore* kv) : js_(std::move(js)), kv_(kv) {}
  ~jetstreamKV() override { kvStore_Destroy(kv_); }

  Status Close() override { return Ok(); }

  Result<GetResult> Get(const Context& ctx, std::string_view key) override {
    if (auto st = CheckKey(key); !st) return Fail(st.error());
    if (auto err = ctx.Err()) return Fail(*err);
    const std::string k(key);
    kvEntry* e = nullptr;
    natsStatus s = kvStore_Get(&e, kv_, k.c_str());
    if (s == NATS_NOT_FOUND) return Fail(ErrKeyNotFound());
    if (s != NATS_OK) return Fail(nats::StatusError(s));
    GetResult out;
    const auto* data = static_cast<const char*>(kvEntry_Value(e));
    if (data != nullptr) out.Value.assign(data, static_cast<size_t>(kvEntry_ValueLen(e)));
    out.Rev = uint64ToBytes(kvEntry_Revision(e));
    kvEntry_Destroy(e);
    return out;
  }

  Result<Revision> Put(const Context& ctx, std::string_view key, std::string_view value,
                       const WriteOpts& opts) override {
    WriteOptions o;
    for (const auto& opt : opts) {
      if (opt) opt(o);
    }
    if (auto st = CheckKey(key); !st) return Fail(st.error());
    if (value.size() > static_cast<size_t>(INT_MAX)) return Fail("value too large");
    if (auto err = ctx.Err()) return Fail(*err);
    const std::string k(key);
    const void* data = value.empty() ? "" : value.data();
    const int len = static_cast<int>(value.size());
    uint64_t rev = 0;
    natsStatus s;
    if (o.PutIfAbsent) {
      // Atomic in the store: a write that expects no entry, or the delete marker it found.
      s = kvStore_Create(&rev, kv_, k.c_str(), data, len);
      if (s != NATS_OK) {
        Error err = nats::StatusError(s);
        if (IsWrongLastSequence(s, err)) return Fail(ErrKeyExists());
        return Fail(err);
      }
    } else if (o.CAS) {
      s = kvStore_Update(&rev, kv_, k.c_str(), data, len, bytesToUint64(*o.CAS));
      if (s != NATS_OK) return Fail(nats::StatusError(s));
    } else {
      s = kvStore_Put(&rev, kv_, k.c_str(), data, len);
      if (s != NATS_OK) return Fail(nats::StatusError(s));
    }
    return uint64ToBytes(rev);
  }

  Result<Revision> Delete(const Context& ctx, std::string_view key, const WriteOpts& opts) override {
    WriteOptions o;
    for (const auto& opt : opts) {
      if (opt) opt(o);
    }
    if (o.CAS) return Fail("CAS on delete is not supported in this library version");
    auto current = Get(ctx, key);
    if (!current) return Fail(current.error());
    if (auto err = ctx.Err()) return Fail(*err);
    const std::string k(key);
    if (natsStatus s = kvStore_Delete(kv_, k.c_str()); s != NATS_OK) return Fail(nats::StatusError(s));
    return current->Rev;
  }

  // Publishes every write without waiting, then waits once for all the acks: the round trips
  // overlap instead of adding up. Publishes of one connection reach the stream in order.
  std::vector<Status> WriteBatch(const Context& ctx, std::span<const WriteOp> ops) override {
    std::vector<Status> out(ops.size(), Ok());
    if (ops.empty()) return out;
    if (auto err = ctx.Err()) {
      std::fill(out.begin(), out.end(), Fail(*err));
      return out;
    }
    auto publisher = TakePublisher(*js_);
    if (!publisher) {
      std::fill(out.begin(), out.end(), Fail(publisher.error()));
      return out;
    }
    jsCtx* js = (*publisher)->js;
    BatchAcks* acks = (*publisher)->acks.get();
    {
      std::lock_guard lk(acks->mu);
      acks->waiting.clear();
      acks->unsettled = 0;
      acks->out = &out;
    }
    const std::string prefix = "$KV." + std::string(kvStore_Bucket(kv_)) + ".";
    for (size_t i = 0; i < ops.size(); ++i) {
      const WriteOp& op = ops[i];
      if (auto st = CheckKey(op.Key); !st) {
        out[i] = Fail(st.error());
        continue;
      }
      if (op.Value.size() > static_cast<size_t>(INT_MAX)) {
        out[i] = Fail("value too large");
        continue;
      }
      const std::string subject = prefix + op.Key;
      natsMsg* m = nullptr;
      const int len = op.Delete ? 0 : static_cast<int>(op.Value.size());
      natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, op.Delete ? nullptr : op.Value.data(), len);
      if (s == NATS_OK && op.Delete) s = natsMsgHeader_Set(m, "KV-Operation", "DEL");
      if (s == NATS_OK) {
        std::lock_guard lk(acks->mu);
        acks->waiting[subject].push_back(i);
        ++acks->unsettled;
      }
      if (s == NATS_OK) s = js_PublishMsgAsync(js, &m, nullptr);
      if (s != NATS_OK) {
        std::lock_guard lk(acks->mu);
        auto it = acks->waiting.find(subject);
        if (it != acks->waiting.end() && !it->second.empty() && it->second.back() == i) {
          it->second.pop_back();
          --acks->unsettled;
        }
        out[i] = Fail(nats::StatusError(s));
      }
      natsMsg_Destroy(m);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    // A batch may hold many writes: its wait grows with it.
    po.MaxWait = WaitBudgetMs(ctx, js_->wait_ms + static_cast<int64_t>(ops.size()));
    natsStatus done = js_PublishAsyncComplete(js, &po);
    if (done != NATS_OK) {
      // Writes still unacknowledged are taken back and reported; their ack no longer counts.
      natsMsgList pending{};
      if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) {
        std::lock_guard lk(acks->mu);
        for (int k = 0; k < pending.Count; ++k) {
          size_t i = acks->Settle(natsMsg_GetSubject(pending.Msgs[k]));
          if (i != std::string::npos) out[i] = Fail(nats::StatusError(done));
        }
        natsMsgList_Destroy(&pending);
      }
    }
    bool settled;
    {
      std::unique_lock lk(acks->mu);
      // An ack being handled right now finishes quickly; one that never comes is a failure.
      settled = acks->cv.wait_for(lk, std::chrono::seconds(1), [acks] { return acks->unsettled == 0; });
      if (!settled) {
        for (auto& [subject, entries] : acks->waiting) {
          for (size_t i : entries) out[i] = Fail(nats::StatusError(done != NATS_OK ? done : NATS_TIMEOUT));
        }
        acks->out = nullptr;
      }
    }
    if (settled) {
      {
        std::lock_guard lk(acks->mu);
        acks->out = nullptr;
      }
      GivePublisherBack(*js_, std::move(*publisher));
    } else {
      // Unsettled acks could still touch the bookkeeping: it is then left to the process, and
      // the context goes.
      (void)(*publisher)->acks.release();
    }
    return out;
  }

  Result<KeysResult> Keys(const Context& ctx, const ListOptions& opts) override {
    KeysResult out;
    auto st = Scan(ctx, /*meta_only=*/true, opts.Prefix, [&](KeyValue&& kv) { out.Keys.push_back(std::move(kv.Key)); });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<ListResult> List(const Context& ctx, const ListOptions& opts) override {
    ListResult out;
    auto st = Scan(ctx, /*meta_only=*/false, opts.Prefix,
                   [&](KeyValue&& kv) { out.Items.push_back(std::move(kv)); });
    if (!st) return Fail(st.error());
    return out;
  }

  Status ListBatches(const Context& ctx, const ListOptions& opts, size_t batch,
                     const std::function<void(std::vector<KeyValue>&&)>& fn) override {
    batch = std::max<size_t>(batch, 1);
    std::vector<KeyValue> part;
    part.reserve(batch);
    auto st = Scan(ctx, /*meta_only=*/false, opts.Prefix, [&](KeyValue&& kv) {
      part.push_back(std::move(kv));
      if (part.size() < batch) return;
      fn(std::move(part));
      part = {};
      part.reserve(batch);
    });
    if (!st) return Fail(st.error());
    if (!part.empty()) fn(std::move(part));
    return Ok();
  }

 private:

  // One read of the whole bucket: the latest entry of every key, in the store's order, up to
  // the end of the values present when it began. Keys without a current value and keys outside
  // the prefix are passed over. `fn` gets each entry (without its value when `meta_only`) on
  // the calling thread. Pull consumers bring the entries in large batches; a large bucket that
  // keeps one entry per key is read in parts at once, each part by a consumer of its own, so
  // that the server sends several parts while this side takes the entries in.
  template <typename Fn>
  Status Scan(const Context& ctx, bool meta_only, const std::string& prefix, Fn&& fn) {
    if (auto err = ctx.Err()) return Fail(*err);
    HeavyTurn turn(*js_, ctx);
    if (!turn.Held()) return Fail(*ctx.Err());
    const std::string bucket = kvStore_Bucket(kv_);
    // An empty bucket is told by its stream's state, without a consumer. A bucket that keeps
    // one entry per key holds nothing but the latest ones: they are read from the start (which
    // spares the server a look-up per entry), and can be read in sequence ranges.
    Range whole;
    uint64_t msgs = 0;
    {
      const std::string stream = "KV_" + bucket;
      jsStreamInfo* si = nullptr;
      jsErrCode jerr{};
      if (js_GetStreamInfo(&si, js_->js, stream.c_str(), nullptr, &jerr) == NATS_OK) {
        msgs = si->State.Msgs;
        if (si->Config != nullptr && si->Config->MaxMsgsPerSubject == 1) {
          whole.first = si->State.FirstSeq;
          whole.last = si->State.LastSeq;
        }
        jsStreamInfo_Destroy(si);
        if (msgs == 0) return Ok();
      }
    }
    std::vector<Range> ranges{whole};
    if (whole.first > 0 && msgs >= 2 * static_cast<uint64_t>(kScanBatch)) {
      const uint64_t parts = std::min<uint64_t>(kScanParts, msgs / kScanBatch);
      const uint64_t span = whole.last - whole.first + 1;
      ranges.clear();
      for (uint64_t i = 0; i < parts; ++i) {
        Range r{whole.first + span * i / parts, whole.first + span * (i + 1) / parts - 1};
        if (i + 1 == parts) r.last = 0;  // the last part also takes what is written meanwhile
        ranges.push_back(r);
      }
    }
    if (ranges.size() == 1) {
      return ReadRange(ctx, bucket, meta_only, prefix, ranges.front(), [&](std::vector<KeyValue>&& part) {
        for (auto& kv : part) fn(std::move(kv));
      });
    }
    // Later parts are read ahead and held until the parts before them have been handed on.
    struct Part {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<std::vector<KeyValue>> ready;
      bool done = false;
      Status status = Ok();
    };
    std::vector<std::unique_ptr<Part>> parts;
    for (size_t i = 0; i < ranges.size(); ++i) parts.push_back(std::make_unique<Part>());
    auto [read_ctx, cancel] = Context::WithCancel(ctx);
    std::vector<std::jthread> readers;
    for (size_t i = 1; i < ranges.size(); ++i) {
      readers.emplace_back([&, i, read_ctx = read_ctx] {
        Part& part = *parts[i];
        Status st = ReadRange(read_ctx, bucket, meta_only, prefix, ranges[i], [&](std::vector<KeyValue>&& got) {
          std::lock_guard lk(part.mu);
          part.ready.push_back(std::move(got));
        });
        {
          std::lock_guard lk(part.mu);
          part.status = std::move(st);
          part.done = true;
        }
        part.cv.notify_all();
      });
    }
    Status result = ReadRange(read_ctx, bucket, meta_only, prefix, ranges.front(), [&](std::vector<KeyValue>&& got) {
      for (auto& kv : got) fn(std::move(kv));
    });
    if (!result) cancel();
    for (size_t i = 1; i < parts.size(); ++i) {
      Part& part = *parts[i];
      for (;;) {
        std::unique_lock lk(part.mu);
        part.cv.wait(lk, [&] { return part.done || !part.ready.empty(); });
        if (part.ready.empty()) {
          if (result && !part.status) result = Fail(part.status.error());
          break;
        }
        std::vector<KeyValue> got = std::move(part.ready.front());
        part.ready.pop_front();
        lk.unlock();
        if (!result) continue;  // a failed read hands nothing on; the others are waited for
        for (auto& kv : got) fn(std::move(kv));
      }
      if (!result) cancel();
    }
    cancel();
    return result;
  }

  // Stream sequences [first, last] of a bucket; last 0: to the end; first 0: the latest entry
  // of every key, whatever the bucket keeps.
  struct Range {
    uint64_t first = 0;
    uint64_t last = 0;
  };

  // Reads the entries of `range` by a pull consumer, handing them to `take` a batch at a time.
  template <typename Take>
  Status ReadRange(const Context& ctx, const std::string& bucket, bool meta_only, const std::string& prefix,
                   const Range& range, Take&& take) {
    const std::string stream = "KV_" + bucket;
    const std::string subjects = "$KV." + bucket + ".";
    const std::string filter = subjects + ">";
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    if (range.first == 0) {
      so.Config.DeliverPolicy = js_DeliverLastPerSubject;
    } else {
      so.Config.DeliverPolicy = js_DeliverByStartSequence;
      so.Config.OptStartSeq = range.first;
    }
    // A pull consumer needs acknowledgements; one per batch settles everything before it.
    so.Config.AckPolicy = js_AckAll;
    // Room for the batches whose acknowledgement is still on its way.
    so.Config.MaxAckPending = 8 * kScanBatch;
    so.Config.HeadersOnly = meta_only;
    // A reader that died leaves no consumer behind for long.
    so.Config.InactiveThreshold = std::chrono::duration_cast<std::chrono::nanoseconds>(kScanInactive).count();
    natsSubscription* sub = nullptr;
    jsErrCode jerr{};
    if (natsStatus s = js_PullSubscribe(&sub, js_->js, filter.c_str(), nullptr, nullptr, &so, &jerr); s != NATS_OK) {
      return Fail(nats::StatusError(s));
    }
    Status result = Ok();
    uint64_t next = range.first;
    for (bool done = false; !done;) {
      if (auto err = ctx.Err()) {
        result = Fail(*err);
        break;
      }
      jsFetchRequest req;
      jsFetchRequest_Init(&req);
      req.Batch = kScanBatch;
      // A part asks for no more than is left of it, so that little is read past its end.
      if (range.last != 0 && next > 0 && next <= range.last) {
        req.Batch = static_cast<int>(std::min<uint64_t>(range.last - next + 1, kScanBatch));
      }
      req.MaxBytes = kScanBatchBytes;
      req.NoWait = true;
      req.Expires = WaitBudgetMs(ctx, js_->wait_ms) * 1'000'000;
      natsMsgList list{};
      natsStatus s = natsSubscription_FetchRequest(&list, sub, &req);
      if (s != NATS_OK && list.Count == 0) {
        // Nothing left to deliver: the entries present at the start have all come.
        if (s == NATS_NOT_FOUND) break;
        Error err = nats::StatusError(s);
        if (auto cerr = ctx.Err()) err = *cerr;
        result = Fail(err);
        break;
      }
      std::vector<KeyValue> got;
      got.reserve(static_cast<size_t>(list.Count));
      for (int i = 0; i < list.Count && !done; ++i) {
        natsMsg* m = list.Msgs[i];
        jsMsgMetaData* meta = nullptr;
        if (natsMsg_GetMetaData(&meta, m) != NATS_OK) continue;
        const uint64_t rev = meta->Sequence.Stream;
        const bool last = meta->NumPending == 0;
        jsMsgMetaData_Destroy(meta);
        if (range.last != 0 && rev > range.last) {
          done = true;  // the next part's
          break;
        }
        if (last || (range.last != 0 && rev == range.last)) done = true;
        next = rev + 1;
        const char* op = nullptr;
        if (natsMsgHeader_Get(m, "KV-Operation", &op) == NATS_OK) continue;  // a delete or purge marker
        const char* subject = natsMsg_GetSubject(m);
        std::string_view key = subject != nullptr ? std::string_view(subject) : std::string_view();
        if (!key.starts_with(subjects)) continue;
        key.remove_prefix(subjects.size());
        if (!key.starts_with(prefix)) continue;
        const char* data = meta_only ? nullptr : natsMsg_GetData(m);
        KeyValue kv{std::string(key), Bytes(), uint64ToBytes(rev)};
        if (data != nullptr) kv.Value.assign(data, static_cast<size_t>(natsMsg_GetDataLength(m)));
        got.push_back(std::move(kv));
      }
      if (list.Count > 0) (void)natsMsg_Ack(list.Msgs[list.Count - 1], nullptr);
      natsMsgList_Destroy(&list);
      if (!got.empty()) take(std::move(got));
    }
    // Ends the consumer too.
    (void)natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return result;
  }

  std::shared_ptr<JsHandle> js_;
  kvStore* kv_;
};

class jetstreamDriver final : public Driver {
 public:
  explicit jetstreamDriver(std::shared_ptr<JsHandle> js) : js_(std::move(js)) {}

  Result<std::shared_ptr<KVStore>> Bucket(std::string_view name) override {
    auto found = Find(name);
    if (!found || *found) return found;
    const std::string bucket(name);
    HeavyTurn turn(*js_, Context::Background());
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = bucket.c_str();
    kvStore* kv = nullptr;
    if (natsStatus s = js_CreateKeyValue(&kv, js_->js, &cfg); s != NATS_OK) {
      return Fail(Wrap(nats::StatusError(s), fmt::format("failed to create bucket {}", Quote(name))));
    }
    return std::shared_ptr<KVStore>(std::make_shared<jetstreamKV>(js_, kv));
  }

  Status Close() override { return Ok(); }

  Result<std::shared_ptr<KVStore>> Find(std::string_view name) override {
    if (auto st = CheckBucketName(name); !st) {
      return Fail(Wrap(st.error(), fmt::format("failed to access bucket {}", Quote(name))));
    }
    const std::string bucket(name);
    HeavyTurn turn(*js_, Context::Background());
    kvStore* kv = nullptr;
    natsStatus s = js_KeyValue(&kv, js_->js, bucket.c_str());
    if (s == NATS_NOT_FOUND) return std::shared_ptr<KVStore>();
    if (s != NATS_OK) {
      return Fail(Wrap(nats::StatusError(s), fmt::format("failed to access bucket {}", Quote(name))));
    }
    return std::shared_ptr<KVStore>(std::make_shared<jetstreamKV>(js_, kv));
  }

 private:
  std::shared_ptr<JsHandle> js_;
};

}  // namespace

namespace {

Result<std::shared_ptr<JsHandle>> NewJsHandle(natsConnection* nc, const jsOptions* opts) {
  auto handle = std::make_shared<JsHandle>();
  jsOptions o;
  jsOptions_Init(&o);
  if (opts != nullptr) o = *opts;
  if (o.Wait > 0) handle->wait_ms = o.Wait;
  handle->nc = nc;
  natsStatus s = natsConnection_JetStream(&handle->js, nc, &o);
  if (s != NATS_OK) {
    handle->js = nullptr;
    return Fail(Wrap(nats::StatusError(s), "failed to create jetstream context"));
  }
  return handle;
}

}  // namespace

Result<std::shared_ptr<Driver>> NewJetStreamDriver(natsConnection* nc, const jsOptions* opts) {
  auto handle = NewJsHandle(nc, opts);
  if (!handle) return Fail(handle.error());
  return std::shared_ptr<Driver>(std::make_shared<jetstreamDriver>(std::move(*handle)));
}

const Error& ErrBucketNotFound() {
  static const Error err("bucket not found");
  return err;
}

Result<std::shared_ptr<KVStore>> BindJetStreamBucket(natsConnection* nc, std::string_view name,
                                                     const jsOptions* opts) {
  if (auto st = CheckBucketName(name); !st) return Fail(st.error());
  auto handle = NewJsHandle(nc, opts);
  if (!handle) return Fail(handle.error());
  const std::string bucket(name);
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, (*handle)->js, bucket.c_str());
  if (s == NATS_NOT_FOUND) return Fail(ErrBucketNotFound());
  if (s != NATS_OK) return Fail(nats::StatusError(s));
  return std::shared_ptr<KVStore>(std::make_shared<jetstreamKV>(std::move(*handle), kv));
}

}  // namespace velka::kvstore
