/*
 * Checks the steps of the list pipeline that need no agent: reading the query, choosing the intent
 * kind, filtering by workload namespace, laying pending objects over a page and merging pod
 * selectors. Small helpers turn raw query text into requests and JSON documents into wrapped
 * items, and results are compared as "agent/name" texts. Most tests are tables whose failure
 * message is the input that failed. The one piece of changing state is the pending registry, which
 * the overlay both reads from and removes entries from, so the calls in that test depend on their
 * order.
 */
#include "proxy/server/http/handlers/k8s/generic_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/kube/object.h"
#include "proxy/server/http/handlers/k8s/pods_handler.h"
#include "proxy/testing/resource_fakes.h"

namespace velka::http::handlers::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills both the raw and the parsed query from the same text, so a reader of either sees the same
// request. The path is a placeholder, since the resource type is passed to the code under test
// separately.
RequestContext Req(std::string_view raw_query) {
  Request r;
  r.method = "GET";
  r.path = "/k8s/x";
  r.raw_query = std::string(raw_query);
  r.query = ParseQuery(raw_query);
  return RequestContext(std::move(r), Context::Background(), nullptr);
}

// The value is decoded before it is parsed: "%2B5" becomes "+5" and gives 5, while "%205" becomes
// " 5" and falls back to 50 because spaces are not accepted. Zero and negative numbers pass
// through unclamped. One past INT64_MAX gives the default instead of wrapping or saturating, and
// of two limits the first counts.
TEST(ExtractListRequestParams, Limit) {
  struct Case {
    std::string query;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{"", 50},
                                         {"limit=abc", 50},
                                         {"limit=", 50},
                                         {"limit=0", 0},
                                         {"limit=-5", -5},
                                         {"limit=%2B5", 5},
                                         {"limit=007", 7},
                                         {"limit=%205", 50},
                                         {"limit=5.0", 50},
                                         {"limit=1e3", 50},
                                         {"limit=%2B-5", 50},
                                         {"limit=9223372036854775807", INT64_MAX},
                                         {"limit=9223372036854775808", 50},
                                         {"limit=7&limit=9", 7}}) {
    auto req = Req(c.query);
    EXPECT_EQ(extractListRequestParams(req, "pod", {}).Limit, c.want) << c.query;
  }
}

// Filter pieces follow the order of the array, not of the query: with operator first in the query,
// the cluster piece still leads. An empty cluster value adds neither a requirement nor a stray
// comma.
TEST(ExtractListRequestParams, FieldsAndSelector) {
  constexpr std::array filters{FilterPair{"cluster", "agent.quillmesh/cluster"},
                               FilterPair{"operator", "agent.quillmesh/operator"}};
  struct Case {
    std::string query;
    std::string selector;
  };
  for (const auto& c : std::vector<Case>{
           {"labelSelector=tier%3Ddb&cluster=c1&operator=o1",
            "tier=db,agent.quillmesh/cluster=c1,agent.quillmesh/operator=o1"},
           {"cluster=c1", "agent.quillmesh/cluster=c1"},
           {"cluster=&operator=o1", "agent.quillmesh/operator=o1"},
           {"labelSelector=+a+%3D+b+", " a = b "},  // neither trimmed nor parsed
           {"operator=o+1&cluster=c,x", "agent.quillmesh/cluster=c,x,agent.quillmesh/operator=o 1"},
       }) {
    auto req = Req(c.query);
    EXPECT_EQ(extractListRequestParams(req, "backup", filters).LabelSelector, c.selector) << c.query;
  }

  // A repeated agentID keeps its first value, and the continue token stays text even when it looks
  // like a number.
  auto req = Req("agentID=a1&agentID=a2&namespace=prod&continue=10");
  auto p = extractListRequestParams(req, "service", {});
  EXPECT_EQ(p.AgentID, "a1");
  EXPECT_EQ(p.Namespace, "prod");
  EXPECT_EQ(p.Continue, "10");
  EXPECT_EQ(p.Limit, 50);
  // A namespace never narrows the namespace list; "agentId" is not the agent parameter.
  auto ns = Req("agentId=a1&namespace=prod");
  auto np = extractListRequestParams(ns, "namespace", {});
  EXPECT_EQ(np.AgentID, "");
  EXPECT_EQ(np.Namespace, "");
}

