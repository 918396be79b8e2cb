#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace velka::storage {

// The store's answer for a key it holds no value for (never written, or deleted).
const Error& ErrStateKeyNotFound();
// The refusal of a key that is not a valid key of the bucket; the error that carries it says
// what is wrong ("nats: invalid key: empty").
const Error& ErrStateInvalidKey();

// One key's answer of a bulk read: its value, or the error of its read.
struct StateBulkItem {
  std::string key;
  std::string value;
  std::optional<Error> error;
};

// The state-store component over a JetStream key-value bucket, with its own NATS connection.
// Every "||" in a key is stored as "."; keys are checked against the bucket's key rules before
// any request, so no key can ever act as a subject wildcard or make the server drop the
// connection. Safe for use from any thread.
class JetStreamStateStore {
 public:
  explicit JetStreamStateStore(logger::ExtendedLogger log);
  ~JetStreamStateStore();
  JetStreamStateStore(const JetStreamStateStore&) = delete;
  JetStreamStateStore& operator=(const JetStreamStateStore&) = delete;

  // Connects to "natsURL" and binds to the existing bucket "bucket" within `timeout`.
  Status Init(const std::map<std::string, std::string>& properties, std::string_view name,
              std::chrono::milliseconds timeout);

  // ErrStateKeyNotFound when the bucket holds no value for the key.
  Result<std::string> Get(const Context& ctx, const std::string& key);
  Status Set(const Context& ctx, const std::string& key, std::string_view value);
  Status Delete(const Context& ctx, const std::string& key);
  // Reads the keys concurrently; each item carries its value or its own error.
  Result<std::vector<StateBulkItem>> BulkGet(const Context& ctx, const std::vector<std::string>& keys);
  // Deletes every key; the first failure is returned after all were tried.
  Status BulkDelete(const Context& ctx, const std::vector<std::string>& keys);

  // The key as stored in the bucket ("||" written as ".").
  static std::string Escape(std::string_view key);
  // The key as stored, or ErrStateInvalidKey (with what is wrong) when the bucket's key rule
  // (kvstore::CheckKey) refuses it.
  static Result<std::string> StoredKey(std::string_view key);

 private:
  struct Conn;
  logger::ExtendedLogger log_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace velka::storage
