#include "proxy/agent/client/informer_manager.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/informer/informer_client.h"
#include "kubernetes/client/shared/shared_client.h"
#include "proxy/agent/client/client_test_util.h"
#include "shared/logger/logger.h"

namespace velka::agentclient {
namespace {

using namespace std::chrono_literals;
using testing::CountingDriver;
using testing::Eventually;
using testing::FakeCluster;
using testing::KvEnvironment;
using testing::Pod;

InformerManagerOptions FastOptions() {
  InformerManagerOptions opts;
  opts.factory.shutdown_pause = 0ms;
  opts.watch_config.BackoffBase = 5ms;
  opts.watch_config.BackoffMax = 20ms;
  return opts;
}

// The names of the listed objects, in order.
std::vector<std::string> Names(const std::shared_ptr<kclient::InformerClient>& client) {
  std::vector<std::string> out;
  auto page = client->ListResources(Context::Background(), {});
  if (!page) return {"error: " + page.error().Message()};
  for (const auto& obj : page->Items) out.emplace_back(obj->Name());
  return out;
}

class InformerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetLogLevel("warn");
    ASSERT_TRUE(KvEnvironment::Get().Ok());
    driver_ = std::make_shared<CountingDriver>(KvEnvironment::Get().Driver());
    agent_id_ = KvEnvironment::NewAgentID("im");
  }

  std::shared_ptr<InformerManager> NewManager(std::shared_ptr<channel::Channel> ch = nullptr) {
    auto mgr = NewInformerManager(agent_id_, std::move(ch), driver_, FastOptions());
    EXPECT_TRUE(mgr.has_value()) << mgr.error().Message();
    return mgr ? *mgr : nullptr;
  }

  std::string PodsBucket() const { return "proxy-" + agent_id_ + "_core_v1_pods"; }

  std::shared_ptr<CountingDriver> driver_;
  std::string agent_id_;
};

// Without a channel the stack stands with an inactive flag, and lists come from the store.
TEST_F(InformerManagerTest, OfflineStackServesThePersistentCache) {
  testing::StoreObject(*driver_, PodsBucket(), "shop/web-0", Pod("shop", "web-0"));
  auto mgr = NewManager();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(mgr->GetInformerFactory());
  ASSERT_TRUE(mgr->GetSharedClient());
  ASSERT_TRUE(mgr->ConnectionFlag());
  EXPECT_FALSE(mgr->ConnectionFlag()->IsActive());

  // No informer yet: synced at once.
  auto none = mgr->WaitForCacheSync(5s);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(*none);

  auto pods = mgr->GetInformerClient("", "v1", "pods");
  ASSERT_TRUE(pods.has_value()) << pods.error().Message();
  auto again = mgr->GetInformerClient("", "v1", "pods");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(pods->get(), again->get());

  auto synced = mgr->WaitForCacheSync(20s);
  ASSERT_TRUE(synced.has_value()) << synced.error().Message();
  EXPECT_TRUE(*synced);
  EXPECT_EQ(Names(*pods), std::vector<std::string>{"web-0"});

  auto unsupported = mgr->GetInformerClient("", "v1", "configmaps");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Message(),
            "failed to create shared client for GVR /v1, Resource=configmaps: unsupported GVR: /v1, Resource=configmaps");
}

TEST_F(InformerManagerTest, CreationFailsWithoutADriver) {
  auto mgr = NewInformerManager("a0", nullptr, nullptr, FastOptions());
  ASSERT_FALSE(mgr.has_value());
  EXPECT_EQ(mgr.error().Message(),
            "failed to initialize informer stack for agent a0: failed to create jetstream store: kvstore driver "
            "cannot be nil");
}

