#pragma once

#include <map>
#include <memory>
#include <string>

#include "proxy/storage/base/storage.h"
#include "proxy/storage/component/jetstream_state_store.h"

namespace velka::storage {

// Record storage over the in-process JetStream state-store component.
class ComponentStorage : public ProviderStorage {
 public:
  ComponentStorage(std::unique_ptr<JetStreamStateStore> state_store, std::string key_prefix);

  Status BulkDelete(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::map<std::string, std::string>> BulkGet(const Context& ctx, const std::vector<std::string>& keys) override;
  Status Delete(const Context& ctx, const std::string& key) override;
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) override;
  Status Set(const Context& ctx, const std::string& key, std::string_view value) override;

 private:
  std::unique_ptr<JetStreamStateStore> stateStore_;
};

// Settings: "storeType" (only "jetstream"), "natsURL", "bucket". The component opens its own
// NATS connection and binds to the existing bucket.
Result<std::shared_ptr<ComponentStorage>> NewComponentStorage(const std::map<std::string, std::string>& settings,
                                                              const std::string& key_prefix);

}  // namespace velka::storage
