#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "proxy/storage/base/storage.h"
#include "proxy/storage/dapr/dapr_client.h"

namespace velka::storage {

// Record storage over a Dapr sidecar's state store (keys unprefixed).
class DaprStorage : public ProviderStorage {
 public:
  DaprStorage(std::unique_ptr<DaprClient> client, std::string store_name);

  Status BulkDelete(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::map<std::string, std::string>> BulkGet(const Context& ctx, const std::vector<std::string>& keys) override;
  Status Delete(const Context& ctx, const std::string& key) override;
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) override;
  Status Set(const Context& ctx, const std::string& key, std::string_view value) override;

  const std::string& StoreName() const { return storeName_; }

 private:
  std::unique_ptr<DaprClient> client_;
  std::string storeName_;
};

// How NewDaprStorage waits for the sidecar. Tests shorten the waits and name the address.
struct DaprConnectOptions {
  std::string address;  // empty: DaprClient::DefaultAddress()
  std::chrono::milliseconds retryInterval{500};
  std::chrono::milliseconds giveUpAfter{30'000};
  std::chrono::milliseconds probeTimeout{5'000};
};

// Waits until the sidecar answers a read of "test_key" from the store, trying every
// retryInterval until giveUpAfter has passed.
Result<std::shared_ptr<DaprStorage>> NewDaprStorage(const std::string& store_name);
Result<std::shared_ptr<DaprStorage>> NewDaprStorage(const std::string& store_name, const DaprConnectOptions& options);

}  // namespace velka::storage
