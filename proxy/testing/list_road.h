#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nats/nats.h>

#include "kubernetes/kube/schema.h"
#include "proxy/agent/client/client_manager.h"
#include "proxy/agent/client/client_test_util.h"
#include "proxy/manager/manager.h"
#include "proxy/testing/agent_gateway.h"
#include "shared/base/error.h"

namespace velka::testing {

// The road a list request takes, made of real parts: an agent manager over record storage on
// its own nats-server, the real per-agent client manager (informer stacks over the same
// server's key-value buckets) and agents played by the test, each with a cluster whose list
// answers the test sets (agentclient::testing::FakeCluster). Everything stops at destruction.
class ListRoad {
 public:
  // Waits shortened for tests; the stacks poll and back off in milliseconds.
  static agentclient::ClientManagerOptions FastOptions();

  explicit ListRoad(agentclient::ClientManagerOptions opts = FastOptions());
  ~ListRoad();
  ListRoad(const ListRoad&) = delete;
  ListRoad& operator=(const ListRoad&) = delete;

  // False when the server or the storage could not be set up (the test has failed already).
  bool Ok() const { return manager_ != nullptr; }

  // The agent manager, and the client manager it made.
  const std::shared_ptr<manager::Manager>& Manager() const { return manager_; }
  const std::shared_ptr<agentclient::ClientManager>& Clients() const { return clients_; }
  // The key-value driver the client manager's caches use.
  const std::shared_ptr<kvstore::Driver>& Driver() const { return driver_; }

  // Stores an agent record with status "Active" (no channel yet).
  Status StoreAgent(const std::string& agent_id);
  // The agent's cluster, made empty on first use; its answers may change at any time.
  agentclient::testing::FakeCluster& Cluster(const std::string& agent_id);
  // Gives a stored agent its informer manager with the default informers, as start-up does for
  // every stored agent (waiting for their caches, which may come from the buckets). Done once
  // per agent; Connect does it for an agent that has not had it.
  void Initialize(const std::string& agent_id);
  // Stores the agent when it is not stored yet, initialises it, opens a channel to it on the
  // manager (served by its cluster) and reports it connected to the client manager, which
  // rebuilds its stack. Returns without waiting for its caches.
  Status Connect(const std::string& agent_id);
  // Waits until the agent's resync loop ended, i.e. every informer of its stack has synced;
  // false after the time-out.
  bool WaitSynced(const std::string& agent_id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Makes the agent's informer of `gvr` (when missing) and waits until every informer of its
  // stack has synced; false after the time-out or when the agent has no stack.
  bool WaitInformerSynced(const std::string& agent_id, const kube::GroupVersionResource& gvr,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Takes the agent's channel out and reports it disconnected; its caches keep serving.
  void Disconnect(const std::string& agent_id);

 private:
  TestRecordStore records_;
  natsConnection* nc_ = nullptr;
  std::shared_ptr<kvstore::Driver> driver_;
  std::shared_ptr<storage::StorageInterface> storage_;
  std::shared_ptr<agentclient::ClientManager> clients_;
  std::shared_ptr<manager::Manager> manager_;

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<agentclient::testing::FakeCluster>> clusters_;
  std::map<std::string, kclient::testing::FakeAgent> agents_;
  std::set<std::string> initialized_;
};

}  // namespace velka::testing
