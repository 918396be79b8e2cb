/*
 * Drives the three routes over HTTP against a server with a real manager, and calls the parsing
 * and stub-building functions directly. Most HTTP tests put a fake channel under "agent-1" that
 * gives a fixed reply, post a body, then compare the answer and what was sent or registered; one
 * uses a real channel over a fake stream for time-outs and closing. Tables hold the cases, and an
 * expected text ending in '*' is compared as a prefix because the parser's own wording follows it.
 * The last fixture captures the process log to check which entries are written and that manifest
 * text stays out of them.
 */
#include "proxy/server/http/handlers/k8s_configs_handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "kubernetes/testing/fake_agent.h"
#include "proxy/agent/client/pending/registry.h"
#include "proxy/manager/manager.h"
#include "proxy/testing/agent_gateway.h"
#include "proxy/testing/rest_server_fixture.h"
#include "shared/base/json.h"
#include "shared/channel/channel.h"
#include "shared/http/router.h"
#include "shared/logger/logger.h"
#include "shared/testing/fake_channel.h"
#include "shared/testing/http_client.h"
#include "shared/testing/log_capture.h"

namespace velka::http::handlers {
namespace {

using velka::testing::Reply;
using velka::testing::FakeChannel;
using velka::testing::FakeChannelReplying;

constexpr const char* kSecret = "configs-test-secret";
constexpr const char* kApply = "/k8s-configs/apply";
constexpr const char* kDelete = "/k8s-configs/delete";
constexpr const char* kPatch = "/k8s-configs/patch";

// Equal as JSON values, whatever the order of members.
::testing::AssertionResult SameJson(const Json& got, const Json& want) {
  // Both sides are dumped and parsed again as nlohmann::json, which sorts object members by key,
  // so their order drops out of the comparison. The order of array elements still counts.
  auto a = nlohmann::json::parse(DumpJson(got));
  auto b = nlohmann::json::parse(DumpJson(want));
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got  " << a.dump() << "\nwant " << b.dump();
}

Json J(std::string_view text) {
  auto j = ParseJson(text);
  // This is a non-fatal check because the fatal ASSERT macros cannot be used in a function that
  // returns a value. Text that does not parse marks the test as failed and yields null.
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The default status 0 matches no expected status, so a request that got no answer also fails the
// caller's comparison.
struct Answer {
  int status = 0;
  std::string body;
};

// The REST server with these routes and a real agent manager over a nats-server record store.
class K8sConfigsHandlersTest : public velka::testing::RestServerTest {
 protected:
  K8sConfigsHandlersTest() : RestServerTest(kSecret) {}

  Answer Post(const std::string& path, const std::string& body, const std::string& request_id = "") {
    velka::testing::HttpHeaders h = {{"Content-Type", "application/json"}};
    // Without a given id the header is left out, so a test that checks the id on the agent's side
    // has to pass one.
    if (!request_id.empty()) h.emplace_back("X-Request-Id", request_id);
    auto r = rest_->Do("POST", path, h, body);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status, r->body};
  }

  // Connects "agent-1" through a channel that gives this same reply, or this failure, to each
  // request. Calling it again replaces the channel, which is how the tables change the reply
  // between cases; the returned pointer lets a test inspect what was sent.
  std::shared_ptr<FakeChannel> Agent(Result<channel::Message> reply) {
    auto ch = FakeChannelReplying(std::move(reply));
    manager_->SetAgentChannel("agent-1", ch);
    return ch;
  }

  // Fields left out of the query do not restrict it: {"agent-1"} lists that agent's objects of
  // every type, and {} lists everything.
  std::vector<pending::Result> Pending(pending::Query q) { return manager_->GetPendingRegistry()->List(q); }
};

// Dumps the body as text, so tests can compare it byte for byte and not merely as JSON.
std::string ErrorBody(std::string_view message) { return DumpJson(Json{{"error", std::string(message)}}); }

TEST_F(K8sConfigsHandlersTest, BodiesThatDoNotBindSendNothing) {
  // The agent is connected and would answer with success, so the empty Sent() at the end proves
  // that each body was refused before a message went out.
  auto ch = Agent(Reply("apply_config_response", R"({"resources":[]})"));
  const std::string apply_agent = "Key: 'ApplyConfigRequest.AgentID' Error:Field validation for 'AgentID' failed on the 'required' tag";
  const std::string apply_content = "Key: 'ApplyConfigRequest.Content' Error:Field validation for 'Content' failed on the 'required' tag";
  const std::string delete_agent = "Key: 'DeleteConfigRequest.AgentID' Error:Field validation for 'AgentID' failed on the 'required' tag";
  const std::string delete_content = "Key: 'DeleteConfigRequest.Content' Error:Field validation for 'Content' failed on the 'required' tag";
  // In the table, "null" binds as a record with nothing set and fails both required checks, while
  // an empty or blank body is "EOF". {"force":1,"agentId":7} has two misfits and reports force,
  // which comes first in the body. The patch case expects a text naming DeleteConfigRequest, the
  // record that delete and patch share.
  struct Case {
    const char* path;
    std::string body;
    std::string error;  // exact, or a prefix when it ends with '*'
  } cases[] = {
      {kApply, R"({"content":"kind: Pod"})", apply_agent},
      {kPatch, R"({"agentId":"agent-1"})", delete_content},
      {kDelete, R"({"namespace":"ns"})", delete_agent + "\n" + delete_content},
      {kApply, R"({"agentId":"","content":"","force":true})", apply_agent + "\n" + apply_content},
      {kApply, "null", apply_agent + "\n" + apply_content},
      {kApply, "", "EOF"},
      {kPatch, " \r\n ", "EOF"},
      {kApply, R"({"agentId":"agent-1","content":"x","registerPending":"true"})",
       "json: cannot unmarshal string into Go struct field ApplyConfigRequest.registerPending of type bool"},
      {kApply, R"({"force":1,"agentId":7})",
       "json: cannot unmarshal number into Go struct field ApplyConfigRequest.force of type bool"},
      {kDelete, R"({"agentId":"agent-1","content":true})",
       "json: cannot unmarshal bool into Go struct field DeleteConfigRequest.content of type string"},
      {kDelete, "[1]", "json: cannot unmarshal array into Go value of type models.DeleteConfigRequest"},
      {kApply, R"({"agentId":)", "[json.exception.parse_error*"},
  };
  for (const auto& tc : cases) {
    auto r = Post(tc.path, tc.body);
    EXPECT_EQ(r.status, 400) << tc.path << " " << tc.body;
    if (tc.error.back() == '*') {
      auto err = J(r.body).value("error", "");
      // rfind with position 0 can match only at the start, so a result of 0 means that the error
      // begins with the expected text less its '*'.
      EXPECT_EQ(err.rfind(tc.error.substr(0, tc.error.size() - 1), 0), 0u) << tc.body << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, ErrorBody(tc.error)) << tc.path << " " << tc.body;
    }
  }
  EXPECT_TRUE(ch->Sent().empty());
}

TEST_F(K8sConfigsHandlersTest, UnknownOrDisconnectedAgentsAreRefused) {
  models::AgentInfo stored;
  stored.AgentID = "stored-agent";
  // A saved record alone does not make an agent reachable: "stored-agent" is known to the manager
  // but has no channel, and is refused just like "nobody". "AGENT-1" shows that ids are compared
  // with regard to case, unlike the member names of the body.
  ASSERT_TRUE(manager_->SaveAgent(stored));
  auto ch = Agent(Reply("apply_config_response", "{}"));
  for (const char* path : {kApply, kDelete, kPatch}) {
    for (const char* agent : {"stored-agent", "nobody", "AGENT-1"}) {
      auto r = Post(path, DumpJson(Json{{"agentId", agent}, {"content", "kind: Pod"}}));
      EXPECT_EQ(r.status, 400) << path << " " << agent;
      EXPECT_EQ(r.body, ErrorBody("Agent not connected")) << path << " " << agent;
    }
  }
  // The one connected agent, "agent-1", must not receive commands meant for the others.
  EXPECT_TRUE(ch->Sent().empty());
}

TEST_F(K8sConfigsHandlersTest, EachCommandSendsItsMessageAndAnswersTheResources) {
  // The reply's own "count":9 must not show up in the answer. The handler counts the three
  // elements itself, the null and the empty object included, and passes unknown members such as
  // "extra" through in their order.
  const std::string reply = R"({"resources":[{"name":"a","kind":"Pod","extra":{"z":1,"a":[true]}},null,{}],"count":9})";
  // The type is deliberately none of the known ones: whatever is neither an error type nor the
  // GitOps type is read as a success.
  auto ch = Agent(Reply("whatever_response", reply));
  // The bodies cover how members bind. Names match in any case, and of "agentId":"other" followed
  // by "agentid":"agent-1" the later one wins, so the command reaches agent-1. Delete ignores
  // force and registerPending even with the wrong types. The patch body binds although text
  // follows its closing brace.
  struct Case {
    const char* path;
    std::string body;
    std::string type;
    std::string content;
  } cases[] = {
      {kApply, R"({"AGENTID":"agent-1","Content":"kind: Pod","Force":true,"namespace":"ns","unknown":1})", "apply_config",
       R"({"namespace":"ns","yamlContent":"kind: Pod","force":true})"},
      {kApply, R"({"agentId":"other","agentid":"agent-1","content":"a"})", "apply_config",
       R"({"namespace":"","yamlContent":"a","force":false})"},
      {kDelete, R"({"agentId":"agent-1","content":"kind: Pod","force":"ignored","registerPending":1})", "delete_config",
       R"({"namespace":"","yamlContent":"kind: Pod"})"},
      {kPatch, R"({"agentId":"agent-1","namespace":"db","content":"spec: {}"} trailing)", "patch_config",
       R"({"namespace":"db","yamlContent":"spec: {}"})"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Each case gets an id of its own, so the last check cannot pass on the id of an earlier
    // request.
    const std::string id = "req-" + std::to_string(++n);
    auto r = Post(tc.path, tc.body, id);
    EXPECT_EQ(r.status, 200) << tc.body;
    EXPECT_EQ(r.body, R"({"resources":[{"name":"a","kind":"Pod","extra":{"z":1,"a":[true]}},null,{}],"count":3})");
    auto sent = ch->Sent();
    // The fake keeps every message, so after case n it holds n of them. The check is fatal because
    // back() on an empty list is undefined.
    ASSERT_EQ(sent.size(), static_cast<size_t>(n));
    EXPECT_EQ(sent.back().Type, tc.type);
    // Compared as text, so the order of the members in the message is pinned too, as is the
    // absence of "force" from delete and patch.
    EXPECT_EQ(sent.back().Content, tc.content);
    EXPECT_EQ(ch->RequestIDs().back(), id);
  }
}

TEST(StatusForAgentError, FirstMatchingPhraseDecides) {
  // Two texts hold phrases for two statuses. "the object is invalid: its name is not found" gives
  // 404 since "not found" is tried before "is invalid", and "already exists and is invalid" gives
  // 409 for the same reason.
  struct Case {
    std::string text;
    int status;
  } cases[] = {
      {"pods \"x\" not found", 404},
      {"Not Found", 404},
      {"the object is invalid: its name is not found", 404},
      {"secrets is forbidden: user cannot create", 403},
      {"UnAuthorized", 403},
      {"configmaps \"c\" already exists", 409},
      {"Deployment.apps \"d\" is invalid: spec.replicas", 422},
      {"already exists and is invalid", 409},
      {"forbidden", 500},
      {"", 500},
      {"connection refused", 500},
  };
  for (const auto& tc : cases) EXPECT_EQ(statusForAgentError(tc.text), tc.status) << tc.text;
}

TEST_F(K8sConfigsHandlersTest, RepliesAndFailuresBecomeAnswers) {
  // The two 504 cases reach it by different routes: the first is a plain error recognised by the
  // words "request timeout after", the second lacks those words and is recognised by the wrapped
  // ErrDeadlineExceeded. The GitOps type sent in reply to a delete is decoded as an ordinary
  // success, since only apply branches on it, and so gives null resources.
  struct Case {
    std::string name;
    const char* path;
    Result<channel::Message> reply;
    int status;
    std::string body;  // exact, or the error's prefix when it ends with '*'
  } cases[] = {
      {"own error type, conflict", kApply, Reply("apply_config_error", "configmaps \"c\" already exists"), 409,
       ErrorBody("configmaps \"c\" already exists")},
      {"error text keeps its quotes", kDelete, Reply("delete_config_error", R"("Unauthorized")"), 403,
       ErrorBody(R"("Unauthorized")")},
      {"patch error without a known phrase", kPatch, Reply("patch_config_error", "boom"), 500, ErrorBody("boom")},
      {"plain error reply is a failure", kApply, Reply("error", "x is invalid"), 422, ErrorBody("x is invalid")},
      {"plain error reply to delete", kDelete, Reply("error", "unknown command"), 500, ErrorBody("unknown command")},
      {"another command's error type reads as success", kDelete, Reply("apply_config_error", "{}"), 200,
       R"({"resources":null,"count":0})"},
      {"error type compared exactly", kPatch, Reply("PATCH_CONFIG_ERROR", "null"), 200,
       R"({"resources":null,"count":0})"},
      {"gitops type is plain for delete", kDelete,
       Reply("apply_config_gitops_submitted", R"({"recordId":"r","tracking":[]})"), 200,
       R"({"resources":null,"count":0})"},
      {"no resources", kApply, Reply("apply_config_response", R"({"other":1})"), 200,
       R"({"resources":null,"count":0})"},
      {"empty resources", kPatch, Reply("patch_config_response", R"({"Resources":[]})"), 200,
       R"({"resources":[],"count":0})"},
      {"time-out", kApply, Fail("request timeout after 1m0s"), 504,
       ErrorBody("Failed to apply configuration: request timeout after 1m0s")},
      {"deadline", kPatch, Fail(Wrap(ErrDeadlineExceeded(), "waiting")), 504,
       ErrorBody("Failed to patch configuration: waiting: " + ErrDeadlineExceeded().Message())},
      {"closed channel", kDelete, Fail("channel closed while waiting for response"), 500,
       ErrorBody("Failed to delete configuration: channel closed while waiting for response")},
      {"empty content", kApply, Reply("apply_config_response", ""), 500,
       ErrorBody("Failed to parse agent response: unexpected end of JSON input")},
      {"broken content", kDelete, Reply("delete_config_response", "{\"resources\":"), 500,
       "Failed to parse agent response: *"},
      {"resources of the wrong type", kPatch, Reply("patch_config_response", R"({"resources":{"a":1}})"), 500,
       "Failed to parse agent response: json: cannot unmarshal object*"},
      {"resource that is no object", kApply, Reply("apply_config_response", R"({"resources":[{},"pod"]})"), 500,
       "Failed to parse agent response: json: cannot unmarshal string*"},
      {"content that is no object", kApply, Reply("apply_config_response", "[]"), 500,
       "Failed to parse agent response: json: cannot unmarshal array*"},
  };
  for (auto& tc : cases) {
    // A fresh channel per case carries that case's reply; the fixture and its server stay the same
    // for the whole table.
    Agent(tc.reply);
    auto r = Post(tc.path, R"({"agentId":"agent-1","content":"kind: Pod"})");
    EXPECT_EQ(r.status, tc.status) << tc.name;
    if (tc.body.back() == '*') {
      // If the body lacks an "error" member, value() returns "" and the prefix check fails instead
      // of throwing.
      auto err = J(r.body).value("error", "");
      EXPECT_EQ(err.rfind(tc.body.substr(0, tc.body.size() - 1), 0), 0u) << tc.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, tc.body) << tc.name;
    }
  }
}

TEST_F(K8sConfigsHandlersTest, RealChannelRepliesTimeOutsAndCloses) {
  channel::GRPCChannelOptions opts;
  // 200 ms keeps the time-out case below quick while leaving time for the scripted reply in the
  // first part.
  opts.request_timeout = std::chrono::milliseconds(200);
  auto agent = kclient::testing::NewFakeAgent("agent-1", opts);
  manager_->SetAgentChannel("agent-1", agent.channel);

  // The pushed reply repeats the id of the request it answers, which is what lets the channel hand
  // it to the waiting caller.
  agent.stream->SetResponder([](kclient::testing::FakeAgentStream& s, const kclient::testing::WireMessage& w) {
    s.Push("apply_config_response", R"({"resources":[{"kind":"Pod","name":"p"}]})", w.request_id);
  });
  auto ok = Post(kApply, R"({"agentId":"agent-1","content":"kind: Pod"})", "req-ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"resources":[{"kind":"Pod","name":"p"}],"count":1})");
  auto written = agent.stream->Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, "apply_config");
  // The client's X-Request-Id is what goes over the stream as the correlation id.
  EXPECT_EQ(written[0].correlation_id, "req-ok");

