#pragma once

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kubernetes/kube/schema.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/kvstore/kvstore.h"

namespace velka::kclient {

using kube::GroupVersionResource;

// One object to write: where it goes and its JSON text.
struct StoreEntry {
  std::string Namespace;
  std::string Name;
  std::string Data;
};

// One object for WriteAll: where it goes, the version of its state and its JSON text, with what
// holds the text (see Write).
struct StoreWrite {
  std::string_view Namespace;
  std::string_view Name;
  std::string_view Version;
  std::string_view Data;
  std::shared_ptr<const void> Owner;
};

// An object's key with the version of it that the store holds.
struct StoredVersion {
  std::string Key;
  std::string Version;
};

// One agent's persistent objects, as JSON, per resource type; lasts across restarts.
class Store {
 public:
  virtual ~Store() = default;

  // Releases what the store holds open; the store stays usable.
  virtual Status Cleanup() = 0;
  virtual Status Delete(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) = 0;
  // The values of the resource in `ns` (every value when `ns` is empty), in the store's order.
  virtual Result<std::vector<std::string>> List(const GroupVersionResource& gvr, std::string_view ns) = 0;
  // Writes `data` under the object's key, replacing any earlier value.
  virtual Status Put(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                     std::string_view data) = 0;
  // The keys ("<ns>/<name>" or "<name>") of the resource in `ns` (every key when empty).
  virtual Result<std::vector<std::string>> Keys(const GroupVersionResource& gvr, std::string_view ns) = 0;

  // Reads the values of the resource in `ns` like List and has them decoded while the read
  // goes on: `decode` gets batches of values, each with the index of its first value in the
  // store's order, on up to `workers` threads at once. Gives the number of values once every
  // batch is decoded. The default lists, then decodes.
  virtual Result<size_t> ListDecoded(const GroupVersionResource& gvr, std::string_view ns, size_t workers,
                                     const std::function<void(size_t first, std::vector<std::string>& values)>& decode);

  // Writes many objects of one resource; the outcome of each entry, in order. The default
  // writes one after another; stores may overlap the writes.
  virtual std::vector<Status> PutMany(const GroupVersionResource& gvr, std::span<const StoreEntry> entries);
  // Deletes (through Erase, so queued where Erase queues) the entries of the resource in `ns`
  // (all namespaces when empty) whose key is not in `keep`: what a complete list of the resource
  // no longer holds. Gives the number deleted; a failure stops at the first failed read or delete.
  virtual Result<size_t> Prune(const GroupVersionResource& gvr, std::string_view ns,
                               const std::set<std::string, std::less<>>& keep);
  // Prune without waiting: the keys to drop are found and their deletes queued off the
  // caller's thread, and a key that a Write or Erase changed after the call is left as that
  // change made it. Flush waits for it too. What it removed or failed to is logged. The default
  // prunes at once.
  virtual Status PruneLater(const GroupVersionResource& gvr, std::string ns, std::set<std::string, std::less<>> keep);

  // Queues the object for writing and returns at once; `version` tells the object's states
  // apart (see ObjectVersion). Nothing is written when the store holds that version already or
  // is about to write it. A write that fails is retried until it succeeds or a newer change of
  // the key replaces it. A queued value is kept by `owner` when one is given (what `data` is
  // part of, which must not change), else copied. The default writes at once and gives the
  // outcome.
  virtual Status Write(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                       std::string_view version, std::string_view data, std::shared_ptr<const void> owner = nullptr);
  // Write for many objects of one resource at once: the entries that failed (their index and
  // why), after trying them all.
  virtual std::vector<std::pair<size_t, Error>> WriteAll(const GroupVersionResource& gvr,
                                                         std::span<const StoreWrite> writes);
  // Queues a delete of the object's key, ordered after the key's earlier writes. The default
  // deletes at once.
  virtual Status Erase(const GroupVersionResource& gvr, std::string_view ns, std::string_view name);
  // Notes the versions that the store holds (just read from it), so they are not written back.
  virtual void Remember(const GroupVersionResource& gvr, std::span<const StoredVersion> versions);
  // Waits until everything queued before the call has been written; when `ctx` ends first, an
  // error tells how many writes are still waiting.
  virtual Status Flush(const Context& ctx);
};

// The version of an object's state for Write: its resource version, or, when it has none, a
// digest of its text.
std::string ObjectVersion(std::string_view resource_version, std::string_view text);

// The bucket of a resource type: the prefix and "_" (when the prefix is not empty), then
// group (or "core"), version and resource joined by "_" with every "." of that part made "_".
std::string BucketForGVR(std::string_view prefix, const GroupVersionResource& gvr);
// The key of an object: "<ns>/<name>", or the name alone when `ns` is empty.
std::string StoreKey(std::string_view ns, std::string_view name);

// Core v1 secrets are never written to the persistent store.
bool IsSecretResource(const GroupVersionResource& gvr);

// A Store in JetStream key-value buckets, one per resource type, named with `prefix`
// ("proxy-<agent id>"). Bucket handles are opened once and kept. Safe from any thread.
// Fails with "kvstore driver cannot be nil" without a driver.
Result<std::shared_ptr<Store>> NewJetStreamStore(std::shared_ptr<kvstore::Driver> driver, std::string prefix);

}  // namespace velka::kclient
