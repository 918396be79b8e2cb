/*
 * Keeps the records of agents and their credentials, tracks each agent's channel, and drives the
 * building and removal of its client stack. The agent link reports connections, heartbeats and
 * stream ends here; these change the stored status and post slow stack work to a queue keyed by
 * agent, so one agent's builds and removals run in order. A heartbeat that turns an agent active
 * queues a build, and that status is written when the build ends. Locks are taken in one order:
 * ActivationLock first, then activation_mu_ or RecordLock. Pod logs and workload selectors are
 * read through the agent's shared client.
 */
#include "proxy/manager/manager.h"

#include <algorithm>
#include <cctype>

#include "proxy/agent/channel/manager.h"
#include "proxy/agent/client/pending/registry.h"
#include "proxy/events/broker.h"
#include "proxy/manager/keyed_queue.h"
#include "proxy/repository/repository.h"
#include "proxy/storage/base/storage.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/kvstore/kvstore.h"
#include "shared/logger/logger.h"

namespace velka::manager {

namespace {

// Agents whose client stacks are built or taken down at once, on threads that stand from the
// start: a reconnect of hundreds of agents runs many builds together (they wait mostly on the
// store), and the process keeps the same threads whether one agent or thousands are connected.
constexpr size_t kConcurrentStackWork = 16;

using models::AgentCredentials;
using models::AgentInfo;
using storage::Record;
using storage::RecordData;

// The typed value of a record's data, decoding generic JSON when the collection left it so.
template <typename T>
Result<T> DataAs(const Record& record, std::string_view what) {
  if (auto typed = record.Data.As<T>()) return *typed;
  if (const Json* generic = record.Data.Generic(); generic != nullptr && generic->is_object()) {
    T value;
    if (auto st = models::FromJson(*generic, value); st) return value;
    else return Fail(Errorf("record {} does not hold {}: {}", record.ID, what, st.error().Message()));
  }
  return Fail(Errorf("record {} does not hold {}", record.ID, what));
}

}  // namespace

// C++ initialises members in the order of their declaration, so repo_, which copies the storage
// pointer, has to stay declared before storage_, which moves it away.
Manager::Manager(std::shared_ptr<storage::StorageInterface> storage, config::ProxyConfig config,
                 std::shared_ptr<kvstore::Driver> kv_driver, const ClientManagerFactory& client_manager_factory)
    : repo_(repository::New(storage)),
      storage_(std::move(storage)),
      channel_manager_(channel::NewManager()),
      broker_(events::NewEventBroker()),
      config_(std::move(config)),
      kv_driver_(std::move(kv_driver)),
      pending_registry_(pending::NewRegistry(Duration::zero(), Duration::zero(), std::nullopt)) {
  // Looks the channel up at each call, so a client stack gets the one registered at that moment.
  // The lambda holds a bare pointer to this manager and must not be called once it is gone.
  ChannelLookup lookup = [this](const std::string& agent_id) { return GetAgentChannel(agent_id); };
  if (client_manager_factory) client_manager_ = client_manager_factory(lookup, kv_driver_, pending_registry_);
  // A missing factory and a factory that returns null both end here, so client_manager_ is never
  // null and the other methods use it unchecked.
  if (!client_manager_) client_manager_ = std::make_shared<NoopClientManager>();
  stack_work_ = std::make_unique<KeyedQueue>(kConcurrentStackWork);
}

// Queued tasks hold a bare pointer to this manager, so the workers are joined while its members
// still exist.
Manager::~Manager() { stack_work_->Stop(); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<storage::StorageInterface> storage, config::ProxyConfig config,
                                    std::shared_ptr<kvstore::Driver> kv_driver,
                                    const ClientManagerFactory& client_manager_factory) {
  return std::make_shared<Manager>(std::move(storage), std::move(config), std::move(kv_driver),
                                   client_manager_factory);
}

// Picks one of a fixed set of mutexes by hashing the ID. Two agents may share a mutex, so a thread
// that holds one record lock must not ask for a second, even for a different agent.
std::mutex& Manager::RecordLock(const std::string& agent_id) {
  return record_locks_[std::hash<std::string>{}(agent_id) % kRecordLockStripes];
}

std::shared_ptr<repository::CollectionInterface> Manager::GetCollection(std::string_view name) {
  if (name != repository::AgentRecords && name != repository::AgentCredentialsRecords &&
      name != repository::UserDataRecords) {
    return nullptr;
  }
  return repo_->Collection(name);
}

// ---- records ----

Result<AgentInfo> Manager::GetAgent(const std::string& agent_id) {
  // Takes no record lock, so RemoveAgent can call this while holding it.
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return Fail("collection not found");
  auto record = coll->Get(agent_id);
  if (!record) return Fail(Wrap(record.error(), "agent not found"));
  auto agent = DataAs<AgentInfo>(*record, "an agent");
  if (!agent) return Fail(agent.error());
  if (!agent->CredentialsID.empty()) {
    // Credentials that cannot be read leave the agent without them; the caller decides.
    if (auto creds = GetAgentCredentials(agent->CredentialsID)) {
      agent->Credentials = std::make_shared<AgentCredentials>(std::move(*creds));
    }
  }
  return agent;
}

// Gives an empty list when the collection cannot be read and leaves out records that do not
// decode, so a caller cannot tell a failed read from having no agents. Credentials are stripped.
std::vector<AgentInfo> Manager::GetAllAgents() {
  std::vector<AgentInfo> agents;
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return agents;
  auto records = coll->GetAll();
  if (!records) return agents;
  agents.reserve(records->size());
  for (const auto& record : *records) {
    if (auto agent = DataAs<AgentInfo>(record, "an agent")) {
      agent->Credentials.reset();
      agents.push_back(std::move(*agent));
    }
  }
  return agents;
}

Result<std::string> Manager::AddAgent(AgentInfo& agent) {
  // The ID is settled before locking because it selects the mutex.
  if (agent.AgentID.empty()) agent.AgentID = NewUUID();
  std::lock_guard lk(RecordLock(agent.AgentID));
  return addAgent(agent);
}

// Expects the agent's record lock to be held. The record is built afresh, with CreatedAt set to
// now.
Result<std::string> Manager::addAgent(AgentInfo& agent) {
  if (agent.AgentID.empty()) agent.AgentID = NewUUID();
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return Fail("collection not found");
  const Time now = Time::Now();
  Record record;
  record.ID = agent.AgentID;
  record.Type = std::string(storage::RecordTypeAgent);
  record.CreatedAt = now;
  record.UpdatedAt = now;
  record.Data = RecordData::Of(agent);
  if (auto st = coll->Set(record); !st) return Fail(st.error());
  return agent.AgentID;
}

// Adds the agent or replaces its data. Credentials are stored before the agent record, so a
// failure there returns without having stored an agent that refers to them.
Result<std::string> Manager::SaveAgent(AgentInfo& agent) {
  if (agent.AgentID.empty()) agent.AgentID = NewUUID();
  if (agent.Credentials && !agent.Credentials->PublicKey.empty()) {
    // An ID the agent already has is kept and given to the credentials; only without one is it
    // derived from the public key.
    if (agent.CredentialsID.empty()) {
      auto key_id = crypto::GenerateKeyIDFromPEM(agent.Credentials->PublicKey);
      if (!key_id) return Fail(Wrap(key_id.error(), "failed to generate key ID"));
      agent.CredentialsID = *key_id;
    }
    agent.Credentials->ID = agent.CredentialsID;
    if (auto st = SaveAgentCredentials(*agent.Credentials); !st) {
      return Fail(Wrap(st.error(), "failed to save agent credentials"));
    }
  }

  std::lock_guard lk(RecordLock(agent.AgentID));
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return Fail("collection not found");
  auto record = coll->Get(agent.AgentID);
  // Calls addAgent and not AddAgent, because the record lock is already held and std::mutex cannot
  // be locked twice by one thread.
  if (!record) return addAgent(agent);
  record->UpdatedAt = Time::Now();
  record->Data = RecordData::Of(agent);
  if (auto st = coll->Set(*record); !st) return Fail(st.error());
  return agent.AgentID;
}

// Unlike SaveAgent, this fails when the agent has no record and does not store credentials in
// their own collection. The record is read first so that its CreatedAt survives.
Status Manager::UpdateAgent(const AgentInfo& agent) {
  std::lock_guard lk(RecordLock(agent.AgentID));
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return Fail("collection not found");
  auto record = coll->Get(agent.AgentID);
  if (!record) return Fail(Wrap(record.error(), "agent not found"));
  record->UpdatedAt = Time::Now();
  record->Data = RecordData::Of(agent);
  return coll->Set(*record);
}

// Reads, edits and writes back the whole record, so the lock spans all three steps; otherwise a
// heartbeat stored in between would be undone. Failures are silent, and UpdatedAt and
// LastHeartbeat keep their values.
void Manager::UpdateAgentStatus(const std::string& agent_id, const models::AgentStatus& status) {
  std::lock_guard lk(RecordLock(agent_id));
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return;
  auto record = coll->Get(agent_id);
  if (!record) return;
  auto agent = DataAs<AgentInfo>(*record, "an agent");
  if (!agent) return;
  agent->Status = status;
  record->Data = RecordData::Of(std::move(*agent));
  (void)coll->Set(*record);
}

// Stores status, version and time in one write, with the same instant in UpdatedAt and
// LastHeartbeat. An agent without a record is logged and not created.
void Manager::UpdateAgentHeartbeatData(const std::string& agent_id, const models::AgentStatus& status,
                                       const std::string& version) {
  std::lock_guard lk(RecordLock(agent_id));
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return;
  auto record = coll->Get(agent_id);
  if (!record) {
    logger::Info("UpdateAgentHeartbeatData: Agent not found", "agentID", agent_id, "error", record.error());
    return;
  }
  auto agent = DataAs<AgentInfo>(*record, "an agent");
  if (!agent) {
    logger::Error("UpdateAgentHeartbeatData: Failed to convert record data to AgentInfo", "agentID", agent_id);
    return;
  }
  const Time now = Time::Now();
  agent->Status = status;
  agent->LastHeartbeat = now;
  agent->Version = version;
  record->UpdatedAt = now;
  record->Data = RecordData::Of(std::move(*agent));
  if (auto st = coll->Set(*record); !st) {
    logger::Error("UpdateAgentHeartbeatData: Failed to update agent record", "agentID", agent_id, "error",
                  st.error());
  }
}

// Moves only the record's UpdatedAt; the agent data, LastHeartbeat included, goes back as it was
// read.
void Manager::UpdateAgentLastHeartbeat(const std::string& agent_id) {
  std::lock_guard lk(RecordLock(agent_id));
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return;
  auto record = coll->Get(agent_id);
  if (!record) return;
  record->UpdatedAt = Time::Now();
  (void)coll->Set(*record);
}

Result<AgentCredentials> Manager::GetAgentCredentials(const std::string& credentials_id) {
  auto coll = GetCollection(repository::AgentCredentialsRecords);
  if (!coll) return Fail("collection not found");
  auto record = coll->Get(credentials_id);
  if (!record) return Fail(Wrap(record.error(), "credentials not found"));
  return DataAs<AgentCredentials>(*record, "agent credentials");
}

// Fills in the caller's credentials.ID when it is empty. If a record with that ID exists, it is
// reused so that its CreatedAt survives.
Status Manager::SaveAgentCredentials(AgentCredentials& credentials) {
  if (credentials.ID.empty()) {
    if (credentials.PublicKey.empty()) return Fail("cannot generate ID: public key is required");
    auto key_id = crypto::GenerateKeyIDFromPEM(credentials.PublicKey);
    if (!key_id) return Fail(Wrap(key_id.error(), "failed to generate key ID"));
    credentials.ID = *key_id;
  }
  auto coll = GetCollection(repository::AgentCredentialsRecords);
  if (!coll) return Fail("collection not found");
  Record record;
  if (auto existing = coll->Get(credentials.ID)) {
    record = std::move(*existing);
  } else {
    record.ID = credentials.ID;
    record.Type = std::string(storage::RecordTypeAgentCredentials);
    record.CreatedAt = Time::Now();
  }
  record.UpdatedAt = Time::Now();
  record.Data = RecordData::Of(credentials);
  return coll->Set(record);
}

Status Manager::RemoveAgentCredentials(const std::string& credentials_id) {
  auto coll = GetCollection(repository::AgentCredentialsRecords);
  if (!coll) return Fail("collection not found");
  return coll->Delete(credentials_id);
}

// The credentials' ID is read from the agent record, so that record is deleted last. A failure to
// remove the credentials is ignored; the result speaks only for the agent record.
Status Manager::RemoveAgent(const std::string& agent_id) {
  std::lock_guard lk(RecordLock(agent_id));
  if (auto agent = GetAgent(agent_id); agent && !agent->CredentialsID.empty()) {
    (void)RemoveAgentCredentials(agent->CredentialsID);
  }
  RemoveAgentChannel(agent_id);
  auto coll = GetCollection(repository::AgentRecords);
  if (!coll) return Fail("collection not found");
  return coll->Delete(agent_id);
}

// ---- channels ----

bool Manager::CompareAndRemoveAgentChannel(const std::string& agent_id, const std::shared_ptr<channel::Channel>& ch) {
  return channel_manager_->CompareAndRemoveChannel(agent_id, ch);
}

std::shared_ptr<channel::Channel> Manager::GetAgentChannel(const std::string& agent_id) {
  return channel_manager_->GetChannel(agent_id);
}

void Manager::RemoveAgentChannel(const std::string& agent_id) { channel_manager_->RemoveChannel(agent_id); }

std::shared_ptr<channel::Channel> Manager::SetAgentChannel(const std::string& agent_id,
                                                           std::shared_ptr<channel::Channel> ch) {
  return channel_manager_->SetChannel(agent_id, std::move(ch));
}

// ---- reports of the agent link ----

std::shared_ptr<channel::Channel> Manager::ReportConnected(const std::string& agent_id,
                                                           std::shared_ptr<channel::Channel> ch) {
  // The channel is registered before the status is written, so whoever reads the connected status
  // can already look the channel up. That status also replaces an earlier active one, so the next
  // active heartbeat counts as a turn to active.
  auto previous = SetAgentChannel(agent_id, std::move(ch));
  UpdateAgentStatus(agent_id, std::string(models::AgentStatusConnected));
  return previous;
}

// Stores a heartbeat, and queues a stack build when it turns the agent active. Say a connected
// agent reports active: build 7 is queued, and the record gets the new time and version but stays
// connected. Another heartbeat before the build ends only updates entry 7. finishActivation then
// writes the status and version last put there. Later active heartbeats find the agent already
// active and are written straight through.
Status Manager::ReportHeartbeat(const std::string& agent_id, const models::AgentStatus& status,
                                const std::string& version) {
  // One agent's heartbeats, the end of its stack build and its disconnection change its status
  // one at a time, so none writes back a status another has just replaced.
  std::lock_guard agent_lk(ActivationLock(agent_id));
  auto current = GetAgent(agent_id);
  if (!current) return Fail(current.error());
  const bool turns_active = status == models::AgentStatusActive && current->Status != models::AgentStatusActive;
  uint64_t activation = 0;
  {
    std::lock_guard lk(activation_mu_);
    if (auto it = activations_.find(agent_id); it != activations_.end()) {
      // The stack is still being built: this heartbeat is the one written when it stands.
      it->second.status = status;
      it->second.version = version;
      activation = it->second.id;
    } else if (turns_active) {
      activation = ++activation_counter_;
      activations_[agent_id] = Activation{activation, status, version};
      // The heartbeat's time and version are written now; the status waits for the stack, so
      // whoever sees "Active" finds the agent's clients.
      const bool queued = stack_work_->Post(agent_id, [this, agent_id, activation] {
        client_manager_->SetAgentConnected(agent_id);
        // A worker may start this task at once, but finishActivation waits for the ActivationLock
        // that ReportHeartbeat holds, so its write comes after the one at the end of that method.
        finishActivation(agent_id, activation);
      });
      // Post refuses only once the queue has stopped. No task would then finish the entry, so it
      // is taken back and the reported status is written directly.
      if (!queued) {
        activations_.erase(agent_id);
        activation = 0;
      }
    }
  }
  UpdateAgentHeartbeatData(agent_id, activation != 0 ? current->Status : status, version);
  return Ok();
}

// Runs on a worker after the build and publishes the status ReportHeartbeat held back. The number
// guards against a stale build: if a disconnection dropped entry 7 and a new heartbeat made entry
// 8, task 7 finds 8 and writes nothing.
void Manager::finishActivation(const std::string& agent_id, uint64_t id) {
  // A disconnection either came first (and nothing is written here) or writes its status after
  // this one.
  std::lock_guard agent_lk(ActivationLock(agent_id));
  Activation done;
  {
    std::lock_guard lk(activation_mu_);
    auto it = activations_.find(agent_id);
    if (it == activations_.end() || it->second.id != id) return;
    done = std::move(it->second);
    activations_.erase(it);
  }
  UpdateAgentHeartbeatData(agent_id, done.status, done.version);
}

// Forgets only the held-back status; the build stays queued or running and finds no entry when it
// ends. Callers hold the agent's ActivationLock, so this cannot fall between finishActivation's
// check and its write.
void Manager::dropActivation(const std::string& agent_id) {
  std::lock_guard lk(activation_mu_);
  activations_.erase(agent_id);
}

// A separate set of mutexes from RecordLock's. Holders of this lock go on to take the record lock,
// and an agent has the same index in both sets, so sharing one set would make a thread deadlock on
// itself.
std::mutex& Manager::ActivationLock(const std::string& agent_id) {
  return activation_locks_[std::hash<std::string>{}(agent_id) % kRecordLockStripes];
}

// Tells three endings apart. If ch is still registered, the agent is marked disconnected and its
// client removal is queued. If another channel is registered, only ch is closed. If none is, as
// after ReportHeartbeatsStopped, the removal is still queued but no status is written.
StreamEnd Manager::ReportDisconnected(const std::string& agent_id, const std::shared_ptr<channel::Channel>& ch) {
  // Queued behind the agent's stack build, so the stack ends disconnected whatever the timing.
  auto remove_client = [&] {
    (void)stack_work_->Post(agent_id, [this, agent_id] {
      client_manager_->SetAgentDisconnected(agent_id);
      client_manager_->RemoveClient(agent_id);
    });
  };
  if (CompareAndRemoveAgentChannel(agent_id, ch)) {
    {
      std::lock_guard agent_lk(ActivationLock(agent_id));
      dropActivation(agent_id);
      UpdateAgentStatus(agent_id, std::string(models::AgentStatusDisconnected));
    }
    remove_client();
    return StreamEnd::kCurrent;
  }
  // A newer stream of the agent keeps its channel and its client.
  if (GetAgentChannel(agent_id)) {
    ch->Close();
    return StreamEnd::kReplaced;
  }
  ch->Close();
  {
    std::lock_guard agent_lk(ActivationLock(agent_id));
    dropActivation(agent_id);
  }
  remove_client();
  return StreamEnd::kNoChannel;
}

// The stored status is no longer active after this, so the next active heartbeat queues a stack
// build again unless one is under way.
void Manager::ReportHeartbeatsLate(const std::string& agent_id) {
  UpdateAgentStatus(agent_id, std::string(models::AgentStatusPending));
}

// With a null ch, only the held-back activation and the status are touched. The client stack is
// left alone here; ReportDisconnected queues its removal when the stream's end is reported.
void Manager::ReportHeartbeatsStopped(const std::string& agent_id, const std::shared_ptr<channel::Channel>& ch) {
  if (ch) ch->Close();
  {
    std::lock_guard agent_lk(ActivationLock(agent_id));
    dropActivation(agent_id);
    UpdateAgentStatus(agent_id, std::string(models::AgentStatusDisconnected));
  }
  // Only the channel judged is taken out: a stream that registered meanwhile stays.
  if (ch) CompareAndRemoveAgentChannel(agent_id, ch);
}

void Manager::ReportAllDisconnected() {
  for (const auto& agent : GetAllAgents()) {
    UpdateAgentStatus(agent.AgentID, std::string(models::AgentStatusDisconnected));
  }
}

// ---- clients ----

void Manager::InitializeClient() {
  std::vector<std::string> ids;
  for (const auto& agent : GetAllAgents()) ids.push_back(agent.AgentID);
  client_manager_->InitializeInformers(ids);
}

// The order matters: once the queue's workers are joined, no task can build a stack after
// StopSharedFactories has run.
void Manager::Stop(const Context&) {
  logger::StdLog("Stopping manager...");
  // Stack work not started is dropped: the stacks are all stopped next.
  stack_work_->Stop();
  client_manager_->StopSharedFactories();
  pending_registry_->Close();
}

void Manager::WaitForStackWork() { stack_work_->WaitIdle(); }

// A null client, which means the stack is not built, becomes an error like a failed lookup, so
// callers may dereference a successful result unchecked.
Result<std::shared_ptr<ClusterReader>> Manager::sharedClient(const std::string& agent_id) {
  if (agent_id.empty()) return Fail("agentID is required");
  auto client = client_manager_->GetSharedClient(agent_id);
  if (!client) return Fail(Wrap(client.error(), fmt::format("failed to get informer manager for agent {}", agent_id)));
  if (!*client) return Fail(Errorf("shared client not available for agent {}", agent_id));
  return *client;
}

Result<std::string> Manager::GetPodLogs(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                        const std::string& pod, const PodLogOptions& options) {
  auto client = sharedClient(agent_id);
  if (!client) return Fail(client.error());
  PodLogOptions copy = options;
  return (*client)->GetPodLogs(ctx, ns, pod, copy);
}

namespace {

struct WorkloadKind {
  std::string_view group;
  std::string_view resource;
  bool cron_job;
};

// Expects a lower-case name. Short, singular and plural forms share one entry, so "sts" and
// "statefulsets" both give apps/statefulsets. The entries are static, so the returned pointer
// stays valid; nullptr means an unsupported kind.
const WorkloadKind* LookupWorkloadKind(const std::string& lowered) {
  static const WorkloadKind kDeployment{"apps", "deployments", false};
  static const WorkloadKind kStatefulSet{"apps", "statefulsets", false};
  static const WorkloadKind kDaemonSet{"apps", "daemonsets", false};
  static const WorkloadKind kReplicaSet{"apps", "replicasets", false};
  static const WorkloadKind kJob{"batch", "jobs", false};
  static const WorkloadKind kCronJob{"batch", "cronjobs", true};
  static const std::vector<std::pair<std::string_view, const WorkloadKind*>> kKinds = {
      {"deploy", &kDeployment},   {"deployment", &kDeployment},   {"deployments", &kDeployment},
      {"sts", &kStatefulSet},     {"statefulset", &kStatefulSet}, {"statefulsets", &kStatefulSet},
      {"ds", &kDaemonSet},        {"daemonset", &kDaemonSet},     {"daemonsets", &kDaemonSet},
      {"rs", &kReplicaSet},       {"replicaset", &kReplicaSet},   {"replicasets", &kReplicaSet},
      {"job", &kJob},             {"jobs", &kJob},                {"cj", &kCronJob},
      {"cronjob", &kCronJob},     {"cronjobs", &kCronJob},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == lowered) return kind;
  }
  return nullptr;
}

// The member at the path when every step is an object holding it and the value is not null.
const Json* Member(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* cur = &doc;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end() || it->is_null()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

// Flattens a selector into key-value pairs: matchLabels {app: web} with the expression tier In
// [db] gives {app: web, tier: db}. What such a map cannot express, like Exists or In with two
// values, is an error, since leaving it out would match more pods than the selector does. A null
// selector gives an empty map.
Result<LabelMap> LabelSelectorAsMap(const Json& selector) {
  LabelMap labels;
  if (selector.is_null()) return labels;
  if (!selector.is_object()) return Fail("label selector is not an object");
  if (const Json* match = Member(selector, {"matchLabels"})) {
    if (!match->is_object()) return Fail("matchLabels is not an object");
    for (const auto& [key, value] : match->items()) {
      if (!value.is_string()) return Fail(Errorf("matchLabels value of {:?} is not a string", key));
      labels[key] = value.get<std::string>();
    }
  }
  if (const Json* exprs = Member(selector, {"matchExpressions"})) {
    if (!exprs->is_array()) return Fail("matchExpressions is not a list");
    for (const auto& expr : *exprs) {
      const Json* op = Member(expr, {"operator"});
      const Json* key = Member(expr, {"key"});
      std::string op_text = op != nullptr && op->is_string() ? op->get<std::string>() : "";
      if (key == nullptr || !key->is_string()) return Fail("match expression without a key");
      if (op_text == "In") {
        const Json* values = Member(expr, {"values"});
        if (values == nullptr || !values->is_array() || values->size() != 1 || !(*values)[0].is_string()) {
          return Fail(Errorf("operator {:?} without a single value cannot be converted into the old label selector format",
                             op_text));
        }
        labels[key->get<std::string>()] = (*values)[0].get<std::string>();
      } else if (op_text == "NotIn" || op_text == "Exists" || op_text == "DoesNotExist") {
        return Fail(Errorf("operator {:?} cannot be converted into the old label selector format", op_text));
      } else {
        return Fail(Errorf("{:?} is not a valid selector operator", op_text));
      }
    }
  }
  return labels;
}

// Reads the workload from the agent's cluster and converts its selector to labels. The client is
// fetched before the kind is looked up, so an unavailable agent is reported even if the kind is
// unsupported too.
Result<LabelMap> Manager::ResolveWorkloadSelector(const Context& ctx, const std::string& agent_id,
                                                  const std::string& ns, const std::string& kind,
                                                  const std::string& name) {
  if (ns.empty()) return Fail("namespace is required");
  if (kind.empty() || name.empty()) return Fail("workload kind and name are required");
  auto client = sharedClient(agent_id);
  if (!client) return Fail(client.error());

  std::string lowered = kind;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const WorkloadKind* workload = LookupWorkloadKind(lowered);
  if (workload == nullptr) return Fail(Errorf("unsupported workload kind: {}", kind));

  auto object = (*client)->GetObject(ctx, std::string(workload->group), "v1", std::string(workload->resource), ns,
                                     name);
  if (!object) return Fail(object.error());

  Json selector;
  bool found = false;
  // A cron job's template commonly has no selector, because Kubernetes generates one for each job.
  // The pod template's labels then serve instead, wrapped as matchLabels so that the conversion
  // below handles both forms.
  if (workload->cron_job) {
    if (const Json* sel = Member(*object, {"spec", "jobTemplate", "spec", "selector"})) {
      selector = *sel;
      found = true;
    } else if (const Json* pod_labels = Member(*object, {"spec", "jobTemplate", "spec", "template", "metadata",
                                                         "labels"});
               pod_labels != nullptr && pod_labels->is_object() && !pod_labels->empty()) {
      selector = Json{{"matchLabels", *pod_labels}};
      found = true;
    }
  } else if (const Json* sel = Member(*object, {"spec", "selector"})) {
    selector = *sel;
    found = true;
  }
  // An empty selector object counts as found and converts to an empty map, while a cron job's
  // empty pod labels count as no selector.
  if (!found) return Fail(Errorf("workload {}/{} has no selector", kind, name));

  auto labels = LabelSelectorAsMap(selector);
  if (!labels) return Fail(Wrap(labels.error(), fmt::format("failed to convert selector for {}/{}", kind, name)));
  return labels;
}

}  // namespace velka::manager
