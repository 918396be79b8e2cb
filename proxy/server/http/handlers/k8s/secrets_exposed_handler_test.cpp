// GET /k8s/secrets/exposed through the real REST server, the real agent manager and client
// manager, and agents played by the test whose Kubernetes API answers lists from a table and
// honours label selectors as the API server does.

#include "proxy/server/http/handlers/k8s/secrets_exposed_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "kubernetes/kube/http.h"
#include "kubernetes/testing/fake_agent.h"
#include "proxy/server/http/http_server.h"
#include "proxy/testing/list_road.h"
#include "proxy/testing/rest_server.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/http/router.h"
#include "shared/testing/http_client.h"
#include "shared/testing/log_capture.h"

namespace velka::http::handlers::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kSecret = "exposed-test-secret";
constexpr const char* kPath = "/k8s/secrets/exposed";
// The fake cluster looks its answers up by these exact paths, so what is stored under them is seen
// by requests for namespace shop alone.
constexpr const char* kSecretsPath = "/api/v1/namespaces/shop/secrets";
constexpr const char* kConfigMapsPath = "/api/v1/namespaces/shop/configmaps";
// Spelled out again instead of shared with the handler, so renaming the variable there alone makes
// the switch tests fail.
constexpr const char* kLegacyVariable = "EXPOSED_SECRETS_LEGACY_CLOUD_BACKFILL";

// Equal as JSON values, whatever the order of members.
::testing::AssertionResult SameJson(const Json& got, const Json& want) {
  // Parsing the text again into nlohmann::json gives objects sorted by key, which makes the
  // comparison blind to member order. Arrays still have to agree in order.
  auto a = nlohmann::json::parse(DumpJson(got));
  auto b = nlohmann::json::parse(DumpJson(want));
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got  " << a.dump() << "\nwant " << b.dump();
}

// A nullptr argument leaves the member out instead of writing an empty map, so tests can cover
// Secrets without labels, annotations or data. The namespace is fixed to shop and the uid follows
// from the name: "db" gives "uid-db".
Json Secret(const std::string& name, const Json& labels, const Json& annotations, const Json& data) {
  Json meta = {{"name", name}, {"namespace", "shop"}, {"uid", "uid-" + name}};
  if (!labels.is_null()) meta["labels"] = labels;
  if (!annotations.is_null()) meta["annotations"] = annotations;
  Json s = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", meta}, {"type", "Opaque"}};
  if (!data.is_null()) {
    // Tests pass plain text and the values are encoded here, as Kubernetes carries Secret data in
    // base64.
    Json encoded = Json::object();
    for (auto it = data.begin(); it != data.end(); ++it)
      encoded[it.key()] = Base64Encode(it.value().get<std::string>());
    s["data"] = encoded;
  }
  return s;
}

// The label is what the registry list selects on; without it the cluster's filter would hide the
// ConfigMap from the handler.
Json RegistryConfigMap(const std::string& name, const Json& data) {
  return Json{
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", {{"name", name}, {"namespace", "shop"}, {"labels", {{"agent.quillmesh/expose-registry", "true"}}}}},
      {"data", data}};
}

