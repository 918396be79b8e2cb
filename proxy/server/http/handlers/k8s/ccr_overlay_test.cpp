/*
 * Tests the overlay in two layers. The first calls the single steps directly, splitting manifest
 * texts and drawing targets out of objects, resources and whole requests, mostly with tables of
 * cases. The second runs mergeCCRIntoItems through CCROverlayTest, whose ListRoad supplies a
 * manager and agents with clusters that the test fills: a test sets what each cluster serves,
 * connects the agents, waits for their caches, then merges and compares keys, documents and log
 * lines. Log text is checked by running the call inside LogOf, since many skipped inputs leave no
 * other trace.
 */
#include "proxy/server/http/handlers/k8s/ccr_overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kubernetes/kube/object.h"
#include "proxy/agent/client/pending/registry.h"
#include "proxy/testing/list_road.h"
#include "shared/crd/api/v1alpha1/objects.h"

namespace velka::http::handlers::k8s {
namespace {

using crd::v1alpha1::ClusterChangeRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Everything the logger wrote to standard output while `fn` ran, at DEBUG level.
std::string LogOf(const std::function<void()>& fn) {
  // Sets the level before the capture and leaves it at error afterwards, whatever it was.
  // GoogleTest allows one stdout capture at a time, so fn must not call LogOf itself.
  logger::SetLogLevel("debug");
  ::testing::internal::CaptureStdout();
  fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  logger::SetLogLevel("error");
  return out;
}

// The log lines whose message is `msg`, in order.
std::vector<std::string> LinesWith(const std::string& log, const std::string& msg) {
  std::vector<std::string> out;
  // The closing quote is part of the needle, so a message that merely begins with msg does not
  // match. msg is put in as it stands and must hold nothing that JSON would escape.
  const std::string needle = "\"msg\":\"" + msg + "\"";
  for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) {
    // The match lies inside a line, which is cut from the newline before it to the newline after
    // it. On the first line rfind gives npos and the line starts at 0; on a last line without a
    // newline find gives npos, and substr stops at the end of the text.
    size_t start = log.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    out.push_back(log.substr(start, log.find('\n', pos) - start));
  }
  return out;
}

// The first log line whose message is `msg`, or "".
std::string LineWith(const std::string& log, const std::string& msg) {
  auto lines = LinesWith(log, msg);
  return lines.empty() ? "" : lines.front();
}

logger::ExtendedLogger Log() { return logger::GetLogger("ccr_overlay_test"); }

// The arguments follow the field order of ccrSpecTarget: name, namespace, lower-case kind,
// workload namespace. All four are strings, so a swapped pair would still compile.
ccrSpecTarget Target(std::string name, std::string ns, std::string kind, std::string wns) {
  return ccrSpecTarget{std::move(name), std::move(ns), std::move(kind), std::move(wns)};
}

// Has no metadata.namespace, as a Namespace is cluster-scoped, so its keys have an empty middle
// part.
Json NamespaceDoc(const std::string& name) {
  return Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

// ---- documents of a manifest text

TEST(SplitYAMLDocuments, Streams) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> names;  // metadata.name of each document, in order
  };
  // In the second YAML text a comment, an empty mapping and ~ stand between a and b; these decode
  // to null or an empty mapping and are dropped, leaving two names from five documents. The JSON
  // text likewise holds four values, of which {} and null vanish, and its last name contains
  // braces and a quote, which a splitter that counts braces would get wrong.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"blank", " \n\t\n", {}},
      {"one YAML document", "kind: Namespace\nmetadata:\n  name: a\n", {"a"}},
      {"YAML documents split at ---",
       "---\nkind: Namespace\nmetadata:\n  name: a\n---\n# only a comment\n---\n{}\n---\n~\n--- \n"
       "kind: Namespace\nmetadata: {name: b}\n...\n",
       {"a", "b"}},
      {"JSON objects one after another",
       " \n{\"kind\":\"Namespace\",\"metadata\":{\"name\":\"a\"}}{}null\n"
       "{\"metadata\":{\"name\":\"b}\\\"{\"}}\n",
       {"a", "b}\"{"}},
      {"a YAML text holding one JSON flow document", "---\n{\"metadata\": {\"name\": \"a\"}}\n", {"a"}},
  };
  for (const auto& c : cases) {
    auto docs = splitYAMLDocuments(c.text);
    ASSERT_TRUE(docs.has_value()) << c.name << ": " << docs.error().Message();
    std::vector<std::string> names;
    for (const Json& d : *docs) names.push_back(d["metadata"]["name"].get<std::string>());
    EXPECT_EQ(names, c.names) << c.name;
  }
}

