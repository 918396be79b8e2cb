/*
 * Checks the adapter between the agent manager's client manager and the providers, with a real
 * informer, lister and informer client beneath it and fakes only for the two managers. The fixture
 * builds the informer but does not start it, so a test can look at the unsynced cache first and
 * then call RunInformerUntilSynced to fill it. The failure test never starts it: it asks for
 * clients the fake does not have and compares the whole error text, which shows what each layer
 * puts in front of the message below it.
 */
#include "proxy/agent/resource/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kubernetes/client/informer/informer_client.h"
#include "kubernetes/client/lister/extended_lister.h"
#include "kubernetes/kube/informer.h"
#include "kubernetes/kube/lister.h"
#include "kubernetes/kube/watch.h"
#include "proxy/manager/client_manager.h"
#include "proxy/testing/resource_fakes.h"
#include "shared/logger/logger.h"

namespace velka::resource {
namespace {

using ::testing::ElementsAre;

// The core group is the empty string, so this resource prints as "/v1, Resource=pods" in the
// messages below.
const kube::GroupVersionResource kPods{"", "v1", "pods"};

// A client manager whose one agent "a1" has a pods informer client over a real informer; every
// other look-up fails as the client manager does without client stacks.
class InformerOnlyClientManager final : public manager::ClientManagerInterface {
 public:
  explicit InformerOnlyClientManager(std::shared_ptr<kclient::InformerClient> pods) : pods_(std::move(pods)) {}

  void InitializeInformers(const std::vector<std::string>&) override {}
  void SetAgentConnected(const std::string&) override {}
  void SetAgentDisconnected(const std::string&) override {}
  void RemoveClient(const std::string&) override {}
  void StopSharedFactories() override {}
  // Success with a null reader. The live list in ClientManagerFailuresReachTheProviders expects
  // the "no client stacks" error and not the provider's message for a null client, so it does not
  // rest on this value.
  Result<std::shared_ptr<manager::ClusterReader>> GetSharedClient(const std::string&) override { return nullptr; }
  Result<std::shared_ptr<kclient::InformerClient>> GetInformerClient(const std::string& agent_id,
                                                                     const std::string& group,
                                                                     const std::string& version,
                                                                     const std::string& resource) override {
    if (agent_id == "a1" && kube::GroupVersionResource{group, version, resource} == kPods) return pods_;
    // The qualified call runs the base class's own body, so the "no client stacks" text expected
    // further down is the real one and not a copy kept in this fake.
    return ClientManagerInterface::GetInformerClient(agent_id, group, version, resource);
  }

 private:
  std::shared_ptr<kclient::InformerClient> pods_;
};

class AdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetLogLevel("error");
    auto list = [](const Context&, const kube::ListOptions&) -> Result<kube::ObjectList> {
      kube::ObjectList l;
      l.api_version = "v1";
      l.kind = "PodList";
      l.metadata.resource_version = "1";
      // The names are out of order here, so a sorted page cannot come from the order of the list.
      for (const char* name : {"web-1", "web-0", "db-0"}) {
        l.items.push_back(testing::MakeTypedObject(kube::kinds::Pod(), "shop", name));
      }
      return l;
    };
    // The watcher gets no events, so the cache stays at the three listed pods.
    auto watch = [](const Context&, const kube::ListOptions&) -> Result<std::unique_ptr<kube::Watcher>> {
      return std::unique_ptr<kube::Watcher>(std::make_unique<kube::QueueWatcher>(10));
    };
    informer_ = std::make_shared<kube::SharedIndexInformer>(std::make_shared<kube::ListWatchFuncs>(list, watch));
    // The lister reads the indexer of the same informer that the client asks for HasSynced, so the
    // sync state and the items describe one cache.
    auto lister = kclient::NewExtendedLister(kube::GenericLister(informer_->GetIndexer(), {"", "pod"}));
    auto client = std::make_shared<kclient::InformerClient>(informer_, lister, kPods);
    cm_ = ClientManagerFrom(std::make_shared<InformerOnlyClientManager>(client));
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test would go on to
  // its own checks.
  void RunInformerUntilSynced() {
    // The thread's function holds its own reference to the informer, and std::jthread hands it the
    // stop token that ends Run.
    runner_ = std::jthread([informer = informer_](std::stop_token stop) { informer->Run(stop); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!informer_->HasSynced() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(informer_->HasSynced());
  }

  std::shared_ptr<kube::SharedIndexInformer> informer_;
  std::shared_ptr<ClientManager> cm_;
  std::jthread runner_;  // last: stopped and joined first
};

TEST_F(AdaptersTest, CacheListsGoThroughTheAgentsInformerClient) {
  auto manager = std::make_shared<testing::FakeManager>(std::vector<std::string>{"a1"}, cm_);
  auto client = NewResourceClient(kube::kinds::Pod(), manager, "a1", NewInformerProvider(cm_, "a1"));

  // The informer is not running yet. InformerProvider words the message from "informer cache for"
  // on, and the part before it is added above the provider.
  auto before = client->ListResources(Context::Background(), "pod", {});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Message(),
            "failed to list resources via provider: informer cache for /v1, Resource=pods is not synced on agent a1");

  RunInformerUntilSynced();
  // The shop pods sort to db-0, web-0, web-1. A limit of 2 takes the first two, and the token "2"
  // is the offset of web-1.
  auto page = client->ListResources(Context::Background(), "pod", {.Namespace = "shop", .Limit = 2});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  std::vector<std::string> names;
  for (const auto& w : page->Items) names.emplace_back(w.Resource->Name());
  EXPECT_THAT(names, ElementsAre("db-0", "web-0"));
  EXPECT_EQ(page->NextToken, "2");
}

TEST_F(AdaptersTest, ClientManagerFailuresReachTheProviders) {
  auto informer = NewInformerProvider(cm_, "a2")->List(Context::Background(), kPods, {});
  ASSERT_FALSE(informer.has_value());
  EXPECT_EQ(informer.error().Message(),
            "failed to get informer client for agent a2: failed to create new agent client: no client stacks for "
            "agent a2");
  // Agent a1 has an informer client but no client stack, so only the live provider fails for it.
  auto live = NewDirectApiProvider(cm_, "a1")->List(Context::Background(), {"", "v1", "services"}, {});
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().Message(),
            "failed to get informer manager for agent a1: failed to create new agent client: no client stacks for "
            "agent a1");
}

}  // namespace
}  // namespace velka::resource
