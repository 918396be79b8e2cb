#include "proxy/manager/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/agent/client/pending/registry.h"
#include "proxy/events/broker.h"
#include "proxy/repository/repository.h"
#include "proxy/testing/agent_gateway.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/testing/fake_channel.h"

namespace velka::manager {
namespace {

using models::AgentCredentials;
using models::AgentInfo;
using testing::RecordingClientManager;
using testing::TestRecordStore;
using velka::testing::FakeChannel;

// Cluster reads answered from a table of objects.
class FakeCluster : public ClusterReader {
 public:
  // Echoes its arguments instead of reading a log, so a test can see that the options arrived
  // unchanged. An unset tail shows as -1; container "db" with tail 10 gives "ns/pod container=db
  // tail=10".
  Result<std::string> GetPodLogs(const Context&, const std::string& ns, const std::string& pod,
                                 const PodLogOptions& options) override {
    return ns + "/" + pod + " container=" + options.Container +
           " tail=" + std::to_string(options.TailLines.value_or(-1));
  }
  Result<Json> GetObject(const Context&, const std::string& group, const std::string& version,
                         const std::string& resource, const std::string& ns, const std::string& name) override {
    // Noted before the lookup, so a read that fails leaves its path behind as well. A stateful set
    // gives "apps/v1/statefulsets ns/db".
    last_read = group + "/" + version + "/" + resource + " " + ns + "/" + name;
    // The key is resource and name without group, version or namespace; mistakes in those show up
    // through last_read, not as a miss.
    auto it = objects.find(resource + "/" + name);
    if (it == objects.end()) return Fail(not_found);
    return it->second;
  }
  std::map<std::string, Json> objects;
  std::string last_read;
  // One shared value for every miss, so a test can compare the error it gets back with this very
  // one. The text is fixed: a missing replica set also reports deployments.apps "x".
  Error not_found{"deployments.apps \"x\" not found"};
};

// Gives each test a fresh store, a recording client manager and a manager over both. The store is
// declared first and so is destroyed last, after the fixture has let go of its manager.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Ok());
    clients_ = std::make_shared<RecordingClientManager>();
    // The factory ignores the channel lookup, driver and registry it is offered and hands out the
    // recorder, which the fixture keeps so that tests can inspect its calls. There is no key-value
    // driver.
    manager_ = NewManager(store_.Storage(), config::ProxyConfig{}, nullptr,
                          [this](ChannelLookup, std::shared_ptr<kvstore::Driver>, std::shared_ptr<pending::Registry>) {
                            return clients_;
                          });
  }
  void TearDown() override {
    // The pointer is null when a test has already reset the manager, or when SetUp stopped at its
    // assertion; googletest runs TearDown in that case too.
    if (manager_) manager_->Stop(Context::Background());
  }

  // Makes a new key pair on each call and returns the public half as PEM. The private half goes to
  // the caller only when an output string is passed.
  static std::string NewPublicKey(std::string* private_key = nullptr) {
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair);
    if (private_key) *private_key = crypto::EncodePrivateKeyToPEM(pair->private_key);
    return crypto::EncodePublicKeyToPEM(pair->public_key);
  }

  TestRecordStore store_;
  std::shared_ptr<RecordingClientManager> clients_;
  std::shared_ptr<Manager> manager_;
};

