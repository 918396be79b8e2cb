/*
 * Checks the resource client against fakes: its JSON forms, lists from one agent, lists over all
 * agents, paging and log entries. A test registers cached pods or a served transport per agent in
 * the fake client manager, names the stored agents in the fake manager, and then builds a client
 * with OneAgent or AllAgents. The fakes record their calls, so tests can also check which limit
 * and token an agent received. Items are compared as "agent/name" strings, which makes order,
 * duplicates and the right agent visible in one comparison.
 */
#include "proxy/agent/resource/resource_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/testing/fake_transport.h"
#include "proxy/agent/resource/continue_token.h"
#include "proxy/testing/resource_fakes.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"
#include "shared/testing/log_capture.h"

namespace velka::resource {
namespace {

using kube::testing::FakeTransport;
using kube::testing::MakeResponse;
using ::testing::ElementsAre;
using testing::FakeClientManager;
using testing::FakeInformerLister;
using testing::FakeManager;
using testing::MakeObject;
using testing::MakeTypedObject;

// The core API group is the empty string, which is why the messages expected below print this
// resource as "/v1, Resource=pods".
const kube::GroupVersionResource kPods{"", "v1", "pods"};
const kube::GroupVersionResource kServices{"", "v1", "services"};

// "agent/name" of every item, in order.
std::vector<std::string> Names(const std::vector<ResourceWrapper>& items) {
  std::vector<std::string> out;
  for (const auto& w : items) out.push_back(w.AgentID.str() + "/" + std::string(w.Resource->Name()));
  return out;
}

// `n` typed pods of namespace "ns" named p0..p(n-1).
std::vector<kube::ObjectPtr> Pods(int n) {
  // Cached lists come back in name order, so the index order holds only up to ten pods: "p10"
  // would sort before "p2". The tests stay below that.
  std::vector<kube::ObjectPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(MakeTypedObject(kube::kinds::Pod(), "ns", "p" + std::to_string(i)));
  return out;
}

// A transport serving `n` services s0..s(n-1) with the API server's paging: opaque continue
// tokens that only this server understands.
std::shared_ptr<FakeTransport> ServicesServer(int n) {
  // The token is the offset of the next item behind a fixed prefix. With n = 3, a limit of 2 and
  // "srv:1", the items are s1 and s2, the end equals n, and no further token is given.
  return std::make_shared<FakeTransport>([n](const kube::HttpRequest& req) -> Result<kube::HttpResponse> {
    auto q = req.url.QueryParams();
    int offset = 0;
    if (std::string c = q.Get("continue"); !c.empty()) {
      // A token this server did not issue makes the list fail with 410 Gone, so a cursor or
      // another provider's token that slipped through would show up as an error.
      if (c.rfind("srv:", 0) != 0) return MakeResponse(410, R"({"kind":"Status","apiVersion":"v1","code":410})");
      offset = std::stoi(c.substr(4));
    }
    // Without a limit, or with 0, the whole remainder is served in one answer.
    int limit = q.Has("limit") ? std::stoi(q.Get("limit")) : 0;
    int end = limit > 0 ? std::min(n, offset + limit) : n;
    Json items = Json::array();
    // The items carry no kind or version of their own, as in the API server's lists; only the list
    // names them. The client still has to return full Service objects.
    for (int i = offset; i < end; ++i) items.push_back({{"metadata", {{"name", "s" + std::to_string(i)}}}});
    Json md = Json::object();
    // The member is absent at the end of the list and not empty, so the client has to read a
    // missing token as the end.
    if (end < n) md["continue"] = "srv:" + std::to_string(end);
    Json list = {{"kind", "ServiceList"}, {"apiVersion", "v1"}, {"metadata", md}, {"items", items}};
    return MakeResponse(200, DumpJson(list));
  });
}

class ResourceClientTest : public ::testing::Test {
 protected:
  // Keeps the entries below error level out of the output of these tests. The log test replaces
  // this.
  void SetUp() override { logger::SetLogLevel("error"); }

  // Returns the lister so that a test can take it out of sync, make it fail, or read the calls it
  // got. Adding pods does not store the agent: a list over all agents sees it only after
  // SetAgents.
  std::shared_ptr<FakeInformerLister> AddPods(const std::string& agent, std::vector<kube::ObjectPtr> pods) {
    auto lister = std::make_shared<FakeInformerLister>(std::move(pods));
    cm_->SetInformer(agent, kPods, lister);
    return lister;
  }
  // A client of pods over every agent of the manager.
  std::unique_ptr<ResourceClient> AllAgents(const kube::KindInfo& item = kube::kinds::Pod()) {
    // No provider is needed, since such a client makes one for each agent it asks.
    return NewResourceClient(item, manager_, "", nullptr);
  }
  std::unique_ptr<ResourceClient> OneAgent(const std::string& agent, std::shared_ptr<ResourceProvider> provider,
                                           const kube::KindInfo& item = kube::kinds::Pod()) {
    return NewResourceClient(item, manager_, agent, std::move(provider));
  }