TEST(SplitYAMLDocuments, ABadDocumentFailsTheWholeText) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, c - 1, c - 1, c - 1,
                        c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1);
  }
  // Several cases begin with a good document, so the failure shows that it is not returned on its
  // own. With junk after a JSON value, the opening "{" has chosen the JSON reader, for which "---"
  // is no value; the sequence, array and number cases parse, and fail because they are no
  // mappings.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"YAML syntax error in the second document", "kind: Namespace\nmetadata:\n  name: a\n---\nkind: [oops\n"},
      {"JSON syntax error in the second value", "{\"metadata\":{\"name\":\"a\"}}\n{\"kind\": tru}"},
      {"JSON value cut short", "{\"metadata\":{\"name\":\"a\"}}{\"kind\":"},
      {"junk after a JSON value", "{\"metadata\":{\"name\":\"a\"}}\n---\n"},
      {"a YAML scalar document", "kind: Namespace\n---\njust text\n"},
      {"a YAML sequence document", "- a\n- b\n"},
      {"a JSON array value", "{\"a\":1} [1]"},
      {"a JSON number value", "{\"a\":1} 5"},
      {"JSON nesting beyond the cap", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}"},
      {"YAML nesting beyond the cap", "a: " + std::string(600, '[') + std::string(600, ']') + "\n"},
      {"alias expansion beyond the cap", bomb},
      {"text beyond the size cap", "a: " + std::string((4u << 20) + 1, 'x')},
  };
  for (const auto& [name, text] : cases) {
    auto docs = splitYAMLDocuments(text);
    EXPECT_FALSE(docs.has_value()) << name;
  }
  // Faults are described without the text around them: manifests may carry secrets.
  auto bad = splitYAMLDocuments("{\"data\":{\"password\":\"hunter2\"}}{\"x\": hunter3}");
  // The error can only be read from a failed result, hence the fatal check. The fault lies in the
  // second value, and the message may quote neither its bare word nor the password in the first.
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), Not(HasSubstr("hunter")));
}

// ---- targets

TEST(BuildTargetFromUnstructured, Fields) {
  struct Case {
    std::string name;
    Json obj;
    ccrSpecTarget want;
  };
  // Each row compares all four fields at once through the defaulted equality. In the row with "
  // prod " the object stays in control while the workload namespace comes out trimmed; the row
  // with apiVersion other/v1 has a target too but falls back to control, so the kind alone does
  // not make an intent object.
  const std::vector<Case> cases = {
      {"namespace", NamespaceDoc("team-a"), Target("team-a", "", "namespace", "")},
      {"namespaced object", Json{{"kind", "ConfigMap"}, {"metadata", {{"name", "c"}, {"namespace", "shop"}}}},
       Target("c", "shop", "configmap", "shop")},
      {"kind from the label",
       Json{{"metadata", {{"name", "n"}, {"labels", {{"changerequest.quillmesh/kind", "NameSpace"}}}}}},
       Target("n", "", "namespace", "")},
      {"kind wins over the label",
       Json{{"kind", "Service"},
            {"metadata", {{"name", "s"}, {"labels", {{"changerequest.quillmesh/kind", "Namespace"}}}}}},
       Target("s", "", "service", "")},
      {"intent object aims at its target namespace",
       Json{{"apiVersion", "agent.quillmesh/v1alpha1"},
            {"kind", "DatabaseCluster"},
            {"metadata", {{"name", "db"}, {"namespace", "control"}}},
            {"spec", {{"target", {{"namespace", " prod "}}}}}},
       Target("db", "control", "databasecluster", "prod")},
      {"intent object without a target",
       Json{{"apiVersion", "agent.quillmesh/v1alpha1"},
            {"kind", "AppBundle"},
            {"metadata", {{"name", "b"}, {"namespace", "control"}}}},
       Target("b", "control", "appbundle", "control")},
      {"same kind of another group is no intent object",
       Json{{"apiVersion", "other/v1"},
            {"kind", "DatabaseCluster"},
            {"metadata", {{"name", "db"}, {"namespace", "control"}}},
            {"spec", {{"target", {{"namespace", "prod"}}}}}},
       Target("db", "control", "databasecluster", "control")},
      {"values of another type read as empty", Json{{"kind", 5}, {"metadata", {{"name", 7}, {"namespace", true}}}},
       Target("", "", "", "")},
  };
  for (const auto& c : cases) EXPECT_EQ(buildTargetFromUnstructured(&c.obj), c.want) << c.name;
  EXPECT_EQ(buildTargetFromUnstructured(nullptr), ccrSpecTarget{});
}

