/*
 * Fetches cloud credentials by passing an HTTP query on to a connected agent and rewriting its
 * reply. The four query parameters become one request message, and the content of the reply goes
 * through DecodeCloudCredentials, which copies known fields in a fixed order. The readers of one
 * decode share a single error string, so decoding runs on past a bad field and fails at the end
 * with the first complaint. A missing parameter or an unconnected agent answers 400, later
 * failures 500.
 */
#include "proxy/server/http/handlers/credentials_handlers.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "proxy/manager/agent_link.h"
#include "proxy/server/http/handlers/binding.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/base/json.h"
#include "shared/channel/message.h"

namespace velka::http::handlers {

namespace {

// Copies the members of an agent's reply object that a record knows, in the record's key
// order: a member names a field when its key equals the field's key without regard to case
// (the last such member wins); null leaves a field unset; a value of the wrong type fails.
class Reader {
 public:
  // Only references and a view are kept, so the input, the record name and the error string must
  // outlive the reader.
  Reader(const Json& in, std::string_view record, std::string& err) : in_(in), record_(record), err_(err) {}

  const Json* Member(std::string_view key) const {
    const Json* found = nullptr;
    for (auto it = in_.begin(); it != in_.end(); ++it) {
      if (EqualFold(it.key(), key)) found = &it.value();
    }
    // Null is tested after the loop, on the last match: {"region":"a","REGION":null} leaves the
    // region unset and does not fall back to "a".
    if (found != nullptr && found->is_null()) return nullptr;
    return found;
  }

  // A text field; `keep_empty` writes "" when the field is unset.
  void String(Json& out, const char* key, bool keep_empty) {
    std::string v;
    if (const Json* m = Member(key)) {
      // A misfit returns without writing the key; the recorded error makes the whole decode fail
      // later.
      if (!m->is_string()) return Misfit(key, *m, "string");
      v = m->get<std::string>();
    }
    // With keep_empty false, a field sent as "" is dropped just like an absent one.
    if (keep_empty || !v.empty()) out[key] = v;
  }

  void Bool(Json& out, const char* key, bool keep_false) {
    bool v = false;
    if (const Json* m = Member(key)) {
      if (!m->is_boolean()) return Misfit(key, *m, "bool");
      v = m->get<bool>();
    }
    // A false "useSSL" is written out because it is read with keep_false, while a false
    // "usePathStyle" is left out.
    if (keep_false || v) out[key] = v;
  }

  void Misfit(std::string_view key, const Json& v, std::string_view want) {
    // Later complaints are ignored, so the message names the first bad field in reading order, not
    // in the order of the reply.
    if (err_.empty()) {
      err_ = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", v.type_name(), record_,
                         key, want);
    }
  }