  // Declared before manager_, whose initializer takes this pointer. A test that replaces it has to
  // make a new manager too, because the old one keeps the old client manager.
  std::shared_ptr<FakeClientManager> cm_ = std::make_shared<FakeClientManager>();
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>(std::vector<std::string>{}, cm_);
};

// The two list forms differ in what they omit: a result always has its token and type, while a
// paginated response drops an empty token and a limit of 0. Both leave out an empty error list and
// keep an empty item array.
TEST_F(ResourceClientTest, JSONFormsAndOmissionRules) {
  auto pod = MakeTypedObject(kube::kinds::Pod(), "shop", "web-0");
  const std::string pod_json = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0","namespace":"shop"}})";
  // The expected strings below are built around this text, so the premise is checked first: the
  // object's own text is compact and in this member order.
  ASSERT_EQ(pod->Text(), pod_json);
  const std::string wrapped = R"({"resource":)" + pod_json + R"(,"agentId":"a1"})";

  EXPECT_EQ(MarshalJSON(ResourceWrapper{pod, "a1"}), wrapped);
  // The quote inside the id forces the escaping path; plain ids are copied between quotes without
  // it.
  EXPECT_EQ(MarshalJSON(AgentError{"a\"2", "boom"}), R"({"agentId":"a\"2","error":"boom"})");

  struct ResultCase {
    std::string name;
    ListResourcesResult result;
    std::string json;
  };
  const std::vector<ResultCase> results = {
      {"empty", {{}, "", "pod", {}}, R"({"items":[],"nextToken":"","resourceType":"pod"})"},
      {"full",
       {{{pod, "a1"}}, "4", "pod", {{"a2", "boom"}}},
       R"({"items":[)" + wrapped +
           R"(],"nextToken":"4","resourceType":"pod","errors":[{"agentId":"a2","error":"boom"}]})"},
  };
  for (const auto& c : results) EXPECT_EQ(MarshalJSON(c.result), c.json) << c.name;

  struct ResponseCase {
    std::string name;
    PaginatedResponse response;
    std::string json;
  };
  const std::vector<ResponseCase> responses = {
      {"empty", {}, R"({"items":[]})"},
      {"items only", {{{pod, "a1"}}, "", 0, {}}, R"({"items":[)" + wrapped + "]}"},
      {"token and limit", {{}, "t", 50, {}}, R"({"items":[],"nextToken":"t","limit":50})"},
      {"negative limit is written", {{}, "", -5, {}}, R"({"items":[],"limit":-5})"},
      {"errors",
       {{}, "", 0, {{"a1", "x"}, {"a2", "y"}}},
       R"({"items":[],"errors":[{"agentId":"a1","error":"x"},{"agentId":"a2","error":"y"}]})"},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(MarshalJSON(c.response), c.json) << c.name;
    // Equal strings prove the form only if the expected text was right, so the output is also
    // parsed as JSON.
    EXPECT_TRUE(ParseJson(MarshalJSON(c.response)).has_value()) << c.name;
  }
}

// A list answer is written into one buffer sized for it up front: it never grows on the way,
// whatever its items, agents and errors, and it holds the same text the items would give one
// by one.
TEST_F(ResourceClientTest, AnswersAreWrittenIntoOneBufferOfTheirSize) {
  std::vector<ResourceWrapper> items;
  // Makes a run of 25 items whose agent id needs escaping and a run of 15 whose id does not, so a
  // length measured before escaping would come out too small.
  for (int i = 0; i < 40; ++i) {
    items.push_back({MakeTypedObject(kube::kinds::Pod(), "shop", "web-" + std::to_string(i)),
                     i < 25 ? "agent-\"a\"" : "agent-b"});
  }
  // An item without an object is written as null. It continues the run of agent-b, so it also
  // shares that run's quoted id.
  items.push_back({nullptr, "agent-b"});
  std::string each;
  // The expected list is joined from the single-item form, which ties the presized writer to the
  // plain one.
  for (const auto& item : items) each += (each.empty() ? "" : ",") + MarshalJSON(item);
  struct Case {
    std::string name;
    PaginatedResponse response;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"items", {items, "", 0, {}}, "]}"},
      {"items, token, limit and errors", {items, "cursor", 500, {{"a3", "down"}}},
       R"(],"nextToken":"cursor","limit":500,"errors":[{"agentId":"a3","error":"down"}]})"},
  };
  for (const auto& c : cases) {
    const std::string json = MarshalJSON(c.response);
    EXPECT_EQ(json, R"({"items":[)" + each + c.tail) << c.name;
    // The spare character is the comma counted for the last item and never written. A larger gap
    // would mean that the buffer grew on the way or was measured too large.
    EXPECT_LE(json.capacity() - json.size(), 1u) << c.name;
  }
  ListResourcesResult result{items, "n", "pod", {}};
  const std::string json = MarshalJSON(result);
  EXPECT_EQ(json, R"({"items":[)" + each + R"(],"nextToken":"n","resourceType":"pod"})");
  EXPECT_LE(json.capacity() - json.size(), 1u);
}

