#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace velka::storage {

// One key's answer of a sidecar bulk read. A key the store does not hold comes back with an
// empty value and no error.
struct DaprBulkItem {
  std::string key;
  std::string value;
  std::string error;
};

// A client of the Dapr sidecar's HTTP state API (plain HTTP on the loopback address).
// Safe for use from any thread.
class DaprClient {
 public:
  // `address` is "host:port".
  explicit DaprClient(std::string address);
  ~DaprClient();
  DaprClient(const DaprClient&) = delete;
  DaprClient& operator=(const DaprClient&) = delete;

  // The sidecar's address: 127.0.0.1 and DAPR_HTTP_PORT (default 3500).
  static Result<std::string> DefaultAddress();

  // The value, or nullopt when the store holds none.
  Result<std::optional<std::string>> GetState(const Context& ctx, const std::string& store, const std::string& key);
  Status SaveState(const Context& ctx, const std::string& store, const std::string& key, std::string_view value);
  Status DeleteState(const Context& ctx, const std::string& store, const std::string& key);
  Result<std::vector<DaprBulkItem>> GetBulkState(const Context& ctx, const std::string& store,
                                                 const std::vector<std::string>& keys);

  const std::string& Address() const { return address_; }

 private:
  struct Response {
    long status = 0;
    std::string body;
  };
  Result<Response> Do(const Context& ctx, const char* method, const std::string& path, const std::string* body);
  std::string StatePath(const std::string& store, const std::string* key) const;

  struct Pool;
  std::string address_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace velka::storage
