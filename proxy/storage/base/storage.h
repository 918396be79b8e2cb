#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/storage/base/record.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace velka::storage {

// The kind of record storage: "dapr" (the sidecar) or "dapr_component" (the in-process component).
using StorageType = std::string;
inline constexpr std::string_view StorageTypeDapr = "dapr";
inline constexpr std::string_view StorageTypeComponent = "dapr_component";

// A plain key-value store under the record storage.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  virtual Status BulkDelete(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // The values of the keys the store holds; keys it does not hold are left out.
  virtual Result<std::map<std::string, std::string>> BulkGet(const Context& ctx,
                                                            const std::vector<std::string>& keys) = 0;
  virtual Status Delete(const Context& ctx, const std::string& key) = 0;
  // The value, or nullopt when the store does not hold the key (never an error).
  virtual Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) = 0;
  virtual Status Set(const Context& ctx, const std::string& key, std::string_view value) = 0;
};

// The record operations the repository uses.
class RecordStorage {
 public:
  virtual ~RecordStorage() = default;
  virtual Status BulkDeleteRecords(const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<Record>> BulkGetRecords(const std::vector<std::string>& ids) = 0;
  virtual Status DeleteRecord(const std::string& id) = 0;
  virtual Result<std::vector<Record>> GetAllRecords(const std::string& list_key) = 0;
  virtual Result<Record> GetRecord(const std::string& id) = 0;
  // Stamps the record's times (on the caller's record), stores it and lists its ID.
  virtual Status SaveRecord(Record& record) = 0;
};

// The record store that start-up and the manager hold: records plus their ID lists.
class StorageInterface : public RecordStorage {
 public:
  virtual Status AddKeyToList(const std::string& list_key, const std::string& id) = 0;
  virtual Result<std::vector<std::string>> GetKeysList(const std::string& list_key) = 0;
  virtual Status RemoveKeyFromList(const std::string& list_key, const std::string& id) = 0;
};

// Records and ID lists over a key-value provider, every key behind one prefix. Holds no other
// state and no lock: a list change is a read followed by a write of the whole list.
class BaseStorage {
 public:
  BaseStorage(StorageProvider* provider, std::string key_prefix);

  Status SaveRecord(Record& record);
  Result<Record> GetRecord(const std::string& id);
  Status DeleteRecord(const std::string& id);
  Result<std::vector<Record>> GetAllRecords(const std::string& list_key);
  Result<std::vector<Record>> BulkGetRecords(const std::vector<std::string>& ids);
  Status BulkDeleteRecords(const std::vector<std::string>& ids);

  Result<std::vector<std::string>> GetKeysList(const std::string& list_key);
  Status AddKeyToList(const std::string& list_key, const std::string& id);
  Status RemoveKeyFromList(const std::string& list_key, const std::string& id);

  const std::string& KeyPrefix() const { return keyPrefix_; }

 private:
  Result<std::vector<std::string>> getKeysList(const Context& ctx, const std::string& list_key);
  Status saveKeysList(const Context& ctx, const std::string& list_key, const std::vector<std::string>& ids);
  Status addKeyToList(const Context& ctx, const std::string& list_key, const std::string& id);
  Status removeKeyFromList(const Context& ctx, const std::string& list_key, const std::string& id);
  std::vector<std::string> prefixed(const std::vector<std::string>& ids) const;

  StorageProvider* provider_;
  std::string keyPrefix_;
};

// A storage that is its own provider: the record operations are those of the BaseStorage it
// holds over itself.
class ProviderStorage : public StorageInterface, public StorageProvider {
 public:
  ProviderStorage(const ProviderStorage&) = delete;
  ProviderStorage& operator=(const ProviderStorage&) = delete;

  Status AddKeyToList(const std::string& list_key, const std::string& id) override {
    return base_.AddKeyToList(list_key, id);
  }
  Status BulkDeleteRecords(const std::vector<std::string>& ids) override { return base_.BulkDeleteRecords(ids); }
  Result<std::vector<Record>> BulkGetRecords(const std::vector<std::string>& ids) override {
    return base_.BulkGetRecords(ids);
  }
  Status DeleteRecord(const std::string& id) override { return base_.DeleteRecord(id); }
  Result<std::vector<Record>> GetAllRecords(const std::string& list_key) override {
    return base_.GetAllRecords(list_key);
  }
  Result<std::vector<std::string>> GetKeysList(const std::string& list_key) override {
    return base_.GetKeysList(list_key);
  }
  Result<Record> GetRecord(const std::string& id) override { return base_.GetRecord(id); }
  Status RemoveKeyFromList(const std::string& list_key, const std::string& id) override {
    return base_.RemoveKeyFromList(list_key, id);
  }
  Status SaveRecord(Record& record) override { return base_.SaveRecord(record); }

  const std::string& KeyPrefix() const { return base_.KeyPrefix(); }

 protected:
  explicit ProviderStorage(std::string key_prefix) : base_(this, std::move(key_prefix)) {}

 private:
  BaseStorage base_;
};

}  // namespace velka::storage
