#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace velka::kvstore {

// Raw bytes (values and revisions); std::string carries any byte.
using Bytes = std::string;

// One version of a key: the store's 64-bit revision in 8 big-endian bytes.
using Revision = Bytes;

// The revision number in 8 big-endian bytes.
Revision uint64ToBytes(uint64_t value);
// The number of an 8-byte revision; any other length reads as 0.
uint64_t bytesToUint64(std::string_view revision);

// The key has no current value (never written, or deleted).
const Error& ErrKeyNotFound();
// A put-if-absent write found a current value.
const Error& ErrKeyExists();
// The store cannot carry out a put-if-absent write (never returned by the JetStream driver).
const Error& ErrUnsupported();

// Options of one write.
struct WriteOptions {
  std::optional<Revision> CAS;
  bool PutIfAbsent = false;
};

// Changes a WriteOptions in place; applied in order to fresh options.
using WriteOpt = std::function<void(WriteOptions&)>;
using WriteOpts = std::vector<WriteOpt>;

// Write only when the key has no current value.
WriteOpt WithPutIfAbsent();

// Selects the keys whose bytes begin with Prefix (every key when empty).
struct ListOptions {
  std::string Prefix;
};

// The keys of a Keys call.
struct KeysResult {
  std::vector<std::string> Keys;
};

// One key with its value and revision.
struct KeyValue {
  std::string Key;
  Bytes Value;
  Revision Rev;
};

// The entries of a List call.
struct ListResult {
  std::vector<KeyValue> Items;
};

// The value of a Get with its revision.
struct GetResult {
  Bytes Value;
  Revision Rev;
};

// One write of a batch: the value under the key, or a delete of the key. The value is viewed,
// not copied: what it views must outlive the batch's call.
struct WriteOp {
  std::string Key;
  std::string_view Value;
  bool Delete = false;
};

// One bucket of keys. Safe to use from many threads at once.
class KVStore {
 public:
  virtual ~KVStore() = default;
  virtual Status Close() = 0;
  // The revision of the last value before the delete.
  virtual Result<Revision> Delete(const Context& ctx, std::string_view key, const WriteOpts& opts = {}) = 0;
  virtual Result<GetResult> Get(const Context& ctx, std::string_view key) = 0;
  virtual Result<KeysResult> Keys(const Context& ctx, const ListOptions& opts) = 0;
  virtual Result<ListResult> List(const Context& ctx, const ListOptions& opts) = 0;
  // The revision of the new value.
  virtual Result<Revision> Put(const Context& ctx, std::string_view key, std::string_view value,
                               const WriteOpts& opts = {}) = 0;
  // Carries out many unconditional writes and gives the outcome of each, in order. Writes of
  // one key take effect in the order given. A delete of a key without a value is no failure.
  // The default writes one after another; a store may overlap them.
  virtual std::vector<Status> WriteBatch(const Context& ctx, std::span<const WriteOp> ops);
  // Lists like List, handing the entries to `fn` in batches of up to `batch` (the last may be
  // smaller) as they arrive, in the store's order, on the calling thread; `fn` should be quick,
  // the read waits for it. The default lists everything first.
  virtual Status ListBatches(const Context& ctx, const ListOptions& opts, size_t batch,
                             const std::function<void(std::vector<KeyValue>&&)>& fn);
};

// Opens buckets by name, creating them on first use. Safe to use from many threads at once.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::shared_ptr<KVStore>> Bucket(std::string_view name) = 0;
  virtual Status Close() = 0;
  // The bucket with that name when it exists, or null; never creates one. For readers, to
  // whom a bucket nobody has written is the same as an empty one: every bucket costs the
  // server open files and memory for as long as it exists.
  virtual Result<std::shared_ptr<KVStore>> Find(std::string_view name) = 0;
};

}  // namespace velka::kvstore
