#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/storage/base/record.h"
#include "proxy/storage/base/storage.h"
#include "shared/base/error.h"

// Typed, named collections of records over the record storage.
namespace velka::repository {

using storage::Record;
using storage::RecordData;

// The three collections of the proxy.
inline constexpr std::string_view AgentRecords = "agent_records";
inline constexpr std::string_view AgentCredentialsRecords = "agent_credentials_records";
inline constexpr std::string_view UserDataRecords = "user_data_records";

// Storage: every operation goes to the storage. Memory: records are held in the collection.
enum class CollectionMode : int { Storage = 0, Memory = 1 };

// The data type of a collection: turns generic record data into a value of that type.
class DataTemplate {
 public:
  virtual ~DataTemplate() = default;
  virtual Result<RecordData> Convert(const Json& generic) const = 0;
};

// The template of a type T decoded with `Status FromJson(const Json&, T&)`.
template <typename T>
class TypedTemplate : public DataTemplate {
 public:
  Result<RecordData> Convert(const Json& generic) const override {
    auto value = std::make_shared<T>();
    if (auto st = FromJson(generic, *value); !st) {
      return Fail(Error("failed to unmarshal data: " + st.error().Message()));
    }
    return RecordData::Of(std::move(value));
  }
};

template <typename T>
std::shared_ptr<const DataTemplate> TemplateOf() {
  return std::make_shared<const TypedTemplate<T>>();
}

// A named list of records.
class CollectionInterface {
 public:
  virtual ~CollectionInterface() = default;
  virtual Status BulkDelete(const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<Record>> BulkGet(const std::vector<std::string>& ids) = 0;
  virtual Status Delete(const std::string& id) = 0;
  virtual Result<Record> Get(const std::string& id) = 0;
  // Every record, sorted by ID.
  virtual Result<std::vector<Record>> GetAll() = 0;
  virtual Status LoadFromStorage() = 0;
  virtual Status SaveAllToStorage() = 0;
  // Stamps the collection's name on the record as its list key and saves it.
  virtual Status Set(Record& record) = 0;
};

// A collection with its own reader/writer lock: Set, Delete and BulkDelete hold it for writing
// across the whole storage call, Get, GetAll and BulkGet for reading.
class Collection : public CollectionInterface {
 public:
  Collection(std::string list_key, std::shared_ptr<storage::RecordStorage> storage, CollectionMode mode,
             std::shared_ptr<const DataTemplate> data_template);

  Status BulkDelete(const std::vector<std::string>& ids) override;
  Result<std::vector<Record>> BulkGet(const std::vector<std::string>& ids) override;
  Status Delete(const std::string& id) override;
  Result<Record> Get(const std::string& id) override;
  Result<std::vector<Record>> GetAll() override;
  Status LoadFromStorage() override;
  Status SaveAllToStorage() override;
  Status Set(Record& record) override;

  const std::string& ListKey() const { return listKey_; }
  CollectionMode Mode() const { return mode_; }

 private:
  // Generic object data becomes the template's type; on any failure the data stays as it was.
  void convertData(Record& record) const;

  std::string listKey_;
  std::shared_ptr<storage::RecordStorage> storage_;
  std::map<std::string, Record> records_;
  mutable std::shared_mutex mutex_;
  CollectionMode mode_;
  std::shared_ptr<const DataTemplate> template_;
};

// The proxy's collections by name.
class Repository {
 public:
  explicit Repository(std::shared_ptr<storage::RecordStorage> storage);

  // The collection registered under the name, or nullptr.
  std::shared_ptr<CollectionInterface> Collection(std::string_view name) const;
  // Registers a collection unless one has the name; returns the one registered under it.
  std::shared_ptr<CollectionInterface> CreateCollection(const std::string& name, CollectionMode mode,
                                                        std::shared_ptr<const DataTemplate> data_template);

 private:
  std::shared_ptr<storage::RecordStorage> storage_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<CollectionInterface>, std::less<>> collections_;
};

// The repository with the three collections, in storage mode, typed AgentInfo,
// AgentCredentials and UserData.
std::shared_ptr<Repository> New(std::shared_ptr<storage::RecordStorage> storage);

}  // namespace velka::repository