// An active connection rebuilds the whole stack over the current channel; an inactive one only
// lowers the flag and the informers keep serving.
TEST_F(InformerManagerTest, ActiveConnectionRebuildsTheStack) {
  auto mgr = NewManager();
  ASSERT_TRUE(mgr);
  auto old_pods = mgr->GetInformerClient("", "v1", "pods");
  ASSERT_TRUE(old_pods.has_value());
  ASSERT_TRUE(mgr->GetInformerClient("batch", "v1", "jobs").has_value());
  ASSERT_TRUE(*mgr->WaitForCacheSync(20s));
  auto old_client = mgr->GetSharedClient();
  auto old_factory = mgr->GetInformerFactory();

  FakeCluster cluster;
  cluster.Set("/api/v1/pods", {Pod("shop", "api-0", "7")});
  auto agent = kclient::testing::NewFakeAgent(agent_id_);
  cluster.Serve(*agent.stream);
  mgr->SetChannel(agent.channel);
  mgr->SetConnectionActive(true);

  EXPECT_NE(mgr->GetInformerFactory(), old_factory);
  EXPECT_NE(mgr->GetSharedClient(), old_client);
  EXPECT_TRUE(old_client->StopSignal().stop_requested());
  ASSERT_TRUE(mgr->ConnectionFlag());
  EXPECT_TRUE(mgr->ConnectionFlag()->IsActive());

  auto synced = mgr->WaitForCacheSync(20s);
  ASSERT_TRUE(synced.has_value());
  EXPECT_TRUE(*synced);
  // The clients of the old stack came back as new objects of the new one.
  auto pods = mgr->GetInformerClient("", "v1", "pods");
  ASSERT_TRUE(pods.has_value());
  EXPECT_NE(pods->get(), old_pods->get());
  EXPECT_EQ(Names(*pods), std::vector<std::string>{"api-0"});
  EXPECT_GE(cluster.ListsOf("/api/v1/pods"), 1u);
  EXPECT_GE(cluster.ListsOf("/apis/batch/v1/jobs"), 1u);
  // What was listed live went into the persistent cache.
  EXPECT_NE(testing::StoredValue(*driver_, PodsBucket(), "shop/api-0"), "");

  // Inactive: the same stack, a lowered flag, the cache still answering.
  auto factory = mgr->GetInformerFactory();
  mgr->SetConnectionActive(false);
  EXPECT_EQ(mgr->GetInformerFactory(), factory);
  EXPECT_FALSE(mgr->ConnectionFlag()->IsActive());
  EXPECT_EQ(Names(*pods), std::vector<std::string>{"api-0"});

  // Active twice in a row rebuilds twice, and the clients are there after each.
  mgr->SetConnectionActive(true);
  auto second = mgr->GetInformerFactory();
  mgr->SetConnectionActive(true);
  EXPECT_NE(mgr->GetInformerFactory(), second);
  EXPECT_NE(second, factory);
  ASSERT_TRUE(mgr->GetInformerClient("", "v1", "pods").has_value());
  ASSERT_TRUE(mgr->GetInformerClient("batch", "v1", "jobs").has_value());
  EXPECT_TRUE(*mgr->WaitForCacheSync(20s));
}

