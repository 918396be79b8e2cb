/*
 * Picks the record storage by kind and returns it through the common interface; errors from
 * building it pass through unchanged.
 */
#include "proxy/storage/storage.h"

#include "proxy/storage/component/component_storage.h"
#include "proxy/storage/dapr/dapr_storage.h"

namespace velka::storage {

Result<std::shared_ptr<StorageInterface>> NewStorage(const StorageType& storage_type, const Settings& settings) {
  if (storage_type == StorageTypeDapr) {
    auto it = settings.find("storeName");
    // Only a missing entry is refused; an empty name is passed on. The call below blocks until the
    // sidecar answers or its wait runs out.
    if (it == settings.end()) return Fail("storeName is required for Dapr storage");
    auto s = NewDaprStorage(it->second);
    if (!s) return Fail(s.error());
    return std::shared_ptr<StorageInterface>(std::move(*s));
  }
  if (storage_type == StorageTypeComponent) {
    auto it = settings.find("keyPrefix");
    // A missing keyPrefix means an empty prefix, not an error.
    auto s = NewComponentStorage(settings, it == settings.end() ? std::string() : it->second);
    if (!s) return Fail(s.error());
    return std::shared_ptr<StorageInterface>(std::move(*s));
  }
  return Fail(fmt::format("unsupported storage type: {}", storage_type));
}

}  // namespace velka::storage
