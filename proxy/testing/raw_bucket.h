#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

namespace velka::testing {

// Direct libnats access to one JetStream key-value bucket, for tests that set up a bucket or
// look at exactly what was stored in it.
class RawBucket {
 public:
  // Connects to `url` and creates the bucket (or binds to it when it exists).
  RawBucket(const std::string& url, const std::string& bucket);
  ~RawBucket();
  RawBucket(const RawBucket&) = delete;
  RawBucket& operator=(const RawBucket&) = delete;

  bool Ok() const { return kv_ != nullptr; }
  // The latest value, or nullopt when absent or deleted.
  std::optional<std::string> Get(const std::string& key);
  // The revision of the latest value; 0 when absent or deleted.
  uint64_t Revision(const std::string& key);
  void Put(const std::string& key, std::string_view value);
  void Delete(const std::string& key);
  // Every key that holds a value, sorted.
  std::vector<std::string> Keys();

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
};

}  // namespace velka::testing
