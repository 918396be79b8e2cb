/*
 * Keeps string values in a JetStream key-value bucket over a NATS connection of its own. Init has
 * to succeed first: until then conn_ is null and the data methods return an error. Each data call
 * checks the context, turns the caller's key into its stored form and then talks to the bucket.
 * Driver errors come back with a "nats: " prefix, except that a missing key maps to
 * ErrStateKeyNotFound so that callers can recognise it. The bulk methods use one listing or one
 * batch instead of a request per key.
 */
#include "proxy/storage/component/jetstream_state_store.h"

#include <algorithm>
#include <unordered_map>

#include <nats/nats.h>

#include "shared/kvstore/jetstream.h"
#include "shared/kvstore/names.h"
#include "shared/nats/connection.h"

namespace velka::storage {

namespace {

// A failure of the key-value driver as this store reports it.
Error StoreError(const Error& err) {
  // Replaced and not merely prefixed, so that callers can test for absence with Is.
  if (Is(err, kvstore::ErrKeyNotFound())) return ErrStateKeyNotFound();
  return Error(fmt::format("nats: {}", err.Message()));
}

}  // namespace

const Error& ErrStateKeyNotFound() {
  static const Error err("nats: key not found");
  return err;
}

const Error& ErrStateInvalidKey() {
  static const Error err("nats: invalid key");
  return err;
}

// The store's own connection and the bucket over it, through the same key-value driver as the
// object cache uses.
struct JetStreamStateStore::Conn {
  // Owned by this struct; the destructor closes and destroys it.
  natsConnection* nc = nullptr;
  std::shared_ptr<kvstore::KVStore> kv;

  ~Conn() {
    // The bucket handle was bound to nc, so it is released while the connection still exists.
    kv.reset();
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
  }
};

JetStreamStateStore::JetStreamStateStore(logger::ExtendedLogger log) : log_(std::move(log)) {}

JetStreamStateStore::~JetStreamStateStore() = default;

std::string JetStreamStateStore::Escape(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // The bounds check lets a single pipe at the end stay as it is. Skipping the second pipe means
    // that it cannot start another pair, so "a|||b" gives "a.|b".
    if (key[i] == '|' && i + 1 < key.size() && key[i + 1] == '|') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(key[i]);
    }
  }
  return out;
}

Result<std::string> JetStreamStateStore::StoredKey(std::string_view key) {
  std::string stored = Escape(key);
  if (auto st = kvstore::CheckKey(stored); !st) {
    // The message keeps the details of the check, while the wrapped ErrStateInvalidKey lets
    // callers match the kind of error with Is.
    return Fail(Error(fmt::format("nats: {}", st.error().Message()), ErrStateInvalidKey()));
  }
  return stored;
}

Status JetStreamStateStore::Init(const std::map<std::string, std::string>& properties, std::string_view name,
                                 std::chrono::milliseconds timeout) {
  auto prop = [&](const char* key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
  };
  const std::string url = prop("natsURL");
  const std::string bucket = prop("bucket");
  if (url.empty()) return Fail("missing nats URL");
  if (bucket.empty()) return Fail("missing bucket name");
  if (auto st = kvstore::CheckBucketName(bucket); !st) return Fail(fmt::format("nats: {}", st.error().Message()));

  // Held locally until all steps have succeeded. An early return destroys it, which closes a
  // connection that was already opened and leaves conn_ untouched.
  auto conn = std::make_unique<Conn>();
  // A timeout of 30 s is cut to 2 s here, while a shorter one such as 500 ms is kept.
  const auto connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(2));
  auto nc = nats::Connect(url, std::string(name), connect_timeout);
  if (!nc) return Fail(fmt::format("nats: {}", nc.error().Message()));
  conn->nc = *nc;

  jsOptions js_opts;
  jsOptions_Init(&js_opts);
  // Counted in milliseconds, so 30 s gives min(30000, 5000) = 5000.
  js_opts.Wait = std::min<int64_t>(timeout.count(), 5000);
  // The bucket is made by the server's set-up; the store only binds to it.
  auto kv = kvstore::BindJetStreamBucket(conn->nc, bucket, &js_opts);
  if (!kv) {
    if (Is(kv.error(), kvstore::ErrBucketNotFound())) return Fail("nats: bucket not found");
    return Fail(StoreError(kv.error()));
  }
  conn->kv = std::move(*kv);
  // Set last, so a non-null conn_ means that both the connection and the bucket are ready.
  conn_ = std::move(conn);
  log_.Debug("JetStream state store bound", "bucket", bucket);
  return Ok();
}