// The message has two layers: the manager's "agent not found: " in front of the store's own
// "record not found: nope".
TEST_F(ManagerTest, GetAgentOfUnknownIdWrapsTheStoresError) {
  auto got = manager_->GetAgent("nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "agent not found: record not found: nope");
}

TEST_F(ManagerTest, SaveAgentWithCredentialsStoresBothRecordsAndUpdatesThemInPlace) {
  std::string priv;
  const std::string pub = NewPublicKey(&priv);
  AgentInfo agent;
  agent.Name = "edge";
  agent.Status = std::string(models::AgentStatusPending);
  // The credentials' ID is left blank on purpose, so that saving has to derive it from the public
  // key.
  agent.Credentials = std::make_shared<AgentCredentials>(AgentCredentials{"", pub, priv, ""});

  auto id = manager_->SaveAgent(agent);
  ASSERT_TRUE(id) << id.error().Message();
  // A UUID in text form has 32 hex digits and 4 hyphens, which makes 36 characters.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(agent.AgentID, *id);
  // The ID depends on the public key alone, so saving the same key again leads to the same
  // credentials record. It is written both to the agent and to its credentials object, which ties
  // the two records together.
  EXPECT_EQ(agent.CredentialsID, *crypto::GenerateKeyIDFromPEM(pub));
  EXPECT_EQ(agent.Credentials->ID, agent.CredentialsID);

  auto stored = manager_->GetAgent(*id);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Name, "edge");
  ASSERT_TRUE(stored->Credentials);
  EXPECT_EQ(stored->Credentials->PrivateKey, priv);

  // The first save filled in AgentID on this object, so the second save finds the existing record
  // and updates it. Had it added one instead, the list below would hold two agents.
  agent.Name = "renamed";
  agent.Credentials->AgentPublicKey = "agent-key";
  ASSERT_TRUE(manager_->SaveAgent(agent));
  auto all = manager_->GetAllAgents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "renamed");
  // The list carries the agent records without their credentials attached, unlike GetAgent above;
  // they have to be fetched by CredentialsID.
  EXPECT_FALSE(all[0].Credentials);
  auto creds = manager_->GetAgentCredentials(agent.CredentialsID);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->AgentPublicKey, "agent-key");
}

TEST_F(ManagerTest, GetAgentWithoutItsCredentialsRecordStillAnswers) {
  AgentInfo agent;
  agent.Name = "a";
  // Points at a credentials record that does not exist. The read must still succeed, with a null
  // Credentials pointer and the dangling ID kept as stored.
  agent.CredentialsID = "missing";
  ASSERT_TRUE(manager_->AddAgent(agent));
  auto got = manager_->GetAgent(agent.AgentID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Credentials);
  EXPECT_EQ(got->CredentialsID, "missing");
}

TEST_F(ManagerTest, SaveAgentCredentialsNeedsAnIdOrAPublicKey) {
  AgentCredentials creds;
  // A private key alone is not enough: with both ID and public key empty there is nothing to
  // derive the record's ID from.
  creds.PrivateKey = "x";
  auto st = manager_->SaveAgentCredentials(creds);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot generate ID: public key is required");
  auto coll = manager_->GetCollection(repository::AgentCredentialsRecords);
  ASSERT_TRUE(coll);
  // The refusal has to come before the write; a record stored without an ID would show up here.
  auto all = coll->GetAll();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());

  // A key that is present but cannot be parsed takes the other failure path. The test compares
  // just the manager's prefix, since the remainder comes from the key code.
  creds.PublicKey = "not a key";
  st = manager_->SaveAgentCredentials(creds);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to generate key ID: ")) << st.error().Message();
}

