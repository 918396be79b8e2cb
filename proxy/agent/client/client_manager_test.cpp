// These tests also run under ThreadSanitizer:
//   cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKA_TSAN=ON
//   cmake --build build/tsan --target test_proxy_agent_client && build/tsan/test_proxy_agent_client

#include "proxy/agent/client/client_manager.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/informer/agent_list_client.h"
#include "kubernetes/client/informer/informer_client.h"
#include "proxy/agent/client/client_test_util.h"
#include "proxy/agent/client/pending/registry.h"
#include "proxy/manager/manager.h"
#include "proxy/models/agent.h"
#include "proxy/testing/agent_gateway.h"
#include "shared/executor/executor.h"
#include "shared/logger/logger.h"

namespace velka::agentclient {
namespace {

using namespace std::chrono_literals;
using testing::CountingDriver;
using testing::Eventually;
using testing::FakeAgent;
using testing::FakeCluster;
using testing::KvEnvironment;
using testing::Pod;

// Records the agents whose pending entries were dropped.
class RecordingPending final : public pending::PendingRegistry {
 public:
  void ClearAgent(std::string_view agent_id) override {
    std::lock_guard lk(mu_);
    cleared_.emplace_back(agent_id);
  }
  std::vector<std::string> Cleared() const {
    std::lock_guard lk(mu_);
    return cleared_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> cleared_;
};

// The resync loops' pauses, each shortened to a few milliseconds of real time to give the
// attempts room; also the threads they were asked for on.
class RecordingPause {
 public:
  std::chrono::nanoseconds Pause(const std::string& agent_id, std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    pauses_.push_back(d);
    agents_.insert(agent_id);
    threads_.insert(std::this_thread::get_id());
    return 2ms;
  }
  std::vector<std::chrono::nanoseconds> Pauses() const {
    std::lock_guard lk(mu_);
    return pauses_;
  }
  size_t Agents() const {
    std::lock_guard lk(mu_);
    return agents_.size();
  }
  size_t Threads() const {
    std::lock_guard lk(mu_);
    return threads_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::set<std::string> agents_;
  std::set<std::thread::id> threads_;
};

class ClientManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetLogLevel("warn");
    ASSERT_TRUE(KvEnvironment::Get().Ok());
    driver_ = std::make_shared<CountingDriver>(KvEnvironment::Get().Driver());
    pending_ = std::make_shared<RecordingPending>();
  }
  void TearDown() override {
    if (manager_) manager_->StopSharedFactories();
  }

  ClientManagerOptions FastOptions() {
    ClientManagerOptions opts;
    opts.initial_sync_timeout = 20s;
    opts.resync_attempt_timeout = 20s;
    opts.informer.factory.shutdown_pause = 0ms;
    opts.informer.watch_config.BackoffBase = 5ms;
    opts.informer.watch_config.BackoffMax = 20ms;
    opts.on_resync_exit = [this](const std::string& agent_id, uint64_t generation) {
      std::lock_guard lk(mu_);
      exits_.push_back(agent_id + "#" + std::to_string(generation));
    };
    return opts;
  }

  void Start(ClientManagerOptions opts) {
    manager_ = NewClientManager(
        [this](const std::string& id) -> std::shared_ptr<channel::Channel> {
          std::lock_guard lk(mu_);
          auto it = channels_.find(id);
          return it == channels_.end() ? nullptr : it->second;
        },
        driver_, pending_,
        [this](const std::string& id) {
          std::lock_guard lk(mu_);
          return stored_.count(id) != 0;
        },
        std::move(opts));
  }
  void Start() { Start(FastOptions()); }

