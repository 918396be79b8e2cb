/*
 * Implements the record storage's key operations by passing each one, with the fixed store name,
 * to a DaprClient. Errors from single-key calls go through unchanged, while the bulk calls reduce
 * many answers to one result. NewDaprStorage hands out a storage only after a probe read has
 * succeeded, so callers wait there until the sidecar is ready.
 */
#include "proxy/storage/dapr/dapr_storage.h"

#include <thread>

#include "shared/logger/logger.h"

namespace velka::storage {

DaprStorage::DaprStorage(std::unique_ptr<DaprClient> client, std::string store_name)
    : ProviderStorage(""), client_(std::move(client)), storeName_(std::move(store_name)) {}

Result<std::optional<std::string>> DaprStorage::Get(const Context& ctx, const std::string& key) {
  return client_->GetState(ctx, storeName_, key);
}

Status DaprStorage::Set(const Context& ctx, const std::string& key, std::string_view value) {
  return client_->SaveState(ctx, storeName_, key, value);
}

Status DaprStorage::Delete(const Context& ctx, const std::string& key) {
  return client_->DeleteState(ctx, storeName_, key);
}

Result<std::map<std::string, std::string>> DaprStorage::BulkGet(const Context& ctx,
                                                                const std::vector<std::string>& keys) {
  auto items = client_->GetBulkState(ctx, storeName_, keys);
  if (!items) return Fail(items.error());
  std::map<std::string, std::string> values;
  for (auto& item : *items) {
    // The sidecar reports a missing key without an error; an item error is a failed read and
    // must not pass for a missing record.
    if (!item.error.empty()) return Fail(fmt::format("dapr: bulk get state of {}: {}", item.key, item.error));
    // A missing key stays in the map with an empty value, so callers must not take presence for
    // existence. A key answered twice keeps the later value.
    values[item.key] = std::move(item.value);
  }
  return values;
}

Status DaprStorage::BulkDelete(const Context& ctx, const std::vector<std::string>& keys) {
  // The HTTP state API has no bulk delete: each key goes on its own, the first failure is
  // returned once all were tried.
  std::optional<Error> first;
  for (const auto& key : keys) {
    if (auto st = client_->DeleteState(ctx, storeName_, key); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

Result<std::shared_ptr<DaprStorage>> NewDaprStorage(const std::string& store_name) {
  return NewDaprStorage(store_name, DaprConnectOptions{});
}

Result<std::shared_ptr<DaprStorage>> NewDaprStorage(const std::string& store_name, const DaprConnectOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto give_up = start + options.giveUpAfter;
  // The first probe comes one interval after the start, not at once. With the defaults probes fall
  // at 0.5 s, 1.0 s and so on up to 29.5 s, 59 at most.
  auto next = start + options.retryInterval;
  while (true) {
    if (next >= give_up) {
      std::this_thread::sleep_until(give_up);
      return Fail("timeout waiting for Dapr sidecar");
    }
    std::this_thread::sleep_until(next);
    // Ticks missed during a slow probe are not made up one by one. If the probe at 0.5 s takes 5
    // s, the next starts at once and this sets the following tick to 5.5 s instead of 1.5 s.
    next = std::max(next + options.retryInterval, Clock::now());

    auto address = options.address.empty() ? DaprClient::DefaultAddress() : Result<std::string>(options.address);
    if (!address) {
      logger::StdLogf("Failed to connect to Dapr sidecar: {}. Retrying...", address.error().Message());
      continue;
    }
    auto client = std::make_unique<DaprClient>(*address);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options.probeTimeout);
    auto probe = client->GetState(ctx, store_name, "test_key");
    cancel();
    // Only the success of the read counts; "test_key" need not exist. A probe started before the
    // limit may finish after it and still succeed.
    if (probe) return std::make_shared<DaprStorage>(std::move(client), store_name);
    logger::StdLogf("Failed to connect to Dapr sidecar: {}. Retrying...", probe.error().Message());
  }
}

}  // namespace velka::storage