TEST_F(ManagerTest, StatusAndHeartbeatUpdates) {
  manager_->UpdateAgentStatus("unknown", "Active");  // nothing happens
  manager_->UpdateAgentHeartbeatData("unknown", "Active", "1.0");
  EXPECT_TRUE(manager_->GetAllAgents().empty());

  AgentInfo agent;
  agent.Name = "a";
  agent.Status = "Pending";
  ASSERT_TRUE(manager_->AddAgent(agent));
  manager_->UpdateAgentStatus(agent.AgentID, "Connected");
  auto got = manager_->GetAgent(agent.AgentID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "Connected");
  // A status update on its own must not count as a sign of life, so the heartbeat time is still
  // zero.
  EXPECT_TRUE(got->LastHeartbeat.IsZero());

  // Taken before the update as a lower bound for the stored time. The comparison below allows
  // equality because both clock readings may be the same.
  const Time before = Time::Now();
  manager_->UpdateAgentHeartbeatData(agent.AgentID, "Active", "1.2:3");
  got = manager_->GetAgent(agent.AgentID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "Active");
  EXPECT_EQ(got->Version, "1.2:3");
  EXPECT_GE(got->LastHeartbeat, before);
  EXPECT_EQ(got->Name, "a");

  // Starts from the stored record because UpdateAgent replaces the data as a whole; a record
  // holding just the new name would lose the status and version.
  AgentInfo renamed = *got;
  renamed.Name = "b";
  ASSERT_TRUE(manager_->UpdateAgent(renamed));
  EXPECT_EQ(manager_->GetAgent(agent.AgentID)->Name, "b");
  // Updating does not create: an unknown ID fails and keeps the store's error in the message.
  AgentInfo ghost;
  ghost.AgentID = "ghost";
  auto st = manager_->UpdateAgent(ghost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent not found: record not found: ghost");
}

TEST_F(ManagerTest, CollectionsAndComponents) {
  EXPECT_TRUE(manager_->GetCollection("agent_records"));
  EXPECT_TRUE(manager_->GetCollection("agent_credentials_records"));
  EXPECT_TRUE(manager_->GetCollection("user_data_records"));
  // An unknown collection name yields a null pointer, so callers have to check the result.
  EXPECT_FALSE(manager_->GetCollection("other"));
  EXPECT_TRUE(manager_->GetBroker());
  EXPECT_TRUE(manager_->GetPendingRegistry());
  EXPECT_EQ(manager_->GetClientManager(), clients_);
  EXPECT_EQ(manager_->GetStorage(), store_.Storage());
  EXPECT_EQ(manager_->GetConfig().GRPCPort, "50051");
}

TEST_F(ManagerTest, InitializeClientHandsStoredAgentsInIdOrder) {
  // Added out of order (b, a, c) so that the sorted order expected below cannot come from
  // insertion order.
  for (const char* id : {"b-agent", "a-agent", "c-agent"}) {
    AgentInfo agent;
    agent.AgentID = id;
    ASSERT_TRUE(manager_->AddAgent(agent));
  }
  manager_->InitializeClient();
  // The recorder notes the whole list as one entry, so a count of 1 shows that the agents were
  // handed over together in a single call.
  EXPECT_EQ(clients_->Count("init:a-agent,b-agent,c-agent"), 1u);
  manager_->Stop(Context::Background());
  EXPECT_EQ(clients_->Count("stop"), 1u);
  // Leaves the fixture's pointer null so that TearDown does not stop the manager a second time.
  manager_.reset();
}

TEST_F(ManagerTest, RemoveAgentDeletesCredentialsClosesTheChannelAndDeletesTheRecord) {
  std::string priv;
  AgentInfo agent;
  agent.Credentials = std::make_shared<AgentCredentials>(AgentCredentials{"", NewPublicKey(&priv), priv, ""});
  ASSERT_TRUE(manager_->SaveAgent(agent));
  auto ch = std::make_shared<FakeChannel>(agent.AgentID);
  EXPECT_EQ(manager_->SetAgentChannel(agent.AgentID, ch), nullptr);

  ASSERT_TRUE(manager_->RemoveAgent(agent.AgentID));
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(manager_->GetAgentChannel(agent.AgentID), nullptr);
  EXPECT_FALSE(manager_->GetAgent(agent.AgentID));
  // SaveAgent filled in CredentialsID on this object, which is why the deleted credentials can
  // still be looked up here.
  EXPECT_FALSE(manager_->GetAgentCredentials(agent.CredentialsID));

  // On the second removal the credentials are already gone, which is ignored, and the failed
  // deletion of the record is what comes back. It carries the store's text without the "agent not
  // found: " prefix seen in reads.
  auto again = manager_->RemoveAgent(agent.AgentID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "record not found: " + agent.AgentID);
}

TEST_F(ManagerTest, ChannelOperations) {
  auto first = std::make_shared<FakeChannel>("a");
  auto second = std::make_shared<FakeChannel>("a");
  EXPECT_EQ(manager_->SetAgentChannel("a", first), nullptr);
  EXPECT_EQ(manager_->SetAgentChannel("a", second), first);
  EXPECT_FALSE(first->Closed());  // the caller closes the previous one
  // The comparison is by channel object, not by agent ID: both channels belong to "a", yet the
  // replaced one must not evict its successor.
  EXPECT_FALSE(manager_->CompareAndRemoveAgentChannel("a", first));
  EXPECT_EQ(manager_->GetAgentChannel("a"), second);
  EXPECT_TRUE(manager_->CompareAndRemoveAgentChannel("a", second));
  EXPECT_TRUE(second->Closed());
  EXPECT_EQ(manager_->GetAgentChannel("a"), nullptr);
}

// The agent link only reports what happened on a stream; the manager decides what the agent's
// status, channel and clients become.
TEST_F(ManagerTest, ReportsOfAStreamSetStatusChannelAndClients) {
  AgentInfo agent;
  ASSERT_TRUE(manager_->SaveAgent(agent));
  const std::string id = agent.AgentID;
  // Reads the record anew on each call, so each check sees the stored status. It dereferences the
  // result directly and therefore needs an agent that exists.
  auto status = [&] { return manager_->GetAgent(id)->Status; };

  auto first = std::make_shared<FakeChannel>(id);
  EXPECT_EQ(manager_->ReportConnected(id, first), nullptr);
  EXPECT_EQ(manager_->GetAgentChannel(id), first);
  EXPECT_EQ(status(), "Connected");

  // Only the heartbeat that turns the agent Active connects its clients.
  ASSERT_TRUE(manager_->ReportHeartbeat(id, "Active", "v1.2"));
  ASSERT_TRUE(manager_->ReportHeartbeat(id, "Active", "v1.2"));
  // The first heartbeat handed the connect to the queue, and "Active" is written once that work is
  // done. Without this wait the status below could still be "Connected".
  manager_->WaitForStackWork();
  EXPECT_EQ(status(), "Active");
  EXPECT_EQ(manager_->GetAgent(id)->Version, "v1.2");
  EXPECT_FALSE(manager_->GetAgent(id)->LastHeartbeat.IsZero());
  // A status other than "Active" needs no stack, so it is stored before the call returns and no
  // wait is needed. The call list still holds the single connect.
  ASSERT_TRUE(manager_->ReportHeartbeat(id, "Unhealthy", "v1.2"));
  EXPECT_EQ(status(), "Unhealthy");
  EXPECT_EQ(clients_->Calls(), std::vector<std::string>{"connected:" + id});

  // A newer stream takes over; the old one's end leaves the agent and its clients alone.
  auto second = std::make_shared<FakeChannel>(id);
  // Registering a new stream sets the status back to "Connected", here from "Unhealthy", and
  // returns the channel it displaced.
  EXPECT_EQ(manager_->ReportConnected(id, second), first);
  EXPECT_FALSE(first->Closed());  // the reporter closes the channel it replaced
  EXPECT_EQ(manager_->ReportDisconnected(id, first), StreamEnd::kReplaced);
  EXPECT_TRUE(first->Closed());
  EXPECT_EQ(manager_->GetAgentChannel(id), second);
  EXPECT_EQ(status(), "Connected");
  EXPECT_EQ(clients_->Calls(), std::vector<std::string>{"connected:" + id});

  // This channel is still the registered one, so its end changes the status and queues the client
  // work. The wait is needed before the calls are compared; their order, disconnected before
  // remove, is part of the check.
  EXPECT_EQ(manager_->ReportDisconnected(id, second), StreamEnd::kCurrent);
  manager_->WaitForStackWork();
  EXPECT_TRUE(second->Closed());
  EXPECT_EQ(manager_->GetAgentChannel(id), nullptr);
  EXPECT_EQ(status(), "Disconnected");
  EXPECT_EQ(clients_->Calls(),
            (std::vector<std::string>{"connected:" + id, "disconnected:" + id, "remove:" + id}));

  // A stream whose channel is already gone still closes and removes the clients.
  auto third = std::make_shared<FakeChannel>(id);
  // The third channel was never registered, so there is nothing to take out, but the clients are
  // removed once more: one removal from the second stream plus this one makes 2.
  EXPECT_EQ(manager_->ReportDisconnected(id, third), StreamEnd::kNoChannel);
  manager_->WaitForStackWork();
  EXPECT_TRUE(third->Closed());
  EXPECT_EQ(clients_->Count("remove:" + id), 2u);
}

// A client manager whose stack builds wait for the test to let them finish, and which notes the
// agent's status each build found.
class HeldClientManager final : public ClientManagerInterface {
 public:
  // The callback supplies an agent's current status. It runs while mu_ is held, so it must not
  // call back into this object, whose other locking methods take the same mutex.
  explicit HeldClientManager(std::function<std::string(const std::string&)> status) : status_(std::move(status)) {}
  void InitializeInformers(const std::vector<std::string>&) override {}
  // Notes the status, announces the build and blocks until Release. Waiting gives up mu_, so
  // Building, Seen and SetAgentDisconnected can run meanwhile. The 20-second limit lets a broken
  // test fail instead of hanging.
  void SetAgentConnected(const std::string& agent_id) override {
    std::unique_lock lk(mu_);
    seen_.push_back(status_(agent_id));
    ++building_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return released_; });
    --building_;
    ++built_;
  }
  void SetAgentDisconnected(const std::string& agent_id) override {
    std::lock_guard lk(mu_);
    seen_.push_back("disconnected:" + agent_id);
  }
  void RemoveClient(const std::string&) override {}
  void StopSharedFactories() override {}
  // Succeeds with a null reader, which is a different outcome from a failed result.
  Result<std::shared_ptr<ClusterReader>> GetSharedClient(const std::string&) override { return nullptr; }

  // Waits until a build has really begun on the queue's thread; false means that none did within
  // 20 seconds.
  bool WaitBuilding() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return building_ > 0; });
  }
  // The flag stays set, so a build that starts after the release passes straight through without
  // blocking.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Building() {
    std::lock_guard lk(mu_);
    return building_;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::function<std::string(const std::string&)> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int building_ = 0;
  int built_ = 0;
  std::vector<std::string> seen_;
};