  std::string StoredAgent(const std::string& stem) {
    std::string id = KvEnvironment::NewAgentID(stem);
    std::lock_guard lk(mu_);
    stored_.insert(id);
    return id;
  }
  // The agent opens a stream whose agent answers from `cluster`.
  FakeAgent Connect(const std::string& id, FakeCluster& cluster, channel::GRPCChannelOptions opts = {}) {
    FakeAgent agent = kclient::testing::NewFakeAgent(id, std::move(opts));
    cluster.Serve(*agent.stream);
    std::lock_guard lk(mu_);
    channels_[id] = agent.channel;
    return agent;
  }
  // The stream ends and the channel leaves the channel manager.
  void Disconnect(const std::string& id) {
    std::shared_ptr<channel::Channel> ch;
    {
      std::lock_guard lk(mu_);
      ch = channels_[id];
      channels_.erase(id);
    }
    if (ch) ch->Close();
  }
  std::vector<std::string> Exits() {
    std::lock_guard lk(mu_);
    return exits_;
  }
  std::vector<std::string> PodNames(const std::string& id) {
    auto client = manager_->GetInformerClient(id, "", "v1", "pods");
    if (!client) return {"error: " + client.error().Message()};
    auto page = (*client)->ListResources(Context::Background(), {});
    if (!page) return {"error: " + page.error().Message()};
    std::vector<std::string> out;
    for (const auto& obj : page->Items) out.emplace_back(obj->Name());
    return out;
  }
  static std::string PodsBucket(const std::string& id) { return "proxy-" + id + "_core_v1_pods"; }

  std::shared_ptr<CountingDriver> driver_;
  std::shared_ptr<RecordingPending> pending_;
  std::shared_ptr<ClientManager> manager_;
  std::mutex mu_;
  std::set<std::string> stored_;
  std::map<std::string, std::shared_ptr<channel::Channel>> channels_;
  std::vector<std::string> exits_;
};

TEST_F(ClientManagerTest, DefaultResourceTypesInOrder) {
  std::vector<std::string> texts;
  for (const auto& gvr : DefaultResourceTypes()) texts.push_back(gvr.String());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "agent.quillmesh/v1alpha1, Resource=databaseoperators",
                       "agent.quillmesh/v1alpha1, Resource=databaseclusters",
                       "agent.quillmesh/v1alpha1, Resource=databasebackups",
                       "agent.quillmesh/v1alpha1, Resource=databasebackupschedules",
                       "agent.quillmesh/v1alpha1, Resource=appbundles",
                       "agent.quillmesh/v1alpha1, Resource=clusterchangerequests",
                       "/v1, Resource=pods",
                       "batch/v1, Resource=jobs",
                   }));
}

// Only stored agents get a stack: any other id is refused before a bucket or thread is made.
TEST_F(ClientManagerTest, UnknownAgentGetsNoStack) {
  Start();
  FakeCluster cluster;
  FakeAgent agent = Connect("ghost", cluster);
  const std::string want = "failed to create new agent client: agent ghost not found";

  auto mgr = manager_->GetInformerManager("ghost");
  ASSERT_FALSE(mgr.has_value());
  EXPECT_EQ(mgr.error().Message(), want);
  auto client = manager_->GetInformerClient("ghost", "", "v1", "pods");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), want);
  auto shared = manager_->GetSharedClient("ghost");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().Message(), want);
  manager_->SetAgentConnected("ghost");
  manager_->SetAgentDisconnected("ghost");
  manager_->InitializeInformers({"ghost"});

  EXPECT_FALSE(manager_->ResyncGeneration("ghost").has_value());
  EXPECT_EQ(manager_->ResyncLoops(), 0u);
  EXPECT_EQ(driver_->Opens(), 0u);
  EXPECT_TRUE(agent.stream->Written().empty());
  EXPECT_TRUE(pending_->Cleared().empty());
}

// Through the agent manager, the refusal reads with the manager's own prefix.
TEST_F(ClientManagerTest, AgentManagerReportsUnknownAgents) {
  velka::testing::TestRecordStore store;
  ASSERT_TRUE(store.Ok());
  auto mgr = manager::NewManager(store.Storage(), config::ProxyConfig{}, driver_,
                                 NewClientManagerFactory(store.Storage(), FastOptions()));
  auto logs = mgr->GetPodLogs(Context::Background(), "ghost", "shop", "web-0", {});
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().Message(),
            "failed to get informer manager for agent ghost: failed to create new agent client: agent ghost not found");

  // A stored agent gets its stack.
  models::AgentInfo agent;
  agent.Name = "edge";
  auto id = mgr->SaveAgent(agent);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto im = mgr->GetClientManager()->GetInformerManager(*id);
  ASSERT_TRUE(im.has_value()) << im.error().Message();
  EXPECT_EQ((*im)->AgentID(), *id);
  mgr->Stop(Context::Background());
}