// One agent's Kubernetes API: list answers per path, filtered by the request's label selector;
// paths in `failing` answer 500. It records every selector it was asked with.
class ExposeCluster {
 public:
  // Replaces the whole list stored for the path. The lock is needed because the test sets items
  // while the responder may be answering.
  void Set(const std::string& path, std::vector<Json> items) {
    std::lock_guard lk(mu_);
    items_[path] = std::move(items);
  }
  // A path stays failing once marked, and its stored items are kept but no longer answered.
  void Fail(const std::string& path) {
    std::lock_guard lk(mu_);
    failing_.insert(path);
  }
  // Every path the agent was asked to list.
  std::vector<std::string> Paths() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // The map gives each path once, in sorted order, however often it was listed.
    for (const auto& [path, selectors] : selectors_) out.push_back(path);
    return out;
  }
  // Returns a copy in order of arrival, so the caller can compare it after the lock is released. A
  // path that was not asked for gives an empty list.
  std::vector<std::string> Selectors(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = selectors_.find(path);
    return it == selectors_.end() ? std::vector<std::string>{} : it->second;
  }

  void Serve(kclient::testing::FakeAgentStream& stream) {
    // The responder captures this cluster by pointer, so the cluster must stay at its address and
    // outlive the stream's use of it.
    stream.SetResponder([this](kclient::testing::FakeAgentStream& s, const kclient::testing::WireMessage& w) {
      auto req = kclient::testing::ReadAPIRequest(w);
      // Messages that are not API requests get no answer.
      if (!req) return;
      Json body = Answer(req->path, kube::Query::Parse(req->query).Get("labelSelector"));
      // The body decides the status: Answer returns a "Status" object for failing paths, which is
      // sent as 500, and a list otherwise, sent as 200.
      kclient::testing::AnswerAPIRequest(s, w, *req, body.value("kind", "") == "Status" ? 500 : 200, body);
    });
  }

 private:
  Json Answer(const std::string& path, const std::string& selector_text) {
    std::lock_guard lk(mu_);
    // Recorded before the failure check, so refused lists count as asked too.
    selectors_[path].push_back(selector_text);
    if (failing_.contains(path)) {
      return Json{{"kind", "Status"}, {"apiVersion", "v1"},        {"status", "Failure"},
                  {"code", 500},      {"reason", "InternalError"}, {"message", "agent side failure"}};
    }
    // A selector that does not parse matches nothing and gives an empty list, not an error.
    auto selector = kube::ParseSelector(selector_text);
    Json items = Json::array();
    if (auto it = items_.find(path); it != items_.end() && selector) {
      for (const auto& item : it->second) {
        // An item without labels is matched with an empty set, so the empty selector still returns
        // it.
        kube::Labels labels;
        if (auto l = item["metadata"].find("labels"); l != item["metadata"].end()) {
          for (auto kv = l->begin(); kv != l->end(); ++kv) labels[kv.key()] = kv.value().get<std::string>();
        }
        if (selector->Matches(labels)) items.push_back(item);
      }
    }
    // The last path segment names the resource: "/api/v1/namespaces/shop/secrets" gives "secrets"
    // and so the kind "SecretList".
    const std::string resource = path.substr(path.rfind('/') + 1);
    const std::string kind = resource == "secrets" ? "SecretList" : resource == "configmaps" ? "ConfigMapList" : "List";
    return Json{{"apiVersion", "v1"}, {"kind", kind}, {"metadata", {{"resourceVersion", "7"}}}, {"items", items}};
  }

  // Guards the three maps below; mutable so that the const readers Paths and Selectors can lock
  // it.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Json>> items_;
  std::set<std::string> failing_;
  std::map<std::string, std::vector<std::string>> selectors_;
};

// Status 0 with an empty body means the request got no response at all; json is null when the body
// did not parse.
struct Answer {
  int status = 0;
  std::string body;
  Json json;
};

// Runs the handler behind a REST server, with agents that the test connects one by one. The
// manager comes from road_, so road_ is made before the server and released after it, and each
// connected agent answers from its own ExposeCluster.
class ExposedSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road_ = std::make_unique<velka::testing::ListRoad>();
    ASSERT_TRUE(road_->Ok());
    auto engine = std::make_unique<Engine>();
    // Ownership of the engine moves into the REST server on the next line; this plain pointer
    // remains for the route lookup in the callback below.
    Engine* routes = engine.get();
    rest_ = std::make_unique<velka::testing::RestServer>(road_->Manager().get(), kSecret, std::move(engine));
    // Held by shared pointer, because the route captures it and needs it after SetUp has returned.
    auto handler = std::make_shared<const SecretsExposedHandler>(NewSecretsExposedHandler(road_->Manager().get()));
    rest_->Server().SetExtraRoutesForTesting([routes, handler](RouterGroup& api) {
      // Once the route table carries the route, the test goes through it.
      if (routes->Lookup("GET", kPath)) return;
      api.GET(kPath, [handler](RequestContext& c) { handler->HandleListExposedSecrets(c); });
    });
    ASSERT_TRUE(rest_->Start());
    // A value inherited from the environment would change which Secrets are listed, so each test
    // starts with the variable unset.
    unsetenv(kLegacyVariable);
  }

  void TearDown() override {
    // SetUp may have stopped at a failed assertion before the server was made.
    if (rest_) {
      EXPECT_TRUE(rest_->Stop());
    }
    // The server goes before road_, since the server and its handler hold the manager by plain
    // pointer. The streams are ended last, when nothing sends requests over them any more.
    rest_.reset();
    road_.reset();
    for (auto& agent : agents_) agent.stream->End("test over");
    unsetenv(kLegacyVariable);
  }

  // The agent stored and connected, its API served by its cluster.
  ExposeCluster& Connect(const std::string& agent_id) {
    // The cluster sits behind a unique_ptr, so the returned reference stays good when more agents
    // are connected. Connecting the same id twice would destroy the first cluster.
    auto& cluster = clusters_[agent_id];
    cluster = std::make_unique<ExposeCluster>();
    // EXPECT is used because ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(road_->StoreAgent(agent_id));
    auto agent = kclient::testing::NewFakeAgent(agent_id);
    // The responder is set before the manager gets the channel and before the agent counts as
    // connected, so the first request already finds an API behind it.
    cluster->Serve(*agent.stream);
    road_->Manager()->SetAgentChannel(agent_id, agent.channel);
    agents_.push_back(agent);
    road_->Clients()->SetAgentConnected(agent_id);
    return *cluster;
  }

  Answer Get(const std::string& query, const std::string& request_id = "") {
    velka::testing::HttpHeaders h;
    // The id is sent as a header so that log tests can find it again in the entries of their
    // request.
    if (!request_id.empty()) h.emplace_back("X-Request-Id", request_id);
    auto r = rest_->Do("GET", std::string(kPath) + query, h);
    EXPECT_TRUE(r);
    // Without a response there is nothing to read, so the caller gets the default Answer in
    // addition to the failed expectation.
    if (!r) return {};
    auto j = ParseJson(r->body);
    EXPECT_TRUE(j) << r->body;
    return {r->status, r->body, j ? *j : Json()};
  }

  // "agent/name" of every item, in answer order.
  static std::vector<std::string> Names(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer["items"]) {
      out.push_back(item["agentId"].get<std::string>() + "/" + item["resource"]["metadata"]["name"].get<std::string>());
    }
    return out;
  }
  // Searches by name alone, so with several agents the first match in answer order is returned. A
  // missing item fails the test and gives null.
  static Json Resource(const Json& answer, const std::string& name) {
    for (const auto& item : answer["items"]) {
      if (item["resource"]["metadata"]["name"] == name) return item["resource"];
    }
    ADD_FAILURE() << "no item " << name << " in " << DumpJson(answer);
    return Json();
  }

  // Declared before agents_, and so destroyed after it, because the responders of the streams
  // point at these clusters.
  std::map<std::string, std::unique_ptr<ExposeCluster>> clusters_;
  std::vector<kclient::testing::FakeAgent> agents_;
  std::unique_ptr<velka::testing::ListRoad> road_;
  std::unique_ptr<velka::testing::RestServer> rest_;
};

