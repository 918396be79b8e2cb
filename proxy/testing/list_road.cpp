/*
 * Builds a manager, its client manager and a key-value driver over one test nats-server, and plays
 * the agents that connect to them. The constructor goes from storage to connection to driver to
 * manager and stops at the first failure, leaving manager_ null, which the other methods check
 * directly or through clients_. Connect is the main path: it stores the agent, initialises its
 * informers, opens a channel served by the agent's fake cluster and reports the agent connected,
 * after which the Wait methods tell when the caches are filled. The mutex guards the maps of
 * clusters, agents and initialised ids.
 */
#include "proxy/testing/list_road.h"

#include <gtest/gtest.h>

#include "proxy/agent/client/pending/registry.h"
#include "shared/kvstore/jetstream.h"

namespace velka::testing {

using namespace std::chrono_literals;

// Only the pauses and back-offs are cut to milliseconds. The sync time-outs stay at 20 seconds,
// since they bound a wait and cost nothing when the sync is quick.
agentclient::ClientManagerOptions ListRoad::FastOptions() {
  agentclient::ClientManagerOptions opts;
  opts.initial_sync_timeout = 20s;
  opts.resync_attempt_timeout = 20s;
  opts.resync_first_pause = 10ms;
  opts.resync_max_pause = 50ms;
  opts.informer.factory.shutdown_pause = 0ms;
  opts.informer.watch_config.BackoffBase = 5ms;
  opts.informer.watch_config.BackoffMax = 20ms;
  return opts;
}

ListRoad::ListRoad(agentclient::ClientManagerOptions opts) {
  if (!records_.Ok()) return;
  storage_ = records_.Storage();
  if (natsConnection_ConnectTo(&nc_, records_.Url().c_str()) != NATS_OK) {
    ADD_FAILURE() << "cannot connect to nats-server at " << records_.Url();
    return;
  }
  auto d = kvstore::NewJetStreamDriver(nc_);
  if (!d) {
    ADD_FAILURE() << "key-value driver: " << d.error().Message();
    return;
  }
  driver_ = *d;
  // The lookup is made from the storage because manager_ is not set yet while the manager is being
  // built.
  auto is_stored = agentclient::StoredAgentLookup(storage_);
  manager_ = manager::NewManager(
      storage_, config::ProxyConfig{}, driver_,
      [this, is_stored, opts](manager::ChannelLookup lookup, std::shared_ptr<kvstore::Driver> driver,
                              std::shared_ptr<pending::Registry> registry)
          -> std::shared_ptr<manager::ClientManagerInterface> {
        // The manager sees only the interface; the concrete pointer is kept here because the wait
        // methods need calls such as ResyncGeneration and GetInformerManager.
        clients_ = agentclient::NewClientManager(std::move(lookup), std::move(driver), std::move(registry), is_stored,
                                                 opts);
        return clients_;
      });
}

ListRoad::~ListRoad() {
  // Teardown runs from users to what they use: the managers stop while the agents' streams are
  // still open, then the streams end, then the driver closes, and the connection it was made on
  // goes last. The server itself lives in records_, the first member, and so outlives this body.
  if (manager_) manager_->Stop(Context::Background());
  manager_.reset();
  clients_.reset();
  {
    std::lock_guard lk(mu_);
    for (auto& [id, agent] : agents_) agent.stream->End("test over");
    agents_.clear();
  }
  storage_.reset();
  if (driver_) (void)driver_->Close();
  driver_.reset();
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

Status ListRoad::StoreAgent(const std::string& agent_id) {
  if (!manager_) return Fail("the list road is not set up");
  models::AgentInfo agent;
  agent.AgentID = agent_id;
  agent.Name = agent_id;
  agent.Status = "Active";
  agent.Registered = true;
  auto saved = manager_->SaveAgent(agent);
  if (!saved) return Fail(saved.error());
  return velka::Ok();
}

agentclient::testing::FakeCluster& ListRoad::Cluster(const std::string& agent_id) {
  std::lock_guard lk(mu_);
  // Clusters are not erased before destruction, so the returned reference stays valid after the
  // lock is released, and a reconnecting agent finds the answers set earlier.
  auto& slot = clusters_[agent_id];
  if (!slot) slot = std::make_unique<agentclient::testing::FakeCluster>();
  return *slot;
}

void ListRoad::Initialize(const std::string& agent_id) {
  if (!clients_) return;
  {
    std::lock_guard lk(mu_);
    // The id is marked before the work and the lock released, as InitializeInformers can wait for
    // caches. A second caller therefore returns at once, even if the first is still waiting.
    if (!initialized_.insert(agent_id).second) return;
  }
  clients_->InitializeInformers({agent_id});
}

// The order matters: the record must exist before the client manager looks the agent up, and the
// channel must be in place and served before SetAgentConnected makes the stack use it.
Status ListRoad::Connect(const std::string& agent_id) {
  if (!manager_) return Fail("the list road is not set up");
  if (!manager_->GetAgent(agent_id)) {
    if (auto st = StoreAgent(agent_id); !st) return st;
  }
  Initialize(agent_id);
  agentclient::testing::FakeCluster& cluster = Cluster(agent_id);
  kclient::testing::FakeAgent agent = kclient::testing::NewFakeAgent(agent_id);
  cluster.Serve(*agent.stream);
  // On a reconnect the manager hands back the channel it held; that one is closed here, and its
  // stream is ended below when the new agent takes its place.
  if (auto previous = manager_->SetAgentChannel(agent_id, agent.channel)) previous->Close();
  {
    std::lock_guard lk(mu_);
    if (auto it = agents_.find(agent_id); it != agents_.end()) it->second.stream->End("replaced");
    agents_[agent_id] = agent;
  }
  clients_->SetAgentConnected(agent_id);
  return velka::Ok();
}

bool ListRoad::WaitSynced(const std::string& agent_id, std::chrono::milliseconds timeout) {
  if (!clients_) return false;
  return agentclient::testing::Eventually([&] { return !clients_->ResyncGeneration(agent_id).has_value(); },
                                          timeout);
}

bool ListRoad::WaitInformerSynced(const std::string& agent_id, const kube::GroupVersionResource& gvr,
                                  std::chrono::milliseconds timeout) {
  if (!clients_) return false;
  auto informers = clients_->GetInformerManager(agent_id);
  if (!informers || *informers == nullptr) return false;
  // Called for its effect: it makes the informer when missing, so that the wait below covers it
  // too.
  if (!(*informers)->GetInformerClient(gvr.group, gvr.version, gvr.resource)) return false;
  auto synced = (*informers)->WaitForCacheSync(timeout);
  // An error and a time-out both come out as false.
  return synced && *synced;
}

void ListRoad::Disconnect(const std::string& agent_id) {
  if (!manager_) return;
  // The agent's entry in agents_ stays, so its stream is ended only by the next Connect or the
  // destructor. It also stays marked as initialised, so that Connect skips Initialize.
  manager_->RemoveAgentChannel(agent_id);
  clients_->SetAgentDisconnected(agent_id);
}

}  // namespace velka::testing