TEST_F(ClientManagerTest, ManagerIsKeptUntilStop) {
  Start();
  const std::string id = StoredAgent("keep");
  auto first = manager_->GetInformerManager(id);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = manager_->GetInformerManager(id);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  // Without a channel the manager has a stack with an inactive flag.
  EXPECT_TRUE((*first)->GetInformerFactory());
  EXPECT_FALSE((*first)->ConnectionFlag()->IsActive());

  manager_->RemoveClient(id);
  auto after_remove = manager_->GetInformerManager(id);
  ASSERT_TRUE(after_remove.has_value());
  EXPECT_EQ(after_remove->get(), first->get());

  manager_->StopSharedFactories();
  EXPECT_FALSE((*first)->GetInformerFactory());
  auto fresh = manager_->GetInformerManager(id);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_TRUE((*fresh)->GetInformerFactory());
}

// At start every stored agent's default informers fill from its buckets while it is offline;
// its pending entries are dropped; a cache that cannot sync holds start-up up to the wait.
TEST_F(ClientManagerTest, InitializeInformersFillsCachesFromBuckets) {
  auto opts = FastOptions();
  opts.initial_sync_timeout = 200ms;
  Start(opts);
  const std::string a = StoredAgent("init");
  const std::string broken = StoredAgent("init");
  const std::string b = StoredAgent("init");
  testing::StoreObject(*driver_, PodsBucket(a), "shop/web-0", Pod("shop", "web-0"));
  testing::StoreObject(*driver_, PodsBucket(a), "shop/web-1", Pod("shop", "web-1"));
  testing::StoreObject(*driver_, PodsBucket(b), "db/pg-0", Pod("db", "pg-0"));
  driver_->Refuse([&](const std::string& name) { return name == PodsBucket(broken); });

  manager_->InitializeInformers({a, broken, b});

  EXPECT_EQ(pending_->Cleared(), (std::vector<std::string>{a, broken, b}));
  for (const auto& id : {a, b}) {
    auto mgr = manager_->GetInformerManager(id);
    ASSERT_TRUE(mgr.has_value());
    // The start-up wait is cut short for the broken agent's sake; a slow box may need longer.
    auto synced = (*mgr)->WaitForCacheSync(20s);
    ASSERT_TRUE(synced.has_value());
    EXPECT_TRUE(*synced) << id;
    for (const auto& gvr : DefaultResourceTypes()) {
      EXPECT_TRUE((*mgr)->GetInformerClient(gvr.group, gvr.version, gvr.resource).has_value()) << gvr.String();
    }
  }
  EXPECT_EQ(PodNames(a), (std::vector<std::string>{"web-0", "web-1"}));
  EXPECT_EQ(PodNames(b), std::vector<std::string>{"pg-0"});
  auto stuck = manager_->GetInformerManager(broken);
  ASSERT_TRUE(stuck.has_value());
  EXPECT_FALSE(*(*stuck)->WaitForCacheSync(0s));
  // Offline: no agent was asked anything, and no resync loop runs.
  EXPECT_EQ(manager_->ResyncLoops(), 0u);
}

// Stored agents' stacks are built side by side: the first agent's store read is still going
// on when the second agent's begins.
TEST_F(ClientManagerTest, InitializeInformersBuildsAgentsSideBySide) {
  Start(FastOptions());
  const std::string a = StoredAgent("side");
  const std::string b = StoredAgent("side");
  testing::StoreObject(*driver_, PodsBucket(a), "shop/web-0", Pod("shop", "web-0"));
  testing::StoreObject(*driver_, PodsBucket(b), "db/pg-0", Pod("db", "pg-0"));
  std::mutex mu;
  std::condition_variable cv;
  bool b_opened = false;
  bool overlapped = false;
  driver_->OnOpen([&](const std::string& name) {
    std::unique_lock lk(mu);
    if (name == PodsBucket(b)) {
      b_opened = true;
      cv.notify_all();
    } else if (name == PodsBucket(a)) {
      // Held until the other agent's read begins, or given up after a while.
      overlapped = cv.wait_for(lk, 10s, [&] { return b_opened; });
    }
  });

  manager_->InitializeInformers({a, b});

  EXPECT_TRUE(overlapped);
  EXPECT_EQ(PodNames(a), std::vector<std::string>{"web-0"});
  EXPECT_EQ(PodNames(b), std::vector<std::string>{"pg-0"});
  driver_->OnOpen(nullptr);
}

