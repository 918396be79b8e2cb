#include "kubernetes/client/transport/types.h"

#include <nlohmann/json.hpp>

#include "shared/base/json.h"

namespace velka::transport {

namespace {

Json HeadersJson(const std::map<std::string, std::string>& headers) {
  Json out = Json::object();
  for (const auto& [k, v] : headers) out[k] = v;
  return out;
}

// Reads an optional string member: absent or null reads as "".
Status ReadString(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("cannot read {} as a string: {}", key, DumpJson(*it)));
  out = it->get<std::string>();
  return Ok();
}

Result<Json> ParseObject(std::string_view content) {
  auto doc = ParseJson(content);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(fmt::format("expected a JSON object, got {}", doc->type_name()));
  return std::move(*doc);
}

}  // namespace

Json RequestData::ToJson() const {
  Json out = Json::object();
  out["method"] = method;
  out["url"] = url;
  out["headers"] = HeadersJson(headers);
  if (!body.empty()) out["body"] = body;
  if (!body_encoding.empty()) out["body_encoding"] = body_encoding;
  out["correlation_id"] = correlation_id;
  return out;
}

Result<ResponseData> ResponseData::Parse(std::string_view content) {
  auto doc = ParseObject(content);
  if (!doc) return Fail(doc.error());
  ResponseData out;
  if (auto it = doc->find("status_code"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX) {
      return Fail("cannot read status_code as an integer: " + DumpJson(*it));
    }
    out.status_code = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = doc->find("headers"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("cannot read headers as an object: " + DumpJson(*it));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail(fmt::format("cannot read header {} as a string: {}", k, DumpJson(v)));
      out.headers[k] = v.get<std::string>();
    }
  }
  for (auto [key, field] : {std::pair{"status", &out.status}, std::pair{"body", &out.body},
                            std::pair{"body_encoding", &out.body_encoding},
                            std::pair{"correlation_id", &out.correlation_id}}) {
    if (auto st = ReadString(*doc, key, *field); !st) return Fail(st.error());
  }
  return out;
}

Json WatchStartData::ToJson() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["url"] = url;
  out["method"] = method;
  out["headers"] = HeadersJson(headers);
  return out;
}

Result<WatchEventData> WatchEventData::Parse(std::string_view content) {
  auto doc = ParseObject(content);
  if (!doc) return Fail(doc.error());
  WatchEventData out;
  for (auto [key, field] : {std::pair{"stream_id", &out.stream_id}, std::pair{"type", &out.type},
                            std::pair{"error", &out.error}}) {
    if (auto st = ReadString(*doc, key, *field); !st) return Fail(st.error());
  }
  if (auto it = doc->find("object"); it != doc->end()) out.object = std::move(*it);
  return out;
}

Json WatchStopData::ToJson() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  return out;
}

}  // namespace velka::transport