// The heartbeat that turns an agent Active returns while its stack is still being built; the
// agent shows Active only once the stack stands, and a stream that ends before keeps it
// Disconnected.
TEST(ManagerActivationTest, AgentShowsActiveOnlyOnceItsStackStands) {
  struct Case {
    std::string name;
    bool disconnect_while_building;
    std::string final_status;
  };
  const std::vector<Case> cases = {
      {"stack stands", false, "Active"},
      {"stream ends during the build", true, "Disconnected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestRecordStore store;
    ASSERT_TRUE(store.Ok());
    // Declared ahead of NewManager because the status callback captures it by reference. It is
    // still null while the factory runs and is first used when a build starts, well after the
    // assignment.
    std::shared_ptr<Manager> manager;
    std::shared_ptr<HeldClientManager> clients;
    manager = NewManager(store.Storage(), config::ProxyConfig{}, nullptr,
                         [&](ChannelLookup, std::shared_ptr<kvstore::Driver>, std::shared_ptr<pending::Registry>) {
                           clients = std::make_shared<HeldClientManager>(
                               [&](const std::string& id) { return manager->GetAgent(id)->Status; });
                           return clients;
                         });
    AgentInfo agent;
    ASSERT_TRUE(manager->SaveAgent(agent));
    const std::string id = agent.AgentID;
    auto status = [&] { return manager->GetAgent(id)->Status; };
    auto ch = std::make_shared<FakeChannel>(id);
    manager->ReportConnected(id, ch);

    ASSERT_TRUE(manager->ReportHeartbeat(id, "Active", "v1"));
    // The heartbeat merely queues the build, so Building() could still be 0 without this wait.
    ASSERT_TRUE(clients->WaitBuilding());
    // The session's heartbeat came back while the build goes on.
    EXPECT_EQ(clients->Building(), 1);
    EXPECT_EQ(status(), "Connected");
    // The heartbeat time is stored at once even though the status is held back, so the agent
    // counts as heard from while its stack is being built.
    EXPECT_FALSE(manager->GetAgent(id)->LastHeartbeat.IsZero());
    // Later heartbeats neither start another build nor show Active early.
    ASSERT_TRUE(manager->ReportHeartbeat(id, "Active", "v2"));
    EXPECT_EQ(status(), "Connected");
    if (tc.disconnect_while_building) {
      // Ends the stream while the build is still blocked. That drops the pending activation, so
      // when the build finishes it finds nothing to write and the status stays "Disconnected". The
      // client manager's disconnect queues behind the build, as work runs in order per agent.
      EXPECT_EQ(manager->ReportDisconnected(id, ch), StreamEnd::kCurrent);
    }
    // Has to come before WaitForStackWork, which would otherwise sit behind the blocked build
    // until its 20-second limit runs out.
    clients->Release();
    manager->WaitForStackWork();
    EXPECT_EQ(status(), tc.final_status);
    if (!tc.disconnect_while_building) {
      // The activation keeps the last heartbeat reported during the build. "v1" started it and
      // "v2" arrived before it ended, so "v2" is what gets written.
      EXPECT_EQ(manager->GetAgent(id)->Version, "v2");
    }
    // A single status entry proves two things: the second heartbeat started no further build, and
    // the build that ran saw the agent as "Connected", not yet "Active".
    std::vector<std::string> seen = {"Connected"};
    if (tc.disconnect_while_building) seen.push_back("disconnected:" + id);
    EXPECT_EQ(clients->Seen(), seen);
    manager->Stop(Context::Background());
  }
}

TEST_F(ManagerTest, HeartbeatOfAnUnknownAgentFailsAndStoresNothing) {
  // Unlike UpdateAgentHeartbeatData, which merely logs a failure, the report returns it. The empty
  // call list shows that no build was queued for an agent that has no record.
  auto reported = manager_->ReportHeartbeat("nope", "Active", "v1");
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().Message(), "agent not found: record not found: nope");
  EXPECT_FALSE(manager_->GetAgent("nope"));
  EXPECT_TRUE(clients_->Calls().empty());
}

