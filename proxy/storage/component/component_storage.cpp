/*
 * Adapts a JetStream-backed state store to the provider storage interface that holds records.
 * NewComponentStorage checks the settings, initialises the state store and moves it into a
 * ComponentStorage, which owns it from then on and forwards its operations to it. Keys pass
 * through unchanged, because the state store escapes and checks them itself. The reads translate
 * absence: a key-not-found error becomes an empty optional in Get and a missing map entry in
 * BulkGet, while other errors go back to the caller.
 */
#include "proxy/storage/component/component_storage.h"

#include "shared/base/encoding.h"
#include "shared/logger/logger.h"

namespace velka::storage {

namespace {

// Init cuts this down further: 30 s becomes 2 s for connecting and 5000 ms for JetStream requests.
constexpr std::chrono::seconds kInitTimeout{30};

}  // namespace

ComponentStorage::ComponentStorage(std::unique_ptr<JetStreamStateStore> state_store, std::string key_prefix)
    : ProviderStorage(std::move(key_prefix)), stateStore_(std::move(state_store)) {}

Result<std::optional<std::string>> ComponentStorage::Get(const Context& ctx, const std::string& key) {
  auto value = stateStore_->Get(ctx, key);
  if (!value) {
    if (Is(value.error(), ErrStateKeyNotFound())) return std::optional<std::string>();
    return Fail(value.error());
  }
  // A key stored with an empty value reads the same as a missing key. BulkGet does not fold the
  // two: there an empty value stays in the map as an empty string.
  if (value->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*value));
}

Status ComponentStorage::Set(const Context& ctx, const std::string& key, std::string_view value) {
  auto st = stateStore_->Set(ctx, key, value);
  if (!st) logger::FromContext(ctx).Error("ComponentStorage.Set error", "error", st.error());
  return st;
}

Status ComponentStorage::Delete(const Context& ctx, const std::string& key) { return stateStore_->Delete(ctx, key); }

Result<std::map<std::string, std::string>> ComponentStorage::BulkGet(const Context& ctx,
                                                                     const std::vector<std::string>& keys) {
  auto items = stateStore_->BulkGet(ctx, keys);
  if (!items) return Fail(items.error());
  std::map<std::string, std::string> values;
  for (auto& item : *items) {
    if (!item.error) {
      // The map is indexed by the key as the caller wrote it, not by its stored form, and a key
      // asked for twice gives one entry.
      values[item.key] = std::move(item.value);
    } else if (!Is(*item.error, ErrStateKeyNotFound())) {
      // Only absence may shorten the answer: a failed read must not pass for a missing record.
      return Fail(*item.error);
    }
  }
  return values;
}

Status ComponentStorage::BulkDelete(const Context& ctx, const std::vector<std::string>& keys) {
  return stateStore_->BulkDelete(ctx, keys);
}

Result<std::shared_ptr<ComponentStorage>> NewComponentStorage(const std::map<std::string, std::string>& settings,
                                                              const std::string& key_prefix) {
  auto log = logger::GetLogger("component-store");
  auto setting = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  const std::string store_type = setting("storeType");
  // A missing storeType reads as an empty string and is refused here too, before a connection is
  // opened.
  if (store_type != "jetstream") {
    return Fail(fmt::format("unsupported storeType {}: only 'jetstream' is supported", Quote(store_type)));
  }
  auto store = std::make_unique<JetStreamStateStore>(log);
  std::map<std::string, std::string> properties{{"natsURL", setting("natsURL")}, {"bucket", setting("bucket")}};
  if (auto st = store->Init(properties, "statestore", kInitTimeout); !st) {
    return Fail(fmt::format("failed to init state store: {}", st.error().Message()));
  }
  logger::StdLog("Component state store initialized");
  // The test needs the escaped form: "||" becomes "." and triggers the warning, while "app||"
  // becomes "app." and does not.
  const std::string stored_prefix = JetStreamStateStore::Escape(key_prefix);
  if (!stored_prefix.empty() && stored_prefix.front() == '.') {
    // Every key would start with ".", which the bucket refuses: the proxy starts, but no record
    // can be saved until the application id is set.
    logger::GetLogger().Warn("Record storage key prefix is empty (DAPR_APP_ID unset?): every record save will fail",
                             "keyPrefix", key_prefix);
  }
  // The prefix is handed on unescaped, since the state store escapes the whole key on each call.
  return std::make_shared<ComponentStorage>(std::move(store), key_prefix);
}

}  // namespace velka::storage