  // With no responder the stream takes the message but never replies, so the wait ends by the 200
  // ms limit, and that limit appears in the error text.
  agent.stream->SetResponder(nullptr);
  auto late = Post(kDelete, R"({"agentId":"agent-1","content":"kind: Pod"})");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, ErrorBody("Failed to delete configuration: request timeout after 200ms"));

  // The channel closes while the request waits for its reply.
  opts.request_timeout = std::chrono::minutes(5);
  auto agent2 = kclient::testing::NewFakeAgent("agent-1", opts);
  manager_->SetAgentChannel("agent-1", agent2.channel);
  // Post blocks until the answer is there, so it runs on a second thread while this one closes the
  // channel.
  auto waiting = std::async(std::launch::async, [&] { return Post(kPatch, R"({"agentId":"agent-1","content":"x"})"); });
  // Close() must come after the command was written. Closing sooner could catch the request before
  // it began to wait, which is not the case under test.
  agent2.stream->WaitWritten(1);
  agent2.channel->Close();
  auto closed = waiting.get();
  EXPECT_EQ(closed.status, 500);
  EXPECT_EQ(closed.body, ErrorBody("Failed to patch configuration: channel closed while waiting for response"));
}

// The first document lends its spec to a stub reported without one, and the blanks around its
// target namespace show where values are trimmed. The second has no spec, and its stringData is
// the text that the log test searches for.
constexpr const char* kRequestDocs =
    "apiVersion: agent.quillmesh/v1alpha1\n"
    "kind: DatabaseCluster\n"
    "metadata:\n"
    "  name: pg\n"
    "  namespace: ops\n"
    "spec:\n"
    "  target:\n"
    "    namespace: \" tenant-a \"\n"
    "  replicas: 3\n"
    "---\n"
    "apiVersion: v1\n"
    "kind: Secret\n"
    "metadata:\n"
    "  name: creds\n"
    "stringData:\n"
    "  password: hunter2\n";

