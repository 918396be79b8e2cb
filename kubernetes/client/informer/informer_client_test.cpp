/*
 * Tests that the informer client serves the supported resource types from the factory's informers,
 * refuses others, and pages through a store correctly. The first test needs a full factory, so it
 * is built on a fake transport and a watch manager that does nothing. The paging test skips the
 * factory: it fills an informer's indexer by hand and puts a client over it. A last test fixes the
 * logged form of the list options.
 */
#include "kubernetes/client/informer/informer_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kubernetes/client/cache/shared_cache.h"
#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/informer/factory.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/client/watch/watch_manager.h"
#include "kubernetes/testing/fake_transport.h"
#include "shared/base/json.h"

namespace velka::kclient {
namespace {

using ::testing::ElementsAre;

kube::ObjectPtr Obj(std::string ns, std::string name, kube::Labels labels = {}) {
  Json meta{{"name", name}, {"namespace", ns}};
  if (!labels.empty()) meta["labels"] = labels;
  return *kube::Object::FromJson(Json{{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", meta}});
}

// Turns objects into namespace/name keys, so a page can be compared in order as plain strings.
std::vector<std::string> Keys(const std::vector<kube::ObjectPtr>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(kube::MetaNamespaceKey(*o));
  return out;
}

// Accepts every call and delivers no events, which lets a factory be built without any real watch
// behind it.
class NoWatchManager : public WatchManager {
 public:
  Status Shutdown() override { return Ok(); }
  Status StartWatch(const Context&, const kube::GroupVersionResource&, const std::string&, const kube::ListOptions&,
                    std::shared_ptr<WatchEventQueue>) override {
    return Ok();
  }
  Status StopWatch(const kube::GroupVersionResource&, const std::string&) override { return Ok(); }
};

std::shared_ptr<SharedInformerFactory> NewTestFactory() {
  kube::RestConfig config;
  config.host = "http://localhost:00000";
  // Every request gets a 404 with an empty JSON object, so no cluster has to be reachable.
  config.transport = std::make_shared<kube::testing::FakeTransport>(
      [](const kube::HttpRequest&) -> Result<kube::HttpResponse> { return kube::testing::MakeResponse(404, "{}"); });
  auto factory = NewSharedInformerFactoryWithWatchManager(*NewClient(&config), std::make_shared<NoWatchManager>(),
                                                          NewSharedCache(nullptr), NewManager(), {});
  EXPECT_TRUE(factory);
  return *factory;
}

TEST(NewInformerClientTest, ElevenResourcesAreServedFromTheCache) {
  auto factory = NewTestFactory();
  const std::vector<kube::GroupVersionResource> supported{
      {"agent.quillmesh", "v1alpha1", "databaseoperators"},
      {"agent.quillmesh", "v1alpha1", "databaseclusters"},
      {"agent.quillmesh", "v1alpha1", "databasebackups"},
      {"agent.quillmesh", "v1alpha1", "databasebackupschedules"},
      {"agent.quillmesh", "v1alpha1", "appbundles"},
      {"agent.quillmesh", "v1alpha1", "clusterchangerequests"},
      {"", "v1", "secrets"},
      {"", "v1", "namespaces"},
      {"", "v1", "pods"},
      {"", "v1", "services"},
      {"batch", "v1", "jobs"},
  };
  for (const auto& gvr : supported) {
    auto client = NewInformerClient(factory, gvr);
    ASSERT_TRUE(client) << gvr.String();
    // Shared pointers compare by address: the client must hold the factory's own informer for the
    // type, not a second one with a cache of its own.
    EXPECT_EQ((*client)->Informer(), factory->InformerFor(gvr, nullptr)) << gvr.String();
    EXPECT_EQ((*client)->GVR(), gvr);
  }
  struct Bad {
    kube::GroupVersionResource gvr;
    std::string text;
  };
  // The whole triple has to match: jobs are served as batch/v1, yet batch/v2 jobs are refused. The
  // core group is empty, which is why its messages start with a slash.
  for (const auto& c : std::vector<Bad>{
           {{"", "v1", "configmaps"}, "unsupported GVR: /v1, Resource=configmaps"},
           {{"", "v1", "nodes"}, "unsupported GVR: /v1, Resource=nodes"},
           {{"storage.k8s.io", "v1", "storageclasses"}, "unsupported GVR: storage.k8s.io/v1, Resource=storageclasses"},
           {{"batch", "v2", "jobs"}, "unsupported GVR: batch/v2, Resource=jobs"},
       }) {
    auto client = NewInformerClient(factory, c.gvr);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.text);
  }
  factory->Shutdown();
}

TEST(InformerClientTest, ListsOnePageOfTheCache) {
  // The list and watch functions are null because the objects are added straight to the indexer,
  // out of order, so that sorting shows in the results.
  auto informer = std::make_shared<kube::SharedIndexInformer>(std::make_shared<kube::ListWatchFuncs>(nullptr, nullptr));
  for (auto o : {Obj("shop", "web-2", {{"app", "web"}}), Obj("shop", "web-1", {{"app", "web"}}),
                 Obj("blog", "web-1", {{"app", "web"}}), Obj("shop", "db", {{"app", "db"}})}) {
    informer->GetIndexer()->Add(o);
  }
  const kube::GroupVersionResource pods{"", "v1", "pods"};
  InformerClient client(informer, NewExtendedLister(kube::GenericLister(informer->GetIndexer(), {"", "pods"})), pods);
  const Context bg = Context::Background();

  // The selector applies before the offset counts. Three objects match: blog/web-1, shop/web-1 and
  // shop/web-2. With a limit of 2 the page ends at offset 2, short of 3, so the token is "2".
  auto page = client.ListResources(bg, {"", 2, "", "app=web"});
  ASSERT_TRUE(page);
  EXPECT_THAT(Keys(page->Items), ElementsAre("blog/web-1", "shop/web-1"));
  EXPECT_EQ(page->NextToken, "2");
  // Starting at offset 2, the one match left brings the end to 3, the total, so no token follows.
  page = client.ListResources(bg, {"", 2, page->NextToken, "app=web"});
  ASSERT_TRUE(page);
  EXPECT_THAT(Keys(page->Items), ElementsAre("shop/web-2"));
  EXPECT_EQ(page->NextToken, "");

  // With a limit of 0 the whole namespace comes back in one page, and blog/web-1 stays out.
  page = client.ListResources(bg, {"shop", 0, "", ""});
  ASSERT_TRUE(page);
  EXPECT_THAT(Keys(page->Items), ElementsAre("shop/db", "shop/web-1", "shop/web-2"));
  // The cache's own objects.
  EXPECT_EQ(page->Items[0].get(), informer->GetIndexer()->GetByKey("shop/db").get());

  auto bad = client.ListResources(bg, {"", 0, "", "app in (web"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), kube::ParseSelector("app in (web").error().Message());
}

TEST(ListOptionsTest, LogForm) {
  // Compared as text, so the order of the fields is fixed as well as their values.
  EXPECT_EQ(DumpJson(ListOptions{"shop", 5, "10", "app=web"}.ToJson()),
            R"({"namespace":"shop","limit":5,"continue":"10","labelSelector":"app=web"})");
}

}  // namespace
}  // namespace velka::kclient
