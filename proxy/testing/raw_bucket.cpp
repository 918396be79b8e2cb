/*
 * Reads and writes one JetStream key-value bucket through a NATS connection of its own, so a test
 * can look at or change what other clients of the server stored. The constructor goes from
 * connection to JetStream context to bucket and reports a failed step as a test failure; the other
 * methods work on the resulting handle, and the destructor frees whatever was reached.
 */
#include "proxy/testing/raw_bucket.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nats/nats.h>

namespace velka::testing {

RawBucket::RawBucket(const std::string& url, const std::string& bucket) {
  if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) {
    ADD_FAILURE() << "cannot connect to " << url;
    return;
  }
  if (natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) {
    ADD_FAILURE() << "no JetStream context";
    return;
  }
  // An existing bucket is opened as it is, with its own settings; only when that fails is one
  // created with the library's defaults.
  if (js_KeyValue(&kv_, js_, bucket.c_str()) == NATS_OK) return;
  kv_ = nullptr;
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = bucket.c_str();
  if (js_CreateKeyValue(&kv_, js_, &cfg) != NATS_OK) {
    kv_ = nullptr;
    ADD_FAILURE() << "cannot create bucket " << bucket;
  }
}

RawBucket::~RawBucket() {
  // Handles are freed in the reverse order of their making, since the bucket rests on the context
  // and the context on the connection.
  if (kv_ != nullptr) kvStore_Destroy(kv_);
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

std::optional<std::string> RawBucket::Get(const std::string& key) {
  kvEntry* e = nullptr;
  if (kv_ == nullptr || kvStore_Get(&e, kv_, key.c_str()) != NATS_OK) return std::nullopt;
  const char* data = static_cast<const char*>(kvEntry_Value(e));
  // The length comes from the entry, so zero bytes inside a value survive. A stored empty value
  // gives "", which differs from the nullopt of a missing key.
  std::string value = data == nullptr ? "" : std::string(data, kvEntry_ValueLen(e));
  kvEntry_Destroy(e);
  return value;
}

// Stream sequence numbers start at 1, so 0 can stand for a key that could not be read.
uint64_t RawBucket::Revision(const std::string& key) {
  kvEntry* e = nullptr;
  if (kv_ == nullptr || kvStore_Get(&e, kv_, key.c_str()) != NATS_OK) return 0;
  uint64_t rev = kvEntry_Revision(e);
  kvEntry_Destroy(e);
  return rev;
}

void RawBucket::Put(const std::string& key, std::string_view value) {
  uint64_t rev = 0;
  // ASSERT_EQ returns from this method only: the test is marked failed, but its caller carries on.
  ASSERT_EQ(kvStore_Put(&rev, kv_, key.c_str(), value.data(), static_cast<int>(value.size())), NATS_OK);
}

void RawBucket::Delete(const std::string& key) { ASSERT_EQ(kvStore_Delete(kv_, key.c_str()), NATS_OK); }

std::vector<std::string> RawBucket::Keys() {
  std::vector<std::string> out;
  kvKeysList list{};
  natsStatus s = kvStore_Keys(&list, kv_, nullptr);
  if (s == NATS_OK) {
    // The names belong to the list, so they are copied before it is destroyed. A failed listing
    // gives an empty result without a test failure.
    for (int i = 0; i < list.Count; ++i) out.emplace_back(list.Keys[i]);
    kvKeysList_Destroy(&list);
  }
  // Sorted so that tests can compare with a fixed list, whatever order the server delivers.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velka::testing