TEST_F(ManagerTest, ReportsOfTheHeartbeatMonitor) {
  AgentInfo a;
  AgentInfo b;
  ASSERT_TRUE(manager_->SaveAgent(a));
  ASSERT_TRUE(manager_->SaveAgent(b));
  auto status = [&](const AgentInfo& agent) { return manager_->GetAgent(agent.AgentID)->Status; };
  auto judged = std::make_shared<FakeChannel>(a.AgentID);
  manager_->ReportConnected(a.AgentID, judged);

  // Late heartbeats lower the status but leave the stream open, so the agent can still recover on
  // it.
  manager_->ReportHeartbeatsLate(a.AgentID);
  EXPECT_EQ(status(a), "Pending");
  EXPECT_FALSE(judged->Closed());

  // A stream that registered after the judged one stays the agent's channel.
  auto newer = std::make_shared<FakeChannel>(a.AgentID);
  manager_->ReportConnected(a.AgentID, newer);
  // The verdict concerns the older stream: its channel is closed and the status drops, yet the
  // newer channel stays registered because it is not the one that was judged.
  manager_->ReportHeartbeatsStopped(a.AgentID, judged);
  EXPECT_TRUE(judged->Closed());
  EXPECT_EQ(status(a), "Disconnected");
  EXPECT_EQ(manager_->GetAgentChannel(a.AgentID), newer);

  manager_->ReportHeartbeatsStopped(a.AgentID, newer);
  EXPECT_EQ(manager_->GetAgentChannel(a.AgentID), nullptr);
  // Agent b has had no channel so far; a null channel is accepted and the status is still written.
  manager_->ReportHeartbeatsStopped(b.AgentID, nullptr);
  EXPECT_EQ(status(b), "Disconnected");

  // Brings both agents back to "Connected" first; otherwise the checks below would pass on the
  // status left over from before.
  manager_->ReportConnected(a.AgentID, std::make_shared<FakeChannel>(a.AgentID));
  manager_->ReportConnected(b.AgentID, std::make_shared<FakeChannel>(b.AgentID));
  manager_->ReportAllDisconnected();
  EXPECT_EQ(status(a), "Disconnected");
  EXPECT_EQ(status(b), "Disconnected");
}

