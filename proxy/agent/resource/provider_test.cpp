/*
 * Tests both providers against fakes: the cache provider over a fake informer lister, the live
 * provider over a real shared client whose HTTP transport is faked. Each test registers what an
 * agent has in the fake client manager, builds a provider for that agent and lists. Failures are
 * compared by text, because the wrapping shows which step gave up. For live lists the recorded
 * requests matter as much as the page, as they show the path and query sent to the agent, or that
 * nothing was sent.
 */
#include "proxy/agent/resource/provider.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/testing/fake_transport.h"
#include "proxy/testing/resource_fakes.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::resource {
namespace {

using kube::testing::FakeTransport;
using kube::testing::MakeResponse;
using testing::FakeClientManager;
using testing::FakeInformerLister;
using ::testing::HasSubstr;
using testing::MakeTypedObject;
using ::testing::StartsWith;

const kube::GroupVersionResource kPods{"", "v1", "pods"};
const kube::GroupVersionResource kServices{"", "v1", "services"};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetLogLevel("error"); }

  // A transport that answers every request with `body` (status `code`) and records it.
  std::shared_ptr<FakeTransport> Answering(int code, std::string body) {
    // Code and body are captured by value, since the transport answers long after this call has
    // returned.
    return std::make_shared<FakeTransport>(
        [code, body](const kube::HttpRequest&) -> Result<kube::HttpResponse> { return MakeResponse(code, body); });
  }

  // GoogleTest builds a new fixture for each test, so agents registered in one test are not seen
  // by the next.
  std::shared_ptr<FakeClientManager> cm_ = std::make_shared<FakeClientManager>();
};

TEST_F(ProviderTest, InformerProviderFailures) {
  // The false marks the lister as not synced; the failing one below leaves it out and is read, so
  // its own error can surface.
  auto unsynced = std::make_shared<FakeInformerLister>(std::vector<kube::ObjectPtr>{}, false);
  cm_->SetInformer("a1", kPods, unsynced);
  auto failing = std::make_shared<FakeInformerLister>(std::vector<kube::ObjectPtr>{});
  failing->FailWith(Error("found ',', expected: !, identifier, or 'end of string'"));
  cm_->SetInformer("a1", kServices, failing);
  // Makes look-ups for this agent fail, which is different from an agent that was never
  // registered.
  cm_->FailAgent("gone", Error("failed to create new agent client: agent gone not found"));

  struct Case {
    std::string name;
    std::string agent;
    kube::GroupVersionResource gvr;
    std::string error;
  };
  // The rows follow the order of checks in InformerProvider::List: the agent id, the informer
  // client, the sync state, then the read. The empty agent is refused by the provider itself,
  // while "gone" and configmaps carry the manager's error behind the provider's prefix.
  const std::vector<Case> cases = {
      {"no agent", "", kPods, "InformerProvider requires a specific agentID"},
      {"no informer manager", "gone", kPods,
       "failed to get informer client for agent gone: failed to create new agent client: agent gone not found"},
      {"unsupported resource",
       "a1",
       {"", "v1", "configmaps"},
       "failed to get informer client for agent a1: unsupported GVR: /v1, Resource=configmaps"},
      {"cache still syncing", "a1", kPods, "informer cache for /v1, Resource=pods is not synced on agent a1"},
      {"lister failure", "a1", kServices,
       "failed to list resources from informer: found ',', expected: !, identifier, or 'end of string'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = NewInformerProvider(cm_, c.agent)->List(Context::Background(), c.gvr, {});
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().Message(), c.error);
  }
  // The unsynced cache is not read at all.
  EXPECT_TRUE(unsynced->Calls().empty());
}

TEST_F(ProviderTest, InformerProviderHandsThePageOnUnchanged) {
  auto lister = std::make_shared<FakeInformerLister>(std::vector<kube::ObjectPtr>{
      MakeTypedObject(kube::kinds::Pod(), "shop", "web-1", {{"app", "web"}}),
      MakeTypedObject(kube::kinds::Pod(), "shop", "web-0", {{"app", "web"}}),
      MakeTypedObject(kube::kinds::Pod(), "shop", "db-0", {{"app", "db"}}),
      MakeTypedObject(kube::kinds::Pod(), "other", "web-9", {{"app", "web"}}),
  });
  cm_->SetInformer("a1", kPods, lister);
  // In shop, app=web matches web-0 and web-1 once sorted. Offset 1 with limit 1 gives web-1, and
  // as nothing follows it the next token is empty.
  ListOptions opts{.Namespace = "shop", .Limit = 1, .Continue = "1", .LabelSelector = "app=web"};
  auto page = NewInformerProvider(cm_, "a1")->List(Context::Background(), kPods, opts);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0]->Name(), "web-1");
  EXPECT_EQ(page->NextToken, "");
  // One call with the caller's options as they were: the provider neither fetches further pages
  // nor applies the selector itself.
  ASSERT_EQ(lister->Calls().size(), 1u);
  const ListOptions seen = lister->Calls()[0];
  EXPECT_EQ(seen.Namespace, "shop");
  EXPECT_EQ(seen.Limit, 1);
  EXPECT_EQ(seen.Continue, "1");
  EXPECT_EQ(seen.LabelSelector, "app=web");
}