 private:
  const Json& in_;
  std::string_view record_;
  std::string& err_;
};

// A nested record: absent or null leaves it out; anything but an object fails.
template <typename Fill>
void Nested(Reader& parent, Json& out, const char* key, std::string_view record, std::string& err, Fill fill) {
  const Json* m = parent.Member(key);
  if (m == nullptr) return;
  // The complaint names the parent's record and key, with the nested record as the wanted type.
  if (!m->is_object()) return parent.Misfit(key, *m, record);
  Json nested = Json::object();
  // The nested reader has its own record name but the same error string, so a bad region is
  // reported under S3Credentials and still fails the outer decode.
  Reader r(*m, record, err);
  fill(r, nested);
  out[key] = std::move(nested);
}

// The reply's content as the answer record, or the decoder's complaint.
Result<Json> DecodeCloudCredentials(std::string_view content) {
  // Blank content is caught before parsing so that it gets this fixed text.
  if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  auto parsed = ParseJson(content);
  if (!parsed) return Fail(parsed.error());
  Json in = std::move(*parsed);
  Json out = Json::object();
  // A null reply is a record with nothing set, and "type" is the one top-level field kept when
  // empty.
  if (in.is_null()) {
    out["type"] = "";
    return out;
  }
  if (!in.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type models.CloudCredentialsResponse",
                            in.type_name()));
  }
  std::string err;
  Reader r(in, "CloudCredentialsResponse", err);
  r.String(out, "type", true);
  Nested(r, out, "s3", "S3Credentials", err, [](Reader& s, Json& o) {
    s.String(o, "accessKeyId", true);
    s.String(o, "secretAccessKey", true);
    s.String(o, "region", false);
    s.String(o, "endpoint", false);
    s.Bool(o, "useSSL", true);
    s.String(o, "bucket", false);
    s.Bool(o, "usePathStyle", false);
  });
  Nested(r, out, "gcs", "GCSCredentials", err, [](Reader& s, Json& o) {
    s.String(o, "serviceAccountJson", true);
    s.String(o, "bucket", false);
  });
  Nested(r, out, "azure", "AzureCredentials", err, [](Reader& s, Json& o) {
    s.String(o, "accountName", true);
    s.String(o, "accountKey", true);
    s.String(o, "container", false);
    s.String(o, "connectionString", false);
  });
  // Absent, null and {} all leave the key out of the answer.
  if (const Json* extra = r.Member("additionalProps")) {
    if (!extra->is_object()) {
      r.Misfit("additionalProps", *extra, "map[string]interface {}");
    } else if (!extra->empty()) {
      // Passed on untouched but for the key order, which comes out sorted as a map's does.
      nlohmann::json sorted = nlohmann::json::parse(DumpJson(*extra));
      // nlohmann::json keeps object keys sorted at every level, and Json keeps the order of the
      // text it parses, so {"b":1,"a":2} becomes {"a":2,"b":1}. The replace handler substitutes
      // invalid UTF-8, where the default one would throw.
      out["additionalProps"] = Json::parse(sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  // Must come after the last read, since any of them may have set the error.
  if (!err.empty()) return Fail(err);
  return out;
}

}  // namespace

CredentialsHandlers NewCredentialsHandlers(manager::AgentLookup* agents) { return CredentialsHandlers(agents); }

void CredentialsHandlers::HandleGetCloudCredentials(RequestContext& c) const {
  const char* names[] = {"agentId", "operator", "namespace", "clusterName"};
  std::string values[4];
  for (int i = 0; i < 4; ++i) {
    values[i] = c.Query(names[i]);
    // An empty value counts as missing, and the first gap in the order of `names` is reported: a
    // query with only "operator" answers "agentId is required".
    if (values[i].empty()) {
      c.JSON(400, ErrorJSON(fmt::format("{} is required", names[i])));
      return;
    }
  }
  // The names are bound by position, so their order must match that of `names` above.
  const auto& [agent_id, op, ns, cluster] = values;
  auto ch = agents->GetAgentChannel(agent_id);
  if (!ch) {
    c.JSON(400, ErrorJSON("Agent not connected"));
    return;
  }
  Json content = Json::object();
  content["clusterName"] = cluster;
  content["namespace"] = ns;
  content["operator"] = op;
  content["options"] = Json::object();
  channel::Message request;
  request.Type = "get_cloud_credentials";
  request.Content = DumpJson(content);
  auto reply = ch->SendRequest(c.Ctx(), std::move(request));
  if (!reply) {
    c.JSON(500, ErrorJSON(fmt::format("Failed to get cloud credentials from agent: {}", reply.error().Message())));
    return;
  }
  // Tested before the general type check, so that the client sees the agent's own text and not
  // "Unexpected response type from agent: error".
  if (reply->Type == "error") {
    c.JSON(500, ErrorJSON(reply->Content));
    return;
  }
  if (reply->Type != "get_cloud_credentials_response") {
    c.JSON(500, ErrorJSON(fmt::format("Unexpected response type from agent: {}", reply->Type)));
    return;
  }
  auto decoded = DecodeCloudCredentials(reply->Content);
  if (!decoded) {
    c.JSON(500, ErrorJSON(fmt::format("Failed to parse agent response: {}", decoded.error().Message())));
    return;
  }
  c.JSON(200, *decoded);
}

}  // namespace velka::http::handlers