// With no agent stored, accepted requests answer an empty list. The bodies are compared as text,
// which also shows that the errors member is left out when there is none. Unusable limits fall
// back to 50, 500 is kept as given, and of two limits the first counts.
TEST_F(ExposedSecretsTest, RequestsRefusedOrEmptyWithoutAgents) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"", 400, R"({"error":"namespace is required"})"},
           {"?namespace=", 400, R"({"error":"namespace is required"})"},
           {"?namespace=%20%09", 400, R"({"error":"namespace is required"})"},
           {"?namespace=shop", 200, R"({"items":[],"limit":50})"},
           {"?namespace=shop&limit=0", 200, R"({"items":[],"limit":50})"},
           {"?namespace=shop&limit=-3", 200, R"({"items":[],"limit":50})"},
           {"?namespace=shop&limit=abc", 200, R"({"items":[],"limit":50})"},
           {"?namespace=shop&limit=", 200, R"({"items":[],"limit":50})"},
           {"?namespace=shop&limit=500", 200, R"({"items":[],"limit":500})"},
           {"?namespace=shop&limit=7&limit=9", 200, R"({"items":[],"limit":7})"},
       }) {
    auto r = Get(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // The bracket is left open to make the parser fail. Just the prefix is compared, because the
  // rest is the parser's own wording.
  auto bad = Get("?namespace=shop&labelSelector=" + kube::QueryEscape("tier in (db"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.json["error"].get<std::string>(), StartsWith("invalid labelSelector: ")) << bad.body;
}

// Puts Secrets that meet the sources in different combinations into one namespace and checks which
// source wins, what is redacted and which lists the agent sees.
TEST_F(ExposedSecretsTest, MergesRegistryLabelledAndLegacySecrets) {
  ExposeCluster& cluster = Connect("agent-1");
  std::vector<Json> secrets = {
      // Named by a registry entry and labelled too: the registry's form wins.
      Secret("db", {{"agent.quillmesh/expose", "true"}}, {{"agent.quillmesh/expose-keys", "password"}},
             {{"user", "app"}, {"password", "pw-db-secret"}, {"host", "db.local"}}),
      // Labelled and a cloud secret: listed once, with its own allow list.
      Secret("labelled", {{"agent.quillmesh/expose", "true"}, {"agent.quillmesh/secret-type", "s3"}},
             {{"agent.quillmesh/expose-keys", "a"},
              {"kubectl.kubernetes.io/last-applied-configuration", R"({"stringData":{"b":"b-secret"}})"}},
             {{"a", "a-value"}, {"b", "b-secret"}}),
      Secret("nokeys", {{"agent.quillmesh/expose", "true"}}, nullptr, {{"k", "k-secret"}}),
      Secret("cloud", {{"agent.quillmesh/secret-type", "gcs"}}, nullptr, {{"b", "bee"}, {"a", "ay"}}),
      Secret("twice", nullptr, {{"agent.quillmesh/expose-username", "kept"}}, {{"a", "first"}, {"b", "second"}}),
      Secret("plain", nullptr, nullptr, {{"x", "x-secret"}}),
  };
  // What must never leave the proxy.
  secrets[1]["stringData"] = {{"b", "b-secret"}};
  // Index 1 is the Secret "labelled", whose allow list is "a". The value of b therefore sits in
  // its data, its stringData and its last-applied annotation, and must be gone from all three.
  secrets[1]["metadata"]["managedFields"] = Json::array({{{"manager", "kubectl"}}});
  cluster.Set(kSecretsPath, secrets);
  // The first entry carries blanks and an empty key on purpose: " user , ,host,missing" has to
  // come out as "user,host,missing". The others name a Secret that does not exist, lack the owner,
  // or name the same Secret twice.
  cluster.Set(kConfigMapsPath,
              {
                  RegistryConfigMap("reg-db", {{"secretName", " db "},
                                               {"keys", " user , ,host,missing"},
                                               {"username", " app-user "},
                                               {"owner", " team-a "}}),
                  RegistryConfigMap("reg-ghost", {{"secretName", "ghost"}, {"keys", "a"}, {"owner", "o"}}),
                  RegistryConfigMap("reg-no-owner", {{"secretName", "plain"}, {"keys", "x"}}),
                  RegistryConfigMap("reg-twice-1", {{"secretName", "twice"}, {"keys", "a"}, {"owner", "first"}}),
                  RegistryConfigMap("reg-twice-2", {{"secretName", "twice"}, {"keys", "b"}, {"owner", "second"}}),
              });

  auto r = Get("?namespace=%20shop%20");
  ASSERT_EQ(r.status, 200) << r.body;
  // "plain" is absent because its one registry entry has no owner and it carries neither label.
  EXPECT_THAT(Names(r.json),
              ElementsAre("agent-1/cloud", "agent-1/db", "agent-1/labelled", "agent-1/nokeys", "agent-1/twice"));
  EXPECT_EQ(r.json["limit"], 50);
  // Invalid entries and entries without a Secret are logged by the handler; they do not count as
  // agent failures.
  EXPECT_FALSE(r.json.contains("errors")) << r.body;
  EXPECT_FALSE(r.json.contains("nextToken"));

  // The registry entry replaces the Secret's own allow list, so password disappears although the
  // Secret itself allowed it. The key "missing" stays in the annotation but gets no data member.
  EXPECT_TRUE(SameJson(Resource(r.json, "db"),
                       Json{{"apiVersion", "v1"},
                            {"kind", "Secret"},
                            {"metadata",
                             {{"name", "db"},
                              {"namespace", "shop"},
                              {"uid", "uid-db"},
                              {"labels", {{"agent.quillmesh/expose", "true"}}},
                              {"annotations",
                               {{"agent.quillmesh/expose-keys", "user,host,missing"},
                                {"agent.quillmesh/expose-username", "app-user"},
                                {"agent.quillmesh/expose-owner", "team-a"}}}}},
                            {"type", "Opaque"},
                            {"data", {{"host", Base64Encode("db.local")}, {"user", Base64Encode("app")}}}}));
  // Its secret-type label also matches the legacy source, yet the annotation remains "a" and not
  // "a,b", because the labelled source had placed it first.
  EXPECT_TRUE(SameJson(Resource(r.json, "labelled"),
                       Json{{"apiVersion", "v1"},
                            {"kind", "Secret"},
                            {"metadata",
                             {{"name", "labelled"},
                              {"namespace", "shop"},
                              {"uid", "uid-labelled"},
                              {"labels", {{"agent.quillmesh/expose", "true"}, {"agent.quillmesh/secret-type", "s3"}}},
                              {"annotations", {{"agent.quillmesh/expose-keys", "a"}}}}},
                            {"type", "Opaque"},
                            {"data", {{"a", Base64Encode("a-value")}}}}));
  // A labelled Secret without an allow list is listed, but its data is dropped as a whole.
  const Json nokeys = Resource(r.json, "nokeys");
  EXPECT_FALSE(nokeys.contains("data")) << DumpJson(nokeys);
  const Json cloud = Resource(r.json, "cloud");
  // The data was written with b before a, so this also checks the sorting of the backfilled keys.
  EXPECT_EQ(cloud["metadata"]["annotations"]["agent.quillmesh/expose-keys"], "a,b");
  EXPECT_EQ(cloud["metadata"]["labels"]["agent.quillmesh/expose"], "true");
  EXPECT_TRUE(SameJson(cloud["data"], Json{{"a", Base64Encode("ay")}, {"b", Base64Encode("bee")}}));
  // The later of two entries for one Secret decides; a user name the entry lacks stays as it was.
  const Json twice = Resource(r.json, "twice");
  EXPECT_TRUE(SameJson(twice["data"], Json{{"b", Base64Encode("second")}}));
  EXPECT_EQ(twice["metadata"]["annotations"]["agent.quillmesh/expose-owner"], "second");
  EXPECT_EQ(twice["metadata"]["annotations"]["agent.quillmesh/expose-username"], "kept");

  // Both the plain and the encoded form are searched, since data leaves in base64 while
  // annotations are plain text. "first" is a value of "twice" and also the owner in its earlier
  // entry, so nothing of that entry may remain.
  for (const char* hidden : {"pw-db-secret", "b-secret", "k-secret", "x-secret", "first"}) {
    EXPECT_EQ(r.body.find(Base64Encode(hidden)), std::string::npos) << hidden;
    EXPECT_EQ(r.body.find(hidden), std::string::npos) << hidden;
  }
  for (const char* dropped : {"stringData", "managedFields", "last-applied-configuration"}) {
    EXPECT_EQ(r.body.find(dropped), std::string::npos) << dropped;
  }

  // The lists the agent was asked for: registry ConfigMaps, every Secret, the labelled and the
  // cloud Secrets.
  EXPECT_THAT(cluster.Selectors(kConfigMapsPath), ElementsAre("agent.quillmesh/expose-registry=true"));
  // Matches number and order as well: the registry's unfiltered list, then the labelled one, then
  // the cloud one.
  EXPECT_THAT(cluster.Selectors(kSecretsPath),
              ElementsAre("", "agent.quillmesh/expose=true", "agent.quillmesh/secret-type"));
}

// The client's selector takes effect in two places: inside the handler for registry entries, and
// in the agent's API for the other two sources. Secrets with and without tier=db are set up for
// both places.
TEST_F(ExposedSecretsTest, RequestSelectorNarrowsEverySource) {
  ExposeCluster& cluster = Connect("agent-1");
  cluster.Set(kSecretsPath,
              {
                  Secret("reg", nullptr, nullptr, {{"a", "1"}}),
                  Secret("reg-db", {{"tier", "db"}}, nullptr, {{"a", "1"}}),
                  Secret("lab-db", {{"agent.quillmesh/expose", "true"}, {"tier", "db"}}, nullptr, nullptr),
                  Secret("lab-web", {{"agent.quillmesh/expose", "true"}, {"tier", "web"}}, nullptr, nullptr),
                  Secret("cloud-db", {{"agent.quillmesh/secret-type", "s3"}, {"tier", "db"}}, nullptr, {{"a", "1"}}),
              });
  cluster.Set(kConfigMapsPath, {
                                   RegistryConfigMap("r1", {{"secretName", "reg"}, {"keys", "a"}, {"owner", "o"}}),
                                   RegistryConfigMap("r2", {{"secretName", "reg-db"}, {"keys", "a"}, {"owner", "o"}}),
                               });

  // The blanks around the selector must not reach the agent, which the recorded selectors below
  // confirm.
  auto db = Get("?namespace=shop&labelSelector=" + kube::QueryEscape(" tier=db "));
  ASSERT_EQ(db.status, 200) << db.body;
  EXPECT_THAT(Names(db.json), ElementsAre("agent-1/cloud-db", "agent-1/lab-db", "agent-1/reg-db"));
  // The first list stays unfiltered although the request has a selector, because the registry
  // source applies it after building the exposed copy.
  EXPECT_THAT(cluster.Selectors(kSecretsPath),
              ElementsAre("", "agent.quillmesh/expose=true,tier=db", "agent.quillmesh/secret-type,tier=db"));

  // Matched against the exposed copy, which carries the expose label whatever the Secret has.
  auto exposed = Get("?namespace=shop&labelSelector=" + kube::QueryEscape("agent.quillmesh/expose=true"));
  ASSERT_EQ(exposed.status, 200) << exposed.body;
  // cloud-db is missing here: the agent's API matches the labels the Secret really has, and the
  // backfill adds the expose label only after the list has returned.
  EXPECT_THAT(Names(exposed.json), ElementsAre("agent-1/lab-db", "agent-1/lab-web", "agent-1/reg", "agent-1/reg-db"));
}

TEST_F(ExposedSecretsTest, LegacySourceCanBeSwitchedOff) {
  ExposeCluster& cluster = Connect("agent-1");
  cluster.Set(kSecretsPath, {Secret("cloud", {{"agent.quillmesh/secret-type", "s3"}}, nullptr, {{"a", "1"}})});
  // An absent value means that the variable is unset, which is a different case from an empty
  // text.
  struct Case {
    std::optional<std::string> value;
    bool listed;
  };
  // " False " must be trimmed and lower-cased to count as off, while "off" is not among the
  // recognised words and leaves the source on.
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {" False ", false}, {"off", true}, {"0", false}}) {
    if (c.value)
      setenv(kLegacyVariable, c.value->c_str(), 1);
    else
      unsetenv(kLegacyVariable);
    // The cluster keeps recording across the loop, so the difference is what counts. A request
    // makes the registry's full list and the labelled list, which is 2, and the cloud list makes
    // it 3.
    const size_t lists_before = cluster.Selectors(kSecretsPath).size();
    auto r = Get("?namespace=shop");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Names(r.json), c.listed ? std::vector<std::string>{"agent-1/cloud"} : std::vector<std::string>{})
        << c.value.value_or("(unset)");
    // Switched off, the source asks the agent nothing.
    EXPECT_EQ(cluster.Selectors(kSecretsPath).size() - lists_before, c.listed ? 3u : 2u) << c.value.value_or("(unset)");
  }
}