TEST_F(ProviderTest, DirectApiProviderFailuresBeforeAnyAgentTraffic) {
  // A custom kind takes the typed client's path, so the agent failures are repeated for it next to
  // those of services.
  const kube::GroupVersionResource kClusters{"agent.quillmesh", "v1alpha1", "databaseclusters"};
  // The transport would answer with success, so a request sent by mistake would show up as a page
  // and in the count at the end.
  auto transport = Answering(200, R"({"kind":"JobList","apiVersion":"batch/v1","metadata":{},"items":[]})");
  // Only a1 gets a shared client. For a2, which is not registered, the look-up succeeds with null,
  // and that gives the "could not get shared client" message.
  cm_->SetSharedClient("a1", testing::SharedClientOver(transport));
  cm_->FailAgent("gone", Error("failed to create new agent client: agent gone not found"));

  struct Case {
    std::string name;
    std::string agent;
    kube::GroupVersionResource gvr;
    std::string error;
  };
  // The last three rows do get a1's client and stop at the search for a custom kind: batch is
  // another group, configversions is not a cached kind, and v1 is another version.
  const std::vector<Case> cases = {
      {"no agent", "", kServices, "DirectApiProvider requires a specific agentID"},
      {"no informer manager", "gone", kServices,
       "failed to get informer manager for agent gone: failed to create new agent client: agent gone not found"},
      {"no shared client", "a2", kServices, "could not get shared client for agent a2"},
      {"custom kind, no agent", "", kClusters, "DirectApiProvider requires a specific agentID"},
      {"custom kind, no informer manager", "gone", kClusters,
       "failed to get informer manager for agent gone: failed to create new agent client: agent gone not found"},
      {"custom kind, no shared client", "a2", kClusters, "could not get shared client for agent a2"},
      {"jobs are not listed live",
       "a1",
       {"batch", "v1", "jobs"},
       "unsupported GVR for direct API call: batch/v1, Resource=jobs"},
      {"custom kind outside the six",
       "a1",
       {"agent.quillmesh", "v1alpha1", "configversions"},
       "unsupported GVR for direct API call: agent.quillmesh/v1alpha1, Resource=configversions"},
      {"custom resource of another version",
       "a1",
       {"agent.quillmesh", "v1", "databaseclusters"},
       "unsupported GVR for direct API call: agent.quillmesh/v1, Resource=databaseclusters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = NewDirectApiProvider(cm_, c.agent)->List(Context::Background(), c.gvr, {});
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().Message(), c.error);
    // The optional tells a callback that was never called from one called with a failure.
    std::optional<Result<ListGenericResult>> later;
    // Capturing by reference works because these failures call done before ListAsync returns. It
    // also shows that both ways of listing give the same message.
    NewDirectApiProvider(cm_, c.agent)->ListAsync(Context::Background(), c.gvr, {},
                                                  [&](Result<ListGenericResult> r) { later = std::move(r); });
    ASSERT_TRUE(later.has_value());
    ASSERT_FALSE(later->has_value());
    EXPECT_EQ(later->error().Message(), c.error);
  }
  // Checked after the whole table, so it covers the blocking and the asynchronous call of every
  // row.
  EXPECT_EQ(transport->Count(), 0u);
}

TEST_F(ProviderTest, DirectApiProviderListsThroughTheDynamicClient) {
  // The items come as web, then db, and carry no kind of their own. A provider that sorted them
  // would put db first, and the kind Service checked below has to come from outside the item.
  auto transport = Answering(200, R"({"kind":"ServiceList","apiVersion":"v1",)"
                                  R"("metadata":{"resourceVersion":"7","continue":"agent-token-2"},)"
                                  R"("items":[{"metadata":{"name":"web","namespace":"shop"}},)"
                                  R"({"metadata":{"name":"db","namespace":"shop"}}]})");
  cm_->SetSharedClient("a1", testing::SharedClientOver(transport));
  // The selector has blanks, commas and brackets, so it only comes back equal from the query if it
  // was escaped properly in the URL.
  ListOptions opts{.Namespace = "shop", .Limit = 2, .Continue = "agent-token-1", .LabelSelector = "app in (web,db)"};
  auto page = NewDirectApiProvider(cm_, "a1")->List(Context::Background(), kServices, opts);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  // The agent's own order and token, untouched.
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0]->Name(), "web");
  EXPECT_EQ(page->Items[1]->Name(), "db");
  // A null type marks a generic object, as the dynamic client makes it; the custom kinds further
  // down have one.
  EXPECT_EQ(page->Items[0]->Typed(), nullptr);
  EXPECT_EQ(page->Items[0]->Kind(), "Service");
  EXPECT_EQ(page->NextToken, "agent-token-2");

  auto requests = transport->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The namespace travels in the path, which is why KubeListOptions does not carry it.
  EXPECT_EQ(requests[0].url.path, "/api/v1/namespaces/shop/services");
  auto query = requests[0].url.QueryParams();
  EXPECT_EQ(query.Get("labelSelector"), "app in (web,db)");
  EXPECT_EQ(query.Get("limit"), "2");
  EXPECT_EQ(query.Get("continue"), "agent-token-1");
  // The parameters must be absent, not merely empty.
  EXPECT_FALSE(query.Has("resourceVersion"));
  EXPECT_FALSE(query.Has("fieldSelector"));
}