TEST_F(K8sConfigsHandlersTest, AppliedObjectsBecomePendingStubs) {
  // Of the eight elements, four cannot become stubs: the Deployment is of an unsupported type, one
  // Pod has its name only under metadata, "a/b/c" is no valid apiVersion, and the last element is
  // null. That leaves the namespace, p1, pg and creds.
  const std::string resources = R"([
    {"kind":"Deployment","apiVersion":"apps/v1","name":"web","namespace":"x"},
    {"kind":"Pod","apiVersion":"v1","metadata":{"name":"only-meta"}},
    {"kind":"namespace","apiVersion":"v1","name":"team"},
    {"kind":"Pod","apiVersion":" v1 ","name":" p1 ","namespace":"a","labels":{"app":"x","tier":"","n":1},
     "annotations":{"a":"1"},"metadata":{"namespace":" b ","labels":{"app":"y"},"annotations":{}},
     "spec":{"containers":[]}},
    {"kind":"DatabaseCluster","apiVersion":"agent.quillmesh/v1alpha1","name":"pg","namespace":"ops"},
    {"kind":"Secret","apiVersion":"v1","name":"creds","namespace":"ops"},
    {"kind":"Pod","apiVersion":"a/b/c","name":"x"},
    null
  ])";
  Agent(Reply("apply_config_response", R"({"resources":)" + resources + "}"));
  // The request's namespace "ignored" must not appear in any stub. The object "team", reported
  // without a namespace, is expected under "default" instead.
  const std::string body =
      DumpJson(Json{{"agentId", "agent-1"}, {"namespace", "ignored"}, {"content", kRequestDocs}, {"registerPending", true}});
  auto r = Post(kApply, body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer reports all eight elements as the agent sent them; failing to become a stub does
  // not remove an object from it.
  EXPECT_EQ(J(r.body)["count"], 8);
  EXPECT_TRUE(SameJson(J(r.body)["resources"], J(resources)));

  auto all = Pending({"agent-1"});
  EXPECT_EQ(all.size(), 4u);
  // Every registered object carries these two labels, though buildPendingStub does not set them;
  // they are added on the way into the registry.
  const std::string pending_labels =
      R"("changerequest.quillmesh/pending":"true","changerequest.quillmesh/pending-source":"registry")";
  // The third case shows key and object apart: pg is found under "tenant-a", the trimmed target
  // namespace of its spec, while its metadata keeps "ops" and the spec keeps the blanks. That spec
  // came from the request. The Secret has none, because neither the reply nor its document held
  // one.
  struct Want {
    pending::Query query;
    std::string object;
  } wants[] = {
      {{"agent-1", "namespace", "default"},
       R"({"apiVersion":"v1","kind":"namespace","metadata":{"name":"team","namespace":"default","labels":{)" +
           pending_labels + "}}}"},
      {{"agent-1", "pod", "b"},
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p1","namespace":"b","labels":{"app":"y","n":"1",)" +
           pending_labels + R"(},"annotations":{"a":"1"}},"spec":{"containers":[]}})"},
      {{"agent-1", "cluster", "tenant-a"},
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","metadata":{"name":"pg","namespace":"ops",)"
       R"("labels":{)" + pending_labels + R"(}},"spec":{"replicas":3,"target":{"namespace":" tenant-a "}}})"},
      {{"agent-1", "cloudsecret", "ops"},
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds","namespace":"ops","labels":{)" +
           pending_labels + "}}}"},
  };
  for (const auto& w : wants) {
    auto got = Pending(w.query);
    // Fatal, because got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << w.query.ResourceType;
    EXPECT_EQ(got[0].AgentID, "agent-1");
    EXPECT_TRUE(SameJson(got[0].Object, J(w.object))) << w.query.ResourceType;
  }

  // The same objects again renew their entries rather than adding any.
  ASSERT_EQ(Post(kApply, body).status, 200);
  EXPECT_EQ(Pending({"agent-1"}).size(), 4u);

  // Without registerPending, delete and patch included, nothing is registered.
  manager_->GetPendingRegistry()->ClearAll();
  for (const char* path : {kApply, kDelete, kPatch}) {
    ASSERT_EQ(Post(path, DumpJson(Json{{"agentId", "agent-1"}, {"content", kRequestDocs}})).status, 200);
  }
  EXPECT_TRUE(Pending({}).empty());
}

