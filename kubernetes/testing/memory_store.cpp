/*
 * Keeps objects as text in a map of buckets, one bucket per resource, each mapping a store key to
 * its value. One mutex guards the data, the call counters and the error set for writes, so a test
 * can inspect the store while the code under test uses it on other threads.
 */
#include "kubernetes/testing/memory_store.h"

#include "shared/kvstore/kvstore.h"

namespace velka::kclient::testing {

std::string MemoryStore::Bucket(const GroupVersionResource& gvr) { return BucketForGVR("", gvr); }

Status MemoryStore::Cleanup() {
  std::lock_guard lk(mu_);
  ++cleanups_;
  return Ok();
}

Status MemoryStore::Delete(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) {
  std::lock_guard lk(mu_);
  // Counted before the failure check, so writes that are made to fail show up in the counters too.
  ++deletes_;
  if (write_error_) return Fail(*write_error_);
  auto& bucket = data_[Bucket(gvr)];
  auto it = bucket.find(StoreKey(ns, name));
  // Deleting a missing key is an error, and the caller can find the key-not-found cause inside the
  // wrapped one.
  if (it == bucket.end()) return Fail(Wrap(kvstore::ErrKeyNotFound(), "jetstream delete failed"));
  bucket.erase(it);
  return Ok();
}

Result<std::vector<std::string>> MemoryStore::List(const GroupVersionResource& gvr, std::string_view ns) {
  std::lock_guard lk(mu_);
  ++lists_;
  std::vector<std::string> out;
  // The slash keeps namespace "dev" from matching keys that start with "dev2/"; an empty namespace
  // gives an empty prefix, which matches every key of the resource.
  const std::string prefix = ns.empty() ? "" : std::string(ns) + "/";
  for (const auto& [key, value] : data_[Bucket(gvr)]) {
    if (key.starts_with(prefix)) out.push_back(value);
  }
  return out;
}

Status MemoryStore::Put(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                        std::string_view data) {
  std::lock_guard lk(mu_);
  ++puts_;
  if (write_error_) return Fail(*write_error_);
  data_[Bucket(gvr)][StoreKey(ns, name)] = std::string(data);
  return Ok();
}

// Filters like List but returns the keys, and is not counted in lists().
Result<std::vector<std::string>> MemoryStore::Keys(const GroupVersionResource& gvr, std::string_view ns) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  const std::string prefix = ns.empty() ? "" : std::string(ns) + "/";
  for (const auto& [key, value] : data_[Bucket(gvr)]) {
    if (key.starts_with(prefix)) out.push_back(key);
  }
  return out;
}

std::optional<std::string> MemoryStore::Value(const GroupVersionResource& gvr, std::string_view key) const {
  std::lock_guard lk(mu_);
  // Uses find because operator[] would add a bucket, which a const read cannot do.
  auto b = data_.find(Bucket(gvr));
  if (b == data_.end()) return std::nullopt;
  auto it = b->second.find(std::string(key));
  if (it == b->second.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryStore::KeysOf(const GroupVersionResource& gvr) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (auto b = data_.find(Bucket(gvr)); b != data_.end()) {
    for (const auto& [key, value] : b->second) out.push_back(key);
  }
  return out;
}

void MemoryStore::FailWritesWith(std::optional<Error> err) {
  std::lock_guard lk(mu_);
  // Put and Delete fail with this error until nullopt clears it; reads go on working.
  write_error_ = std::move(err);
}

int MemoryStore::puts() const {
  std::lock_guard lk(mu_);
  return puts_;
}
int MemoryStore::deletes() const {
  std::lock_guard lk(mu_);
  return deletes_;
}
int MemoryStore::lists() const {
  std::lock_guard lk(mu_);
  return lists_;
}
int MemoryStore::cleanups() const {
  std::lock_guard lk(mu_);
  return cleanups_;
}

}  // namespace velka::kclient::testing
