/*
 * Serves HTTP requests that list, read, write, create and delete entries in a key-value store
 * obtained from the manager. The keyed handlers share one path: OpenKeyed checks the route, reads
 * the body for a write, opens the bucket and hands back what the handler needs. When a helper
 * comes back empty the response has already been written, so the caller must simply return. Names
 * gain a prefix on the way into the store, and listed keys lose it on the way out.
 */
#include "proxy/server/http/handlers/kvstore_handler.h"

#include <memory>
#include <optional>

#include "proxy/manager/manager_interface.h"
#include "proxy/server/http/handlers/binding.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/kvstore/kvstore.h"

namespace velka::http::handlers {

namespace {

// Buckets, keys and list filters all pass through here, so a key is looked up under the same name
// it was written with. An empty name gives the bare prefix.
std::string StoreName(std::string_view name) {
  std::string out(kKVNamePrefix);
  out += name;
  return out;
}

// Strips the prefix at most once; a stored name that lacks it comes back unchanged.
std::string ClientName(std::string_view stored) {
  if (stored.starts_with(kKVNamePrefix)) stored.remove_prefix(kKVNamePrefix.size());
  return std::string(stored);
}

Json SuccessMessage(std::string_view text) {
  Json out = Json::object();
  out["message"] = text;
  return out;
}

// Opens (or creates) the request's bucket; answers 500 and gives null when it cannot.
std::shared_ptr<kvstore::KVStore> OpenBucket(RequestContext& c, manager::ManagerInterface* manager,
                                             const logger::ExtendedLogger& log, const std::string& bucket) {
  // A null driver is turned into a failed Result, so it shares the log line and the 500 below with
  // a bucket that will not open.
  auto driver = manager->GetKVDriver();
  Result<std::shared_ptr<kvstore::KVStore>> store =
      driver ? driver->Bucket(bucket) : Fail("no key-value driver configured");
  if (!store) {
    log.Error("Failed to get KV store bucket", "bucket", bucket, "error", store.error().Message());
    c.JSON(500, ErrorJSON("failed to access KV store bucket"));
    return nullptr;
  }
  return *store;
}

// The value of a PUT or POST body; answers 400 when the body does not give one.
std::optional<std::string> BindValue(RequestContext& c) {
  constexpr std::string_view kRecord = "KVPutRequest";
  auto bound = BindBody(c.Body(), kRecord, {"value"});
  // One Result carries all the checks: a failed bind skips StringField and passes its error on, so
  // the single 400 below covers a bad body, a bad field and an empty value.
  Result<std::string> value = bound ? StringField(*bound, kRecord, "value") : Fail(bound.error());
  // An empty string counts as a missing value. Success is tested first because there is no string
  // to look at after a failure.
  if (value && value->empty()) value = Fail(RequiredFailure(kRecord, "Value"));
  if (!value) {
    c.JSON(400, ErrorJSON("invalid JSON request body: " + value.error().Message()));
    return std::nullopt;
  }
  return std::move(*value);
}

// The bucket and key of a keyed route; answers 400 when either is empty.
bool ReadBucketAndKey(RequestContext& c, std::string& bucket, std::string& key) {
  bucket = c.Param("bucket");
  key = c.Param("key");
  if (bucket.empty() || key.empty()) {
    c.JSON(400, ErrorJSON("bucket and key are required"));
    return false;
  }
  return true;
}

// What a keyed route works on: its bucket's store, its key as stored, the value a write
// carries and the request's logger.
struct KeyedRequest {
  std::shared_ptr<kvstore::KVStore> store;
  std::string key;
  // Stays empty for reads and deletes.
  std::string value;
  logger::ExtendedLogger log;
};

// Reads the bucket and key, for a write the body's value, and opens the bucket. Answers the
// request itself at the first failure (400, 400, 500) and gives nullopt.
std::optional<KeyedRequest> OpenKeyed(RequestContext& c, manager::ManagerInterface* manager,
                                      const logger::ExtendedLogger& logger, bool write) {
  std::string bucket, key;
  if (!ReadBucketAndKey(c, bucket, key)) return std::nullopt;
  std::string value;
  // The body is checked before the bucket is opened, so a rejected write never creates a bucket.
  if (write) {
    auto bound = BindValue(c);
    if (!bound) return std::nullopt;
    value = std::move(*bound);
  }
  auto log = logger.WithContext(c.Ctx());
  auto store = OpenBucket(c, manager, log, StoreName(bucket));
  if (!store) return std::nullopt;
  return KeyedRequest{std::move(store), StoreName(key), std::move(value), std::move(log)};
}

bool IsJsonBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

// Turns text that is a JSON array of byte values into those bytes and returns all other text
// unchanged. For example, "[72, 105]" becomes "Hi", while "[72, 256]" comes back as it was.
std::string convertValueToString(std::string_view value) {
  const std::string stored(value);
  // The size test comes first because front() and back() are undefined on an empty view.
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') return stored;
  // A scan rather than a parse: only a flat array of integer literals counts, and nothing
  // is built for any other text.
  const size_t end = value.size() - 1;
  size_t i = 1;
  auto skip_blanks = [&] {
    while (i < end && IsJsonBlank(value[i])) ++i;
  };
  std::string out;
  skip_blanks();
  // "[]" and "[ ]" give an empty string, not the brackets.
  if (i == end) return out;
  for (;;) {
    // Reaching the end here means a trailing comma, as in "[1,]". A minus sign, a quote or a
    // nested bracket also fails this test.
    if (i == end || !IsDigit(value[i])) return stored;
    unsigned n = 0;
    if (value[i] == '0') {
      ++i;
      if (i < end && IsDigit(value[i])) return stored;  // a leading zero is not JSON
    } else {
      for (; i < end && IsDigit(value[i]); ++i) {
        n = n * 10 + static_cast<unsigned>(value[i] - '0');
        // Checked after each digit, so n cannot exceed 2559 (255 * 10 + 9) and a long run of
        // digits cannot overflow it.
        if (n > 255) return stored;
      }
    }
    // n is within 0 to 255 here, so it fits one byte. A 0 adds a NUL byte, so the result must be
    // handled by length.
    out.push_back(static_cast<char>(n));
    skip_blanks();
    if (i == end) return out;
    if (value[i] != ',') return stored;  // a fraction, an exponent or anything else
    ++i;
    skip_blanks();
  }
}

// The manager must outlive the handler, since each request that opens a bucket asks it for the
// driver again.
KVStoreHandler::KVStoreHandler(manager::ManagerInterface* manager, logger::ExtendedLogger logger)
    : manager(manager), logger(std::move(logger)) {}

KVStoreHandler NewKVStoreHandler(manager::ManagerInterface* manager) {
  return KVStoreHandler(manager, logger::GetLogger("kvstore_handler"));
}

void KVStoreHandler::HandleListKeys(RequestContext& c) const {
  const std::string bucket = c.Param("bucket");
  const std::string prefix = c.Query("prefix");
  // Only the exact text "true" selects full entries; anything else lists keys alone.
  const bool with_values = c.Query("withValues") == "true";
  if (bucket.empty()) {
    c.JSON(400, ErrorJSON("bucket is required"));
    return;
  }
  auto log = logger.WithContext(c.Ctx());
  auto store = OpenBucket(c, manager, log, StoreName(bucket));
  if (!store) return;
  // Stored keys carry the prefix, so the client's filter needs it too.
  const kvstore::ListOptions opts{StoreName(prefix)};
  Json out = Json::object();
  if (with_values) {
    auto listed = store->List(c.Ctx(), opts);
    if (!listed) {
      log.Error("Failed to list items from KV store", "error", listed.error().Message());
      c.JSON(500, ErrorJSON("failed to list items from KV store"));
      return;
    }
    Json items = Json::array();
    for (const auto& entry : listed->Items) {
      Json item = Json::object();
      item["key"] = ClientName(entry.Key);
      item["value"] = convertValueToString(entry.Value);
      item["rev"] = Base64Encode(entry.Rev);
      items.push_back(std::move(item));
    }
    // With no matches the field is left out and the body is an empty object; the keys branch does
    // the same.
    if (!items.empty()) out["items"] = std::move(items);
  } else {
    auto listed = store->Keys(c.Ctx(), opts);
    if (!listed) {
      log.Error("Failed to list keys from KV store", "error", listed.error().Message());
      c.JSON(500, ErrorJSON("failed to list keys from KV store"));
      return;
    }
    Json keys = Json::array();
    for (const auto& key : listed->Keys) keys.push_back(ClientName(key));
    if (!keys.empty()) out["keys"] = std::move(keys);
  }
  c.JSON(200, out);
}

void KVStoreHandler::HandleGetValue(RequestContext& c) const {
  auto req = OpenKeyed(c, manager, logger, false);
  if (!req) return;
  auto got = req->store->Get(c.Ctx(), req->key);
  if (!got) {
    // A missing key is an ordinary outcome: it gets a 404 and no error log.
    if (Is(got.error(), kvstore::ErrKeyNotFound())) {
      c.JSON(404, ErrorJSON("key not found"));
      return;
    }
    req->log.Error("Failed to get value from KV store", "error", got.error().Message());
    c.JSON(500, ErrorJSON("failed to get value from KV store"));
    return;
  }
  // The body is the raw value, not JSON, so a stored "[72, 105]" is sent as the two bytes "Hi".
  c.Data(200, "application/octet-stream", convertValueToString(got->Value));
}

void KVStoreHandler::HandlePutValue(RequestContext& c) const {
  auto req = OpenKeyed(c, manager, logger, true);
  if (!req) return;
  if (auto put = req->store->Put(c.Ctx(), req->key, req->value); !put) {
    req->log.Error("Failed to put value into KV store", "error", put.error().Message());
    c.JSON(500, ErrorJSON("failed to put value into KV store"));
    return;
  }
  c.JSON(200, SuccessMessage("value stored successfully"));
}

// Differs from HandlePutValue in passing a put-if-absent condition. The store decides within the
// Put itself, so there is no separate lookup that another request could slip in behind.
void KVStoreHandler::HandleCreateValue(RequestContext& c) const {
  auto req = OpenKeyed(c, manager, logger, true);
  if (!req) return;
  if (auto put = req->store->Put(c.Ctx(), req->key, req->value, {kvstore::WithPutIfAbsent()}); !put) {
    // Must come before the general failure path, or a duplicate key would be logged and answered
    // with 500.
    if (Is(put.error(), kvstore::ErrKeyExists())) {
      c.JSON(409, ErrorJSON("key already exists"));
      return;
    }
    req->log.Error("Failed to create value in KV store", "error", put.error().Message());
    c.JSON(500, ErrorJSON("failed to create value in KV store"));
    return;
  }
  c.JSON(201, SuccessMessage("value created successfully"));
}

void KVStoreHandler::HandleDeleteValue(RequestContext& c) const {
  auto req = OpenKeyed(c, manager, logger, false);
  if (!req) return;
  // Whatever error the store reports here becomes a 500; unlike HandleGetValue, no error is
  // singled out.
  if (auto deleted = req->store->Delete(c.Ctx(), req->key); !deleted) {
    req->log.Error("Failed to delete value from KV store", "error", deleted.error().Message());
    c.JSON(500, ErrorJSON("failed to delete value from KV store"));
    return;
  }
  c.JSON(200, SuccessMessage("value deleted successfully"));
}

}  // namespace velka::http::handlers