// In pieces, a list answer has the same text, and its items' stored texts are pieces of it as
// they stand, kept alive by the pieces when the answer itself is gone.
TEST_F(ResourceClientTest, AnswersInPiecesHaveTheSameTextAndHoldTheStoredTexts) {
  // The runs are two items, three items, one item, and then agent-b again for the missing object.
  // The return of agent-b after agent-a checks that the text between items follows the neighbour
  // and not the first appearance of an id.
  std::vector<ResourceWrapper> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back({MakeTypedObject(kube::kinds::Pod(), "shop", "web-" + std::to_string(i)),
                     i < 2 ? "agent-\"a\"" : i < 5 ? "agent-b" : "agent-a"});
  }
  items.push_back({nullptr, "agent-b"});
  struct Case {
    std::string name;
    PaginatedResponse response;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"empty with token, limit and errors", {{}, "t", 50, {{"a1", "x"}}}},
      {"one item", {{items[2]}, "", 0, {}}},
      {"agents in runs and a missing object", {items, "", 0, {}}},
      {"items, token, limit and errors", {items, "cursor", 500, {{"a3", "down"}}}},
  };
  for (const auto& c : cases) {
    // The response is const here, so the call works on a copy and the case stays intact for the
    // comparison that follows.
    PiecedText pieced = MarshalPieces(c.response);
    EXPECT_EQ(pieced.Join(), MarshalJSON(c.response)) << c.name;
    EXPECT_EQ(pieced.Size(), MarshalJSON(c.response).size()) << c.name;
  }

  // The addresses are noted before the items are moved away. An equal address shows that a piece
  // is the stored text itself, while equal content would also be true of a copy.
  std::vector<const char*> stored;
  for (const auto& item : items) {
    if (item.Resource) stored.push_back(item.Resource->Text().data());
  }
  const std::string expected = MarshalJSON(PaginatedResponse{items, "", 0, {}});
  PiecedText pieced = MarshalPieces(PaginatedResponse{std::move(items), "", 0, {}});
  // A moved-from vector has an unspecified content, so it is emptied explicitly before the pieces
  // are read.
  items.clear();
  for (const char* text : stored) {
    EXPECT_TRUE(std::any_of(pieced.pieces.begin(), pieced.pieces.end(),
                            [&](std::string_view p) { return p.data() == text; }));
  }
  EXPECT_EQ(pieced.Join(), expected);
}