// Readers keep listing while the stack is rebuilt under them: they see either a client or
// "informer factory not ready", never a crash; the last stack's handlers still write through.
TEST_F(InformerManagerTest, RebuildWhileListsAreServed) {
  FakeCluster cluster;
  cluster.Set("/api/v1/pods", {Pod("shop", "api-0", "7")});
  auto agent = kclient::testing::NewFakeAgent(agent_id_);
  cluster.Serve(*agent.stream);
  auto mgr = NewManager(agent.channel);
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(mgr->GetInformerClient("", "v1", "pods").has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> unexpected{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto client = mgr->GetInformerClient("", "v1", "pods");
        if (!client) {
          if (!Is(client.error(), ErrInformerFactoryNotReady())) ++unexpected;
          continue;
        }
        if ((*client)->ListResources(Context::Background(), {}).has_value()) ++served;
        else ++unexpected;
        (void)mgr->GetSharedClient();
        (void)mgr->WaitForCacheSync(1ms);
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    mgr->SetConnectionActive(true);
    int before = served.load();
    ASSERT_TRUE(Eventually([&] { return served.load() > before; }));
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(unexpected.load(), 0);

  ASSERT_TRUE(*mgr->WaitForCacheSync(20s));
  auto pods = mgr->GetInformerClient("", "v1", "pods");
  ASSERT_TRUE(pods.has_value());
  EXPECT_EQ(Names(*pods), std::vector<std::string>{"api-0"});

  // An event on the current stack's watch reaches the informer and the persistent cache.
  std::string stream_id;
  ASSERT_TRUE(Eventually([&] {
    stream_id = testing::OpenWatch(*agent.stream, "/api/v1/pods");
    return !stream_id.empty();
  }));
  Json event = {{"stream_id", stream_id}, {"type", "ADDED"}, {"object", Pod("shop", "late-0", "8")}};
  agent.stream->Push("k8s_watch_event", DumpJson(event));
  EXPECT_TRUE(Eventually([&] { return Names(*pods) == std::vector<std::string>{"api-0", "late-0"}; }));
  EXPECT_TRUE(Eventually([&] { return !testing::StoredValue(*driver_, PodsBucket(), "shop/late-0").empty(); }));
}

// A reconnect rebuilds the stack while cached lists go on: every list in between answers from
// the cache that stood before, until the new stack's cache has synced and takes over.
TEST_F(InformerManagerTest, ReconnectKeepsTheCacheAnswering) {
  FakeCluster cluster;
  cluster.Set("/api/v1/pods", {Pod("shop", "api-0", "7")});
  auto agent = kclient::testing::NewFakeAgent(agent_id_);
  cluster.Serve(*agent.stream);
  auto mgr = NewManager(agent.channel);
  ASSERT_TRUE(mgr);
  mgr->SetConnectionActive(true);
  ASSERT_TRUE(mgr->GetInformerClient("", "v1", "pods").has_value());
  ASSERT_TRUE(*mgr->WaitForCacheSync(20s));

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::mutex faults_mu;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lk(faults_mu);
    if (faults.size() < 5) faults.push_back(std::move(what));
  };
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto client = mgr->GetInformerClient("", "v1", "pods");
        if (!client) {
          fault(client.error().Message());
          continue;
        }
        if (!(*client)->Informer()->HasSynced()) {
          fault("not synced");
          continue;
        }
        auto names = Names(*client);
        if (names != std::vector<std::string>{"api-0"}) {
          fault(names.empty() ? "empty" : names.front());
          continue;
        }
        ++served;
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    int before = served.load();
    mgr->SetConnectionActive(true);
    ASSERT_TRUE(Eventually([&] { return served.load() > before; }));
  }
  ASSERT_TRUE(*mgr->WaitForCacheSync(20s));
  int before = served.load();
  ASSERT_TRUE(Eventually([&] { return served.load() > before; }));
  stop = true;
  readers.clear();
  EXPECT_EQ(faults, std::vector<std::string>{});
  // Once synced, the answers come from the current stack.
  auto pods = mgr->GetInformerClient("", "v1", "pods");
  ASSERT_TRUE(pods.has_value());
  EXPECT_TRUE((*pods)->Informer()->HasSynced());
}

TEST_F(InformerManagerTest, ShutdownStopsTheStack) {
  auto mgr = NewManager();
  ASSERT_TRUE(mgr);
  auto pods = mgr->GetInformerClient("", "v1", "pods");
  ASSERT_TRUE(pods.has_value());
  auto client = mgr->GetSharedClient();
  mgr->Shutdown();

  EXPECT_FALSE(mgr->GetInformerFactory());
  auto wait = mgr->WaitForCacheSync(1s);
  ASSERT_FALSE(wait.has_value());
  EXPECT_TRUE(Is(wait.error(), ErrInformerFactoryNotReady()));
  EXPECT_EQ(wait.error().Message(), "informer factory not ready");
  // The stopped client and the cached informer clients are still handed out.
  EXPECT_EQ(mgr->GetSharedClient(), client);
  EXPECT_TRUE(client->StopSignal().stop_requested());
  auto same = mgr->GetInformerClient("", "v1", "pods");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->get(), pods->get());
  auto other = mgr->GetInformerClient("batch", "v1", "jobs");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(Is(other.error(), ErrInformerFactoryNotReady()));
  // A connection after shutdown builds nothing.
  mgr->SetConnectionActive(true);
  EXPECT_FALSE(mgr->GetInformerFactory());
}

}  // namespace
}  // namespace velka::agentclient