// Keys are case-sensitive, so "Cluster" is not "cluster". Where the flag is false the kind carries
// no meaning, so only the flag is checked.
TEST(IntentKindForResourceType, OnlyTheFourIntentKinds) {
  EXPECT_EQ(intentKindForResourceType("cluster"), std::make_pair(std::string("DatabaseCluster"), true));
  EXPECT_EQ(intentKindForResourceType("appbundle"), std::make_pair(std::string("AppBundle"), true));
  EXPECT_EQ(intentKindForResourceType("backupschedule"), std::make_pair(std::string("DatabaseBackupSchedule"), true));
  EXPECT_EQ(intentKindForResourceType("backup"), std::make_pair(std::string("DatabaseBackup"), true));
  for (const char* key : {"operator", "clusterchangerequest", "pod", "namespace", "Cluster", "nope", ""}) {
    EXPECT_FALSE(intentKindForResourceType(key).second) << key;
  }
}

// The document must convert to an object, because the result is dereferenced right after the
// check.
resource::ResourceWrapper Item(const std::string& agent, Json doc) {
  auto obj = kube::Object::FromJson(std::move(doc));
  EXPECT_TRUE(obj.has_value());
  return {*obj, agent};
}

// `ns` is where the object itself is stored; the workload's namespace goes into `spec`. With
// `typed` false the document has no apiVersion or kind, like an object from an informer cache.
Json Cluster(const std::string& ns, const std::string& name, const Json& spec, bool typed = true) {
  Json j = Json::object();
  if (typed) {
    j["apiVersion"] = "agent.quillmesh/v1alpha1";
    j["kind"] = "DatabaseCluster";
  }
  j["metadata"] = {{"name", name}, {"namespace", ns}};
  j["spec"] = spec;
  return j;
}

// The agent is part of the text because two agents may hold objects of the same name.
std::vector<std::string> Names(const std::vector<resource::ResourceWrapper>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.AgentID.str() + "/" + std::string(i.Resource->Name()));
  return out;
}

// Covers the places a workload namespace can come from: spec.target.namespace, where " prod "
// still matches "prod", then spec.namespace, then the object's own namespace when the spec names
// none. "Prod" is dropped, as case counts.
TEST(FilterIntentItems, KeepsExactWorkloadNamespace) {
  const auto log = logger::GetLogger("test");
  std::vector<resource::ResourceWrapper> items{
      Item("a", Cluster("ctl", "target", {{"target", {{"namespace", " prod "}}}})),
      Item("a", Cluster("ctl", "legacy", {{"namespace", "prod"}})),
      Item("a", Cluster("prod", "own", Json::object())),
      Item("a", Cluster("ctl", "untyped", {{"namespace", "prod"}}, false)),
      Item("a", Cluster("ctl", "upper", {{"namespace", "Prod"}})),
      Item("a", Cluster("ctl", "other", {{"namespace", "dev"}})),
  };
  // A kind with another apiVersion is not an intent object.
  Json foreign = Cluster("prod", "foreign", Json::object());
  foreign["apiVersion"] = "other.example/v1";
  items.push_back(Item("a", foreign));

  auto kept = filterIntentItemsByWorkloadNamespace(items, "DatabaseCluster", "prod", log);
  EXPECT_THAT(Names(kept), ElementsAre("a/target", "a/legacy", "a/own", "a/untyped"));
  // The stamp used to recognise the untyped object never reaches the client.
  EXPECT_FALSE(kept[3].Resource->Doc().contains("kind"));
}

Json Pending(const std::string& ns, const std::string& name) {
  return Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
}