// The pods are added as shop/web-0 and db/pg-0 but come back with db first: the cache orders by
// namespace before name. The whole document is compared, so the typed objects' texts are checked
// along with the wrappers.
TEST_F(ResourceClientTest, OneAgentFromTheCache) {
  AddPods("a1",
          {MakeTypedObject(kube::kinds::Pod(), "shop", "web-0"), MakeTypedObject(kube::kinds::Pod(), "db", "pg-0")});
  auto client = OneAgent("a1", NewInformerProvider(cm_, "a1"));
  auto result = client->ListResources(Context::Background(), "pod", {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(MarshalJSON(*result),
            R"({"items":[{"resource":{"apiVersion":"v1","kind":"Pod","metadata":{"name":"pg-0","namespace":"db"}},)"
            R"("agentId":"a1"},{"resource":{"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0",)"
            R"("namespace":"shop"}},"agentId":"a1"}],"nextToken":"","resourceType":"pod"})");
}

// A page's items carry their agent's id without a copy of its text each, also over all agents.
TEST_F(ResourceClientTest, TheItemsOfOneAgentShareItsId) {
  AddPods("a1", Pods(3));
  AddPods("a2", Pods(2));
  manager_->SetAgents({"a1", "a2"});
  auto one = OneAgent("a1", NewInformerProvider(cm_, "a1"))->ListResources(Context::Background(), "pod", {});
  auto all = AllAgents()->ListResources(Context::Background(), "pod", {});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(one->Items.size(), 3u);
  ASSERT_THAT(Names(all->Items), ElementsAre("a1/p0", "a1/p1", "a1/p2", "a2/p0", "a2/p1"));
  for (const auto* items : {&one->Items, &all->Items}) {
    // Addresses are compared and not contents, since two separate copies of "a1" would be equal as
    // text.
    const auto& first = (*items)[0].AgentID.str();
    // The first three items belong to a1 in both lists, so one loop serves both; the two items of
    // a2 are compared separately below.
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ((*items)[i].AgentID.str().data(), first.data()) << i;
  }
  EXPECT_EQ(all->Items[4].AgentID.str().data(), all->Items[3].AgentID.str().data());
  // Sharing stops at the border between two agents.
  EXPECT_NE(all->Items[3].AgentID.str().data(), all->Items[0].AgentID.str().data());
}

TEST_F(ResourceClientTest, OneAgentLive) {
  auto transport = ServicesServer(3);
  cm_->SetSharedClient("a1", testing::SharedClientOver(transport));
  auto client = OneAgent("a1", NewDirectApiProvider(cm_, "a1"), kube::kinds::Service());
  // Starts at the second of three services. Two remain and the limit is 2, so the agent reports no
  // more, and the empty token is checked below.
  auto result = client->ListResources(Context::Background(), "service", {.Limit = 2, .Continue = "srv:1"});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_THAT(Names(result->Items), ElementsAre("a1/s1", "a1/s2"));
  // Generic objects of the live list come back in the item type.
  EXPECT_EQ(result->Items[0].Resource->Typed(), &kube::kinds::Service());
  EXPECT_EQ(result->Items[0].Resource->Kind(), "Service");
  // The agent's own token, both ways.
  EXPECT_EQ(transport->Requests()[0].url.QueryParams().Get("continue"), "srv:1");
  EXPECT_EQ(result->NextToken, "");
  // From the beginning the same limit stops at offset 2 of 3, so the agent's token is handed out
  // unchanged, without a cursor around it.
  auto first = client->ListResources(Context::Background(), "service", {.Limit = 2});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->NextToken, "srv:2");
}

// With five pods the tokens are offsets: limit 2 at "2" gives p2 and p3 and the token "4", and
// limit 2 at "4" gives the last pod and no token. An offset at or past the end gives an empty
// page. A limit of 0 or below means no limit.
TEST_F(ResourceClientTest, OneAgentPagination) {
  auto lister = AddPods("a1", Pods(5));
  auto client = OneAgent("a1", NewInformerProvider(cm_, "a1"));
  struct Case {
    int64_t limit;
    std::string token;
    std::vector<std::string> names;
    std::string next;
  };
  const std::vector<Case> cases = {
      {2, "", {"a1/p0", "a1/p1"}, "2"},
      {2, "2", {"a1/p2", "a1/p3"}, "4"},
      {2, "4", {"a1/p4"}, ""},
      {2, "5", {}, ""},
      {2, "99", {}, ""},
      {5, "", {"a1/p0", "a1/p1", "a1/p2", "a1/p3", "a1/p4"}, ""},
      {0, "", {"a1/p0", "a1/p1", "a1/p2", "a1/p3", "a1/p4"}, ""},
      {0, "3", {"a1/p3", "a1/p4"}, ""},
      {-1, "1", {"a1/p1", "a1/p2", "a1/p3", "a1/p4"}, ""},
      {2, "x", {"a1/p0", "a1/p1"}, "2"},
      {2, "-3", {"a1/p0", "a1/p1"}, "2"},
      {3, "+1", {"a1/p1", "a1/p2", "a1/p3"}, "4"},
  };
  // Text that is no number and negative offsets read as the start, while "+1" counts as 1. That is
  // the provider's reading: the last two checks show that the client passes the token and the
  // limit on as they are.
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " token '" + c.token + "'");
    auto result = client->ListResources(Context::Background(), "pod", {.Limit = c.limit, .Continue = c.token});
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(Names(result->Items), c.names);
    EXPECT_EQ(result->NextToken, c.next);
    EXPECT_TRUE(result->Errors.empty());
    // One agent's token reaches its provider exactly as given.
    EXPECT_EQ(lister->Calls().back().Continue, c.token);
    EXPECT_EQ(lister->Calls().back().Limit, c.limit);
  }
}

// The key is the singular "pod", so the plural is unknown. Both roads are tried, with an agent and
// without one.
TEST_F(ResourceClientTest, UnknownKeyFailsBeforeAnyAgentIsAsked) {
  auto lister = AddPods("a1", Pods(1));
  manager_->SetAgents({"a1"});
  for (const std::string& agent : {std::string("a1"), std::string()}) {
    SCOPED_TRACE("agent '" + agent + "'");
    auto client = OneAgent(agent, NewInformerProvider(cm_, "a1"));
    auto result = client->ListResources(Context::Background(), "pods", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "unsupported resource type: pods");
  }
  // The lister has seen no call, so the key was refused before any provider was asked.
  EXPECT_TRUE(lister->Calls().empty());
}

TEST_F(ResourceClientTest, OneAgentProviderFailure) {
  // The pods are present but the cache is not marked as synced, and that must fail instead of
  // returning a list that may be incomplete.
  AddPods("a1", Pods(2))->SetSynced(false);
  auto client = OneAgent("a1", NewInformerProvider(cm_, "a1"));
  auto result = client->ListResources(Context::Background(), "pod", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "failed to list resources via provider: informer cache for /v1, Resource=pods is not synced on agent a1");
}

