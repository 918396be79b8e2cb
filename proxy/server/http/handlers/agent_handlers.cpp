/*
 * Answers the agent endpoints of the REST API by turning JSON bodies into calls on the manager,
 * which holds the stored state; the handlers keep only a pointer to it and a logger. A body passes
 * through BindBody and, for create and update, models::FromJson before a handler acts on it. A
 * step that fails writes its JSON answer and the handler returns at once, so a request is answered
 * once. Create and agent-config also make a key pair and hand both halves to the manager for
 * storage.
 */
#include "proxy/server/http/handlers/agent_handlers.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <initializer_list>
#include <sstream>

#include "proxy/manager/manager_interface.h"
#include "proxy/models/agent.h"
#include "proxy/server/http/handlers/binding.h"
#include "proxy/repository/repository.h"
#include "proxy/server/http/middleware/middleware.h"
#include "proxy/storage/base/record.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"

namespace velka::http::handlers {

namespace {

// The JSON keys of an agent record as a request body may name them.
constexpr std::initializer_list<const char*> kAgentKeys = {
    "agentId", "name", "ipAddress", "status", "version", "lastHeartbeat",
    "type", "registered", "credentialsId", "sessionSignature", "cid"};

// Reads an agent record from a request body, answering 400 when it cannot be read.
std::optional<models::AgentInfo> BindAgent(RequestContext& c, std::string_view record) {
  // Members come back under the spelling in kAgentKeys, so FromJson can look them up by exact key:
  // {"NAME":"db-1"} arrives as "name". A key outside that list never reaches the record.
  auto bound = BindBody(c.Body(), record, kAgentKeys);
  models::AgentInfo agent;
  if (bound) {
    // A value of the wrong type is folded into `bound`, so that syntax and type errors share the
    // one 400 answer below.
    if (auto st = models::FromJson(*bound, agent); !st) bound = Fail(st.error().Message());
  }
  // An empty result means the answer is already written; a caller must return without writing
  // another.
  if (!bound) {
    c.JSON(400, ErrorJSON(bound.error().Message()));
    return std::nullopt;
  }
  return agent;
}

Json AgentResponse(std::string_view message, const models::AgentInfo* agent) {
  Json out = Json::object();
  out["message"] = message;
  if (agent != nullptr) out["agent"] = *agent;
  return out;
}

}  // namespace

AgentHandlers::AgentHandlers(manager::ManagerInterface* manager, logger::ExtendedLogger logger)
    : manager(manager), logger(std::move(logger)) {}

AgentHandlers NewAgentHandlers(manager::ManagerInterface* manager) {
  return AgentHandlers(manager, logger::GetLogger("proxy.server.http.handlers.agent"));
}

void AgentHandlers::HandleAgents(RequestContext& c) const {
  // Starting from an array makes an empty store answer [] and not null.
  Json out = Json::array();
  for (const auto& agent : manager->GetAllAgents()) out.push_back(agent);
  c.JSON(200, out);
}

void AgentHandlers::HandleCreateAgent(RequestContext& c) const {
  auto agent = BindAgent(c, "AgentCreateRequest");
  if (!agent) return;
  auto pair = crypto::GenerateKeyPair();
  if (!pair) {
    c.JSON(500, ErrorJSON("Failed to generate keys"));
    return;
  }
  // The pair is attached before saving, so the manager stores it together with the agent.
  agent->Credentials = std::make_shared<models::AgentCredentials>(models::AgentCredentials{
      "", crypto::EncodePublicKeyToPEM(pair->public_key), crypto::EncodePrivateKeyToPEM(pair->private_key), ""});
  // Set after binding, so a body asking for "Active" and registered true still creates a pending,
  // unregistered agent.
  agent->Status = std::string(models::AgentStatusPending);
  agent->Registered = false;
  // SaveAgent fills in the ids the request left out, in the record passed to it; the answer below
  // relies on that to tell the client the new agentId.
  if (auto saved = manager->SaveAgent(*agent); !saved) {
    c.JSON(500, ErrorJSON(fmt::format("failed to save agent: {}", saved.error().Message())));
    return;
  }
  c.JSON(200, AgentResponse("Agent created successfully", &*agent));
}

void AgentHandlers::HandleUpdateAgent(RequestContext& c) const {
  auto request = BindAgent(c, "AgentUpdateRequest");
  if (!request) return;
  auto agent = manager->GetAgent(request->AgentID);
  if (!agent) {
    c.JSON(404, ErrorJSON(fmt::format("agent not found: {}", agent.error().Message())));
    return;
  }
  // The stored record is the base and only the name is copied, so other fields in the body change
  // nothing.
  agent->Name = request->Name;
  if (auto st = manager->UpdateAgent(*agent); !st) {
    c.JSON(500, ErrorJSON(fmt::format("failed to update agent: {}", st.error().Message())));
    return;
  }
  c.JSON(200, AgentResponse("Agent name updated successfully", &*agent));
}

void AgentHandlers::HandleDeleteAgent(RequestContext& c) const {
  auto bound = BindBody(c.Body(), "AgentDeleteRequest", {"agentId"});
  std::string agent_id;
  if (bound) {
    auto it = bound->find("agentId");
    // Absent and null both leave agent_id empty and end in the required-field failure below.
    if (it != bound->end() && !it->is_null()) {
      if (it->is_string()) {
        agent_id = it->get<std::string>();
      } else {
        // The text is built before the assignment replaces the object that `it` points into; `it`
        // must not be used afterwards.
        bound = Fail(fmt::format("json: cannot unmarshal {} into Go struct field AgentDeleteRequest.agentId of type string",
                                 it->type_name()));
      }
    }
    // Testing `bound` first keeps the type complaint: {"agentId":5} also leaves agent_id empty,
    // but must not be reported as missing.
    if (bound && agent_id.empty()) bound = Fail(RequiredFailure("AgentDeleteRequest", "AgentID"));
  }
  if (!bound) {
    c.JSON(400, ErrorJSON(bound.error().Message()));
    return;
  }
  if (auto st = manager->RemoveAgent(agent_id); !st) {
    c.JSON(500, ErrorJSON("Failed to delete agent from storage"));
    return;
  }
  c.JSON(200, AgentResponse("Agent deleted successfully", nullptr));
}

void AgentHandlers::HandleAgentConfig(RequestContext& c) const {
  const std::any* value = c.Get(kUsernameKey);
  // The type is compared before the any_cast, which would throw on a mismatch. An empty name
  // passes here.
  if (value == nullptr || value->type() != typeid(std::string)) {
    c.JSON(500, ErrorJSON("username not found in context"));
    return;
  }
  const std::string username = std::any_cast<std::string>(*value);
  auto users = manager->GetCollection(repository::UserDataRecords);
  if (!users) {
    c.JSON(500, ErrorJSON("failed to get user data collection"));
    return;
  }
  const auto& config = manager->GetConfig();
  auto log = logger.WithContext(c.Ctx());
  log.Info("Agent version", "version", config.AgentVersion, "gitBranch", config.GitBranch);

  // Both paths end here, so a stored key and a new one give the same body. The cid is computed
  // from the key each time, since the user record holds the key alone.
  auto answer = [&](const std::string& public_key) {
    auto cid = crypto::GenerateKeyIDFromPEM(public_key);
    if (!cid) {
      // The key is public, but it is logged by size only like every key.
      log.Error("failed to generate CID", "error", cid.error().Message(), "publicKeyBytes", public_key.size());
      c.JSON(500, ErrorJSON("failed to generate CID"));
      return;
    }
    Json out = Json::object();
    out["publicKey"] = public_key;
    out["cid"] = *cid;
    out["agentVersion"] = config.AgentVersion;
    out["gitBranch"] = config.GitBranch;
    c.JSON(200, out);
  };

  if (auto record = users->Get(username)) {
    models::UserData user;
    bool readable = true;
    // The data may be held as a typed value or as generic JSON; both are accepted, and anything
    // else counts as unreadable.
    if (auto typed = record->Data.As<models::UserData>()) {
      user = *typed;
    } else if (const Json* generic = record->Data.Generic()) {
      readable = static_cast<bool>(models::FromJson(*generic, user));
    } else {
      readable = false;
    }
    // No record, unreadable data or an empty key all fall through to making a new pair.
    if (readable && !user.AgentPublicKey.empty()) {
      answer(user.AgentPublicKey);
      return;
    }
  }

  auto pair = crypto::GenerateKeyPair();
  if (!pair) {
    c.JSON(500, ErrorJSON("failed to generate keys"));
    return;
  }
  models::AgentCredentials credentials{"", crypto::EncodePublicKeyToPEM(pair->public_key),
                                       crypto::EncodePrivateKeyToPEM(pair->private_key), ""};
  // Credentials are saved before the user record. The other way round, a failure here would leave
  // the user with a public key, repeated on later calls, whose private half was never stored.
  if (auto st = manager->SaveAgentCredentials(credentials); !st) {
    c.JSON(500, ErrorJSON("failed to save credentials"));
    return;
  }
  storage::Record record;
  record.ID = username;
  record.ListKey = std::string(repository::UserDataRecords);
  record.Type = std::string(storage::RecordTypeUserData);
  record.CreatedAt = Time::Now();
  record.UpdatedAt = record.CreatedAt;
  record.Data = storage::RecordData::Of(models::UserData{username, credentials.PublicKey});
  if (auto st = users->Set(record); !st) {
    c.JSON(500, ErrorJSON("failed to save user data"));
    return;
  }
  answer(credentials.PublicKey);
}

}  // namespace velka::http::handlers