TEST(ExtractTargetsFromObjects, UsableObjectsInOrder) {
  // Index 0 is first, 1 the null, 2 the string, 3 the kindless object, 4 the list, 5 the nameless
  // Namespace and 6 the ConfigMap. The log checks below rely on these positions, so a new element
  // belongs at the end.
  const Json objects = Json::array({
      NamespaceDoc("first"),
      nullptr,  // no bytes: skipped without a word
      "a string",
      Json{{"metadata", {{"name", "kindless"}}}},
      Json{{"kind", "NamespaceList"}, {"items", Json::array({NamespaceDoc("in-list")})}},
      Json{{"kind", "Namespace"}},  // a single object counts whatever its name
      Json{{"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}, {"namespace", "shop"}}}},
  });
  std::vector<ccrSpecTarget> targets;
  const std::string log = LogOf([&] { targets = extractTargetsFromObjects(objects, Log()); });
  // Elements 0, 5 and 6 remain. The nameless one is kept at this stage, as names are checked later
  // in the merge.
  EXPECT_THAT(targets, ElementsAre(Target("first", "", "namespace", ""), Target("", "", "namespace", ""),
                                   Target("cm", "shop", "configmap", "shop")));

  auto decode = LinesWith(log, "CCR merge: failed to decode embedded object");
  ASSERT_EQ(decode.size(), 2u) << log;
  EXPECT_THAT(decode[0], HasSubstr(R"("level":"WARN")"));
  EXPECT_THAT(decode[0], HasSubstr(R"("index":2,"error":)"));
  EXPECT_THAT(decode[1], HasSubstr(R"("index":3,"error":"Object 'Kind' is missing")"));
  EXPECT_THAT(LineWith(log, "CCR merge: embedded object missing accessor"), HasSubstr(R"("index":4,"error":)"));
  // The warning gives the position only, as an embedded object may be a Secret, so the object's
  // name must not show up.
  EXPECT_THAT(log, Not(HasSubstr("kindless")));

  EXPECT_THAT(extractTargetsFromObjects(Json(nullptr), Log()), IsEmpty());
}

TEST(ExtractTargetsFromResources, NamedDocumentsOfTheTextsThatSplit) {
  // The first text holds three documents, of which the second has a name of blanks and the third
  // gets its kind from the label. The second text breaks in its second document; the third is a
  // JSON object.
  const std::vector<std::string> resources = {
      "kind: Namespace\nmetadata:\n  name: a\n---\nkind: Namespace\nmetadata:\n  name: '  '\n---\n"
      "metadata:\n  name: b\n  labels:\n    changerequest.quillmesh/kind: Namespace\n",
      "kind: Namespace\nmetadata:\n  name: lost\n---\nkind: [\n",
      "{\"kind\":\"Namespace\",\"metadata\":{\"name\":\"c\"}}",
  };
  std::vector<ccrSpecTarget> targets;
  const std::string log = LogOf([&] { targets = extractTargetsFromResources(resources, Log()); });
  // The name lost is absent though its own document is good, since its text failed as a whole; c
  // shows that the texts after a failed one are still read.
  EXPECT_THAT(targets, ElementsAre(Target("a", "", "namespace", ""), Target("b", "", "namespace", ""),
                                   Target("c", "", "namespace", "")));
  EXPECT_THAT(LineWith(log, "CCR merge: spec target missing name, skipping"),
              HasSubstr(R"("resourceIndex":0,"documentIndex":1)"));
  EXPECT_THAT(LineWith(log, "CCR merge: failed to split YAML resource"), HasSubstr(R"("index":1,"error":"yaml: )"));
}

TEST(ExtractTargetsFromCCRSpec, ObjectsShadowResources) {
  const std::string ns_yaml = "kind: Namespace\nmetadata:\n  name: from-resources\n";
  auto ccr = [](Json spec) {
    auto c = ClusterChangeRequest::FromJson(Json{{"metadata", {{"name", "r"}}}, {"spec", std::move(spec)}});
    EXPECT_TRUE(c.has_value());
    return *c;
  };
  struct Case {
    std::string name;
    Json spec;
    std::vector<std::string> names;
  };
  // What counts is whether spec.objects holds elements. The kindless object yields no target, yet
  // resources are not read in its place; only an absent or empty array lets them through.
  const std::vector<Case> cases = {
      {"objects only", {{"objects", Json::array({NamespaceDoc("from-objects")})}}, {"from-objects"}},
      {"both", {{"objects", Json::array({NamespaceDoc("from-objects")})}, {"resources", {ns_yaml}}}, {"from-objects"}},
      {"objects that do not decode still shadow resources",
       {{"objects", Json::array({Json{{"metadata", {{"name", "x"}}}}})}, {"resources", {ns_yaml}}},
       {}},
      {"empty objects", {{"objects", Json::array()}, {"resources", {ns_yaml}}}, {"from-resources"}},
      {"resources only", {{"resources", {ns_yaml}}}, {"from-resources"}},
      {"neither", Json::object(), {}},
  };
  for (const auto& c : cases) {
    ClusterChangeRequest r = ccr(c.spec);
    std::vector<std::string> names;
    for (const auto& t : extractTargetsFromCCRSpec(&r, Log())) names.push_back(t.Name);
    EXPECT_EQ(names, c.names) << c.name;
  }
  EXPECT_THAT(extractTargetsFromCCRSpec(nullptr, Log()), IsEmpty());
}

// ---- the overlay over a real manager, client manager and agents

constexpr const char* kCCRPath = "/apis/agent.quillmesh/v1alpha1/clusterchangerequests";

// The url goes to status, not spec, and an empty one leaves status out altogether; the merge turns
// it into the annotation of a stub.
Json CCR(const std::string& ns, const std::string& name, Json spec, const std::string& url = "") {
  Json j = {{"apiVersion", "agent.quillmesh/v1alpha1"},
            {"kind", "ClusterChangeRequest"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"resourceVersion", "1"}}},
            {"spec", std::move(spec)}};
  if (!url.empty()) j["status"] = {{"url", url}};
  return j;
}

Json Objects(const std::vector<Json>& objects) {
  Json arr = Json::array();
  for (const Json& o : objects) arr.push_back(o);
  return Json{{"objects", std::move(arr)}};
}

// Goes through FromJson and ToTyped as BuildStub does, so page items and stubs have the same form.
// kind must fit the document.
resource::ResourceWrapper Item(const std::string& agent_id, Json doc, const kube::KindInfo& kind) {
  auto obj = kube::Object::FromJson(std::move(doc));
  EXPECT_TRUE(obj.has_value());
  auto typed = kube::ToTyped(*obj, kind);
  EXPECT_TRUE(typed.has_value());
  return resource::ResourceWrapper{*typed, agent_id};
}

// "agent/namespace/name" of each item, in order.
std::vector<std::string> Keys(const std::vector<resource::ResourceWrapper>& items) {
  std::vector<std::string> out;
  for (const auto& w : items) {
    // An object without a namespace shows as two slashes, "agent-a//team-x"; the merge's own keys
    // use | instead.
    out.push_back(w.AgentID.str() + "/" + std::string(w.Resource->Namespace()) + "/" + std::string(w.Resource->Name()));
  }
  return out;
}

// The pointer refers into items, so it holds only while that vector lives and does not grow; null
// means no item has the key.
const resource::ResourceWrapper* Find(const std::vector<resource::ResourceWrapper>& items, const std::string& key) {
  for (const auto& w : items) {
    if (w.AgentID.str() + "/" + std::string(w.Resource->Namespace()) + "/" + std::string(w.Resource->Name()) == key) {
      return &w;
    }
  }
  return nullptr;
}

// Runs the merge against the manager and agents of a ListRoad. GoogleTest builds a new fixture for
// each test, so road_ starts afresh every time. A test fills the clusters first, then calls
// ConnectAll, then Merge.
class CCROverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetLogLevel("error");
    ASSERT_TRUE(road_.Ok());
  }

  // Connects the agents and waits until their caches hold what their clusters serve.
  void ConnectAll(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) ASSERT_TRUE(road_.Connect(id));
    for (const auto& id : ids) ASSERT_TRUE(road_.WaitSynced(id)) << id;
  }

  static listRequestParams Params(resource::ListOptions opts, std::string agent_id = "") {
    listRequestParams params;
    static_cast<resource::ListOptions&>(params) = std::move(opts);
    params.AgentID = std::move(agent_id);
    return params;
  }

  std::vector<resource::ResourceWrapper> Merge(std::string_view resource_type, listRequestParams params,
                                               std::vector<resource::ResourceWrapper> items = {}) {
    return mergeCCRIntoItems(Context::Background(), road_.Manager().get(), Log(), resource_type, params,
                             std::move(items));
  }

  testing::ListRoad road_;
};