TEST_F(ExposedSecretsTest, AgentsSortedCutToTheLimitAndFailuresReported) {
  // Stored with z before y, so the expected y, z order can come only from the handler's sort.
  Connect("a-1").Set(kSecretsPath, {
                                       Secret("z", {{"agent.quillmesh/expose", "true"}}, nullptr, nullptr),
                                       Secret("y", {{"agent.quillmesh/expose", "true"}}, nullptr, nullptr),
                                   });
  // Kept by reference because its Secret lists are made to fail later in the test.
  ExposeCluster& b = Connect("b-2");
  b.Set(kSecretsPath, {Secret("x", {{"agent.quillmesh/expose", "true"}}, nullptr, nullptr)});
  // Stored, never connected: its lists cannot be made.
  ASSERT_TRUE(road_->StoreAgent("c-3"));

  auto all = Get("?namespace=shop");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_THAT(Names(all.json), ElementsAre("a-1/y", "a-1/z", "b-2/x"));
  // The offline agent's failures, each text once (these texts name the request's URL, so the
  // lists do not fail alike).
  ASSERT_FALSE(all.json["errors"].empty()) << all.body;
  // insert reports false in its second member for a text that is already there, which is how a
  // repeated error is caught.
  std::set<std::string> texts;
  for (const auto& e : all.json["errors"]) {
    EXPECT_EQ(e["agentId"], "c-3") << all.body;
    EXPECT_THAT(e["error"].get<std::string>(), StartsWith("failed to list resources via provider: "));
    EXPECT_TRUE(texts.insert(e["error"].get<std::string>()).second) << "repeated: " << all.body;
  }

  // Sorted by agent first, the three items lose b-2/x at a limit of 2, and the answer repeats the
  // limit that was applied.
  auto cut = Get("?namespace=shop&limit=2");
  EXPECT_THAT(Names(cut.json), ElementsAre("a-1/y", "a-1/z"));
  EXPECT_EQ(cut.json["limit"], 2);

  auto one = Get("?namespace=shop&agentID=b-2");
  // Compares the envelope as text: the order of members and the absence of errors. The resource
  // part is taken from the answer itself, so its content is not checked here.
  EXPECT_EQ(one.body,
            R"({"items":[{"resource":)" + DumpJson(Resource(one.json, "x")) + R"(,"agentId":"b-2"}],"limit":50})");

  // A named agent that fails is still a 200, with its failures as errors.
  auto offline = Get("?namespace=shop&agentID=c-3");
  EXPECT_EQ(offline.status, 200);
  EXPECT_THAT(offline.json["items"], IsEmpty());
  // c-3 is the one failing agent, so asking for it alone must report the same failures as asking
  // for all.
  EXPECT_EQ(offline.json["errors"], all.json["errors"]) << offline.body;

  // An agent whose API refuses the Secret lists: the three alike failures make one entry.
  b.Fail(kSecretsPath);
  auto refused = Get("?namespace=shop&agentID=b-2");
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(refused.json["items"], IsEmpty());
  // The ConfigMap list still works for this agent; the failures come from its Secret lists, one
  // per source.
  ASSERT_EQ(refused.json["errors"].size(), 1u) << refused.body;
  EXPECT_EQ(refused.json["errors"][0]["agentId"], "b-2");
  EXPECT_THAT(refused.json["errors"][0]["error"].get<std::string>(), ::testing::HasSubstr("agent side failure"));
  auto rest = Get("?namespace=shop");
  // The failing b-2 loses its items, while those of a-1 are answered as before.
  EXPECT_THAT(Names(rest.json), ElementsAre("a-1/y", "a-1/z"));
}

