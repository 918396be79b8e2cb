#pragma once

#include <string>
#include <string_view>

#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace velka::manager {
class ManagerInterface;
}

namespace velka::http::handlers {

// Every bucket and key a client names lives under this prefix in the store, apart from the
// proxy's own buckets.
inline constexpr std::string_view kKVNamePrefix = "proxy_api_";

// The clients' key-value store: buckets of keys kept in the process's key-value driver.
class KVStoreHandler {
 public:
  KVStoreHandler(manager::ManagerInterface* manager, logger::ExtendedLogger logger);

  // GET /kv/:bucket
  void HandleListKeys(RequestContext& c) const;
  // GET /kv/:bucket/:key
  void HandleGetValue(RequestContext& c) const;
  // PUT /kv/:bucket/:key
  void HandlePutValue(RequestContext& c) const;
  // POST /kv/:bucket/:key
  void HandleCreateValue(RequestContext& c) const;
  // DELETE /kv/:bucket/:key
  void HandleDeleteValue(RequestContext& c) const;

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handler
  logger::ExtendedLogger logger;
};

// The record with the logger "kvstore_handler".
KVStoreHandler NewKVStoreHandler(manager::ManagerInterface* manager);

// A stored value as answered: the bytes that a JSON array of whole numbers 0..255 spells,
// else the stored bytes unchanged.
std::string convertValueToString(std::string_view value);

}  // namespace velka::http::handlers
