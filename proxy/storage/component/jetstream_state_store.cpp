#include "proxy/storage/component/jetstream_state_store.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <nats/nats.h>

#include "shared/kvstore/names.h"
#include "shared/nats/connection.h"

namespace velka::storage {

namespace {

// Concurrent reads of one bulk read; more buys nothing against a local server.
constexpr size_t kMaxBulkReaders = 8;

Error NatsError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last == s && text != nullptr && *text != '\0') return Error(fmt::format("nats: {}", text));
  return Error(fmt::format("nats: {}", natsStatus_GetText(s)));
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

struct JetStreamStateStore::Conn {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;

  ~Conn() {
    if (kv != nullptr) kvStore_Destroy(kv);
    if (js != nullptr) jsCtx_Destroy(js);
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

  auto conn = std::make_unique<Conn>();
  const auto connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(2));
  auto nc = nats::Connect(url, std::string(name), connect_timeout);
  if (!nc) return Fail(fmt::format("nats: {}", nc.error().Message()));
  conn->nc = *nc;

  jsOptions js_opts;
  jsOptions_Init(&js_opts);
  js_opts.Wait = std::min<int64_t>(timeout.count(), 5000);
  natsStatus s = natsConnection_JetStream(&conn->js, conn->nc, &js_opts);
  if (s != NATS_OK) return Fail(NatsError(s));
  // The bucket is made by the server's set-up; the store only binds to it.
  s = js_KeyValue(&conn->kv, conn->js, bucket.c_str());
  if (s == NATS_NOT_FOUND) return Fail("nats: bucket not found");
  if (s != NATS_OK) return Fail(NatsError(s));
  conn_ = std::move(conn);
  log_.Debug("JetStream state store bound", "bucket", bucket);
  return Ok();
}

Result<std::string> JetStreamStateStore::Get(const Context& ctx, const std::string& key) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  auto k = StoredKey(key);
  if (!k) return Fail(k.error());
  kvEntry* entry = nullptr;
  natsStatus s = kvStore_Get(&entry, conn_->kv, k->c_str());
  if (s == NATS_NOT_FOUND) return Fail(ErrStateKeyNotFound());
  if (s != NATS_OK) return Fail(NatsError(s));
  const void* data = kvEntry_Value(entry);
  std::string value = data == nullptr ? std::string() : std::string(static_cast<const char*>(data), kvEntry_ValueLen(entry));
  kvEntry_Destroy(entry);
  return value;
}

Status JetStreamStateStore::Set(const Context& ctx, const std::string& key, std::string_view value) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  auto k = StoredKey(key);
  if (!k) return Fail(k.error());
  uint64_t rev = 0;
  natsStatus s = kvStore_Put(&rev, conn_->kv, k->c_str(), value.data(), static_cast<int>(value.size()));
  if (s != NATS_OK) return Fail(NatsError(s));
  return Ok();
}

Status JetStreamStateStore::Delete(const Context& ctx, const std::string& key) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  auto k = StoredKey(key);
  if (!k) return Fail(k.error());
  natsStatus s = kvStore_Delete(conn_->kv, k->c_str());
  if (s != NATS_OK) return Fail(NatsError(s));
  return Ok();
}

Result<std::vector<StateBulkItem>> JetStreamStateStore::BulkGet(const Context& ctx,
                                                               const std::vector<std::string>& keys) {
  if (conn_ == nullptr) return Fail("nats: state store is not initialised");
  if (auto err = ctx.Err()) return Fail(*err);
  std::vector<StateBulkItem> items(keys.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < keys.size(); i = next++) {
      items[i].key = keys[i];
      auto value = Get(ctx, keys[i]);
      if (value) {
        items[i].value = std::move(*value);
      } else {
        items[i].error = value.error();
      }
    }
  };
  const size_t readers = std::min(keys.size(), kMaxBulkReaders);
  {
    std::vector<std::jthread> pool;
    pool.reserve(readers > 0 ? readers - 1 : 0);
    for (size_t i = 1; i < readers; ++i) pool.emplace_back(work);
    work();
  }
  return items;
}

Status JetStreamStateStore::BulkDelete(const Context& ctx, const std::vector<std::string>& keys) {
  std::optional<Error> first;
  for (const auto& key : keys) {
    if (auto st = Delete(ctx, key); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace velka::storage