// Namespaces with path parts must be refused as failed lists, with status 200 and errors, and must
// not lead to a request for another path.
TEST_F(ExposedSecretsTest, NamespaceCannotReachOtherPaths) {
  ExposeCluster& cluster = Connect("agent-1");
  // This is where an unguarded join would arrive: "/api/v1/namespaces/shop/../../secrets" resolves
  // to "/api/v1/secrets". The stored Secret would then appear among the items.
  cluster.Set("/api/v1/secrets", {Secret("elsewhere", {{"agent.quillmesh/expose", "true"}}, nullptr, nullptr)});
  for (const char* ns : {"shop/../..", "..", "shop%2F..", "a/b"}) {
    // Escaped so that the handler receives each text exactly as written, including the literal
    // "%2F" in the third one.
    auto r = Get("?namespace=" + kube::QueryEscape(ns));
    EXPECT_EQ(r.status, 200) << ns;
    EXPECT_THAT(r.json["items"], IsEmpty()) << ns << ": " << r.body;
    EXPECT_FALSE(r.json["errors"].empty()) << ns << ": " << r.body;
  }
  // The agent's informers may list whole kinds in the background; no request may name a
  // namespace, let alone one of these.
  for (const auto& path : cluster.Paths()) EXPECT_EQ(path.find("/namespaces/"), std::string::npos) << path;
}

