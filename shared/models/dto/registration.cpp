/*
 * Turns the registration payloads into JSON and back. Both parsers hand ReadStringFields a table
 * pairing each key with the address of a struct field, so type checks and key matching sit in one
 * place. An error discards the partly filled struct, so callers get either a whole payload or a
 * failure. The marshaller has its own key list, so a new response field must be added both there
 * and in the parser's table.
 */
#include "shared/models/dto/registration.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "shared/base/json.h"

namespace velka::dto {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal from reading past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which bytes above
           // 0x7f can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Fills the fields named in `fields` from the object's string members, matching keys without
// regard to case.
Status ReadStringFields(std::string_view json, std::string_view type_name,
                        const std::vector<std::pair<std::string_view, std::string*>>& fields) {
  auto doc = ParseJson(json);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(Errorf("cannot unmarshal {} into a value of type {}", doc->type_name(), type_name));
  }
  for (const auto& [key, value] : doc->items()) {
    for (const auto& [name, field] : fields) {
      if (!EqualFold(key, name)) continue;
      // Null skips the assignment, so {"name":"a","NAME":null} still yields "a" rather than
      // clearing it.
      if (value.is_null()) break;
      if (!value.is_string()) {
        return Fail(Errorf("cannot unmarshal {} into field {}.{} of type string", value.type_name(), type_name, key));
      }
      *field = value.get<std::string>();
      break;
    }
  }
  return Ok();
}

}  // namespace

Result<RegisterRequestPayload> ParseRegisterRequestPayload(std::string_view json) {
  RegisterRequestPayload p;
  auto st = ReadStringFields(json, "RegisterRequestPayload",
                             {{"agent_id", &p.AgentID},
                              {"name", &p.Name},
                              {"hostname", &p.Hostname},
                              {"agent_public_key", &p.AgentPublicKey}});
  if (!st) return Fail(st.error());
  return p;
}

std::string MarshalRegisterResponsePayload(const RegisterResponsePayload& p) {
  Json out = Json::object();
  out["agent_id"] = p.AgentID;
  out["status"] = p.Status;
  out["proxy_public_key"] = p.ProxyPublicKey;
  // Each optional key is tested on its own. Since the parser leaves a missing key's field empty,
  // leaving out an empty value loses nothing on the way back.
  if (!p.AgentClientCertificate.empty()) out["agent_client_certificate"] = p.AgentClientCertificate;
  if (!p.AgentClientPrivateKey.empty()) out["agent_client_private_key"] = p.AgentClientPrivateKey;
  if (!p.ProxyCACertificate.empty()) out["proxy_ca_certificate"] = p.ProxyCACertificate;
  return DumpJson(out);
}

Result<RegisterResponsePayload> ParseRegisterResponsePayload(std::string_view json) {
  RegisterResponsePayload p;
  auto st = ReadStringFields(json, "RegisterResponsePayload",
                             {{"agent_id", &p.AgentID},
                              {"status", &p.Status},
                              {"proxy_public_key", &p.ProxyPublicKey},
                              {"agent_client_certificate", &p.AgentClientCertificate},
                              {"agent_client_private_key", &p.AgentClientPrivateKey},
                              {"proxy_ca_certificate", &p.ProxyCACertificate}});
  if (!st) return Fail(st.error());
  return p;
}

}  // namespace velka::dto