TEST_F(CCROverlayTest, StubsForEveryAgentsNamespacesNotOnThePage) {
  // Request by request: a1 gives stubs for team-x and team-d, while its ConfigMap fails on kind
  // and live-ns is on the page; a2 repeats team-x and adds team-y; a3 deletes; a4 adds team-w by
  // its label; a5 names nothing. With team-x of agent-b that makes 5 stubs behind 2 page items.
  road_.Cluster("agent-a").Set(
      kCCRPath,
      {
          CCR("ops", "a1-objects",
              Objects({NamespaceDoc("team-x"),
                       Json{{"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}, {"namespace", "team-x"}}}},
                       NamespaceDoc("live-ns"), NamespaceDoc("team-d")}),
              " https://git.example/pr/1 "),
          CCR("ops", "a2-resources",
              Json{{"resources", Json::array({"kind: Namespace\nmetadata:\n  name: team-x\n---\nkind: Namespace\n"
                                              "metadata:\n  name: team-y\n"})}}),
          CCR("ops", "a3-delete", Json{{"action", " Delete "}, {"objects", Json::array({NamespaceDoc("team-z")})}}),
          CCR("ops", "a4-apply",
              Json{{"action", "apply"},
                   {"resources",
                    Json::array({"metadata:\n  name: team-w\n  labels:\n"
                                 "    changerequest.quillmesh/kind: Namespace\n"})}},
              "   "),
          CCR("ops", "a5-nothing", Json::object()),
      });
  road_.Cluster("agent-b").Set(kCCRPath, {CCR("ops", "b1", Objects({NamespaceDoc("team-x")}))});
  ConnectAll({"agent-a", "agent-b"});

  // The page: a live namespace, and a pending one whose namespace reads "default".
  Json pending_ns = NamespaceDoc("team-d");
  // The key becomes agent-a|default|team-d, which differs from the target's agent-a||team-d, so
  // this page item does not hold back the stub.
  pending_ns["metadata"]["namespace"] = "default";
  std::vector<resource::ResourceWrapper> page = {Item("agent-a", NamespaceDoc("live-ns"), kube::kinds::Namespace()),
                                                 Item("agent-a", pending_ns, kube::kinds::Namespace())};

  std::vector<resource::ResourceWrapper> items;
  // The limit of 1 is below both the size of the page and the number of requests; neither is cut,
  // as the merge does not apply it and the nested list gets none.
  const std::string log = LogOf([&] { items = Merge("namespace", Params({.Limit = 1}), page); });

  // Page items first, then stubs by agent, request and target; the first request naming a
  // namespace wins, each agent gets its own, and a namespace only covers the same namespace.
  ASSERT_THAT(Keys(items), ElementsAre("agent-a//live-ns", "agent-a/default/team-d", "agent-a//team-x",
                                       "agent-a//team-d", "agent-a//team-y", "agent-a//team-w", "agent-b//team-x"));
  // Compares the handles, not the contents: the page's object is passed through, not rebuilt.
  EXPECT_EQ(items[0].Resource, page[0].Resource);

  const auto* x = Find(items, "agent-a//team-x");
  ASSERT_NE(x, nullptr);
  // Typed gives the address of a kind description, so this is an identity check: the stub has the
  // type of a listed Namespace.
  EXPECT_EQ(x->Resource->Typed(), &kube::kinds::Namespace());
  const Json& doc = x->Resource->Doc();
  EXPECT_EQ(doc["apiVersion"], "v1");
  EXPECT_EQ(doc["kind"], "Namespace");
  EXPECT_FALSE(doc["metadata"].contains("namespace"));
  EXPECT_EQ(doc["metadata"]["labels"], (Json{{"changerequest.quillmesh/agent", "agent-a"},
                                             {"changerequest.quillmesh/ccr", "a1-objects"},
                                             {"changerequest.quillmesh/pending", "true"},
                                             {"changerequest.quillmesh/pending-source", "ccr"}}));
  EXPECT_EQ(doc["metadata"]["annotations"], (Json{{"gitops.quillmesh/pr-url", "https://git.example/pr/1"}}));

  const auto* y = Find(items, "agent-a//team-y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->Resource->Doc()["metadata"]["labels"]["changerequest.quillmesh/ccr"], "a2-resources");
  EXPECT_FALSE(y->Resource->Doc()["metadata"].contains("annotations"));
  const auto* w = Find(items, "agent-a//team-w");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->Resource->Doc()["metadata"].contains("annotations"));  // a blank url
  const auto* b = Find(items, "agent-b//team-x");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Resource->Doc()["metadata"]["labels"]["changerequest.quillmesh/agent"], "agent-b");

  EXPECT_THAT(LineWith(log, "CCR merge: starting"), HasSubstr(R"("resourceType":"namespace","agentId":"")"));
  EXPECT_THAT(LineWith(log, "CCR merge: existing items in response"), HasSubstr(R"("count":2)"));
  EXPECT_THAT(LineWith(log, "CCR merge: scanning agents"), HasSubstr(R"("count":2,"agents":["agent-a","agent-b"])"));
  // All five requests are counted, the delete and the empty one too, as they are sorted out only
  // after the list.
  EXPECT_THAT(LineWith(log, "CCR merge: fetched CCRs"), HasSubstr(R"("agentId":"agent-a","count":5,"to":"namespace")"));
  EXPECT_THAT(LineWith(log, "CCR merge: spec target kind mismatch, skipping"),
              HasSubstr(R"("refKind":"configmap","targetKind":"namespace")"));
  EXPECT_THAT(LineWith(log, "CCR merge: spec target already present, skipping"),
              HasSubstr(R"("key":"agent-a||live-ns")"));
  EXPECT_THAT(LineWith(log, "CCR merge: no resource targets extracted from spec, skipping"),
              HasSubstr(R"("ccr":"a5-nothing")"));
  EXPECT_THAT(LineWith(log, "CCR merge: appended pending items"), HasSubstr(R"("totalAppended":5,"to":"namespace")"));
  // The delete check comes before the targets are read, so not even a debug line names team-z.
  EXPECT_THAT(log, Not(HasSubstr("team-z")));

  // The stubs come again on every call, and the page is all the overlay compares with: a live
  // namespace that lies on another page gets a stub on this one.
  EXPECT_THAT(Keys(Merge("namespace", {})),
              ElementsAre("agent-a//team-x", "agent-a//live-ns", "agent-a//team-d", "agent-a//team-y",
                          "agent-a//team-w", "agent-b//team-x"));
}

TEST_F(CCROverlayTest, ANamedAgentAloneWithoutTheAgentLabel) {
  road_.Cluster("agent-a").Set(kCCRPath, {CCR("ops", "a1", Objects({NamespaceDoc("team-a")}))});
  road_.Cluster("agent-b").Set(kCCRPath, {CCR("ops", "b1", Objects({NamespaceDoc("team-b")}))});
  ConnectAll({"agent-a", "agent-b"});

  // The padded id must be trimmed before it is used to find the agent's informers and to key its
  // stubs.
  auto items = Merge("namespace", Params({}, " agent-a\t"));
  ASSERT_THAT(Keys(items), ElementsAre("agent-a//team-a"));
  EXPECT_EQ(items[0].Resource->Doc()["metadata"]["labels"],
            (Json{{"changerequest.quillmesh/ccr", "a1"},
                  {"changerequest.quillmesh/pending", "true"},
                  {"changerequest.quillmesh/pending-source", "ccr"}}));

  // An id that is no stored agent has no informers: nothing is added and nothing fails.
  std::vector<resource::ResourceWrapper> none;
  const std::string log = LogOf([&] { none = Merge("namespace", Params({}, "ghost")); });
  EXPECT_THAT(none, IsEmpty());
  EXPECT_THAT(LineWith(log, "CCR merge: informer manager not available, skipping agent"),
              HasSubstr(R"("agentId":"ghost","error":"failed to create new agent client: agent ghost not found")"));
}

TEST_F(CCROverlayTest, AgentsWhoseRequestsCannotBeListedAddNothing) {
  road_.Cluster("agent-a").Set(kCCRPath, {CCR("ops", "a1", Objects({NamespaceDoc("team-a")}))});
  road_.Cluster("agent-b").Set(kCCRPath, {CCR("ops", "b1", Objects({NamespaceDoc("team-b")}))});
  road_.Cluster("agent-b").Fail(kCCRPath, true);
  ConnectAll({"agent-a"});
  ASSERT_TRUE(road_.Connect("agent-b"));
  // Its refused live list leaves it with what its bucket held: nothing.
  ASSERT_TRUE(road_.WaitInformerSynced("agent-b", {"agent.quillmesh", "v1alpha1", "clusterchangerequests"}));
  // A stored agent that never connected, and whose informers were never started.
  ASSERT_TRUE(road_.StoreAgent("agent-c"));

  std::vector<resource::ResourceWrapper> items;
  const std::string log = LogOf([&] { items = Merge("namespace", {}); });
  EXPECT_THAT(Keys(items), ElementsAre("agent-a//team-a"));
  // The merge itself starts agent-c's informers. Its list fails while the cache has not synced,
  // which costs only its own stubs; a slow caller may instead find its empty bucket read
  // already, which adds nothing either.
  std::vector<std::string> fetched = LinesWith(log, "CCR merge: fetched CCRs");
  const std::vector<std::string> failed = LinesWith(log, "CCR merge: failed to list CCRs");
  // Each agent leaves exactly one of the two lines, so three agents give three in sum whichever
  // way agent-c went.
  ASSERT_EQ(fetched.size() + failed.size(), 3u) << log;
  if (fetched.size() == 3) {
    EXPECT_THAT(fetched.back(), HasSubstr(R"("agentId":"agent-c","count":0)"));
    // Agents are scanned in order, so the last line is agent-c's; taking it off leaves the same
    // two lines to check below in both branches.
    fetched.pop_back();
  } else {
    EXPECT_THAT(failed,
                ElementsAre(HasSubstr(R"("agentId":"agent-c","error":"failed to list resources via resource client: )")));
  }
  EXPECT_THAT(fetched, ElementsAre(HasSubstr(R"("agentId":"agent-a","count":1)"),
                                   HasSubstr(R"("agentId":"agent-b","count":0)")));
}

TEST_F(CCROverlayTest, PendingRequestsCountBehindLiveOnes) {
  road_.Cluster("agent-a").Set(kCCRPath, {CCR("ops", "live", Objects({NamespaceDoc("shared")}))});
  ConnectAll({"agent-a"});
  // Repeats shared from the live request and adds fresh, so the outcome shows both that pending
  // requests are read and that they come second.
  Json pending = CCR("ops", "pending", Objects({NamespaceDoc("shared"), NamespaceDoc("fresh")}));
  // Goes into the registry only; the cluster never serves it, so it can reach the merge through
  // the pending half of the list alone.
  road_.Manager()->GetPendingRegistry()->Upsert(&pending, Duration::zero(),
                                                pending::Key{"agent-a", "clusterchangerequest", "ops", "pending"});

  auto items = Merge("namespace", {});
  ASSERT_THAT(Keys(items), ElementsAre("agent-a//shared", "agent-a//fresh"));
  EXPECT_EQ(items[0].Resource->Doc()["metadata"]["labels"]["changerequest.quillmesh/ccr"], "live");
  EXPECT_EQ(items[1].Resource->Doc()["metadata"]["labels"]["changerequest.quillmesh/ccr"], "pending");
}

TEST_F(CCROverlayTest, OtherListedTypes) {
  // Kept in control but aimed at prod, so the metadata and workload namespaces differ and their
  // two uses can be told apart.
  Json aimed_at_prod = {{"apiVersion", "agent.quillmesh/v1alpha1"},
                        {"kind", "DatabaseCluster"},
                        {"metadata", {{"name", "db-1"}, {"namespace", "control"}}},
                        {"spec", {{"target", {{"namespace", "prod"}}}}}};
  Json aimed_elsewhere = aimed_at_prod;
  aimed_elsewhere["metadata"]["name"] = "db-2";
  aimed_elsewhere["spec"]["target"]["namespace"] = "dev";
  Json cm = {{"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}, {"namespace", "ops"}}}};
  Json cm2 = cm;
  cm2["metadata"]["name"] = "cm-2";
  // The requests live in another namespace than the one asked for: intent kinds list them all.
  road_.Cluster("agent-a").Set(kCCRPath, {CCR("ops", "c1", Objects({aimed_at_prod, aimed_elsewhere})),
                                          CCR("ops", "c2", Objects({cm})), CCR("other", "c3", Objects({cm2}))});
  ConnectAll({"agent-a"});

  std::vector<resource::ResourceWrapper> items;
  // Asks for prod, though no request lives there: c1 in ops is still listed, as cluster is an
  // intent type. db-1 passes, db-2 is aimed at dev, and the ConfigMaps fail on kind.
  const std::string log = LogOf([&] { items = Merge("cluster", Params({.Namespace = "prod"})); });
  ASSERT_THAT(Keys(items), ElementsAre("agent-a/control/db-1"));
  EXPECT_EQ(items[0].Resource->Doc()["apiVersion"], "agent.quillmesh/v1alpha1");
  EXPECT_EQ(items[0].Resource->Doc()["kind"], "DatabaseCluster");
  EXPECT_THAT(LineWith(log, "CCR merge: spec target workload namespace mismatch, skipping"),
              HasSubstr(R"("refWorkloadNamespace":"dev","targetNamespace":"prod")"));

  // A type that is no intent kind lists the requests of the asked namespace only.
  EXPECT_THAT(Keys(Merge("configmap", Params({.Namespace = "ops"}))), ElementsAre("agent-a/ops/cm"));

  // A key without a resource type leaves the page as it came.
  std::vector<resource::ResourceWrapper> page = {Item("agent-a", NamespaceDoc("n"), kube::kinds::Namespace())};
  std::vector<resource::ResourceWrapper> same;
  // The type is resolved before the agents are scanned, so the merge returns early even though
  // agent-a is connected and has requests.
  const std::string unknown = LogOf([&] { same = Merge("gadget", {}, page); });
  EXPECT_THAT(Keys(same), ElementsAre("agent-a//n"));
  EXPECT_THAT(LineWith(unknown, "CCR merge: failed to resolve GVR"),
              HasSubstr(R"("resourceType":"gadget","error":"unsupported resource type: gadget")"));
}

}  // namespace
}  // namespace velka::http::handlers::k8s