// The log entries of the endpoint, read back from the process logger's output.
class ExposedSecretsLogTest : public ExposedSecretsTest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so a broken capture ends the test before a server is started.
    ASSERT_TRUE(log_.Ok());
    ExposedSecretsTest::SetUp();
  }
  std::string Text() { return log_.Text(); }
  std::vector<Json> Entries(std::string_view msg) { return log_.Entries(msg); }
  // Being a member, it is constructed before SetUp runs, so it is in place before the handler and
  // the server are made.
  velka::testing::LogCapture log_;
};

// Drives the handler's warning and debug messages in one request, then searches the whole log for
// the Secrets' values.
TEST_F(ExposedSecretsLogTest, SkippedEntriesAreLoggedAndSecretValuesNever) {
  ExposeCluster& cluster = Connect("agent-1");
  // Each hidden text has its own place: the last-applied annotation, the data, the stringData and,
  // for the second Secret, the data of a cloud Secret. A leak can thus be traced to its origin.
  Json with_everything = Secret("db", nullptr, {{"kubectl.kubernetes.io/last-applied-configuration", "applied-secret"}},
                                {{"password", "pw-secret"}});
  with_everything["stringData"] = {{"token", "string-secret"}};
  cluster.Set(kSecretsPath, {with_everything, Secret("cloud", {{"agent.quillmesh/secret-type", "s3"}}, nullptr,
                                                     {{"key", "gcs-key-value"}})});
  // Two entries name db, one of them without an owner. The invalid one must be skipped without
  // taking away what the valid one exposes.
  cluster.Set(kConfigMapsPath,
              {
                  RegistryConfigMap("reg-db", {{"secretName", "db"}, {"keys", "password"}, {"owner", "o"}}),
                  RegistryConfigMap("reg-no-owner", {{"secretName", "db"}, {"keys", "password"}}),
                  RegistryConfigMap("reg-ghost", {{"secretName", "ghost"}, {"keys", "a"}, {"owner", "o"}}),
              });
  auto r = Get("?namespace=shop", "req-exposed");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Names(r.json), ElementsAre("agent-1/cloud", "agent-1/db"));

  auto invalid = Entries("Skipping invalid exposure-registry entry");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["level"], "WARN");
  // The id sent with the request reaches the entry through the context-bound logger, which ties
  // the warning to its request.
  EXPECT_EQ(invalid[0]["request_id"], "req-exposed");
  EXPECT_EQ(invalid[0]["agentId"], "agent-1");
  EXPECT_EQ(invalid[0]["configMap"], "reg-no-owner");
  EXPECT_EQ(invalid[0]["error"], "registry configmap shop/reg-no-owner: owner is required");

  auto missing = Entries("Exposure-registry entry references a missing Secret");
  // One entry names "ghost", so one warning is expected.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["request_id"], "req-exposed");
  EXPECT_EQ(missing[0]["agentId"], "agent-1");
  EXPECT_EQ(missing[0]["namespace"], "shop");
  EXPECT_EQ(missing[0]["secret"], "ghost");

  auto legacy = Entries("Legacy cloud-secret backfill included secret");
  ASSERT_EQ(legacy.size(), 1u);
  // The backfill is reported at debug level, so the capture has to include that level for this to
  // be found.
  EXPECT_EQ(legacy[0]["level"], "DEBUG");
  EXPECT_EQ(legacy[0]["secret"], "cloud");

  // Covers the whole captured output, not just the entries read above, and looks for the plain and
  // the encoded form.
  const std::string text = Text();
  for (const char* hidden : {"pw-secret", "string-secret", "applied-secret", "gcs-key-value"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(text.find(Base64Encode(hidden)), std::string::npos) << hidden;
  }
}

