/*
 * Converts stored records to and from JSON text. EncodeRecord lets RecordData write its own
 * payload, which may be null, generic JSON or a typed value with an encoder, while DecodeRecord
 * yields only null or generic data, because the text does not say which C++ type it came from.
 */
#include "proxy/storage/base/record.h"

#include "shared/base/json.h"

namespace velka::storage {

RecordData::RecordData() = default;

RecordData RecordData::FromJson(Json value) {
  RecordData d;
  // JSON null leaves the default state, so IsNull() holds and IsGeneric() does not.
  if (value.is_null()) return d;
  d.generic_ = true;
  d.value_ = std::make_shared<Json>(std::move(value));
  return d;
}

const Json* RecordData::Generic() const {
  return generic_ ? static_cast<const Json*>(value_.get()) : nullptr;
}

void RecordData::ToJson(Json& out) const {
  if (value_ == nullptr) {
    out = nullptr;
  } else if (generic_) {
    out = *static_cast<const Json*>(value_.get());
  } else {
    // Neither null nor generic means the value came from Of(), which sets encode_ together with
    // the value's type.
    encode_(value_.get(), out);
  }
}

Result<std::string> EncodeRecord(const Record& record) {
  // An exception thrown while the JSON is built or dumped is turned into a failed Result, so
  // callers have one error path.
  try {
    Json j = Json::object();
    j["id"] = record.ID;
    j["listKey"] = record.ListKey;
    j["type"] = record.Type;
    j["createdAt"] = record.CreatedAt.FormatRFC3339Nano();
    j["updatedAt"] = record.UpdatedAt.FormatRFC3339Nano();
    Json data;
    record.Data.ToJson(data);
    j["data"] = std::move(data);
    return DumpJson(j);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

namespace {

Status ReadString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing key and an explicit null are both accepted and leave `out` as it was, which for a
  // new Record is the field's default.
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("cannot decode JSON {} into Record.{} of type string", it->type_name(), key));
  out = it->get<std::string>();
  return Ok();
}

Status ReadTime(const Json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("cannot decode JSON {} into Record.{} of type time", it->type_name(), key));
  auto t = Time::Parse(it->get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

}  // namespace

Result<Record> DecodeRecord(std::string_view bytes) {
  auto parsed = ParseJson(bytes);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(fmt::format("cannot decode a record from a JSON {}", j.type_name()));
  Record r;
  // The list is built before the loop starts, so all five reads run; the first failure in this
  // order is the one returned.
  for (auto st : {ReadString(j, "id", r.ID), ReadString(j, "listKey", r.ListKey), ReadString(j, "type", r.Type),
                  ReadTime(j, "createdAt", r.CreatedAt), ReadTime(j, "updatedAt", r.UpdatedAt)}) {
    if (!st) return Fail(st.error());
  }
  if (auto it = j.find("data"); it != j.end()) r.Data = RecordData::FromJson(*it);
  return r;
}

}  // namespace velka::storage