TEST_F(K8sConfigsHandlersTest, ClusterChangeRequestStubsCarryTheirReferences) {
  // Three sources of references: c1 reports its own, c2 has a spec.resources without any text in
  // it, and c3 holds one YAML document there beside a number that is skipped. The kind of c3 is in
  // lower case and is still treated as a ClusterChangeRequest.
  const std::string resources = R"([
    {"kind":"ClusterChangeRequest","apiVersion":"agent.quillmesh/v1alpha1","name":"c1","namespace":"ops",
     "status":{"phase":"Open","observedRefs":[{"kind":" Pod ","extra":1},"junk"]}},
    {"kind":"ClusterChangeRequest","apiVersion":"agent.quillmesh/v1alpha1","name":"c2","namespace":"ops",
     "spec":{"resources":[5]},"status":{"phase":"Open"}},
    {"kind":"clusterchangerequest","apiVersion":"agent.quillmesh/v1alpha1","name":"c3","namespace":"ops",
     "spec":{"resources":["apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm\n",7]},"status":{"phase":"x"}}
  ])";
  Agent(Reply("apply_config_response", R"({"resources":)" + resources + "}"));
  auto r = Post(kApply, R"({"agentId":"agent-1","content":"kind: Pod","registerPending":true})");
  ASSERT_EQ(r.status, 200) << r.body;

  // Finds a stub by name, since the order of the listing is not relied on. A missing one is
  // recorded as a failure and null is returned, so the remaining checks still run.
  auto object = [&](const std::string& name) {
    for (auto& p : Pending({"agent-1", "clusterchangerequest", "ops"})) {
      if (p.Object["metadata"]["name"] == name) return p.Object;
    }
    ADD_FAILURE() << "no stub " << name;
    return Json();
  };
  // "junk" is gone, " Pod " is trimmed, the unknown member stays, and the three texts that were
  // missing are filled in as "".
  EXPECT_TRUE(SameJson(object("c1")["status"],
                       J(R"({"phase":"Open","observedRefs":[{"kind":"Pod","extra":1,"name":"","namespace":"","apiVersion":""}]})")));
  // No references means no status, so the reported phase "Open" is lost along with it, while the
  // spec is kept unchanged.
  EXPECT_FALSE(object("c2").contains("status"));
  EXPECT_TRUE(SameJson(object("c2")["spec"], J(R"({"resources":[5]})")));
  Json c3 = object("c3");
  EXPECT_EQ(c3["kind"], "clusterchangerequest");
  EXPECT_TRUE(SameJson(c3["status"], J(R"({"phase":"x","observedRefs":[{"apiVersion":"v1","kind":"ConfigMap","name":"cm"}]})")));
}

