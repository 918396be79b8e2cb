#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/error.h"
#include "shared/base/time.h"

namespace velka {
using Json = nlohmann::ordered_json;  // the same alias as shared/base/json.h
}

namespace velka::storage {

// The kind of a stored record ("agent", "agent_credentials", "user_data").
using RecordType = std::string;
inline constexpr std::string_view RecordTypeAgent = "agent";
inline constexpr std::string_view RecordTypeAgentCredentials = "agent_credentials";
inline constexpr std::string_view RecordTypeUserData = "user_data";

// A record's payload: generic JSON as read back from the store, or a typed value with a JSON
// form (found through `to_json(Json&, const T&)`). Copies share the value, like a reference.
class RecordData {
 public:
  // JSON null.
  RecordData();
  // Generic JSON.
  static RecordData FromJson(Json value);
  // A typed value, shared with the caller.
  template <typename T>
  static RecordData Of(std::shared_ptr<T> value) {
    RecordData d;
    d.type_ = &typeid(T);
    d.encode_ = [](const void* p, Json& out) { to_json(out, *static_cast<const T*>(p)); };
    d.value_ = std::move(value);
    return d;
  }
  template <typename T>
  static RecordData Of(T value) {
    return Of(std::make_shared<T>(std::move(value)));
  }

  bool IsNull() const { return value_ == nullptr; }
  bool IsGeneric() const { return generic_; }
  // The generic JSON, or nullptr when the data is typed or null.
  const Json* Generic() const;
  // The typed value when the data holds a T, else nullptr.
  template <typename T>
  std::shared_ptr<T> As() const {
    if (generic_ || type_ == nullptr || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(value_);
  }

  // The JSON form of whatever is held (null when nothing is).
  void ToJson(Json& out) const;

 private:
  std::shared_ptr<void> value_;
  const std::type_info* type_ = nullptr;
  void (*encode_)(const void*, Json&) = nullptr;
  bool generic_ = false;
};

// The stored envelope of a record.
struct Record {
  std::string ID;
  std::string ListKey;
  RecordType Type;
  Time CreatedAt;
  Time UpdatedAt;
  RecordData Data;
};

// The record's JSON object: "id", "listKey", "type", "createdAt", "updatedAt", "data", all
// always written, times in RFC 3339 with up to nine fraction digits.
Result<std::string> EncodeRecord(const Record& record);
// Reads a record back; its data stays generic JSON.
Result<Record> DecodeRecord(std::string_view bytes);

}  // namespace velka::storage