// A storage that can hold one agent's record write until released, to cross a heartbeat with a
// removal.
class GatedStorage : public storage::StorageInterface {
 public:
  // Forwards each call to the inner storage. The gate concerns one record ID, and just SaveRecord
  // blocks on it; DeleteRecord merely notes that it was entered.
  explicit GatedStorage(std::shared_ptr<storage::StorageInterface> inner) : inner_(std::move(inner)) {}
  Status BulkDeleteRecords(const std::vector<std::string>& ids) override { return inner_->BulkDeleteRecords(ids); }
  Result<std::vector<storage::Record>> BulkGetRecords(const std::vector<std::string>& ids) override {
    return inner_->BulkGetRecords(ids);
  }
  Status DeleteRecord(const std::string& id) override {
    {
      std::lock_guard lk(mu_);
      // Set before the inner deletion runs, so the flag tells that a deletion was attempted,
      // whatever its outcome.
      if (id == gated_id_) delete_entered_ = true;
    }
    cv_.notify_all();
    return inner_->DeleteRecord(id);
  }
  Result<std::vector<storage::Record>> GetAllRecords(const std::string& list_key) override {
    return inner_->GetAllRecords(list_key);
  }
  Result<storage::Record> GetRecord(const std::string& id) override { return inner_->GetRecord(id); }
  Status SaveRecord(storage::Record& record) override {
    std::unique_lock lk(mu_);
    if (record.ID == gated_id_ && gate_closed_) {
      write_waiting_ = true;
      cv_.notify_all();
      // The wait releases mu_, so the test can still open the gate and a deletion can still be
      // noted while this write is held.
      cv_.wait(lk, [&] { return !gate_closed_; });
    }
    // Released before forwarding, so that the inner write does not run under the gate's mutex and
    // hold up other callers.
    lk.unlock();
    return inner_->SaveRecord(record);
  }
  Status AddKeyToList(const std::string& l, const std::string& id) override { return inner_->AddKeyToList(l, id); }
  Result<std::vector<std::string>> GetKeysList(const std::string& l) override { return inner_->GetKeysList(l); }
  Status RemoveKeyFromList(const std::string& l, const std::string& id) override {
    return inner_->RemoveKeyFromList(l, id);
  }

