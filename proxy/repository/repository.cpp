/*
 * Serves records by ID from named collections, each either passing calls through to the shared
 * storage or answering from its own map. Records that are read go through convertData, which gives
 * their data the collection's type where it fits. Each Collection guards its work with its own
 * mutex, while the Repository mutex covers only the name table, so a slow storage call in one
 * collection does not hold up lookups or other collections.
 */
#include "proxy/repository/repository.h"

#include <algorithm>
#include <mutex>

#include "proxy/models/agent.h"
#include "shared/base/json.h"

namespace velka::repository {

Collection::Collection(std::string list_key, std::shared_ptr<storage::RecordStorage> storage, CollectionMode mode,
                       std::shared_ptr<const DataTemplate> data_template)
    : listKey_(std::move(list_key)), storage_(std::move(storage)), mode_(mode), template_(std::move(data_template)) {}

// Works in place on the caller's record. Data without a generic form, or generic data that is not
// an object, is skipped. The typed value is complete before it replaces record.Data, so a failed
// conversion costs nothing and is not reported.
void Collection::convertData(Record& record) const {
  if (template_ == nullptr) return;
  const Json* generic = record.Data.Generic();
  if (generic == nullptr || !generic->is_object()) return;
  if (auto typed = template_->Convert(*generic)) record.Data = std::move(*typed);
}

Status Collection::Set(Record& record) {
  std::unique_lock lock(mutex_);
  // Stamped on the caller's record before saving, so the caller sees the new list key even if the
  // save fails.
  record.ListKey = listKey_;
  if (mode_ == CollectionMode::Storage) return storage_->SaveRecord(record);
  // Stores a copy and replaces a held record with the same ID. The data is kept as given;
  // conversion waits until the record is read.
  records_[record.ID] = record;
  return Ok();
}

Result<Record> Collection::Get(const std::string& id) {
  std::shared_lock lock(mutex_);
  Record record;
  if (mode_ == CollectionMode::Storage) {
    auto got = storage_->GetRecord(id);
    if (!got) return Fail(got.error());
    record = std::move(*got);
  } else {
    auto it = records_.find(id);
    if (it == records_.end()) return Fail("record not found");
    record = it->second;  // a copy: held records are not changed under the read lock
  }
  convertData(record);
  return record;
}

Result<std::vector<Record>> Collection::GetAll() {
  std::shared_lock lock(mutex_);
  std::vector<Record> records;
  if (mode_ == CollectionMode::Storage) {
    auto got = storage_->GetAllRecords(listKey_);
    if (!got) return Fail(got.error());
    records = std::move(*got);
  } else {
    records.reserve(records_.size());
    for (const auto& [id, record] : records_) records.push_back(record);
  }
  for (auto& record : records) convertData(record);
  // Compares IDs byte by byte, so "Beta" sorts before "alpha". The map is already in this order;
  // records from the storage need the sort.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.ID < b.ID; });
  return records;
}

Status Collection::Delete(const std::string& id) {
  std::unique_lock lock(mutex_);
  if (mode_ == CollectionMode::Storage) return storage_->DeleteRecord(id);
  // Erasing an ID that is not held still returns Ok.
  records_.erase(id);
  return Ok();
}

Status Collection::BulkDelete(const std::vector<std::string>& ids) {
  std::unique_lock lock(mutex_);
  if (mode_ == CollectionMode::Storage) return storage_->BulkDeleteRecords(ids);
  for (const auto& id : ids) records_.erase(id);
  return Ok();
}

// In memory mode the result does not follow the order of ids: held records come first, then those
// fetched. With h held, asking for {s, h} gives {h, s}. An ID found in neither place is left out
// if the storage leaves it out.
Result<std::vector<Record>> Collection::BulkGet(const std::vector<std::string>& ids) {
  if (mode_ == CollectionMode::Storage) {
    std::shared_lock lock(mutex_);
    auto got = storage_->BulkGetRecords(ids);
    if (!got) return Fail(Wrap(got.error(), "failed to get records from storage"));
    for (auto& record : *got) convertData(record);
    return got;
  }
  // Memory mode adds what it had to read to the held records, so it writes.
  std::unique_lock lock(mutex_);
  std::vector<Record> records;
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (auto it = records_.find(id); it != records_.end()) {
      records.push_back(it->second);
    } else {
      missing.push_back(id);
    }
  }
  // Converts the copies only; the held records keep the data they were set with.
  for (auto& record : records) convertData(record);
  if (!missing.empty()) {
    auto got = storage_->BulkGetRecords(missing);
    if (!got) return Fail(Wrap(got.error(), "failed to get records from storage"));
    for (auto& record : *got) {
      convertData(record);
      // Kept after conversion, so later reads find typed data. The record keeps the list key it
      // came with, which may name another collection.
      records_[record.ID] = record;
      records.push_back(std::move(record));
    }
  }
  return records;
}

Status Collection::LoadFromStorage() {
  if (mode_ != CollectionMode::Memory) return Fail("LoadFromStorage is only available in memory mode");
  // Read before the lock is taken, so readers can go on using the held records until the swap.
  auto got = storage_->GetAllRecords(listKey_);
  if (!got) return Fail(fmt::format("failed to load records: {}", got.error().Message()));
  std::map<std::string, Record> loaded;
  for (auto& record : *got) loaded[record.ID] = std::move(record);
  std::unique_lock lock(mutex_);
  // Replaces the whole map: a held record that the storage does not list under this key is gone
  // afterwards.
  records_ = std::move(loaded);
  return Ok();
}

Status Collection::SaveAllToStorage() {
  if (mode_ != CollectionMode::Memory) return Fail("SaveAllToStorage is only available in memory mode");
  // The storage stamps the held records' times, so this holds the lock for writing.
  std::unique_lock lock(mutex_);
  // Saves in ID order and stops at the first failure; records before it stay saved.
  for (auto& [id, record] : records_) {
    if (auto st = storage_->SaveRecord(record); !st) {
      return Fail(fmt::format("failed to save record {}: {}", id, st.error().Message()));
    }
  }
  return Ok();
}

Repository::Repository(std::shared_ptr<storage::RecordStorage> storage) : storage_(std::move(storage)) {}

std::shared_ptr<CollectionInterface> Repository::Collection(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = collections_.find(name);
  // The caller gets shared ownership, so the collection can be used after the lock is released.
  return it == collections_.end() ? nullptr : it->second;
}

std::shared_ptr<CollectionInterface> Repository::CreateCollection(const std::string& name, CollectionMode mode,
                                                                  std::shared_ptr<const DataTemplate> data_template) {
  std::unique_lock lock(mutex_);
  // For a new name this adds a null pointer, which is filled under the same lock so that no lookup
  // can see it. For a known name, mode and data_template are ignored.
  auto [it, inserted] = collections_.try_emplace(name);
  if (inserted) {
    // Qualified because inside Repository the plain name Collection means the member function.
    it->second = std::make_shared<repository::Collection>(name, storage_, mode, std::move(data_template));
  }
  return it->second;
}

std::shared_ptr<Repository> New(std::shared_ptr<storage::RecordStorage> storage) {
  auto repo = std::make_shared<Repository>(std::move(storage));
  repo->CreateCollection(std::string(AgentRecords), CollectionMode::Storage, TemplateOf<models::AgentInfo>());
  repo->CreateCollection(std::string(AgentCredentialsRecords), CollectionMode::Storage,
                         TemplateOf<models::AgentCredentials>());
  repo->CreateCollection(std::string(UserDataRecords), CollectionMode::Storage, TemplateOf<models::UserData>());
  return repo;
}

}  // namespace velka::repository