// Four items meet each outcome of the conversion: one is already a pod, one is typed as another
// kind, one is generic and fits, and one is generic but does not fit. The call succeeds with the
// two good ones.
TEST_F(ResourceClientTest, ItemsThatDoNotConvertAreDropped) {
  // Labels must be a map, so the string here is valid JSON for a generic object but cannot become
  // a typed pod.
  Json bad_metadata = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "odd"}, {"labels", "x"}}}};
  auto odd = kube::Object::FromJson(bad_metadata);
  ASSERT_TRUE(odd.has_value());
  AddPods("a1", {
                    MakeTypedObject(kube::kinds::Pod(), "ns", "typed"),
                    MakeTypedObject(kube::kinds::Secret(), "ns", "secret"),
                    MakeObject("v1", "Pod", "ns", "generic"),
                    *odd,
                });
  auto client = OneAgent("a1", NewInformerProvider(cm_, "a1"));
  auto result = client->ListResources(Context::Background(), "pod", {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_THAT(Names(result->Items), ElementsAre("a1/generic", "a1/typed"));
  for (const auto& w : result->Items) EXPECT_EQ(w.Resource->Typed(), &kube::kinds::Pod());

  // Custom kinds convert through their own tables.
  cm_->SetInformer("a1", {"agent.quillmesh", "v1alpha1", "databaseclusters"},
                   std::make_shared<FakeInformerLister>(std::vector<kube::ObjectPtr>{
                       MakeObject("agent.quillmesh/v1alpha1", "DatabaseCluster", "db", "pg")}));
  // The same path serves a custom resource: the key "cluster" picks what is listed, and the kind
  // descriptor decides the type of the items.
  auto clusters = OneAgent("a1", NewInformerProvider(cm_, "a1"), crd::client::kinds::DatabaseCluster())
                      ->ListResources(Context::Background(), "cluster", {});
  ASSERT_TRUE(clusters.has_value()) << clusters.error().Message();
  ASSERT_EQ(clusters->Items.size(), 1u);
  EXPECT_EQ(clusters->Items[0].Resource->Typed(), &crd::client::kinds::DatabaseCluster());
}

// An empty set of agents is an empty page with an empty token, not an error, also when a limit is
// set.
TEST_F(ResourceClientTest, NoStoredAgents) {
  auto result = AllAgents()->ListResources(Context::Background(), "pod", {.Limit = 5});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(MarshalJSON(*result), R"({"items":[],"nextToken":"","resourceType":"pod"})");
}

// a3 comes after the failing agent and is still asked. The error text shows the layers in order:
// the client's prefix, the provider's, and the cause.
TEST_F(ResourceClientTest, AllAgentsInOrderWithOneFailing) {
  AddPods("a1", Pods(2));
  cm_->FailAgent("a2", Error("failed to create new agent client: agent a2 not found"));
  AddPods("a3", Pods(1));
  manager_->SetAgents({"a1", "a2", "a3"});
  auto result = AllAgents()->ListResources(Context::Background(), "pod", {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_THAT(Names(result->Items), ElementsAre("a1/p0", "a1/p1", "a3/p0"));
  EXPECT_THAT(result->Errors,
              ElementsAre(AgentError{"a2",
                                     "failed to list resources via provider: failed to get informer client for agent "
                                     "a2: failed to create new agent client: agent a2 not found"}));
  EXPECT_EQ(result->NextToken, "");
  EXPECT_EQ(result->ResourceType, "pod");
}

// Even with no working agent the call returns a result, so callers have to look at Errors to tell
// this from an empty cluster.
TEST_F(ResourceClientTest, AllAgentsFailingIsNoFailure) {
  AddPods("a1", Pods(1))->SetSynced(false);
  // a2 is stored but has no informer registered, which gives a different failure from the unsynced
  // cache of a1.
  manager_->SetAgents({"a1", "a2"});
  auto result = AllAgents()->ListResources(Context::Background(), "pod", {});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Items.empty());
  ASSERT_EQ(result->Errors.size(), 2u);
  EXPECT_EQ(result->Errors[0].AgentID, "a1");
  EXPECT_EQ(result->Errors[0].Error,
            "failed to list resources via provider: informer cache for /v1, Resource=pods is not synced on agent a1");
  EXPECT_EQ(result->Errors[1].AgentID, "a2");
  EXPECT_EQ(result->Errors[1].Error,
            "failed to list resources via provider: failed to get informer client for agent a2: unsupported GVR: "
            "/v1, Resource=pods");
}

// Both agents have a served API and a cache, so the resource type alone decides which of the two
// is used.
TEST_F(ResourceClientTest, AllAgentsChooseTheProviderPerType) {
  auto t1 = ServicesServer(2);
  auto t2 = ServicesServer(1);
  cm_->SetSharedClient("a1", testing::SharedClientOver(t1));
  cm_->SetSharedClient("a2", testing::SharedClientOver(t2));
  AddPods("a1", Pods(1));
  AddPods("a2", Pods(1));
  manager_->SetAgents({"a1", "a2"});

  auto services =
      AllAgents(kube::kinds::Service())->ListResources(Context::Background(), "service", {.Namespace = "shop"});
  ASSERT_TRUE(services.has_value());
  EXPECT_THAT(Names(services->Items), ElementsAre("a1/s0", "a1/s1", "a2/s0"));
  ASSERT_EQ(t1->Count(), 1u);
  ASSERT_EQ(t2->Count(), 1u);
  // The namespace option reaches a live agent as part of the request path.
  EXPECT_EQ(t2->Requests()[0].url.path, "/api/v1/namespaces/shop/services");

  auto pods = AllAgents()->ListResources(Context::Background(), "pod", {});
  ASSERT_TRUE(pods.has_value());
  EXPECT_THAT(Names(pods->Items), ElementsAre("a1/p0", "a2/p0"));
  // The two requests are those of the service list; the pod list added none.
  EXPECT_EQ(t1->Count() + t2->Count(), 2u);  // cache types never go to the agent
}

// Follows the tokens of a list over all agents to the end; the pages seen.
std::vector<ListResourcesResult> PageThrough(const ResourceClient& client, const std::string& key, int64_t limit) {
  std::vector<ListResourcesResult> pages;
  std::string token;
  do {
    auto page = client.ListResources(Context::Background(), key, {.Limit = limit, .Continue = token});
    EXPECT_TRUE(page.has_value());
    // A failed page ends the walk. The pages so far are returned, and the expectation above has
    // already marked the test as failed.
    if (!page) break;
    token = page->NextToken;
    pages.push_back(std::move(*page));
  } while (!token.empty() && pages.size() < 100);
  // The walk is capped at 100 pages, so a token that keeps pointing at the same place fails here
  // instead of looping forever.
  EXPECT_TRUE(token.empty()) << "paging did not end";
  return pages;
}

// Walks whole listings and compares them with the full expected order, so a lost, repeated or
// misplaced item fails. With counts 0, 3, 5 and limit 2 the pages are a2/p0 and p1; a2/p2 and
// a3/p0; a3/p1 and p2; a3/p3 and p4. Other cases end a page exactly at an agent's border, have no
// items at all, or set no limit.
TEST_F(ResourceClientTest, PagingOverAllAgentsSeesEveryItemOnce) {
  struct Case {
    std::vector<int> counts;
    int64_t limit;
  };
  const std::vector<Case> cases = {
      {{4, 4}, 5},  {{0, 3, 5}, 2},   {{7}, 3},       {{2, 0, 2, 1}, 1}, {{3, 3}, 3}, {{3, 3}, 0},
      {{3, 3}, -1}, {{5, 1, 4}, 100}, {{1, 1, 1}, 3}, {{0, 0}, 2},       {{6, 2}, 4},
  };
  for (const Case& c : cases) {
    std::string trace = "limit " + std::to_string(c.limit) + " counts";
    std::vector<std::string> agents;
    std::vector<std::string> want;
    // Each case starts from an empty client manager, so no pods of the case before it remain. The
    // manager is rebuilt below for the same reason.
    cm_ = std::make_shared<FakeClientManager>();
    for (size_t i = 0; i < c.counts.size(); ++i) {
      std::string agent = "a" + std::to_string(i + 1);
      trace += " " + std::to_string(c.counts[i]);
      agents.push_back(agent);
      AddPods(agent, Pods(c.counts[i]));
      for (int k = 0; k < c.counts[i]; ++k) want.push_back(agent + "/p" + std::to_string(k));
    }
    SCOPED_TRACE(trace);
    manager_ = std::make_shared<FakeManager>(agents, cm_);

    std::vector<std::string> seen;
    for (const auto& page : PageThrough(*AllAgents(), "pod", c.limit)) {
      // A limit of 0 or below sets no bound on the page, so there is nothing to compare.
      if (c.limit > 0) {
        EXPECT_LE(static_cast<int64_t>(page.Items.size()), c.limit);
      }
      EXPECT_TRUE(page.Errors.empty());
      for (auto& n : Names(page.Items)) seen.push_back(n);
    }
    EXPECT_EQ(seen, want);
  }
}

TEST_F(ResourceClientTest, PagingOverAllAgentsResumesEachAgentAtItsOwnPosition) {
  // Limit 5: the first agent holds 4 items, the second 4.
  auto l1 = AddPods("a1", Pods(4));
  auto l2 = AddPods("a2", Pods(4));
  manager_->SetAgents({"a1", "a2"});
  auto client = AllAgents();

  // a1 gives its 4 pods and has no more, which leaves room for one. a2 fills it and reports its
  // own position "1", and the cursor wraps that together with the agent's id.
  auto first = client->ListResources(Context::Background(), "pod", {.Limit = 5});
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(Names(first->Items), ElementsAre("a1/p0", "a1/p1", "a1/p2", "a1/p3", "a2/p0"));
  EXPECT_EQ(first->NextToken, EncodeAgentCursor({"a2", "1"}));
  // Each agent is asked only for what the page still lacks.
  EXPECT_EQ(l1->Calls().back().Limit, 5);
  EXPECT_EQ(l2->Calls().back().Limit, 1);

  // Resumes at a2 behind its first pod. The three that remain do not fill the page, and no agent
  // follows, so the token is empty.
  auto second = client->ListResources(Context::Background(), "pod", {.Limit = 5, .Continue = first->NextToken});
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(Names(second->Items), ElementsAre("a2/p1", "a2/p2", "a2/p3"));
  EXPECT_EQ(second->NextToken, "");
  EXPECT_EQ(l1->Calls().size(), 1u);  // done with, not asked again
  EXPECT_EQ(l2->Calls().back().Continue, "1");

  // A page that ends at the border of two agents resumes at the next one from its start.
  auto border = client->ListResources(Context::Background(), "pod", {.Limit = 4});
  ASSERT_TRUE(border.has_value());
  EXPECT_EQ(border->NextToken, EncodeAgentCursor({"a2", ""}));
}

// With 3 and 4 services and a limit of 2, the second page holds the last service of a1 and the
// first of a2. The cursor then has to carry a2's "srv:1", although the page began on a1.
TEST_F(ResourceClientTest, PagingOverLiveAgentsCarriesTheirOwnTokens) {
  auto t1 = ServicesServer(3);
  auto t2 = ServicesServer(4);
  cm_->SetSharedClient("a1", testing::SharedClientOver(t1));
  cm_->SetSharedClient("a2", testing::SharedClientOver(t2));
  manager_->SetAgents({"a1", "a2"});
  std::vector<std::string> seen;
  auto pages = PageThrough(*AllAgents(kube::kinds::Service()), "service", 2);
  for (const auto& page : pages) {
    for (auto& n : Names(page.Items)) seen.push_back(n);
  }
  EXPECT_THAT(seen, ElementsAre("a1/s0", "a1/s1", "a1/s2", "a2/s0", "a2/s1", "a2/s2", "a2/s3"));
  // The agents' servers only ever got their own tokens back.
  for (const auto& t : {t1, t2}) {
    for (const auto& req : t->Requests()) {
      // Only the inner token may reach a server. The cursor that the caller holds is unpacked
      // before the request is made.
      std::string c = req.url.QueryParams().Get("continue");
      EXPECT_TRUE(c.empty() || c.rfind("srv:", 0) == 0) << c;
    }
  }
}

// Page one ends at the border after a1, and page two takes three of a2's four pods, so the third
// page begins in the middle of a2's list.
TEST_F(ResourceClientTest, AnAgentFailingMidwayIsReportedAndSkipped) {
  AddPods("a1", Pods(3));
  auto l2 = AddPods("a2", Pods(4));
  AddPods("a3", Pods(2));
  manager_->SetAgents({"a1", "a2", "a3"});
  auto client = AllAgents();

  auto p1 = client->ListResources(Context::Background(), "pod", {.Limit = 3});
  ASSERT_TRUE(p1.has_value());
  EXPECT_THAT(Names(p1->Items), ElementsAre("a1/p0", "a1/p1", "a1/p2"));
  auto p2 = client->ListResources(Context::Background(), "pod", {.Limit = 3, .Continue = p1->NextToken});
  ASSERT_TRUE(p2.has_value());
  EXPECT_THAT(Names(p2->Items), ElementsAre("a2/p0", "a2/p1", "a2/p2"));
  ASSERT_FALSE(p2->NextToken.empty());

  // The failure comes between two pages, after a cursor into this agent was already handed out.
  l2->FailWith(Error("store failure"));
  auto p3 = client->ListResources(Context::Background(), "pod", {.Limit = 3, .Continue = p2->NextToken});
  ASSERT_TRUE(p3.has_value());
  // The last pod of a2 is not delivered: its failure is reported once, the page is filled from a3,
  // and no token leads back to a2.
  EXPECT_THAT(Names(p3->Items), ElementsAre("a3/p0", "a3/p1"));
  EXPECT_THAT(p3->Errors, ElementsAre(AgentError{"a2",
                                                 "failed to list resources via provider: failed to list "
                                                 "resources from informer: store failure"}));
  EXPECT_EQ(p3->NextToken, "");
  EXPECT_TRUE(p1->Errors.empty());
  EXPECT_TRUE(p2->Errors.empty());
}

// Covers the ways in which a cursor can miss: it does not decode, its agent is gone, or its agent
// sorts behind the last one.
TEST_F(ResourceClientTest, TokensThatNameNoPositionStartOver) {
  auto l1 = AddPods("a1", Pods(2));
  AddPods("a2", Pods(3));
  AddPods("a3", Pods(2));
  manager_->SetAgents({"a1", "a2", "a3"});
  auto client = AllAgents();

  // A token of one agent, or garbage, reads as the first page; no agent sees it.
  for (std::string token : {"1", "not-a-token", "eyJ"}) {
    auto page = client->ListResources(Context::Background(), "pod", {.Limit = 3, .Continue = token});
    ASSERT_TRUE(page.has_value());
    // The first page with a limit of 3 takes both pods of a1 and one of a2.
    EXPECT_THAT(Names(page->Items), ElementsAre("a1/p0", "a1/p1", "a2/p0")) << token;
    EXPECT_EQ(l1->Calls().back().Continue, "");
  }

  // The agent to resume at went away between pages: the agents after it follow.
  auto first = client->ListResources(Context::Background(), "pod", {.Limit = 3});
  ASSERT_TRUE(first.has_value());
  manager_->SetAgents({"a1", "a3"});
  auto next = client->ListResources(Context::Background(), "pod", {.Limit = 3, .Continue = first->NextToken});
  ASSERT_TRUE(next.has_value());
  // a3 is the next id after a2 and is read from its beginning; the position "1" belonged to a2 and
  // is not applied to it.
  EXPECT_THAT(Names(next->Items), ElementsAre("a3/p0", "a3/p1"));
  // Past the last agent nothing is left.
  auto past =
      client->ListResources(Context::Background(), "pod", {.Limit = 3, .Continue = EncodeAgentCursor({"z9", ""})});
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->Items.empty());
  EXPECT_EQ(past->NextToken, "");
}

// The log entries of the client, read back from the process logger's output.
class ResourceClientLogTest : public ResourceClientTest {
 protected:
  // Does not call the base SetUp, which would set the level to error; the test below also reads
  // debug and warning entries.
  void SetUp() override { ASSERT_TRUE(log_.Ok()); }
  // The entries with this message.
  std::vector<Json> Entries(std::string_view msg) { return log_.Entries(msg); }
  velka::testing::LogCapture log_;
};

TEST_F(ResourceClientLogTest, FailuresAreLogged) {
  // A secret is stored under the pods resource, so a1 answers without an error but its only item
  // does not convert. a2 has no informer and fails.
  AddPods("a1", {MakeTypedObject(kube::kinds::Secret(), "ns", "s")})->SetSynced(true);
  manager_->SetAgents({"a1", "a2"});

  // The calls run one after another and the entries are read from the same log, so the counts of
  // one rely on each failure having a message of its own.
  auto unknown = AllAgents()->ListResources(Context::Background(), "pods", {});
  ASSERT_FALSE(unknown.has_value());
  auto gvk = Entries("Failed to get GVK for resource type");
  ASSERT_EQ(gvk.size(), 1u);
  EXPECT_EQ(gvk[0]["level"], "ERROR");
  EXPECT_EQ(gvk[0]["logger"], "resource_client");
  EXPECT_EQ(gvk[0]["resourceType"], "pods");
  EXPECT_EQ(gvk[0]["error"], "unsupported resource type: pods");

  auto all = AllAgents()->ListResources(Context::Background(), "pod", {});
  ASSERT_TRUE(all.has_value());
  auto failed = Entries("Failed to list resources from agent");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["agentId"], "a2");
  EXPECT_EQ(failed[0]["gvr"], "/v1, Resource=pods");
  auto dropped = Entries("Failed to convert resource item");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "WARN");
  EXPECT_EQ(dropped[0]["error"], "cannot convert *v1.Secret to v1.Pod");
  EXPECT_EQ(dropped[0]["type"], "*v1.Secret");
  EXPECT_EQ(Entries("Querying agent for resources").size(), 2u);
  // a2 was queried but returned nothing, so only a1 has this entry. Its count of 1 is taken before
  // conversion, while the total of 0 further down is taken after the secret was dropped.
  ASSERT_EQ(Entries("Retrieved items from agent").size(), 1u);
  EXPECT_EQ(Entries("Retrieved items from agent")[0]["count"], 1);
  ASSERT_EQ(Entries("Total items retrieved from all agents").size(), 1u);
  EXPECT_EQ(Entries("Total items retrieved from all agents")[0]["count"], 0);

  // For a single agent the failure is logged under another message than in the list over all
  // agents, so this call does not change the counts checked above.
  auto single = OneAgent("a2", NewInformerProvider(cm_, "a2"))->ListResources(Context::Background(), "pod", {});
  ASSERT_FALSE(single.has_value());
  auto watch = Entries("Failed to list resources via watch client");
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_EQ(watch[0]["agentId"], "a2");
  EXPECT_EQ(watch[0]["gvr"], "/v1, Resource=pods");
  // The log carries the wrapped error, the same text that the caller gets.
  EXPECT_EQ(watch[0]["error"], single.error().Message());
}

}  // namespace
}  // namespace velka::resource
