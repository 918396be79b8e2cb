// The whole road of a list: resource client, providers, the real client manager with its
// informer stacks over a real nats-server, and an agent played by the test over its channel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "proxy/agent/client/client_manager.h"
#include "proxy/agent/client/client_test_util.h"
#include "proxy/agent/resource/adapters.h"
#include "proxy/agent/resource/resource_client.h"
#include "proxy/testing/resource_fakes.h"
#include "shared/logger/logger.h"

namespace velka::resource {
namespace {

using namespace std::chrono_literals;
using agentclient::testing::Eventually;
using agentclient::testing::FakeAgent;
using agentclient::testing::FakeCluster;
using agentclient::testing::KvEnvironment;
using agentclient::testing::Pod;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The smallest Service document with a kind, a version, a name and a namespace, in the form in
// which the fake cluster hands it out on its list path.
Json Service(const std::string& ns, const std::string& name) {
  return Json{{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
}

std::vector<std::string> Names(const std::vector<ResourceWrapper>& items) {
  std::vector<std::string> out;
  for (const auto& w : items) out.push_back(w.AgentID.str() + "/" + std::string(w.Resource->Name()));
  return out;
}

class QueryRoadTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, so clients_ may be null
  // there.
  void SetUp() override {
    logger::SetLogLevel("error");
    ASSERT_TRUE(KvEnvironment::Get().Ok());
    agentclient::ClientManagerOptions opts;
    opts.initial_sync_timeout = 20s;
    opts.resync_attempt_timeout = 20s;
    opts.informer.factory.shutdown_pause = 0ms;
    opts.informer.watch_config.BackoffBase = 5ms;
    opts.informer.watch_config.BackoffMax = 20ms;
    online_ = KvEnvironment::NewAgentID("road-a");
    offline_ = KvEnvironment::NewAgentID("road-b");
    // The channel is looked up at each call and not once, so an agent entered in channels_ later
    // becomes reachable without a new manager. An id without an entry yields null, as the offline
    // agent's does throughout. The predicate further down knows just the two stored ids, which is
    // what makes "ghost" fail.
    clients_ = agentclient::NewClientManager(
        [this](const std::string& id) -> std::shared_ptr<channel::Channel> {
          std::lock_guard lk(mu_);
          auto it = channels_.find(id);
          return it == channels_.end() ? nullptr : it->second;
        },
        KvEnvironment::Get().Driver(), nullptr,
        [this](const std::string& id) { return id == online_ || id == offline_; }, std::move(opts));
    manager_ = std::make_shared<testing::FakeManager>(std::vector<std::string>{online_, offline_},
                                                      ClientManagerFrom(clients_));
  }
  void TearDown() override {
    // Members are destroyed from the last one up, so channels_ and mu_ go before clients_, whose
    // channel lookup uses both. The factories are therefore stopped while both still exist.
    if (clients_) clients_->StopSharedFactories();
  }

  std::string online_;
  std::string offline_;
  std::shared_ptr<agentclient::ClientManager> clients_;
  std::shared_ptr<testing::FakeManager> manager_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<channel::Channel>> channels_;
};

TEST_F(QueryRoadTest, CachedAndLiveListsOverOneAndAllAgents) {
  // The offline agent's pods are what an earlier run left in its bucket.
  agentclient::testing::StoreObject(*KvEnvironment::Get().Driver(), "proxy-" + offline_ + "_core_v1_pods", "shop/old-0",
                                    Pod("shop", "old-0"));
  // The stored pod has to be in the bucket before this call, and no channel is registered yet, so
  // at this point neither agent can be reached.
  clients_->InitializeInformers({online_, offline_});

  FakeCluster cluster;
  cluster.Set("/api/v1/pods", {Pod("shop", "web-1", "5"), Pod("shop", "web-0", "5")});
  cluster.Set("/api/v1/namespaces/shop/services", {Service("shop", "front")});
  FakeAgent agent = kclient::testing::NewFakeAgent(online_);
  cluster.Serve(*agent.stream);
  {
    std::lock_guard lk(mu_);
    channels_[online_] = agent.channel;
  }
  // The channel must already be in the map here, since a lookup before that would find nothing for
  // this agent.
  clients_->SetAgentConnected(online_);
  // The pod lists below read the cache, so they wait until no resync of this agent is outstanding;
  // without the wait they could see an unfinished one.
  ASSERT_TRUE(Eventually([&] { return !clients_->ResyncGeneration(online_).has_value(); }));

  // Pods come from the caches: live-synced for one agent, from the bucket for the other.
  auto cm = manager_->GetClientManager();
  // The cluster holds web-1 before web-0, yet a limit of 1 yields web-0: the cache pages in name
  // order. The token "1" is the position of the next item.
  auto one = NewResourceClient(kube::kinds::Pod(), manager_, online_, NewInformerProvider(cm, online_))
                 ->ListResources(Context::Background(), "pod", {.Limit = 1});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_THAT(Names(one->Items), ElementsAre(online_ + "/web-0"));
  EXPECT_EQ(one->NextToken, "1");

  // With an empty agent id the null provider is never used, since each agent gets a provider made
  // for it.
  auto pods =
      NewResourceClient(kube::kinds::Pod(), manager_, "", nullptr)->ListResources(Context::Background(), "pod", {});
  ASSERT_TRUE(pods.has_value());
  EXPECT_THAT(Names(pods->Items), ElementsAre(online_ + "/web-0", online_ + "/web-1", offline_ + "/old-0"));
  EXPECT_TRUE(pods->Errors.empty());

  // Services are asked of the agents themselves: the offline one has no channel to answer on.
  const size_t lists_before = cluster.ListsOf("/api/v1/namespaces/shop/services");
  auto services = NewResourceClient(kube::kinds::Service(), manager_, "", nullptr)
                      ->ListResources(Context::Background(), "service", {.Namespace = "shop"});
  // One agent fails here, but the call still succeeds, and the failure stands in Errors beside the
  // other agent's items.
  ASSERT_TRUE(services.has_value());
  EXPECT_THAT(Names(services->Items), ElementsAre(online_ + "/front"));
  EXPECT_EQ(services->Items[0].Resource->Typed(), &kube::kinds::Service());
  ASSERT_EQ(services->Errors.size(), 1u);
  EXPECT_EQ(services->Errors[0].AgentID, offline_);
  EXPECT_THAT(services->Errors[0].Error,
              StartsWith("failed to list resources via provider: failed to list resources directly for GVR "
                         "/v1, Resource=services: "));
  // One more request than before shows that this list was answered by the agent and not from a
  // cache, and that it was asked once.
  EXPECT_EQ(cluster.ListsOf("/api/v1/namespaces/shop/services"), lists_before + 1);

  // An id that is no stored agent gets no client stack.
  auto ghost = NewResourceClient(kube::kinds::Pod(), manager_, "ghost", NewInformerProvider(cm, "ghost"))
                   ->ListResources(Context::Background(), "pod", {});
  // A list for a single agent has no Errors entry to fall back on, so the provider's failure is
  // the result of the whole call.
  ASSERT_FALSE(ghost.has_value());
  EXPECT_THAT(ghost.error().Message(),
              StartsWith("failed to list resources via provider: failed to get informer client for agent ghost: "));
}

}  // namespace
}  // namespace velka::resource
