/*
 * Checks the custom-resource clientset and listers without a network. The client tests share a
 * fixture whose fake transport records requests and returns canned JSON, so they can compare the
 * method, URL, headers and body that left the client as well as what it decoded. Clientsets are
 * built from config_ at the moment of the call, so a test edits config_ first and builds
 * afterwards. Path checks and the rate limiter come before the transport, which is why its request
 * count tells a refused call from a sent one. The lister test fills an index by hand instead.
 */
#include "kubernetes/crd/client/clientset.h"

#include <gtest/gtest.h>

#include <functional>

#include "kubernetes/crd/client/listers.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/testing/fake_transport.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::crd::client {
namespace {

using kube::testing::FakeTransport;
using kube::testing::MakeResponse;

// Every expected URL starts with this: the fixture's host, "/apis" for a named group, then group
// and version. It has to agree with config_.host and the client's api path.
constexpr const char* kBase = "http://localhost:00000/apis/agent.quillmesh/v1alpha1";

// The app label repeats the name, which lets the lister test select a single object: "app=c3"
// matches just the cluster called c3.
Json ClusterJson(const std::string& ns, const std::string& name) {
  return {{"apiVersion", "agent.quillmesh/v1alpha1"},
          {"kind", "DatabaseCluster"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", name}}}}}};
}

class ClientsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetLogLevel("error");
    transport_ = std::make_shared<FakeTransport>([this](const kube::HttpRequest& req) -> Result<kube::HttpResponse> {
      // Tested before the list branch because a watch is a GET on the same collection path; the
      // empty body gives the watcher a stream without events.
      if (req.url.QueryParams().Get("watch") == "true") return MakeResponse(200, "");
      if (req.method == "DELETE") return MakeResponse(200, R"({"kind":"Status","apiVersion":"v1","status":"Success"})");
      // Just the cluster collection gets a real list. A get path ends in "/c1" and falls through
      // to the single object, and so do lists of other kinds, whose tests look at the request and
      // success alone.
      if (req.method == "GET" && req.url.path.ends_with("databaseclusters")) {
        return MakeResponse(200, DumpJson(Json{{"kind", "DatabaseClusterList"},
                                               {"apiVersion", "agent.quillmesh/v1alpha1"},
                                               {"metadata", {{"resourceVersion", "9"}, {"continue", "next"}}},
                                               {"items", Json::array({ClusterJson("db", "c1")})}}));
      }
      (void)req;
      return MakeResponse(200, DumpJson(ClusterJson("db", "c1")));
    });
    config_.host = "http://localhost:00000";
    config_.transport = transport_;
  }

  std::shared_ptr<const Clientset> Make() {
    auto cs = Clientset::NewForConfig(config_);
    EXPECT_TRUE(cs.has_value()) << cs.error().Message();
    return *cs;
  }

  std::shared_ptr<FakeTransport> transport_;
  kube::RestConfig config_;
};

TEST_F(ClientsetTest, OperationsUseTheKindsPathsAndVerbs) {
  auto cs = Make();
  const auto& agent = cs->AgentV1alpha1();
  auto obj = *kube::Object::FromJson(ClusterJson("db", "c1"));
  Context ctx = Context::Background();

  struct Case {
    std::string name;
    std::function<void()> call;
    std::string method;
    std::string url;
  };
  // Order matters: the body checks after the loop pick requests by position, with create at 5,
  // delete at 8 and patch at 10, so a case inserted earlier shifts those indexes. In the URLs, "="
  // inside a selector is escaped: "a=b" becomes "a%3Db".
  std::vector<Case> cases = {
      {"list in a namespace",
       [&] { ASSERT_TRUE(agent.DatabaseBackupSchedules("db").List(ctx, {.label_selector = "a=b", .limit = 5})); },
       "GET", std::string(kBase) + "/namespaces/db/databasebackupschedules?labelSelector=a%3Db&limit=5"},
      {"list in all namespaces", [&] { ASSERT_TRUE(agent.DatabaseBackupSchedules("").List(ctx)); }, "GET",
       std::string(kBase) + "/databasebackupschedules"},
      {"get", [&] { ASSERT_TRUE(agent.DatabaseClusters("db").Get(ctx, "c1")); }, "GET",
       std::string(kBase) + "/namespaces/db/databaseclusters/c1"},
      {"watch",
       [&] {
         // No watch flag is given here; the expected URL still has watch=true because the client
         // adds it.
         auto w = agent.DatabaseOperators("db").Watch(ctx, {.resource_version = "3"});
         ASSERT_TRUE(w.has_value()) << w.error().Message();
       },
       "GET", std::string(kBase) + "/namespaces/db/databaseoperators?resourceVersion=3&watch=true"},
      {"config versions have a typed client", [&] { ASSERT_TRUE(agent.ConfigVersions("db").List(ctx)); }, "GET",
       std::string(kBase) + "/namespaces/db/configversions"},
      {"create", [&] { ASSERT_TRUE(agent.DatabaseClusters("db").Create(ctx, *obj)); }, "POST",
       std::string(kBase) + "/namespaces/db/databaseclusters"},
      {"update", [&] { ASSERT_TRUE(agent.DatabaseClusters("db").Update(ctx, *obj)); }, "PUT",
       std::string(kBase) + "/namespaces/db/databaseclusters/c1"},
      {"update status", [&] { ASSERT_TRUE(agent.DatabaseClusters("db").UpdateStatus(ctx, *obj)); }, "PUT",
       std::string(kBase) + "/namespaces/db/databaseclusters/c1/status"},
      {"delete", [&] { ASSERT_TRUE(agent.AppBundles("db").Delete(ctx, "b1", {.propagation_policy = "Foreground"})); },
       "DELETE", std::string(kBase) + "/namespaces/db/appbundles/b1"},
      {"delete collection",
       [&] { ASSERT_TRUE(agent.ClusterChangeRequests("db").DeleteCollection(ctx, {}, {.label_selector = "x=y"})); },
       "DELETE", std::string(kBase) + "/namespaces/db/clusterchangerequests?labelSelector=x%3Dy"},
      {"patch", [&] { ASSERT_TRUE(agent.DatabaseBackups("db").Patch(ctx, "b1", PatchType::kMerge, "{}", {}, "status")); },
       "PATCH", std::string(kBase) + "/namespaces/db/databasebackups/b1/status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = transport_->Count();
    c.call();
    auto reqs = transport_->Requests();
    // One call has to send exactly one request; otherwise back() could belong to another case and
    // the fixed indexes further down would be off.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().url.String(), c.url);
  }

  auto reqs = transport_->Requests();
  // Bodies: the object for create, DeleteOptions for delete, the patch with its content type.
  EXPECT_EQ(reqs[5].body, obj->Text());
  EXPECT_EQ(reqs[8].body, R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground"})");
  EXPECT_EQ(reqs[10].headers.Get("Content-Type"), "application/merge-patch+json");
}

TEST_F(ClientsetTest, ListDecodesTypedObjects) {
  auto list = Make()->AgentV1alpha1().DatabaseClusters("db").List(Context::Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->metadata.continue_token, "next");
  ASSERT_EQ(list->items.size(), 1u);
  // Compared by address: the accessor returns the scheme's own entry, so decoded objects must
  // point at that entry and not at a copy.
  EXPECT_EQ(list->items[0]->Typed(), &kinds::DatabaseCluster());
  EXPECT_EQ(list->items[0]->Name(), "c1");
}

TEST_F(ClientsetTest, PathSegmentsAreValidated) {
  // A parent reference, a raw slash and an escaped one could each change which path the server
  // sees.
  for (std::string ns : {"..", "a/b", "a%2Fb"}) {
    auto list = Make()->AgentV1alpha1().DatabaseClusters(ns).List(Context::Background());
    ASSERT_FALSE(list.has_value()) << ns;
  }
  auto get = Make()->AgentV1alpha1().DatabaseClusters("db").Get(Context::Background(), "../secrets");
  ASSERT_FALSE(get.has_value());
  // Zero shows that the calls failed before reaching the transport, not through its answer.
  EXPECT_EQ(transport_->Count(), 0u);
}

TEST_F(ClientsetTest, RateLimitRules) {
  auto limiter = std::make_shared<kube::TokenBucketRateLimiter>(1, 1);
  // Each row combines QPS, burst and a ready-made limiter; an empty want_error means the clientset
  // must be built. The last row has the same 5 and 0 as the failing first row, yet passes because
  // its own limiter makes the burst irrelevant.
  struct Case {
    std::string name;
    float qps;
    int burst;
    std::shared_ptr<kube::RateLimiter> limiter;
    std::string want_error;
  } cases[] = {
      {"qps without burst", 5, 0, nullptr,
       "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0"},
      {"qps and burst", 5, 10, nullptr, ""},
      {"no qps", 0, 0, nullptr, ""},
      {"own limiter", 5, 0, limiter, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cs = Clientset::NewForConfigAndClient(Config{config_, c.qps, c.burst, c.limiter}, transport_);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(cs.has_value());
      EXPECT_EQ(cs.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(cs.has_value()) << cs.error().Message();
    if (c.limiter) {
      EXPECT_EQ((*cs)->RateLimiter(), c.limiter);
    } else if (c.qps == 0) {
      EXPECT_EQ((*cs)->RateLimiter(), nullptr);
    } else {
      auto* tb = dynamic_cast<kube::TokenBucketRateLimiter*>((*cs)->RateLimiter().get());
      ASSERT_NE(tb, nullptr);
      EXPECT_EQ(tb->QPS(), 5);
      EXPECT_EQ(tb->Burst(), 10);
      // The bucket starts full with 10 tokens, so ten calls pass and the eleventh fails. At 5 a
      // second a token returns after about 200 ms, and the loop has to finish sooner than that.
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(tb->TryAccept());
      EXPECT_FALSE(tb->TryAccept());
    }
  }
}

TEST_F(ClientsetTest, RequestsPassTheLimiter) {
  // One token, and 0.001 a second means about 1000 seconds until the next, so the bucket can't
  // refill during the test.
  auto limiter = std::make_shared<kube::TokenBucketRateLimiter>(0.001f, 1);
  auto cs = Clientset::NewForConfigAndClient(Config{config_, 0, 0, limiter}, transport_);
  ASSERT_TRUE(cs.has_value());
  ASSERT_TRUE((*cs)->AgentV1alpha1().DatabaseClusters("db").List(Context::Background()).has_value());
  // The bucket is empty now: a request whose context has ended is refused without being sent.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE((*cs)->AgentV1alpha1().DatabaseClusters("db").List(ctx).has_value());
  EXPECT_EQ(transport_->Count(), 1u);
}

TEST_F(ClientsetTest, UserAgentDefaultsOnACopy) {
  auto cs = Make();
  EXPECT_EQ(cs->AgentV1alpha1().RESTClient()->Config().user_agent, kube::DefaultUserAgent());
  // The default went into the clientset's copy; the caller's config keeps its empty value.
  EXPECT_EQ(config_.user_agent, "");
  EXPECT_EQ(cs->AgentV1alpha1().RESTClient()->Config().api_path, "/apis");

  config_.user_agent = "velka/1";
  cs = Make();
  EXPECT_EQ(cs->AgentV1alpha1().RESTClient()->Config().user_agent, "velka/1");
  ASSERT_TRUE(cs->AgentV1alpha1().DatabaseClusters("db").Get(Context::Background(), "c1").has_value());
  EXPECT_EQ(transport_->Requests().back().headers.Get("User-Agent"), "velka/1");

  // NewForConfig takes its transport from the config and fails on null, whereas
  // NewForConfigAndClient is handed one.
  config_.transport = nullptr;
  EXPECT_FALSE(Clientset::NewForConfig(config_).has_value());
}

TEST(Listers, ReadTheIndex) {
  auto indexer = std::make_shared<kube::Indexer>();
  for (auto [ns, name] : {std::pair{"db", "c1"}, std::pair{"db", "c2"}, std::pair{"other", "c3"}}) {
    indexer->Add(*kube::ToTyped(*kube::Object::FromJson(ClusterJson(ns, name)), kinds::DatabaseCluster()));
  }
  auto lister = NewDatabaseClusterLister(indexer);
  EXPECT_EQ(lister.List(kube::Selector::Everything()).size(), 3u);
  EXPECT_EQ(lister.List(*kube::ParseSelector("app=c3")).size(), 1u);
  EXPECT_EQ(lister.DatabaseClusters("db").List(kube::Selector::Everything()).size(), 2u);

  auto got = lister.DatabaseClusters("db").Get("c2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Name(), "c2");

  // c3 exists, but in namespace "other": the namespace is part of the lookup. The message uses the
  // singular resource name with the group.
  auto missing = lister.DatabaseClusters("db").Get("c3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), R"(databasecluster.agent.quillmesh "c3" not found)");

  // Each lister names its own group resource.
  auto backups = NewDatabaseBackupScheduleLister(std::make_shared<kube::Indexer>());
  auto none = backups.DatabaseBackupSchedules("db").Get("x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), R"(databasebackupschedule.agent.quillmesh "x" not found)");
}

}  // namespace
}  // namespace velka::crd::client