  void Gate(const std::string& id) {
    std::lock_guard lk(mu_);
    gated_id_ = id;
    gate_closed_ = true;
  }
  // The flag is not reset, so it makes no difference whether the write reaches the gate before or
  // after this call. There is no time limit.
  void WaitWriteHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return write_waiting_; });
  }
  // Returns false when the time runs out without a deletion, which is the outcome the removal test
  // wants.
  bool WaitDeleteEntered(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return delete_entered_; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      gate_closed_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<storage::StorageInterface> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string gated_id_;
  bool gate_closed_ = false;
  bool write_waiting_ = false;
  bool delete_entered_ = false;
};

TEST(ManagerRecordLockTest, AHeartbeatCrossingARemovalCannotBringTheAgentBack) {
  TestRecordStore store;
  ASSERT_TRUE(store.Ok());
  auto gated = std::make_shared<GatedStorage>(store.Storage());
  auto manager = NewManager(gated, config::ProxyConfig{}, nullptr);
  AgentInfo agent;
  agent.AgentID = "agent-1";
  agent.Status = "Active";
  ASSERT_TRUE(manager->AddAgent(agent));

  // Closed after AddAgent, which writes the same record: with the gate already shut, that write
  // would block the test's own thread with nobody left to open it.
  gated->Gate("agent-1");
  std::jthread heartbeat([&] { manager->UpdateAgentHeartbeatData("agent-1", "Active", "1.0"); });
  gated->WaitWriteHeld();  // the heartbeat has read the record and is about to write it back
  std::jthread removal([&] { EXPECT_TRUE(manager->RemoveAgent("agent-1")); });
  // The removal waits for the heartbeat's write instead of deleting under it.
  EXPECT_FALSE(gated->WaitDeleteEntered(std::chrono::milliseconds(300)));
  gated->Open();
  // Both threads must be done before the record is read; a late write or deletion could otherwise
  // change the answer.
  heartbeat.join();
  removal.join();
  // Had the deletion run between the heartbeat's read and its write, the write would have stored
  // the agent again. With the record lock the order is read, write, delete, so nothing is left.
  EXPECT_FALSE(manager->GetAgent("agent-1"));
  EXPECT_TRUE(manager->GetAllAgents().empty());
  manager->Stop(Context::Background());
}

TEST_F(ManagerTest, ClusterReadsNeedAnAgentAndItsSharedClient) {
  auto logs = manager_->GetPodLogs(Context::Background(), "", "ns", "pod", {});
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Message(), "agentID is required");

  // No shared client has been set on the recorder yet. That gives its own message, distinct from
  // the wrapped failure tested next.
  logs = manager_->GetPodLogs(Context::Background(), "a1", "ns", "pod", {});
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Message(), "shared client not available for agent a1");

  clients_->SetSharedClient([](const std::string&) -> Result<std::shared_ptr<ClusterReader>> {
    return Fail("boom");
  });
  logs = manager_->GetPodLogs(Context::Background(), "a1", "ns", "pod", {});
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Message(), "failed to get informer manager for agent a1: boom");

  auto cluster = std::make_shared<FakeCluster>();
  clients_->SetSharedClient([cluster](const std::string&) -> Result<std::shared_ptr<ClusterReader>> {
    return std::shared_ptr<ClusterReader>(cluster);
  });
  PodLogOptions options;
  options.Container = "db";
  options.TailLines = 10;
  logs = manager_->GetPodLogs(Context::Background(), "a1", "ns", "pod", options);
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, "ns/pod container=db tail=10");
}

