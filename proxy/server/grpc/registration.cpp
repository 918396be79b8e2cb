/*
 * Registers an agent: the request is decrypted with a stored key pair found by its cid, an agent
 * record is created, and the reply goes back encrypted with the agent's own public key. The record
 * travels through the manager: prepareAgent saves it, then rotateKeys and registerAgent each load
 * it by ID, change their part and save it again, so their order matters. A client certificate is
 * issued after that and an event published if there is a broker. Registrations sharing a cid run
 * one at a time through a counted lock; the test agent skips that lock and the decryption.
 */
#include "proto/agent.pb.h"
#include "proxy/events/broker.h"
#include "proxy/manager/agent_link.h"
#include "proxy/repository/repository.h"
#include "proxy/server/grpc/certificates.h"
#include "proxy/server/grpc/server.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/kvstore/names.h"
#include "shared/models/dto/registration.h"

namespace velka::grpcserver {

namespace {

// The user data held by a record, decoding generic JSON when needed.
std::optional<models::UserData> UserDataOf(const storage::Record& record) {
  // A record may hold the typed value or plain JSON. Anything else, or JSON that does not decode,
  // gives nullopt, and the caller skips the record.
  if (auto typed = record.Data.As<models::UserData>()) return *typed;
  if (const Json* generic = record.Data.Generic(); generic != nullptr && generic->is_object()) {
    models::UserData data;
    if (models::FromJson(*generic, data)) return data;
  }
  return std::nullopt;
}

// Why `cid` cannot name a stored key pair, if it cannot. It becomes part of a record key, so
// it follows the store's key rule; checked before the store sees it.
std::optional<std::string> CidProblem(const std::string& cid) {
  // A cid of exactly kMaxCidLength bytes passes. The message gives sizes and does not echo the
  // overlong text.
  if (cid.size() > kMaxCidLength) return fmt::format("{} bytes, longer than {}", cid.size(), kMaxCidLength);
  return kvstore::KeyProblem(cid);
}

}  // namespace

const Error& ErrInvalidCid() {
  // Built once on first use, which C++ makes thread-safe; Register attaches this same object to
  // its refusals.
  static const Error err("invalid cid");
  return err;
}

// Returns the mutex unlocked and counts the caller as a user. Waiting happens on the returned
// mutex, outside cid_mu_, so a slow registration does not hold up other cids. Every call needs one
// matching ReleaseCidLock.
std::shared_ptr<std::mutex> GRPCServer::CidLock(const std::string& cid) {
  std::lock_guard lk(cid_mu_);
  auto& entry = cid_locks_[cid];
  if (!entry.mu) entry.mu = std::make_shared<std::mutex>();
  ++entry.users;
  return entry.mu;
}

void GRPCServer::ReleaseCidLock(const std::string& cid) {
  std::lock_guard lk(cid_mu_);
  auto it = cid_locks_.find(cid);
  // With two registrations on one cid, users is 2; the first to finish lowers it to 1 and the
  // entry stays, the second erases it. Erasing earlier would give a third caller a new mutex while
  // the second was still at work.
  if (it != cid_locks_.end() && --it->second.users == 0) cid_locks_.erase(it);
}

bool GRPCServer::isTestAgent(const std::string& cid) const {
  // An empty configured cid switches the test agent off, even in development.
  return env_ == "development" && !options_.test_agent_cid.empty() && cid == options_.test_agent_cid;
}

Result<std::string> GRPCServer::Register(const agent::RegisterRequest* request) {
  if (request == nullptr) return Fail("request cannot be nil");
  if (request->payload().empty()) return Fail("request payload cannot be empty");
  if (auto problem = CidProblem(request->cid())) {
    return Fail(Error(fmt::format("invalid cid: {}", *problem), ErrInvalidCid()));
  }

  // Two registrations with one key id would bind two agents to one key pair and rotate it
  // twice; they run one after the other. (The test agent gets a fresh pair each time.)
  const std::string& cid = request->cid();
  std::shared_ptr<std::mutex> cid_lock = isTestAgent(cid) ? nullptr : CidLock(cid);
  // Declared before `serial`, so it is destroyed after it: the mutex is unlocked first and the
  // user count drops next, on every return path. It also covers the time spent waiting for the
  // lock.
  struct Release {
    GRPCServer* server;
    const std::string& cid;
    bool held;
    ~Release() {
      if (held) server->ReleaseCidLock(cid);
    }
  } release{this, cid, cid_lock != nullptr};
  std::unique_lock<std::mutex> serial;
  if (cid_lock) serial = std::unique_lock(*cid_lock);

  auto payload = getPayload(*request);
  if (!payload) return Fail(Errorf("failed to get payload: {}", payload.error().Message()));

  // The handed-out key is used up by the steps below, so a reply that could never be encrypted
  // is refused before anything is written.
  if (auto key = crypto::DecodePublicKeyFromPEM(payload->AgentPublicKey); !key) {
    return Fail(Errorf("failed to prepare agent: invalid agent public key: {}", key.error().Message()));
  }

  auto agent = prepareAgent(payload->AgentID, payload->Name, payload->Hostname, payload->AgentPublicKey, cid);
  if (!agent) return Fail(Errorf("failed to prepare agent: {}", agent.error().Message()));
  // This is the ID returned by SaveAgent; the AgentID in the payload is not used for the record.
  const std::string agent_id = agent->AgentID;

  // Replaces the pair the agent used to encrypt its request. The new public half goes into the
  // reply.
  auto credentials = rotateKeys(agent_id);
  if (!credentials) return Fail(Errorf("failed to rotate keys: {}", credentials.error().Message()));

  if (auto st = registerAgent(agent_id); !st) {
    return Fail(Errorf("failed to register agent: {}", st.error().Message()));
  }

  const TLSPaths paths = ResolveTLSPaths(base_dir_, false);
  auto certificate = issueAgentClientCertificate(paths.ca_cert, paths.ca_key, agent_id, payload->Name);
  if (!certificate) {
    logger_.Error("Failed to issue agent client certificate - aborting registration", "error", certificate.error());
    return Fail(Errorf("registration failed: unable to issue client certificate: {}", certificate.error().Message()));
  }
  logger_.Info("Successfully issued client certificate for agent", "agentId", agent_id);

  if (auto broker = manager_->GetBroker()) {
    events::Event event;
    event.Type = events::kAgentRegistration;
    event.Action = "updated";
    event.Data = std::make_shared<const Json>(events::AgentRegistrationDataToJson({"", cid, agent_id}));
    event.Timestamp = Time::Now();
    broker->Publish(event);
  }

  dto::RegisterResponsePayload reply;
  reply.AgentID = agent_id;
  // The reply says Pending although the record is now marked Registered: the two are separate
  // fields, and registration does not change the status.
  reply.Status = std::string(models::AgentStatusPending);
  reply.ProxyPublicKey = credentials->PublicKey;
  reply.AgentClientCertificate = certificate->certificate_pem;
  reply.AgentClientPrivateKey = certificate->private_key_pem;
  reply.ProxyCACertificate = certificate->ca_certificate_pem;
  std::string json = dto::MarshalRegisterResponsePayload(reply);

  // `agent` is the copy from before the rotation. That does no harm here, since rotateKeys
  // replaces the proxy's pair and leaves AgentPublicKey as it was.
  const std::string& agent_public_key =
      agent->Credentials ? agent->Credentials->AgentPublicKey : payload->AgentPublicKey;
  auto encrypted = crypto::EncryptPayload(json, agent_public_key);
  // The plaintext contains the client's private key, so it is overwritten before the result is
  // examined, which covers the failure path too.
  std::fill(json.begin(), json.end(), '\0');
  if (!encrypted) {
    logger_.Error(fmt::format("Failed to encrypt response payload: {}", encrypted.error().Message()));
    return Fail(Errorf("failed to encrypt response: {}", encrypted.error().Message()));
  }
  logger_.Info("Successfully encrypted response payload with agent public key");
  return std::move(*encrypted);
}

Result<dto::RegisterRequestPayload> GRPCServer::getPayload(const agent::RegisterRequest& request) {
  const std::string& cid = request.cid();
  // The test agent has no stored pair to decrypt with, so its payload is parsed as it came.
  if (isTestAgent(cid)) {
    auto payload = dto::ParseRegisterRequestPayload(request.payload());
    if (!payload) return Fail(Errorf("failed to parse unencrypted payload: {}", payload.error().Message()));
    logger_.Info("Received unencrypted payload from test agent");
    return payload;
  }
  logger_.Info("Attempting to decrypt payload using public key in payload", "req.Cid", cid);
  auto credentials = manager_->GetAgentCredentials(cid);
  if (!credentials) {
    return Fail(Errorf("failed to find credentials for public key: {}", credentials.error().Message()));
  }
  // A record without a private key is answered like a missing one, before decryption is tried.
  if (credentials->PrivateKey.empty()) return Fail("failed to find credentials for public key: <nil>");
  auto plain = crypto::DecryptPayload(request.payload(), credentials->PrivateKey);
  if (!plain) return Fail(Errorf("failed to decrypt payload: {}", plain.error().Message()));
  logger_.Info("Successfully decrypted payload");
  auto payload = dto::ParseRegisterRequestPayload(*plain);
  // Overwritten after parsing, which needs the text, but before the parse result is checked, so a
  // malformed payload is wiped as well.
  std::fill(plain->begin(), plain->end(), '\0');
  if (!payload) return Fail(Errorf("failed to parse decrypted payload: {}", payload.error().Message()));
  return payload;
}

// Builds and saves the new agent record around a key pair: a generated one for the test agent,
// otherwise the one stored under the cid. The agent ID and hostname are accepted but ignored.
Result<models::AgentInfo> GRPCServer::prepareAgent(const std::string& /*agent_id*/, const std::string& name,
                                                   const std::string& /*hostname*/,
                                                   const std::string& agent_public_key, const std::string& cid) {
  logger_.Info(fmt::format("Registering agent, cid: {}", cid));
  auto credentials = std::make_shared<models::AgentCredentials>();
  if (isTestAgent(cid)) {
    auto pair = crypto::GenerateKeyPair();
    if (!pair) return Fail(Errorf("failed to generate keys for test agent: {}", pair.error().Message()));
    credentials->PublicKey = crypto::EncodePublicKeyToPEM(pair->public_key);
    credentials->PrivateKey = crypto::EncodePrivateKeyToPEM(pair->private_key);
    logger_.Info("Keys generated for test agent");
  } else {
    auto stored = manager_->GetAgentCredentials(cid);
    if (!stored) return Fail(Errorf("credentials not found for public key: {}", stored.error().Message()));
    // Confirms that the two stored halves belong together before an agent is bound to them.
    if (!crypto::VerifyKeyPair(stored->PublicKey, stored->PrivateKey)) return Fail("invalid public key");
    *credentials = std::move(*stored);
  }
  credentials->AgentPublicKey = agent_public_key;

  models::AgentInfo agent;
  agent.Name = name;
  agent.Status = std::string(models::AgentStatusPending);
  // Stays false until registerAgent, so a registration that stops halfway leaves a record not
  // marked as registered.
  agent.Registered = false;
  agent.Credentials = credentials;
  agent.Cid = cid;
  // AgentID is still empty at this point; the manager supplies it. An empty answer is refused
  // because the later steps look the agent up by that ID.
  auto id = manager_->SaveAgent(agent);
  if (!id) return Fail(Errorf("failed to save agent: {}", id.error().Message()));
  if (id->empty()) return Fail("saved agent ID is empty");
  agent.AgentID = *id;

  // Done after the save, so a failed save leaves the user's copy of the key in place.
  clearPublicKeyFromUserData(credentials->PublicKey);
  return agent;
}

// Gives the stored agent a new proxy key pair and returns the credentials as saved. Both halves
// change in one save, and the other credential fields keep their values.
Result<models::AgentCredentials> GRPCServer::rotateKeys(const std::string& agent_id) {
  auto agent = manager_->GetAgent(agent_id);
  if (!agent) return Fail(Errorf("failed to get agent: {}", agent.error().Message()));
  logger_.Info(fmt::format("Retrieved agent with ID: {}", agent_id));
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return Fail(Errorf("failed to generate keys: {}", pair.error().Message()));
  logger_.Info("Generated new key pair");
  if (!agent->Credentials) {
    logger::StdLog("Creating new credentials for agent");
    agent->Credentials = std::make_shared<models::AgentCredentials>();
  }
  agent->Credentials->PrivateKey = crypto::EncodePrivateKeyToPEM(pair->private_key);
  agent->Credentials->PublicKey = crypto::EncodePublicKeyToPEM(pair->public_key);
  logger_.Info("Saving updated agent with new credentials");
  if (auto id = manager_->SaveAgent(*agent); !id) {
    return Fail(Errorf("failed to save agent: {}", id.error().Message()));
  }
  return *agent->Credentials;
}

Status GRPCServer::registerAgent(const std::string& agent_id) {
  // Loaded again so that the save carries the rotated keys; saving a copy taken before rotateKeys
  // would bring the old pair back.
  auto agent = manager_->GetAgent(agent_id);
  if (!agent) return Fail(Errorf("failed to get agent: {}", agent.error().Message()));
  agent->Registered = true;
  if (auto id = manager_->SaveAgent(*agent); !id) {
    return Fail(Errorf("failed to save agent: {}", id.error().Message()));
  }
  logger_.Info("Agent registered successfully");
  return Ok();
}

// Removes a public key from the user data holding it, now that an agent record has it. Best
// effort: it returns nothing, and a failure here does not fail the registration.
void GRPCServer::clearPublicKeyFromUserData(const std::string& public_key) {
  auto users = manager_->GetCollection(repository::UserDataRecords);
  if (!users) return;
  auto records = users->GetAll();
  if (!records) return;
  for (auto& record : *records) {
    auto data = UserDataOf(record);
    // Skipping empty keys also means that an empty argument matches no user.
    if (!data || data->AgentPublicKey.empty() || data->AgentPublicKey != public_key) continue;
    data->AgentPublicKey.clear();
    record.UpdatedAt = Time::Now();
    // `data` is a decoded copy, so it has to be put back into the record. A record that held
    // generic JSON is stored in typed form from here on.
    record.Data = storage::RecordData::Of(*data);
    if (auto st = users->Set(record); !st) {
      logger::StdLogf("Warning: failed to clear public key for user {}: {}", data->Username, st.error().Message());
    }
    // Stops at the first match, whether or not the write succeeded.
    return;
  }
}

}  // namespace velka::grpcserver