TEST_F(ProviderTest, DirectApiProviderPathsPerGroup) {
  struct Case {
    kube::GroupVersionResource gvr;
    std::string ns;
    std::string path;
  };
  // The core group lives under /api/v1 and named groups under /apis with group and version. An
  // empty namespace drops the namespaces segment, both for cluster-wide kinds such as nodes and
  // for secrets listed over all namespaces.
  const std::vector<Case> cases = {
      {{"storage.k8s.io", "v1", "storageclasses"}, "", "/apis/storage.k8s.io/v1/storageclasses"},
      {{"rbac.authorization.k8s.io", "v1", "rolebindings"},
       "ops",
       "/apis/rbac.authorization.k8s.io/v1/namespaces/ops/rolebindings"},
      {{"", "v1", "nodes"}, "", "/api/v1/nodes"},
      {{"", "v1", "secrets"}, "", "/api/v1/secrets"},
      {{"apps", "v1", "deployments"}, "shop", "/apis/apps/v1/namespaces/shop/deployments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new transport for each row replaces a1's client, so the count of 1 and the first request
    // belong to this row alone.
    auto transport = Answering(200, R"({"kind":"List","apiVersion":"v1","metadata":{},"items":[]})");
    cm_->SetSharedClient("a1", testing::SharedClientOver(transport));
    auto page = NewDirectApiProvider(cm_, "a1")->List(Context::Background(), c.gvr, {.Namespace = c.ns});
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_TRUE(page->Items.empty());
    EXPECT_EQ(page->NextToken, "");
    ASSERT_EQ(transport->Count(), 1u);
    EXPECT_EQ(transport->Requests()[0].url.path, c.path);
  }
}

TEST_F(ProviderTest, DirectApiProviderListsCustomKindsThroughTheTypedClient) {
  auto transport = Answering(200, R"({"kind":"DatabaseClusterList","apiVersion":"agent.quillmesh/v1alpha1",)"
                                  R"("metadata":{},"items":[{"apiVersion":"agent.quillmesh/v1alpha1",)"
                                  R"("kind":"DatabaseCluster","metadata":{"name":"pg","namespace":"db"}}]})");
  cm_->SetSharedClient("a1", testing::SharedClientOver(transport));
  // This group is not one of the dynamic client's, so List finds the kind in the registry and
  // builds a typed client for the namespace db.
  auto page = NewDirectApiProvider(cm_, "a1")->List(
      Context::Background(), {"agent.quillmesh", "v1alpha1", "databaseclusters"}, {.Namespace = "db"});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 1u);
  // Compares addresses: the object must point to the very descriptor of DatabaseCluster, not to an
  // equal one.
  EXPECT_EQ(page->Items[0]->Typed(), &crd::client::kinds::DatabaseCluster());
  EXPECT_EQ(transport->Requests()[0].url.path, "/apis/agent.quillmesh/v1alpha1/namespaces/db/databaseclusters");
}

TEST_F(ProviderTest, DirectApiProviderWrapsAFailedList) {
  // A Kubernetes Status body, as an API server sends with a refusal; its message has to survive
  // into the provider's error.
  auto transport = Answering(403, R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                                  R"("message":"secrets is forbidden: User \"agent\" cannot list resource",)"
                                  R"("reason":"Forbidden","code":403})");
  cm_->SetSharedClient("a1", testing::SharedClientOver(transport));
  auto page = NewDirectApiProvider(cm_, "a1")->List(Context::Background(), {"", "v1", "secrets"}, {});
  ASSERT_FALSE(page.has_value());
  // The prefix comes from PageOf and names the resource. Of the text behind it only a fragment is
  // checked, so the client may word the rest.
  EXPECT_THAT(page.error().Message(), StartsWith("failed to list resources directly for GVR /v1, Resource=secrets: "));
  EXPECT_THAT(page.error().Message(), HasSubstr("is forbidden"));

  // A namespace that would change the API path never leaves the proxy.
  auto bad = NewDirectApiProvider(cm_, "a1")->List(Context::Background(), kServices, {.Namespace = "../secrets"});
  // The provider does not look at the namespace itself. The refusal comes back from the list call,
  // and so it wears the same prefix as an answer from the agent.
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to list resources directly for GVR /v1, Resource=services: "));
  // Still the one request of the secrets list above, so the second list sent nothing.
  EXPECT_EQ(transport->Count(), 1u);
}

}  // namespace
}  // namespace velka::resource