TEST_F(ClientManagerTest, InitializeInformersWithNoAgentsDoesNothing) {
  Start();
  manager_->InitializeInformers({});
  EXPECT_TRUE(pending_->Cleared().empty());
  EXPECT_EQ(driver_->Opens(), 0u);
}

// Connect, disconnect, connect again: each connect rebuilds the stack over the current channel,
// and between them the cache keeps answering.
TEST_F(ClientManagerTest, ConnectDisconnectConnect) {
  Start();
  const std::string id = StoredAgent("cdc");
  testing::StoreObject(*driver_, PodsBucket(id), "shop/old-0", Pod("shop", "old-0"));
  manager_->InitializeInformers({id});
  EXPECT_EQ(PodNames(id), std::vector<std::string>{"old-0"});
  auto mgr = *manager_->GetInformerManager(id);
  auto offline_factory = mgr->GetInformerFactory();

  FakeCluster cluster;
  cluster.Set("/api/v1/pods", {Pod("shop", "web-0", "5")});
  FakeAgent first = Connect(id, cluster);
  manager_->SetAgentConnected(id);
  EXPECT_NE(mgr->GetInformerFactory(), offline_factory);
  EXPECT_TRUE(mgr->ConnectionFlag()->IsActive());
  // The resync loop ends once the caches synced with the agent's live lists.
  ASSERT_TRUE(Eventually([&] { return !manager_->ResyncGeneration(id).has_value(); }));
  EXPECT_EQ(Exits(), std::vector<std::string>{id + "#1"});
  EXPECT_EQ(PodNames(id), std::vector<std::string>{"web-0"});
  EXPECT_GE(cluster.ListsOf("/api/v1/pods"), 1u);

  // The end of a channel the stack does not run on changes nothing.
  FakeAgent stray = kclient::testing::NewFakeAgent(id);
  mgr->ChannelEnded(stray.channel);
  EXPECT_TRUE(mgr->ConnectionFlag()->IsActive());

  // The stream ends: the flag drops as the channel closes, before the disconnection is handled;
  // the cache still answers.
  auto connected_factory = mgr->GetInformerFactory();
  Disconnect(id);
  EXPECT_FALSE(mgr->ConnectionFlag()->IsActive());
  manager_->SetAgentDisconnected(id);
  manager_->RemoveClient(id);
  EXPECT_EQ(mgr->GetInformerFactory(), connected_factory);
  EXPECT_FALSE(mgr->ConnectionFlag()->IsActive());
  EXPECT_EQ(PodNames(id), std::vector<std::string>{"web-0"});
  EXPECT_TRUE(*mgr->WaitForCacheSync(0s));

  // A new stream: a new stack over the new channel, resynced with what the agent has now.
  cluster.Set("/api/v1/pods", {Pod("shop", "web-0", "6"), Pod("shop", "web-1", "6")});
  FakeAgent second = Connect(id, cluster);
  manager_->SetAgentConnected(id);
  EXPECT_NE(mgr->GetInformerFactory(), connected_factory);
  // A late word of the first channel's end leaves the new connection up.
  mgr->ChannelEnded(first.channel);
  EXPECT_TRUE(mgr->ConnectionFlag()->IsActive());
  ASSERT_TRUE(Eventually([&] { return !manager_->ResyncGeneration(id).has_value(); }));
  EXPECT_TRUE(Eventually([&] { return PodNames(id) == std::vector<std::string>{"web-0", "web-1"}; }));
  EXPECT_FALSE(second.stream->WrittenOfType("k8s_api_request").empty());
  EXPECT_EQ(manager_->GetInformerManager(id)->get(), mgr.get());
}