Result<std::string> JetStreamStateStore::Get(const Context& ctx, const std::string& key) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  auto k = StoredKey(key);
  if (!k) return Fail(k.error());
  auto entry = conn_->kv->Get(ctx, *k);
  if (!entry) return Fail(StoreError(entry.error()));
  return std::move(entry->Value);
}

Status JetStreamStateStore::Set(const Context& ctx, const std::string& key, std::string_view value) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  auto k = StoredKey(key);
  if (!k) return Fail(k.error());
  if (auto rev = conn_->kv->Put(ctx, *k, value); !rev) return Fail(StoreError(rev.error()));
  return Ok();
}

Status JetStreamStateStore::Delete(const Context& ctx, const std::string& key) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  auto k = StoredKey(key);
  if (!k) return Fail(k.error());
  // Deleting a key without a value is no failure.
  auto rev = conn_->kv->Delete(ctx, *k);
  if (!rev && !Is(rev.error(), kvstore::ErrKeyNotFound())) return Fail(StoreError(rev.error()));
  return Ok();
}

Result<std::vector<StateBulkItem>> JetStreamStateStore::BulkGet(const Context& ctx,
                                                               const std::vector<std::string>& keys) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  // One watch over the bucket reads every value at once; the keys asked for are picked out.
  std::vector<StateBulkItem> items(keys.size());
  // Maps a stored key to the positions that asked for it: {"a", "x", "a"} gives a -> 0, 2 and x ->
  // 1. "a||b" and "a.b" share one entry, as both are stored as "a.b".
  std::unordered_map<std::string, std::vector<size_t>> wanted;
  for (size_t i = 0; i < keys.size(); ++i) {
    items[i].key = keys[i];
    auto k = StoredKey(keys[i]);
    if (!k) {
      items[i].error = k.error();
      continue;
    }
    wanted[*k].push_back(i);
  }
  // With no valid key left, the bucket need not be listed; the items already carry their errors.
  if (wanted.empty()) return items;
  auto all = conn_->kv->List(ctx, {});
  if (!all) return Fail(StoreError(all.error()));
  for (auto& entry : all->Items) {
    auto it = wanted.find(entry.Key);
    if (it == wanted.end()) continue;
    // Copied and not moved, because several positions may need the same value.
    for (size_t i : it->second) items[i].value = entry.Value;
    // Removing what was found leaves in wanted exactly the keys without a value, which the loop
    // below marks as not found.
    wanted.erase(it);
  }
  for (const auto& [key, indexes] : wanted) {
    for (size_t i : indexes) items[i].error = ErrStateKeyNotFound();
  }
  return items;
}

Status JetStreamStateStore::BulkDelete(const Context& ctx, const std::vector<std::string>& keys) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  // One batch of deletes with one wait for the acknowledgements.
  std::optional<Error> first;
  std::vector<kvstore::WriteOp> ops;
  ops.reserve(keys.size());
  for (const auto& key : keys) {
    auto k = StoredKey(key);
    if (!k) {
      if (!first) first = k.error();
      continue;
    }
    ops.push_back(kvstore::WriteOp{std::move(*k), {}, true});
  }
  for (const auto& st : conn_->kv->WriteBatch(ctx, ops)) {
    if (!st && !first) first = StoreError(st.error());
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace velka::storage