// --- the pieces, without a server

TEST(ExposedSecretsPiecesTest, ExposedCopyOfARegistryEntry) {
  struct Case {
    std::string name;
    Json secret;
    expose::RegistryEntry entry;
    Json want_labels;
    Json want_annotations;
    Json want_data;
  };
  // The entry's fields are given by position: Secret name, keys, user name and owner, followed by
  // the namespace. In the first case "zz" has no data, so it stays in the annotation alone. In the
  // second the order "b,a" is kept as the entry gives it, and the label value "false" becomes
  // "true".
  const std::vector<Case> cases = {
      {"no label or annotation maps yet", Secret("s", nullptr, nullptr, {{"a", "1"}, {"b", "2"}}),
       expose::RegistryEntry{"s", {"b", "zz"}, "", "team", "shop"}, Json{{"agent.quillmesh/expose", "true"}},
       Json{{"agent.quillmesh/expose-keys", "b,zz"}, {"agent.quillmesh/expose-owner", "team"}},
       Json{{"b", Base64Encode("2")}}},
      {"own keys replaced, user name set, other metadata kept",
       Secret("s", {{"app", "db"}, {"agent.quillmesh/expose", "false"}},
              {{"agent.quillmesh/expose-keys", "a,b"}, {"agent.quillmesh/expose-username", "old"}, {"note", "n"}},
              {{"a", "1"}, {"b", "2"}}),
       expose::RegistryEntry{"s", {"b", "a"}, "new", "team", "shop"},
       Json{{"app", "db"}, {"agent.quillmesh/expose", "true"}},
       Json{{"agent.quillmesh/expose-keys", "b,a"},
            {"agent.quillmesh/expose-username", "new"},
            {"note", "n"},
            {"agent.quillmesh/expose-owner", "team"}},
       Json{{"a", Base64Encode("1")}, {"b", Base64Encode("2")}}},
  };
  for (const auto& c : cases) {
    auto source = kube::Object::FromJson(c.secret);
    ASSERT_TRUE(source);
    // Compared with the text after the call, to prove that the exposed form is built on a copy and
    // the source keeps its labels and data.
    const std::string before = (*source)->Text();
    auto exposed = buildExposedFromEntry(**source, c.entry);
    ASSERT_TRUE(exposed) << c.name << ": " << exposed.error().Message();
    const Json& doc = (*exposed)->Doc();
    EXPECT_TRUE(SameJson(doc["metadata"]["labels"], c.want_labels)) << c.name;
    EXPECT_TRUE(SameJson(doc["metadata"]["annotations"], c.want_annotations)) << c.name;
    EXPECT_TRUE(SameJson(doc["data"], c.want_data)) << c.name;
    // The copy is built from plain JSON again, so its kind has to be attached anew; this checks
    // that it was.
    EXPECT_EQ((*exposed)->Typed(), &kube::kinds::Secret()) << c.name;
    EXPECT_EQ((*source)->Text(), before) << c.name;
  }
}