// An agent whose caches cannot sync is tried again after pauses of 5, 10, 20, 30, 30 ... seconds
// until it disconnects.
TEST_F(ClientManagerTest, ResyncBacksOffUntilDisconnect) {
  RecordingPause sleep;
  auto opts = FastOptions();
  opts.resync_attempt_timeout = 5ms;
  opts.resync_pause = [&](const std::string& agent_id, std::chrono::nanoseconds d) { return sleep.Pause(agent_id, d); };
  Start(opts);
  const std::string id = StoredAgent("backoff");
  // Neither the live list nor the store can answer.
  FakeCluster cluster;
  cluster.Fail("/api/v1/pods", true);
  driver_->Refuse([&](const std::string& name) { return name == PodsBucket(id); });
  ASSERT_TRUE(manager_->GetInformerClient(id, "", "v1", "pods").has_value());
  FakeAgent agent = Connect(id, cluster);
  manager_->SetAgentConnected(id);
  ASSERT_EQ(manager_->ResyncGeneration(id), 1u);

  ASSERT_TRUE(Eventually([&] { return sleep.Pauses().size() >= 6; }));
  auto pauses = sleep.Pauses();
  pauses.resize(6);
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 30s, 30s, 30s}));
  EXPECT_EQ(manager_->ResyncGeneration(id), 1u);

  Disconnect(id);
  manager_->SetAgentDisconnected(id);
  EXPECT_FALSE(manager_->ResyncGeneration(id).has_value());
  ASSERT_TRUE(Eventually([&] { return Exits() == std::vector<std::string>{id + "#1"}; }));
}

// Agents whose caches cannot sync keep their resync loops going, all on the executor's few
// threads: the loops add none of their own.
TEST_F(ClientManagerTest, ResyncLoopsShareTheExecutorThreads) {
  constexpr size_t kAgents = 12;
  auto executor = std::make_shared<exec::Executor>(2);
  RecordingPause pauses;
  auto opts = FastOptions();
  opts.informer.executor = executor;
  opts.resync_attempt_timeout = 5ms;
  opts.resync_pause = [&](const std::string& agent_id, std::chrono::nanoseconds d) { return pauses.Pause(agent_id, d); };
  Start(opts);
  FakeCluster cluster;
  cluster.Fail("/api/v1/pods", true);
  driver_->Refuse([&](const std::string& name) { return name.find("_core_v1_pods") != std::string::npos; });
  std::vector<std::string> ids;
  std::vector<FakeAgent> agents;
  for (size_t i = 0; i < kAgents; ++i) {
    ids.push_back(StoredAgent("many"));
    ASSERT_TRUE(manager_->GetInformerClient(ids.back(), "", "v1", "pods").has_value());
    agents.push_back(Connect(ids.back(), cluster));
  }
  for (const auto& id : ids) manager_->SetAgentConnected(id);

  ASSERT_TRUE(Eventually([&] { return pauses.Agents() == kAgents; }));
  EXPECT_EQ(manager_->ResyncLoops(), kAgents);
  EXPECT_LE(pauses.Threads(), executor->Threads());

  manager_->StopSharedFactories();
  EXPECT_EQ(manager_->ResyncLoops(), 0u);
  EXPECT_EQ(Exits().size(), kAgents);
  manager_.reset();
  executor->Stop();
}

// A second connect replaces the running loop; the first loop's end leaves the second registered.
TEST_F(ClientManagerTest, NewerConnectReplacesTheResyncLoop) {
  auto opts = FastOptions();
  opts.resync_attempt_timeout = 5ms;
  opts.resync_first_pause = 1ms;
  opts.resync_max_pause = 2ms;
  Start(opts);
  const std::string id = StoredAgent("twice");
  FakeCluster cluster;
  cluster.Fail("/api/v1/pods", true);
  driver_->Refuse([&](const std::string& name) { return name == PodsBucket(id); });
  ASSERT_TRUE(manager_->GetInformerClient(id, "", "v1", "pods").has_value());
  FakeAgent agent = Connect(id, cluster);

  manager_->SetAgentConnected(id);
  ASSERT_EQ(manager_->ResyncGeneration(id), 1u);
  manager_->SetAgentConnected(id);
  EXPECT_EQ(manager_->ResyncGeneration(id), 2u);
  ASSERT_TRUE(Eventually([&] { return Exits() == std::vector<std::string>{id + "#1"}; }));
  EXPECT_EQ(manager_->ResyncGeneration(id), 2u);

  // Once the caches can sync, the second loop ends and unregisters itself.
  driver_->Refuse(nullptr);
  cluster.Fail("/api/v1/pods", false);
  ASSERT_TRUE(Eventually([&] { return !manager_->ResyncGeneration(id).has_value(); }));
  EXPECT_EQ(Exits(), (std::vector<std::string>{id + "#1", id + "#2"}));
}