TEST_F(ManagerTest, ResolveWorkloadSelector) {
  auto cluster = std::make_shared<FakeCluster>();
  // Match labels and an In expression with one value merge into one map: app=db plus tier=data.
  cluster->objects["statefulsets/db"] = Json::parse(R"({"spec":{"selector":{"matchLabels":{"app":"db"},
      "matchExpressions":[{"key":"tier","operator":"In","values":["data"]}]}}})");
  // NotIn cannot be expressed as a key with one value, so the conversion has to fail rather than
  // drop the condition.
  cluster->objects["deployments/web"] = Json::parse(R"({"spec":{"selector":{"matchExpressions":[
      {"key":"tier","operator":"NotIn","values":["x"]}]}}})");
  // A missing selector and an empty one differ: "bare" is an error, while "empty" below succeeds
  // with an empty map.
  cluster->objects["deployments/bare"] = Json::parse(R"({"spec":{}})");
  cluster->objects["deployments/empty"] = Json::parse(R"({"spec":{"selector":{}}})");
  // This cron job has no selector, so the labels come from the pod template inside its job
  // template. "plain" lacks that template and is reported as having no selector.
  cluster->objects["cronjobs/nightly"] = Json::parse(R"({"spec":{"jobTemplate":{"spec":{"template":{
      "metadata":{"labels":{"app":"db"}}}}}}})");
  cluster->objects["cronjobs/plain"] = Json::parse(R"({"spec":{"jobTemplate":{"spec":{}}}})");
  clients_->SetSharedClient([cluster](const std::string&) -> Result<std::shared_ptr<ClusterReader>> {
    return std::shared_ptr<ClusterReader>(cluster);
  });

  // An empty want_read means the request was turned down before the cluster was asked, as for a
  // missing namespace or the kind "pod". Kinds match regardless of case and by short name ("STS"),
  // while errors repeat the caller's spelling ("Deployments/web").
  struct Case {
    std::string ns, kind, name;
    std::string want_error;  // empty: success
    LabelMap want;
    std::string want_read;
  };
  const std::vector<Case> cases = {
      {"", "sts", "db", "namespace is required", {}, ""},
      {"ns", "", "db", "workload kind and name are required", {}, ""},
      {"ns", "sts", "", "workload kind and name are required", {}, ""},
      {"ns", "STS", "db", "", {{"app", "db"}, {"tier", "data"}}, "apps/v1/statefulsets ns/db"},
      {"ns", "pod", "db", "unsupported workload kind: pod", {}, ""},
      {"ns", "Deployments", "web",
       "failed to convert selector for Deployments/web: operator \"NotIn\" cannot be converted into the old label "
       "selector format",
       {},
       "apps/v1/deployments ns/web"},
      {"ns", "deploy", "bare", "workload deploy/bare has no selector", {}, "apps/v1/deployments ns/bare"},
      {"ns", "deployment", "empty", "", {}, "apps/v1/deployments ns/empty"},
      {"ns", "cj", "nightly", "", {{"app", "db"}}, "batch/v1/cronjobs ns/nightly"},
      {"ns", "cronjob", "plain", "workload cronjob/plain has no selector", {}, "batch/v1/cronjobs ns/plain"},
      {"ns", "rs", "missing", "deployments.apps \"x\" not found", {}, "apps/v1/replicasets ns/missing"},
      {"ns", "jobs", "missing", "deployments.apps \"x\" not found", {}, "batch/v1/jobs ns/missing"},
      {"ns", "ds", "missing", "deployments.apps \"x\" not found", {}, "apps/v1/daemonsets ns/missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.name);
    // The fake keeps its last path between reads, so without clearing it a case that reads nothing
    // would show the previous case's path.
    cluster->last_read.clear();
    auto got = manager_->ResolveWorkloadSelector(Context::Background(), "a1", c.ns, c.kind, c.name);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
    EXPECT_EQ(cluster->last_read, c.want_read);
  }
  // The read error comes back as the very error value, so callers can recognise it.
  auto missing = manager_->ResolveWorkloadSelector(Context::Background(), "a1", "ns", "rs", "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), cluster->not_found));
}

}  // namespace
}  // namespace velka::manager