// The live object has no namespace, which getObjectNamespace reads as "default", the namespace its
// pending twin is registered under.
TEST(OverlayListItems, PendingBehindLiveAndLiveOnesLeaveTheRegistry) {
  const auto log = logger::GetLogger("test");
  auto registry = pending::NewRegistry(std::chrono::minutes(5), std::chrono::minutes(5), std::nullopt);
  // Takes the name before the namespace, the reverse of Pending and the key. The key repeats the
  // object's own namespace and name so that the two agree.
  auto upsert = [&](const std::string& agent, const std::string& name, const std::string& ns) {
    Json obj = Pending(ns, name);
    registry->Upsert(&obj, Duration::zero(), pending::Key{agent, "namespace", ns, name});
  };
  upsert("a", "live", "default");  // same agent and name as a live cluster-scoped object
  upsert("a", "new", "");
  upsert("b", "live", "default");  // another agent: not shadowed

  std::vector<resource::ResourceWrapper> live{
      Item("a", Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "live"}}}})};
  // A snapshot from before the overlay; the registry is listed again afterwards to see what was
  // removed.
  auto entries = registry->List(pending::Query{.ResourceType = "namespace"});
  ASSERT_EQ(entries.size(), 3u);

  // The false flag turns the workload filter off, so only the merge of pending objects is at work
  // here.
  auto out = overlayListItems(live, "", false, "", entries, registry.get(), "namespace", log);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Names(out)[0], "a/live");
  // Live items must come first, but the order among the pending ones is left open.
  std::vector<std::string> appended{Names(out)[1], Names(out)[2]};
  EXPECT_THAT(appended, ::testing::UnorderedElementsAre("a/new", "b/live"));
  // Holds for whichever pending object came second; a missing label makes at() throw and fails the
  // test.
  EXPECT_EQ(out[1].Resource->Labels().at("changerequest.quillmesh/pending"), "true");

  // The shadowed entry is gone; the others stay for later pages.
  auto left = registry->List(pending::Query{.ResourceType = "namespace"});
  std::vector<std::string> left_names;
  for (const auto& e : left) left_names.push_back(e.AgentID + "/" + getObjectName(e.Object));
  EXPECT_THAT(left_names, ::testing::UnorderedElementsAre("a/new", "b/live"));

  // Without pending entries the page passes unchanged.
  EXPECT_THAT(Names(overlayListItems(live, "", false, "", {}, registry.get(), "namespace", log)), ElementsAre("a/live"));
}

// A numeric name keeps the first entry from converting, and the good entry behind it must still be
// appended. The registry may be null here because the page is empty, so no entry is live and none
// has to be dropped.
TEST(OverlayListItems, PendingThatDoesNotConvertIsLeftOut) {
  const auto log = logger::GetLogger("test");
  pending::Result bad{"a", Json{{"metadata", {{"name", 5}}}}};
  pending::Result good{"a", Pending("x", "ok")};
  auto out = mergePending({}, {bad, good}, nullptr, log, "namespace");
  EXPECT_THAT(Names(out), ElementsAre("a/ok"));
}

// A missing namespace reads as "default", while a document without metadata gives an empty name
// and does not throw.
TEST(ObjectNamespaceAndName, Defaults) {
  EXPECT_EQ(getObjectNamespace(Json{{"metadata", {{"name", "n"}}}}), "default");
  EXPECT_EQ(getObjectNamespace(Json{{"metadata", {{"namespace", "x"}}}}), "x");
  EXPECT_EQ(getObjectName(Json::object()), "");
}

// The two parts are sorted separately and then joined, so an "app=db" in both appears twice. Whole
// texts are compared: '-' sorts before '=', which puts "a-b=1" ahead of "a=2" although the key "a"
// is the shorter. A blank selector adds no trailing comma.
TEST(MergeSelectors, WorkloadFirstThenCanonicalClientSelector) {
  struct Case {
    manager::LabelMap workload;
    std::string selector;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{{"app", "db"}, {"controller-uid", "1234"}}, "", "app=db,controller-uid=1234"},
           {{{"app", "db"}}, " tier=x , app=db ", "app=db,app=db,tier=x"},
           {{}, "tier=x,app=db", "app=db,tier=x"},
           {{{"a", "2"}, {"a-b", "1"}}, "  ", "a-b=1,a=2"},  // sorted as whole texts
           {{}, "", ""},
       }) {
    auto got = mergeSelectors(c.workload, c.selector);
    ASSERT_TRUE(got.has_value()) << c.selector;
    EXPECT_EQ(*got, c.want) << c.selector;
  }
  // A selector that does not parse gives no value, even when there are no workload labels to
  // merge.
  EXPECT_FALSE(mergeSelectors({}, "a in (").has_value());
}

}  // namespace
}  // namespace velka::http::handlers::k8s