// Whether a cache can answer from memory is told without making anything: no stack for an
// agent that has none, no informer for a type nobody asked for; only a synced cache is ready.
TEST_F(ClientManagerTest, CacheReadyMakesNothing) {
  auto opts = FastOptions();
  opts.initial_sync_timeout = 200ms;
  Start(opts);
  const std::string a = StoredAgent("ready");
  const std::string broken = StoredAgent("ready");
  EXPECT_FALSE(manager_->CacheReady(a, "", "v1", "pods"));
  EXPECT_FALSE(manager_->CacheReady("ghost", "", "v1", "pods"));
  EXPECT_EQ(driver_->Opens(), 0u);
  EXPECT_FALSE(driver_->Touched("proxy-" + a));

  testing::StoreObject(*driver_, PodsBucket(a), "shop/web-0", Pod("shop", "web-0"));
  driver_->Refuse([&](const std::string& name) { return name == PodsBucket(broken); });
  manager_->InitializeInformers({a, broken});
  EXPECT_TRUE(manager_->CacheReady(a, "", "v1", "pods"));
  EXPECT_FALSE(manager_->CacheReady(broken, "", "v1", "pods"));
  EXPECT_FALSE(manager_->CacheReady(a, "apps", "v1", "deployments"));
  auto mgr = manager_->GetInformerManager(a);
  ASSERT_TRUE(mgr.has_value());
  EXPECT_EQ((*mgr)->FindInformerClient({"apps", "v1", "deployments"}), nullptr);
  EXPECT_NE((*mgr)->FindInformerClient({"", "v1", "pods"}), nullptr);
}

// A live list completes without a waiting thread only through a stack that stands over a channel
// which answers without one; asking makes nothing.
TEST_F(ClientManagerTest, LiveListsWithoutWaitingNeedAStackOverAnAnsweringChannel) {
  Start();
  exec::Executor executor(1);
  auto timers = executor.MakeStrand();
  const std::string waiting = StoredAgent("waiting");
  const std::string answering = StoredAgent("answering");
  EXPECT_FALSE(manager_->LiveListsWithoutWaiting(answering));
  EXPECT_FALSE(manager_->LiveListsWithoutWaiting("ghost"));
  EXPECT_EQ(driver_->Opens(), 0u);

  FakeCluster cluster;
  FakeAgent blocking = Connect(waiting, cluster);
  FakeAgent replying = Connect(answering, cluster, channel::GRPCChannelOptions{.timers = timers});
  manager_->SetAgentConnected(waiting);
  manager_->SetAgentConnected(answering);
  // Both stacks stand; only the channel tells them apart.
  for (const auto& id : {waiting, answering}) {
    auto client = manager_->GetSharedClient(id);
    ASSERT_TRUE(client.has_value() && *client != nullptr) << id;
  }
  EXPECT_FALSE(manager_->LiveListsWithoutWaiting(waiting));
  EXPECT_TRUE(manager_->LiveListsWithoutWaiting(answering));

  Disconnect(answering);
  manager_->SetAgentDisconnected(answering);
  EXPECT_FALSE(manager_->LiveListsWithoutWaiting(answering));
}

TEST_F(ClientManagerTest, ConnectWithoutChannelStartsNoLoop) {
  Start();
  const std::string id = StoredAgent("nochan");
  manager_->SetAgentConnected(id);
  EXPECT_FALSE(manager_->ResyncGeneration(id).has_value());
  EXPECT_EQ(manager_->ResyncLoops(), 0u);
  // The manager made on the way stays, with an inactive flag.
  auto mgr = manager_->GetInformerManager(id);
  ASSERT_TRUE(mgr.has_value());
  EXPECT_FALSE((*mgr)->ConnectionFlag()->IsActive());
}