// Only the first document carries the GitOps label, written "TRUE" to show that the case of its
// value does not matter. The second must not turn up in the stubs.
constexpr const char* kGitOpsDocs =
    "apiVersion: v1\n"
    "kind: ConfigMap\n"
    "metadata:\n"
    "  name: cm\n"
    "  namespace: apps\n"
    "  labels:\n"
    "    changerequest.quillmesh/enabled: \"TRUE\"\n"
    "---\n"
    "apiVersion: v1\n"
    "kind: ConfigMap\n"
    "metadata:\n"
    "  name: plain\n";

TEST_F(K8sConfigsHandlersTest, GitOpsSubmissionsAnswerPendingChangeRequests) {
  // The second entry has an empty name and spells its member "Namespace". It must still get a stub
  // in the answer, but it cannot be registered.
  Agent(Reply("apply_config_gitops_submitted",
              R"({"recordId":"rec-1","mode":"","tracking":[{"namespace":"","name":"ccr-1"},{"Namespace":"gitops","name":""}]})"));
  auto r = Post(kApply, DumpJson(Json{{"agentId", "agent-1"}, {"content", kGitOpsDocs}, {"registerPending", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The expected document is the first one up to the separator, without the newline that stood
  // before the dashes.
  const std::string doc = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm\n  namespace: apps\n  labels:\n"
                          "    changerequest.quillmesh/enabled: \"TRUE\"";
  // The reply's mode is empty, and the stubs are expected to say "gitops" in its place, here and
  // in the status.
  Json spec = Json{{"action", "apply"}, {"delivery", {{"type", "gitops"}}}, {"resources", {doc}}};
  Json status = J(R"({"deliveryType":"gitops","message":"Awaiting GitOps reconciliation",)"
                  R"("observedRefs":[{"apiVersion":"v1","kind":"ConfigMap","name":"cm","namespace":"apps"}],"phase":"Pending"})");
  // A built stub repeats name and namespace at the top level beside metadata. Registration needs
  // that, since buildPendingStub reads the name from the top level alone. This entry has no
  // namespace, so metadata has no such member.
  Json first = J(R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"ClusterChangeRequest","metadata":{)"
                 R"("annotations":{"changerequest.quillmesh/record-id":"rec-1"},"labels":{"changerequest.quillmesh/agent":"agent-1",)"
                 R"("changerequest.quillmesh/ccr":"ccr-1","changerequest.quillmesh/pending":"true"}},"name":"ccr-1","namespace":""})");
  first["spec"] = spec;
  first["status"] = status;
  // Without a name there is neither metadata.name nor the label that would hold it, while the
  // top-level name stays as an empty text.
  Json second = J(R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"ClusterChangeRequest","metadata":{)"
                  R"("annotations":{"changerequest.quillmesh/record-id":"rec-1"},"labels":{"changerequest.quillmesh/agent":"agent-1",)"
                  R"("changerequest.quillmesh/pending":"true"},"namespace":"gitops"},"name":"","namespace":"gitops"})");
  second["spec"] = spec;
  second["status"] = status;
  EXPECT_TRUE(SameJson(J(r.body), Json{{"resources", {first, second}}, {"count", 2}}));

  // Only the named stub is registered, under the fallback namespace.
  auto all = Pending({"agent-1"});
  ASSERT_EQ(all.size(), 1u);
  auto registered = Pending({"agent-1", "clusterchangerequest", "default"});
  ASSERT_EQ(registered.size(), 1u);
  // The registered copy differs from the stub in the answer: "default" fills in the missing
  // namespace, the registry's source label is added, and the top-level name and namespace are
  // gone.
  Json want = J(R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"ClusterChangeRequest","metadata":{"name":"ccr-1",)"
                R"("namespace":"default","labels":{"changerequest.quillmesh/agent":"agent-1","changerequest.quillmesh/ccr":"ccr-1",)"
                R"("changerequest.quillmesh/pending":"true","changerequest.quillmesh/pending-source":"registry"},)"
                R"("annotations":{"changerequest.quillmesh/record-id":"rec-1"}}})");
  want["spec"] = spec;
  // The status is equal to that of the answer even though observedRefs was removed from the copy;
  // the references were derived again from spec.resources with the same outcome.
  want["status"] = status;
  EXPECT_TRUE(SameJson(registered[0].Object, want));
}

TEST_F(K8sConfigsHandlersTest, GitOpsEdgeCases) {
  // Documents without the GitOps mark: no resources, no references, and no status once registered.
  Agent(Reply("apply_config_gitops_submitted", R"({"recordId":"","mode":" pr ","tracking":[{"namespace":"n","name":"c"}]})"));
  auto r = Post(kApply, DumpJson(Json{{"agentId", "agent-1"}, {"namespace", "fallback"}, {"content", "kind: ConfigMap\nmetadata:\n  name: x"},
                                      {"registerPending", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The mode " pr " arrives trimmed as "pr". The namespace "n" of the tracking entry is used even
  // though the request names "fallback".
  Json stub = J(r.body)["resources"][0];
  EXPECT_TRUE(SameJson(stub["spec"], J(R"({"action":"apply","delivery":{"type":"pr"},"resources":[]})")));
  EXPECT_TRUE(SameJson(stub["status"], J(R"({"deliveryType":"pr","message":"Awaiting GitOps reconciliation","phase":"Pending"})")));
  // The record id is empty, so there is no annotation to hold it and no annotations member either.
  EXPECT_FALSE(stub["metadata"].contains("annotations"));
  auto registered = Pending({"agent-1", "clusterchangerequest", "n"});
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_FALSE(registered[0].Object.contains("status"));

  // A request namespace stands in for an entry without one; without registerPending nothing is kept.
  manager_->GetPendingRegistry()->ClearAll();
  Agent(Reply("apply_config_gitops_submitted", R"({"tracking":[{"name":"c"}]})"));
  r = Post(kApply, R"({"agentId":"agent-1","namespace":" fallback ","content":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(J(r.body)["resources"][0]["namespace"], "fallback");
  EXPECT_TRUE(Pending({}).empty());

  // A reply without tracking entries gives "resources":[], not null, because the handler starts
  // from an empty array. The failing cases cover blank content, a wrong type at the top level, a
  // wrong type inside an entry, and cut-off JSON.
  struct Case {
    std::string content;
    int status;
    std::string body;  // exact, or the error's prefix when it ends with '*'
  } cases[] = {
      {R"({"recordId":"r","tracking":[]})", 200, R"({"resources":[],"count":0})"},
      {"null", 200, R"({"resources":[],"count":0})"},
      {"", 500, ErrorBody("Failed to parse agent response: unexpected end of JSON input")},
      {R"({"tracking":"x"})", 500, "Failed to parse agent response: json: cannot unmarshal string*"},
      {R"({"tracking":[{"name":3}]})", 500, "Failed to parse agent response: json: cannot unmarshal number*"},
      {R"({"recordId":)", 500, "Failed to parse agent response: *"},
  };
  for (const auto& tc : cases) {
    Agent(Reply("apply_config_gitops_submitted", tc.content));
    r = Post(kApply, R"({"agentId":"agent-1","content":"x","registerPending":true})");
    EXPECT_EQ(r.status, tc.status) << tc.content;
    if (tc.body.back() == '*') {
      auto err = J(r.body).value("error", "");
      EXPECT_EQ(err.rfind(tc.body.substr(0, tc.body.size() - 1), 0), 0u) << tc.content << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, tc.body) << tc.content;
    }
  }
  // Every case asked for registration, yet none had a stub to register.
  EXPECT_TRUE(Pending({}).empty());
}

TEST(BuildPendingStub, RefusesWhatCannotBeAStub) {
  // The cases follow the order of the checks: kind and apiVersion, the form of apiVersion, the
  // type, then the name. Core kinds have an empty group, hence the leading slash in "/v1,
  // Kind=Foo". The last case has a blank top-level name, and metadata.name does not stand in for
  // it.
  struct Case {
    std::string resource;
    std::string error;
  } cases[] = {
      {R"({"apiVersion":"v1","name":"x"})", "missing kind or apiVersion in apply response"},
      {R"({"kind":"Pod","apiVersion":"  ","name":"x"})", "missing kind or apiVersion in apply response"},
      {"null", "missing kind or apiVersion in apply response"},
      {R"({"kind":"Pod","apiVersion":"a/b/c","name":"x"})",
       "invalid apiVersion a/b/c: unexpected GroupVersion string: a/b/c"},
      {R"({"kind":"Foo","apiVersion":"v1","name":"x"})", "unsupported resource kind /v1, Kind=Foo"},
      {R"({"kind":"Deployment","apiVersion":"apps/v1","name":"x"})", "unsupported resource kind apps/v1, Kind=Deployment"},
      {R"({"kind":"Pod","apiVersion":"v1","name":" ","metadata":{"name":"m"}})", "missing resource name for kind /v1, Kind=Pod"},
  };
  for (const auto& tc : cases) {
    auto stub = buildPendingStub("a", "default", J(tc.resource), std::nullopt);
    ASSERT_FALSE(stub) << tc.resource;
    EXPECT_EQ(stub.error().Message(), tc.error);
  }
}

TEST(BuildPendingStub, KeysFollowTheWorkloadNamespace) {
  // A key reads agent|type|namespace|name. For the first and third case the namespace comes from
  // the spec; with an empty spec the reported "ns" is used; the Node, reported without a
  // namespace, gets the default "dflt" like anything else.
  struct Case {
    std::string resource;
    std::string key;
  } cases[] = {
      {R"({"kind":"DatabaseCluster","apiVersion":"agent.quillmesh/v1alpha1","name":"c","spec":{"namespace":"legacy"}})",
       "a|cluster|legacy|c"},
      {R"({"kind":"DatabaseCluster","apiVersion":"agent.quillmesh/v1alpha1","name":"c","namespace":"ns","spec":{}})",
       "a|cluster|ns|c"},
      {R"({"kind":"AppBundle","apiVersion":"agent.quillmesh/v1alpha1","name":"b","spec":{"targetNamespace":"t"}})",
       "a|appbundle|t|b"},
      // A kind matched without regard to case is no intent object.
      {R"({"kind":"appbundle","apiVersion":"agent.quillmesh/v1alpha1","name":"b","spec":{"targetNamespace":"t"}})",
       "a|appbundle|dflt|b"},
      {R"({"kind":"Node","apiVersion":"v1","name":"n1"})", "a|node|dflt|n1"},
  };
  for (const auto& tc : cases) {
    auto stub = buildPendingStub("a", "dflt", J(tc.resource), std::nullopt);
    // The streamed text is evaluated only when the check fails, so error() is not called on a stub
    // that was built.
    ASSERT_TRUE(stub) << tc.resource << ": " << stub.error().Message();
    EXPECT_EQ(stub->key.String(), tc.key);
  }
}

TEST(ParseRequestSpecs, IndexesTheSpecOfEachDocument) {
  EXPECT_FALSE(parseRequestSpecs(" \n\t").has_value());
  // Two documents share the identity v1/A/one, and the later spec wins. The dashes that open the
  // text have no newline before them and stay in the first piece, which still parses. The JSON
  // document is indexed under the trimmed "g/v". The last three are left out: a spec that is plain
  // text, a document without apiVersion and kind, and one that does not parse.
  const std::string text =
      "---\n"
      "apiVersion: v1\nkind: A\nmetadata:\n  name: one\nspec:\n  v: 1\n"
      "--- # the rest of the separator line starts the next piece\n"
      "apiVersion: v1\nkind: A\nmetadata:\n  name: one\nspec:\n  v: 2\n"
      "\n---\n"
      "{\"apiVersion\":\" g/v \",\"kind\":\"B\",\"metadata\":{\"name\":\"two\"},\"spec\":{\"w\":true}}\n"
      "---\n"
      "apiVersion: v1\nkind: C\nmetadata:\n  name: no-spec\nspec: text\n"
      "---\n"
      "metadata:\n  name: no-kind\nspec:\n  v: 3\n"
      "---\n"
      ": broken : yaml : [\n";
  auto index = parseRequestSpecs(text);
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->size(), 2u);
  EXPECT_TRUE(SameJson(index->at({"v1", "A", "one"}), J(R"({"v":2})")));
  EXPECT_TRUE(SameJson(index->at({"g/v", "B", "two"}), J(R"({"w":true})")));
}

TEST(ValueText, ReadsValuesAsText) {
  Json v = J(R"({"s":"x","n":12,"f":1.5,"b":false,"z":null,"l":[1],"o":{"a":1}})");
  EXPECT_EQ(getString(nullptr), "");
  EXPECT_EQ(getString(&v["z"]), "");
  EXPECT_EQ(getString(&v["s"]), "x");
  EXPECT_EQ(getString(&v["n"]), "12");
  EXPECT_EQ(getString(&v["f"]), "1.5");
  EXPECT_EQ(getString(&v["b"]), "false");
  EXPECT_EQ(getString(&v["l"]), "[1]");
  Json m = J(R"({"a":"1","b":"","c":null,"d":true})");
  // The empty text and the null are dropped, while the boolean is kept in its written form.
  EXPECT_EQ(toStringMap(&m), (std::map<std::string, std::string>{{"a", "1"}, {"d", "true"}}));
  EXPECT_TRUE(toStringMap(&v["l"]).empty());
  EXPECT_TRUE(toStringMap(nullptr).empty());
}

// The log entries of the handlers, read back from the process logger's output.
class K8sConfigsLogTest : public K8sConfigsHandlersTest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp runs: a fatal failure here makes GoogleTest skip the test
    // body, so no test goes on without a working capture.
    ASSERT_TRUE(log_.Ok());
    K8sConfigsHandlersTest::SetUp();
  }
  std::string Text() { return log_.Text(); }
  std::vector<Json> Entries(std::string_view msg) { return log_.Entries(msg); }
  velka::testing::LogCapture log_;
};

TEST_F(K8sConfigsLogTest, EntriesCarryTheRequestAndNoManifestText) {
  // The Secret becomes a stub and the unknown kind is skipped, so one request produces both the
  // upsert entry and the skip entry.
  Agent(Reply("apply_config_response",
              R"({"resources":[{"kind":"Secret","apiVersion":"v1","name":"creds","namespace":"ops"},{"kind":"Nope","apiVersion":"v1","name":"n"}]})"));
  const std::string body = DumpJson(Json{{"agentId", "agent-1"}, {"content", kRequestDocs}, {"registerPending", true}});
  ASSERT_EQ(Post(kApply, body, "req-log").status, 200);
  Agent(Reply("apply_config_error", "secrets \"creds\" already exists"));
  ASSERT_EQ(Post(kApply, body, "req-err").status, 409);
  // The reply is cut short and holds the same password text as the manifest, so the check below
  // also covers what the handler logs about a reply it cannot parse.
  const std::string broken = R"({"resources":[{"password":"hunter2"})";
  Agent(Reply("apply_config_response", broken));
  ASSERT_EQ(Post(kApply, body, "req-bad").status, 500);
  Agent(Reply("delete_config_response", "hunter2"));
  ASSERT_EQ(Post(kDelete, body).status, 500);
  Agent(Fail("request timeout after 1m0s"));
  ASSERT_EQ(Post(kPatch, body, "req-late").status, 504);

  // Searches the whole output, not just single entries: neither the request's manifests nor the
  // two replies that failed to decode may leave that text in the log.
  EXPECT_EQ(Text().find("hunter2"), std::string::npos);
  auto content = Entries("operationContent");
  // Three, because three apply requests were posted; delete and patch do not write this entry. The
  // size in it is that of the YAML text, not of the JSON body around it.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["yamlContentBytes"], std::string(kRequestDocs).size());
  EXPECT_EQ(content[0]["level"], "DEBUG");

  auto registered = Entries("Registered pending resources");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["agentId"], "agent-1");
  // One of the two reported objects was registered, and the count leaves out the skipped one.
  EXPECT_EQ(registered[0]["count"], 1);
  EXPECT_EQ(registered[0]["request_id"], "req-log");
  EXPECT_EQ(registered[0]["logger"], "proxy.server.http.handlers.k8s_configs_handlers");
  auto upserted = Entries("Upserting pending stub");
  ASSERT_EQ(upserted.size(), 1u);
  EXPECT_EQ(upserted[0]["key"], "agent-1|cloudsecret|ops|creds");
  auto skipped = Entries("Skipping pending stub");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["error"], "unsupported resource kind /v1, Kind=Nope");

  auto refused = Entries("k8s-configs agent error");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["path"], "/k8s-configs/apply");
  EXPECT_EQ(refused[0]["status"], 409);
  EXPECT_EQ(refused[0]["detail"], "secrets \"creds\" already exists");
  EXPECT_EQ(refused[0]["request_id"], "req-err");

  auto undecodable = Entries("failed to unmarshal agent response");
  // Apply and delete log a reply that does not decode under different messages, so each is
  // expected exactly once.
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0]["contentLength"], broken.size());
  EXPECT_EQ(Entries("Failed to unmarshal response content").size(), 1u);
  auto failed = Entries("k8s-configs request failed");
  // The two replies that failed to decode each end in this entry as well, in the order of the
  // requests; the second belongs to the delete.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["path"], "/k8s-configs/delete");

  auto transport = Entries("k8s-configs transport failure");
  ASSERT_EQ(transport.size(), 1u);
  EXPECT_EQ(transport[0]["status"], 504);
  EXPECT_EQ(transport[0]["request_id"], "req-late");
}

}  // namespace
}  // namespace velka::http::handlers
