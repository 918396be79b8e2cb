/*
 * Keeps records and lists of record IDs in a key-value provider, both as JSON text under prefixed
 * keys. A record names its list in ListKey: saving writes the record and then lists its ID, while
 * deleting has to read the record first to learn which list to change. The lists hold bare IDs,
 * and the prefix is added only when a provider key is built. Public list methods and the record
 * operations share the same private helpers, which take the caller's context.
 */
#include "proxy/storage/base/storage.h"

#include <algorithm>
#include <set>

#include "shared/base/json.h"

namespace velka::storage {

namespace {

// Errors of this layer carry only the text of their cause.
Error Textf(std::string_view context, const Error& cause) {
  // For example, context "failed to save record" and cause "timeout" give "failed to save record:
  // timeout".
  return Error(fmt::format("{}: {}", context, cause.Message()));
}

}  // namespace

BaseStorage::BaseStorage(StorageProvider* provider, std::string key_prefix)
    : provider_(provider), keyPrefix_(std::move(key_prefix)) {}

// Builds provider keys in the order of the IDs: with prefix "p:", {"a", "b"} gives {"p:a", "p:b"}.
std::vector<std::string> BaseStorage::prefixed(const std::vector<std::string>& ids) const {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.push_back(keyPrefix_ + id);
  return keys;
}

Result<std::vector<std::string>> BaseStorage::getKeysList(const Context& ctx, const std::string& list_key) {
  auto value = provider_->Get(ctx, keyPrefix_ + list_key);
  if (!value) return Fail(value.error());
  // A key the store does not hold, an empty value and, further down, a JSON null all read as an
  // empty list, so a list need not be created before its first use.
  if (!value->has_value() || (*value)->empty()) return std::vector<std::string>{};
  auto parsed = ParseJson(**value);
  if (!parsed) return Fail(Textf("failed to unmarshal keys list", parsed.error()));
  std::vector<std::string> ids;
  if (parsed->is_null()) return ids;
  if (!parsed->is_array()) {
    return Fail(fmt::format("failed to unmarshal keys list: cannot decode JSON {} into a list of strings",
                            parsed->type_name()));
  }
  ids.reserve(parsed->size());
  for (const auto& item : *parsed) {
    // One item that is not a string fails the whole read. Skipping it would let the next save drop
    // it from the stored list for good.
    if (!item.is_string()) {
      return Fail(fmt::format("failed to unmarshal keys list: cannot decode JSON {} into a string", item.type_name()));
    }
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

Status BaseStorage::saveKeysList(const Context& ctx, const std::string& list_key, const std::vector<std::string>& ids) {
  std::string encoded;
  try {
    encoded = DumpJson(Json(ids));
  } catch (const std::exception& e) {
    return Fail(fmt::format("failed to marshal keys list: {}", e.what()));
  }
  return provider_->Set(ctx, keyPrefix_ + list_key, encoded);
}

Status BaseStorage::addKeyToList(const Context& ctx, const std::string& list_key, const std::string& id) {
  auto ids = getKeysList(ctx, list_key);
  if (!ids) return Fail(ids.error());
  // Keeps an ID from being listed twice; saving a record again therefore leaves its list
  // unwritten.
  if (std::find(ids->begin(), ids->end(), id) != ids->end()) return Ok();
  ids->push_back(id);
  return saveKeysList(ctx, list_key, *ids);
}

Status BaseStorage::removeKeyFromList(const Context& ctx, const std::string& list_key, const std::string& id) {
  auto ids = getKeysList(ctx, list_key);
  if (!ids) return Fail(ids.error());
  // Removes every occurrence. The list is written back even when nothing matched, and one that
  // becomes empty is stored as an empty array, not deleted.
  std::erase(*ids, id);
  return saveKeysList(ctx, list_key, *ids);
}

Result<std::vector<std::string>> BaseStorage::GetKeysList(const std::string& list_key) {
  return getKeysList(Context::Background(), list_key);
}

Status BaseStorage::AddKeyToList(const std::string& list_key, const std::string& id) {
  return addKeyToList(Context::Background(), list_key, id);
}

Status BaseStorage::RemoveKeyFromList(const std::string& list_key, const std::string& id) {
  return removeKeyFromList(Context::Background(), list_key, id);
}

Status BaseStorage::SaveRecord(Record& record) {
  const Context ctx = Context::Background();
  const Time now = Time::Now();
  // CreatedAt is set only while it is zero, so saving a record that was read back keeps its
  // creation time. On a first save both times get the same `now`.
  if (record.CreatedAt.IsZero()) record.CreatedAt = now;
  record.UpdatedAt = now;
  if (record.ID.empty()) return Fail("record ID cannot be empty");
  if (record.ListKey.empty()) return Fail("record ListKey cannot be empty");
  auto encoded = EncodeRecord(record);
  if (!encoded) return Fail(Textf("failed to marshal record", encoded.error()));
  if (auto st = provider_->Set(ctx, keyPrefix_ + record.ID, *encoded); !st) {
    return Fail(Textf("failed to save record", st.error()));
  }
  // Listing comes last, so a failed write of the record adds no ID. If this step itself fails, its
  // error is returned although the record is already stored.
  return addKeyToList(ctx, record.ListKey, record.ID);
}

Result<Record> BaseStorage::GetRecord(const std::string& id) {
  auto value = provider_->Get(Context::Background(), keyPrefix_ + id);
  if (!value) return Fail(Textf("failed to get record", value.error()));
  // A missing record is an error here, though the provider reports it as a successful empty
  // result.
  if (!value->has_value()) return Fail(fmt::format("record not found: {}", id));
  auto record = DecodeRecord(**value);
  if (!record) return Fail(Textf("failed to unmarshal record", record.error()));
  return record;
}

Status BaseStorage::DeleteRecord(const std::string& id) {
  const Context ctx = Context::Background();
  const std::string key = keyPrefix_ + id;
  auto value = provider_->Get(ctx, key);
  if (!value) return Fail(Textf("failed to get record for deletion", value.error()));
  if (!value->has_value()) return Fail(fmt::format("record not found: {}", id));
  // ListKey is known only from the stored record, so it has to be decoded before the delete; a
  // record that cannot be decoded is not deleted.
  auto record = DecodeRecord(**value);
  if (!record) return Fail(Textf("failed to unmarshal record for deletion", record.error()));
  if (auto st = provider_->Delete(ctx, key); !st) return Fail(Textf("failed to delete record", st.error()));
  return removeKeyFromList(ctx, record->ListKey, id);
}

Result<std::vector<Record>> BaseStorage::GetAllRecords(const std::string& list_key) {
  const Context ctx = Context::Background();
  auto ids = getKeysList(ctx, list_key);
  if (!ids) return Fail(Textf("failed to get record keys", ids.error()));
  std::vector<Record> records;
  // An empty list is a normal result and needs no call to the provider.
  if (ids->empty()) return records;
  auto values = provider_->BulkGet(ctx, prefixed(*ids));
  if (!values) return Fail(Textf("failed to bulk get records", values.error()));
  records.reserve(values->size());
  // The map is ordered by key, so records come back in key order and not in list order: a list of
  // "b", "a" yields a, then b.
  for (const auto& [key, value] : *values) {
    // A listed ID whose record is gone or unreadable is left out rather than failing the list.
    if (auto record = DecodeRecord(value)) records.push_back(std::move(*record));
  }
  return records;
}

Result<std::vector<Record>> BaseStorage::BulkGetRecords(const std::vector<std::string>& ids) {
  auto values = provider_->BulkGet(Context::Background(), prefixed(ids));
  if (!values) return Fail(Textf("failed to bulk get records", values.error()));
  std::vector<Record> records;
  records.reserve(values->size());
  for (const auto& [key, value] : *values) {
    auto record = DecodeRecord(value);
    // Unlike GetAllRecords, one unreadable record fails the whole call. IDs the store does not
    // hold are merely absent, so the result can be shorter than `ids` and must not be matched to
    // it by position.
    if (!record) return Fail(fmt::format("failed to unmarshal record {}: {}", key, record.error().Message()));
    records.push_back(std::move(*record));
  }
  return records;
}

// Works in three steps: note which list each record belongs to, delete the keys, then rewrite each
// affected list once, however many of its IDs are leaving.
Status BaseStorage::BulkDeleteRecords(const std::vector<std::string>& ids) {
  const Context ctx = Context::Background();
  const std::vector<std::string> keys = prefixed(ids);
  auto values = provider_->BulkGet(ctx, keys);
  if (!values) return Fail(Textf("failed to get records for bulk delete", values.error()));

  std::map<std::string, std::set<std::string>> noted;  // list key -> IDs leaving it
  for (const auto& [key, value] : *values) {
    auto record = DecodeRecord(value);
    // Without a readable record and a ListKey there is no list to update; the key itself is still
    // deleted below, as `keys` covers every requested ID.
    if (!record || record->ListKey.empty()) continue;
    // Lists hold bare IDs, so the prefix is cut off again: with prefix "p:", key "p:a1" gives
    // "a1".
    std::string id = key.starts_with(keyPrefix_) ? key.substr(keyPrefix_.size()) : key;
    noted[record->ListKey].insert(std::move(id));
  }

  // The lists are touched only after the delete succeeds; on failure they stay as they were.
  if (auto st = provider_->BulkDelete(ctx, keys); !st) return Fail(Textf("failed to bulk delete records", st.error()));

  for (const auto& [list_key, gone] : noted) {
    auto current = getKeysList(ctx, list_key);
    if (!current) continue;  // an unreadable list is never rewritten
    std::vector<std::string> kept;
    kept.reserve(current->size());
    for (auto& id : *current) {
      // With a list of a, b, c and `gone` holding b, a and c are kept in their order. Moving out
      // of `current` is fine because it is not used again.
      if (!gone.contains(id)) kept.push_back(std::move(id));
    }
    // The first list that cannot be saved ends the call, with the records already deleted and any
    // later lists not yet rewritten.
    if (auto st = saveKeysList(ctx, list_key, kept); !st) {
      return Fail(fmt::format("failed to update list {} after bulk delete: {}", list_key, st.error().Message()));
    }
  }
  return Ok();
}

}  // namespace velka::storage