TEST_F(ClientManagerTest, DisconnectWithoutManagerCreatesNone) {
  Start();
  const std::string id = StoredAgent("nomgr");
  manager_->SetAgentDisconnected(id);
  EXPECT_EQ(driver_->Opens(), 0u);
  EXPECT_FALSE(driver_->Touched("proxy-" + id));
}

TEST_F(ClientManagerTest, ListClientsNeedAChannel) {
  Start();
  const std::string id = StoredAgent("list");
  auto none = manager_->GetOrCreateClient(id);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "agent " + id + " not connected");

  FakeCluster cluster;
  FakeAgent agent = Connect(id, cluster);
  auto first = manager_->GetOrCreateClient(id);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ((*first)->AgentID(), id);
  EXPECT_EQ(manager_->GetOrCreateClient(id)->get(), first->get());
  manager_->RemoveClient(id);
  auto again = manager_->GetOrCreateClient(id);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->get(), first->get());
}

// The agent manager's cluster reads travel over the agent's shared client.
TEST_F(ClientManagerTest, ClusterReadsUseTheSharedClient) {
  Start();
  const std::string id = StoredAgent("reads");
  FakeCluster cluster;
  FakeAgent agent = Connect(id, cluster);
  agent.stream->SetResponder([](testing::FakeAgentStream& s, const testing::WireMessage& w) {
    auto req = kclient::testing::ReadAPIRequest(w);
    if (!req) return;
    Json deploy = {{"apiVersion", "apps/v1"},
                   {"kind", "Deployment"},
                   {"metadata", {{"name", "web"}, {"namespace", "shop"}}},
                   {"spec", {{"selector", {{"matchLabels", {{"app", "web"}}}}}}}};
    kclient::testing::AnswerAPIRequest(s, w, *req, 200, deploy);
  });
  manager_->SetAgentConnected(id);
  auto reader = manager_->GetSharedClient(id);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  ASSERT_TRUE(*reader);
  auto obj = (*reader)->GetObject(Context::Background(), "apps", "v1", "deployments", "shop", "web");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  EXPECT_EQ((*obj)["spec"]["selector"]["matchLabels"]["app"], "web");
  bool asked = false;
  for (const auto& w : agent.stream->WrittenOfType("k8s_api_request")) {
    if ((*ParseJson(w.content))["url"] == "http://localhost:00000/apis/apps/v1/namespaces/shop/deployments/web") {
      asked = true;
    }
  }
  EXPECT_TRUE(asked);
}

// Stopping ends every resync loop and stops every stack; nothing runs afterwards.
TEST_F(ClientManagerTest, StopEndsEveryResyncLoop) {
  auto opts = FastOptions();
  opts.resync_attempt_timeout = 1h;
  Start(opts);
  std::vector<std::string> ids = {StoredAgent("stop"), StoredAgent("stop")};
  FakeCluster cluster;
  cluster.Fail("/api/v1/pods", true);
  std::vector<FakeAgent> agents;
  std::vector<std::shared_ptr<InformerManager>> managers;
  driver_->Refuse([&](const std::string& name) { return name.find("_core_v1_pods") != std::string::npos; });
  for (const auto& id : ids) {
    ASSERT_TRUE(manager_->GetInformerClient(id, "", "v1", "pods").has_value());
    agents.push_back(Connect(id, cluster));
  }
  for (const auto& id : ids) {
    manager_->SetAgentConnected(id);
    managers.push_back(*manager_->GetInformerManager(id));
  }
  EXPECT_EQ(manager_->ResyncLoops(), 2u);

  // Both loops are inside an attempt that would wait an hour.
  manager_->StopSharedFactories();
  EXPECT_EQ(manager_->ResyncLoops(), 0u);
  EXPECT_EQ(Exits().size(), 2u);
  for (const auto& id : ids) EXPECT_FALSE(manager_->ResyncGeneration(id).has_value());
  for (const auto& m : managers) {
    EXPECT_FALSE(m->GetInformerFactory());
    auto wait = m->WaitForCacheSync(0s);
    ASSERT_FALSE(wait.has_value());
    EXPECT_TRUE(Is(wait.error(), ErrInformerFactoryNotReady()));
  }
}

}  // namespace
}  // namespace velka::agentclient
