/*
 * Converts the three record types to and from JSON. Each to_json builds a fresh object whose keys
 * appear in the order they are assigned. Each FromJson passes its members through one Decoder,
 * where the first failure turns every later read into a no-op, so one check of Done at the end is
 * enough. Members decoded before the failure have already been written to out.
 */
#include "proxy/models/agent.h"

#include "shared/base/json.h"

namespace velka::models {

namespace {

// Reads JSON members into fields, remembering the first misfit.
class Decoder {
 public:
  // Anything but an object becomes the first error here, and that error keeps Member from
  // searching the value; a JSON array, for example, fails in Done with no field touched.
  Decoder(const Json& in, std::string_view type) : in_(in), type_(type) {
    if (!in.is_object()) {
      err_ = fmt::format("cannot decode {} from a JSON {}", type_, in.type_name());
    }
  }

  void String(const char* key, std::string& field) {
    const Json* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Misfit(key, *v, "string");
    field = v->get<std::string>();
  }

  void Bool(const char* key, bool& field) {
    const Json* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Misfit(key, *v, "bool");
    field = v->get<bool>();
  }

  void Timestamp(const char* key, Time& field) {
    const Json* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Misfit(key, *v, "time");
    auto t = Time::Parse(v->get_ref<const std::string&>());
    if (!t) {
      if (err_.empty()) err_ = fmt::format("cannot decode {}.{}: {}", type_, key, t.error().Message());
      return;
    }
    field = *t;
  }

  // Reports the first failure only, since later members are not looked at once err_ is set.
  Status Done() const {
    if (!err_.empty()) return Fail(err_);
    return Ok();
  }

 private:
  // Null means absent, JSON null or an earlier failure. Callers treat all three alike and leave
  // the field unchanged.
  const Json* Member(const char* key) {
    if (!err_.empty()) return nullptr;
    auto it = in_.find(key);
    if (it == in_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void Misfit(const char* key, const Json& v, std::string_view want) {
    err_ = fmt::format("cannot decode JSON {} into {}.{} of type {}", v.type_name(), type_, key, want);
  }

  // Held by reference, so the JSON must outlive the Decoder.
  const Json& in_;
  std::string_view type_;
  std::string err_;
};

}  // namespace

void to_json(Json& out, const AgentInfo& v) {
  out = Json::object();
  out["agentId"] = v.AgentID;
  out["name"] = v.Name;
  out["ipAddress"] = v.IPAddress;
  out["status"] = v.Status;
  out["version"] = v.Version;
  // Written even when no heartbeat was set: the zero time comes out as 0001-01-01T00:00:00Z.
  out["lastHeartbeat"] = v.LastHeartbeat.FormatRFC3339Nano();
  out["type"] = v.Type;
  out["registered"] = v.Registered;
  if (!v.CredentialsID.empty()) out["credentialsId"] = v.CredentialsID;
  if (!v.SessionSignature.empty()) out["sessionSignature"] = v.SessionSignature;
  if (!v.Cid.empty()) out["cid"] = v.Cid;
}

void to_json(Json& out, const AgentCredentials& v) {
  out = Json::object();
  out["id"] = v.ID;
  if (!v.PublicKey.empty()) out["publicKey"] = v.PublicKey;
  if (!v.PrivateKey.empty()) out["privateKey"] = v.PrivateKey;
  if (!v.AgentPublicKey.empty()) out["agentPublicKey"] = v.AgentPublicKey;
}

void to_json(Json& out, const UserData& v) {
  out = Json::object();
  out["username"] = v.Username;
  // Written even when empty, unlike the key of the same name in AgentCredentials.
  out["agentPublicKey"] = v.AgentPublicKey;
}

Status FromJson(const Json& in, AgentInfo& out) {
  Decoder d(in, "AgentInfo");
  d.String("agentId", out.AgentID);
  d.String("name", out.Name);
  d.String("ipAddress", out.IPAddress);
  d.String("status", out.Status);
  d.String("version", out.Version);
  d.Timestamp("lastHeartbeat", out.LastHeartbeat);
  d.String("type", out.Type);
  d.Bool("registered", out.Registered);
  d.String("credentialsId", out.CredentialsID);
  d.String("sessionSignature", out.SessionSignature);
  d.String("cid", out.Cid);
  return d.Done();
}

Status FromJson(const Json& in, AgentCredentials& out) {
  Decoder d(in, "AgentCredentials");
  d.String("id", out.ID);
  d.String("publicKey", out.PublicKey);
  d.String("privateKey", out.PrivateKey);
  d.String("agentPublicKey", out.AgentPublicKey);
  return d.Done();
}

Status FromJson(const Json& in, UserData& out) {
  Decoder d(in, "UserData");
  d.String("username", out.Username);
  d.String("agentPublicKey", out.AgentPublicKey);
  return d.Done();
}

}  // namespace velka::models