// Covers the helpers that need no agent, with the edge cases that are tedious to reach over HTTP.
TEST(ExposedSecretsPiecesTest, SelectorsErrorsAndTheLegacySwitch) {
  EXPECT_EQ(andSelectors({"agent.quillmesh/expose=true", ""}), "agent.quillmesh/expose=true");
  // Empty texts at the start and in the middle must leave no stray comma.
  EXPECT_EQ(andSelectors({"", "a=b", "", "c"}), "a=b,c");
  EXPECT_EQ(andSelectors({"", ""}), "");
  EXPECT_EQ(itemKey("a", "shop", "s"), "a|shop|s");

  // Agent and text together make an entry a duplicate, and the first occurrence keeps its place.
  // The five entries shrink to three: b's "x" stays beside a's "x", and a's "y" stays too.
  EXPECT_EQ(dedupeAgentErrors({{"a", "x"}, {"b", "x"}, {"a", "x"}, {"a", "y"}, {"b", "x"}}),
            (std::vector<resource::AgentError>{{"a", "x"}, {"b", "x"}, {"a", "y"}}));

  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // "nope" begins with an off word and still leaves the switch on, which shows that the whole
  // value is compared.
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"", true},
                                         {"0", false},
                                         {"no", false},
                                         {"NO", false},
                                         {" False\t", false},
                                         {"off", true},
                                         {"1", true},
                                         {"nope", true}}) {
    if (c.value)
      setenv(kLegacyVariable, c.value->c_str(), 1);
    else
      unsetenv(kLegacyVariable);
    EXPECT_EQ(legacyCloudBackfillEnabled(), c.on) << c.value.value_or("(unset)");
  }
  // The variable belongs to the whole process and this test has no fixture to clean up after it,
  // so it must not be left set for others.
  unsetenv(kLegacyVariable);
}

}  // namespace
}  // namespace velka::http::handlers::k8s
