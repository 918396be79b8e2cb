#pragma once

#include <map>
#include <memory>
#include <string>

#include "proxy/storage/base/storage.h"

namespace velka::storage {

// Settings of NewStorage: "storeName" (kind "dapr"); "keyPrefix", "storeType", "natsURL" and
// "bucket" (kind "dapr_component"). Other settings are carried but not read.
using Settings = std::map<std::string, std::string>;

// The record storage of the given kind ("dapr" or "dapr_component").
Result<std::shared_ptr<StorageInterface>> NewStorage(const StorageType& storage_type, const Settings& settings);

}  // namespace velka::storage
