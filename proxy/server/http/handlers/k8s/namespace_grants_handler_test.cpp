/*
 * Checks the namespace grant code at two levels. The first tests call the free functions directly
 * with literal input: typed errors, repeated agent failures, JSON output and registry values. The
 * endpoint tests then send HTTP requests to the REST server while scripted agents sit on their
 * channels. There a request becomes a command to the agent, the script supplies the reply, and a
 * test compares the HTTP answer and, in several tests, the messages written to the agent. An agent
 * has to be connected and its script set before the request is posted, since the post waits for
 * the reply.
 */
#include "proxy/server/http/handlers/k8s/namespace_grants_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kubernetes/kube/object.h"
#include "proxy/server/http/handlers/k8s/agent_command_test_util.h"
#include "shared/logger/logger.h"
#include "shared/testing/log_capture.h"

namespace velka::http::handlers::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AgentCommandTest;
using testing::RegistryConfigMap;
using testing::Reply;
using testing::ScriptedAgent;

// Keys are matched without regard to case but the code's value is compared exactly, so
// "Code":"not_found" gives 404 while "code":"NOT_FOUND" gives 500. An unknown or absent code still
// passes the agent's text on. Content that is not a usable object comes back whole with 500, down
// to the empty string.
TEST(ClassifyAgentTypedErrorTest, StatusAndMessage) {
  struct Case {
    std::string content;
    int status;
    std::string message;
  };
  // Named because the expected message is the content itself. The empty text also cancels the
  // code: the answer is 500 although "not_found" alone would mean 404.
  const std::string empty_text = R"({"code":"not_found","error":""})";
  // A code of the wrong type spoils the whole object, so the answer is the full content and not
  // the text "x".
  const std::string wrong_type = R"({"code":7,"error":"x"})";
  for (const auto& c : std::vector<Case>{
           {R"({"code":"not_found","error":"x"})", 404, "x"},
           {R"({"code":"install_managed","error":"managed by the installer"})", 422, "managed by the installer"},
           {R"({"code":"NOT_FOUND","error":"x"})", 500, "x"},
           {R"({"code":"conflict","error":"busy"})", 500, "busy"},
           {R"({"error":"no code"})", 500, "no code"},
           {R"({"Code":"not_found","ERROR":"folded keys"})", 404, "folded keys"},
           {empty_text, 500, empty_text},
           {wrong_type, 500, wrong_type},
           {"agent exploded", 500, "agent exploded"},
           {"", 500, ""},
           {"null", 500, "null"},
           {R"(["not_found","x"])", 500, R"(["not_found","x"])"},
       }) {
    auto [status, message] = classifyAgentTypedError(c.content);
    EXPECT_EQ(status, c.status) << c.content;
    EXPECT_EQ(message, c.message) << c.content;
  }
}

// A repeat needs both agent and text to match. Of the five failures here "b|x" stays although "x"
// was already seen for a, and "a|y" stays although a was already seen; the second "a|x" and "b|x"
// go, which leaves three in order of first appearance.
TEST(ToAgentListErrorsTest, DropsLaterRepeatsOfAgentAndText) {
  using resource::AgentError;
  auto got = toAgentListErrors({{"a", "x"}, {"b", "x"}, {"a", "x"}, {"a", "y"}, {"b", "x"}});
  std::vector<std::string> flat;
  // Joined into one string per failure so that a single matcher checks both fields and the order.
  for (const auto& e : got) flat.push_back(e.AgentID + "|" + e.Error);
  EXPECT_THAT(flat, ElementsAre("a|x", "b|x", "a|y"));
  EXPECT_TRUE(toAgentListErrors({}).empty());
}

// The output is compared as text, which fixes the order of the keys as well as which ones are left
// out. A client can rely on "items" being there even with nothing to show.
TEST(NamespaceGrantsJsonTest, KeysAndOmission) {
  NamespaceGrantsResponse empty;
  EXPECT_EQ(DumpJson(ToJson(empty)), R"({"items":[]})");

  NamespaceGrantsResponse full;
  // Number 0 and the five empty strings that follow the state have to vanish from the output,
  // leaving three keys.
  full.Items.push_back({"a1", "prod", "granted", 0, "", "", "", ""});
  // Every optional field is set, so this item shows the full key order.
  full.Items.push_back({"a1", "qa", "throttled", 9, "https://git/pr/9", "grant/qa", "breaker", "2024-05-01T10:00:00Z"});
  full.Errors.push_back({"a2", "boom"});
  EXPECT_EQ(DumpJson(ToJson(full)),
            R"({"items":[{"agentId":"a1","namespace":"prod","state":"granted"},)"
            R"({"agentId":"a1","namespace":"qa","state":"throttled","prNumber":9,"prUrl":"https://git/pr/9",)"
            R"("branch":"grant/qa","reason":"breaker","lastUpdate":"2024-05-01T10:00:00Z"}],)"
            R"("errors":[{"agentId":"a2","error":"boom"}]})");
}

// The registry entries as items, with the WARN entries read back from the process logger.
class GrantItemsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test reads entries from a
  // capture that did not start.
  void SetUp() override { ASSERT_TRUE(log_.Ok()); }
  std::vector<Json> Entries(std::string_view msg) { return log_.Entries(msg); }
  // Wraps a ConfigMap as if it had been listed from the agent. The check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value; JSON that does not parse is reported
  // and leaves a null object in the wrapper.
  static resource::ResourceWrapper Listed(const std::string& agent, const Json& cm) {
    auto obj = kube::Object::FromJson(cm);
    EXPECT_TRUE(obj.has_value());
    return {obj.value_or(nullptr), agent};
  }
  // Level "info" lies below WARN, so the entries about skipped values are captured.
  velka::testing::LogCapture log_{"info"};
};

// Nine values go in: four become items and five are logged. The sort runs over all ConfigMaps
// together, so "alpha" from grants-2 comes before "dev" and "prod" from grants-1. A ConfigMap
// without data adds neither an item nor a log entry.
TEST_F(GrantItemsTest, SortedItemsAndSkippedValues) {
  // The state check ignores blanks at the ends but not case: " pending " is accepted and keeps its
  // blanks in the item, while "Granted" is refused. An unlisted state such as "deleted", an empty
  // value, text that is not JSON and a value that is not a string are refused too.
  const std::vector<resource::ResourceWrapper> config_maps = {
      Listed("a2", RegistryConfigMap("agent-ns", "grants-1",
                                   {{"prod", R"({"state":"granted","prNumber":4,"payload":{"k":"v"}})"},
                                    {"stage", R"({"state":"Granted"})"},
                                    {"dev", R"({"state":" pending "})"}})),
      Listed("a10", RegistryConfigMap("agent-ns", "grants", {{"zeta", R"({"state":"revoking"})"}})),
      Listed("a2", RegistryConfigMap("other-ns", "grants-2",
                                   {{"blank", ""}, {"junk", "not json"}, {"gone", R"({"state":"deleted"})"},
                                    {"number", 5}, {"alpha", R"({"state":"throttled","reason":"r"})"}})),
      Listed("a2", Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "no-data"}}}}),
  };
  const auto log = logger::GetLogger("namespace_grants_handler");
  auto items = grantItemsFromConfigMaps(log, config_maps);

  std::vector<std::string> order;
  for (const auto& i : items) order.push_back(i.AgentID + "/" + i.Namespace + "=" + i.State);
  // Byte order: a10 before a2.
  EXPECT_THAT(order, ElementsAre("a10/zeta=revoking", "a2/alpha=throttled", "a2/dev= pending ", "a2/prod=granted"));
  EXPECT_EQ(DumpJson(ToJson(items[0])), R"({"agentId":"a10","namespace":"zeta","state":"revoking"})");
  EXPECT_EQ(DumpJson(ToJson(items[1])), R"({"agentId":"a2","namespace":"alpha","state":"throttled","reason":"r"})");
  // The entry also held a "payload" member; members the item has no field for are dropped without
  // refusing the entry.
  EXPECT_EQ(DumpJson(ToJson(items[3])), R"({"agentId":"a2","namespace":"prod","state":"granted","prNumber":4})");

  auto warns = Entries("Skipping invalid namespace-grant-registry entry");
  std::vector<std::string> skipped;
  for (const auto& w : warns) {
    EXPECT_EQ(w["level"], "WARN");
    // All five refused values belong to a2; the single value of a10 is valid.
    EXPECT_EQ(w["agentId"], "a2");
    EXPECT_THAT(w["error"].get<std::string>(), StartsWith("parse namespace-grant registry entry: "));
    skipped.push_back(w["configMap"].get<std::string>() + "/" + w["namespace"].get<std::string>());
  }
  // Sorted first so that the check does not depend on the order in which the entries were logged.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_THAT(skipped, ElementsAre("grants-1/stage", "grants-2/blank", "grants-2/gone", "grants-2/junk",
                                   "grants-2/number"));
}

// ---- the endpoints over the REST server, with agents on their channels

class NamespaceGrantsEndpointTest : public AgentCommandTest {};

TEST_F(NamespaceGrantsEndpointTest, ListWithoutAgents) {
  auto r = Get("/k8s/namespaces/grants");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items":[]})");
}

// "idle" is stored without a channel and "ghost" is not stored at all, yet both give the same
// outcome: status 200 with the failure inside the body. A caller has to look at "errors" to tell a
// failed list from an empty one.
TEST_F(NamespaceGrantsEndpointTest, NamedAgentThatCannotBeListed) {
  AddAgent("idle");  // stored, never connected
  for (const std::string id : {"idle", "ghost"}) {
    auto r = Get("/k8s/namespaces/grants?agentID=" + id);
    EXPECT_EQ(r.status, 200) << id;
    auto body = Body(r);
    EXPECT_EQ(body["items"], Json::array()) << r.body;
    // Fatal, because the next lines read element 0.
    ASSERT_EQ(body["errors"].size(), 1u) << r.body;
    EXPECT_EQ(body["errors"][0]["agentId"], id);
    EXPECT_THAT(body["errors"][0]["error"].get<std::string>(), StartsWith("failed to list resources via provider: "));
  }
}

// One failing agent must not cost the others their entries: b turns up under "errors" while the
// items of a and c are still returned with status 200. The expected items also rely on the id of a
// sorting before that of c.
TEST_F(NamespaceGrantsEndpointTest, ListOverEveryAgentAndOne) {
  const std::string a = NewAgentID("grants-list-a");
  const std::string b = NewAgentID("grants-list-b");
  const std::string c = NewAgentID("grants-list-c");
  Connect(a).SetConfigMaps({RegistryConfigMap("agent-a", "registry",
                                              {{"prod", R"({"state":"granted","prNumber":3,"prUrl":"u3"})"},
                                               {"qa", R"({"state":"pending","branch":"grant/qa"})"}})});
  Connect(b).FailLists();
  // The entry "bad" has a refused state. It shows up neither in the items nor in "errors", which
  // holds agents that could not be listed and not single bad values.
  Connect(c).SetConfigMaps({RegistryConfigMap("agent-c", "r1", {{"shop", R"({"state":"revoking"})"}}),
                            RegistryConfigMap("agent-c", "r2", {{"bad", R"({"state":"Granted"})"}})});

  auto all = Get("/k8s/namespaces/grants");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(Body(all)["items"],
            Json::array(
                {Json{{"agentId", a}, {"namespace", "prod"}, {"state", "granted"}, {"prNumber", 3}, {"prUrl", "u3"}},
                 Json{{"agentId", a}, {"namespace", "qa"}, {"state", "pending"}, {"branch", "grant/qa"}},
                 Json{{"agentId", c}, {"namespace", "shop"}, {"state", "revoking"}}}))
      << all.body;
  auto errors = Body(all)["errors"];
  ASSERT_EQ(errors.size(), 1u) << all.body;
  EXPECT_EQ(errors[0]["agentId"], b);
  EXPECT_THAT(errors[0]["error"].get<std::string>(), StartsWith("failed to list resources via provider: "));

  // Every list is one live list of all namespaces, selected by the registry label.
  for (const auto& id : {a, b, c}) {
    auto urls = scripts_[id].ListedURLs();
    ASSERT_EQ(urls.size(), 1u) << id;
    // The path has no namespace segment, which in the Kubernetes API means a list over the whole
    // cluster.
    EXPECT_THAT(urls[0], StartsWith("/api/v1/configmaps?"));
    // The label selector is URL encoded: %2F is the slash and %3D the equals sign.
    EXPECT_THAT(urls[0], HasSubstr("labelSelector=agent.quillmesh%2Fnamespace-grant-registry%3Dtrue"));
    // Without a limit the list is not split into pages, so a registry ConfigMap cannot be missed
    // on a later page.
    EXPECT_THAT(urls[0], ::testing::Not(HasSubstr("limit=")));
  }

  // Naming one agent asks only that one.
  auto one = Get("/k8s/namespaces/grants?agentID=" + c);
  // The comparison covers the whole body, so it also shows that b's failure does not leak in:
  // there is no "errors" key.
  EXPECT_EQ(one.body, DumpJson(Json{{"items", {{{"agentId", c}, {"namespace", "shop"}, {"state", "revoking"}}}}}));
  // The counts carry on from the first request: a stays at 1, and c goes from 1 to 2.
  EXPECT_EQ(scripts_[a].ListedURLs().size(), 1u);
  EXPECT_EQ(scripts_[c].ListedURLs().size(), 2u);
  auto failing = Body(Get("/k8s/namespaces/grants?agentID=" + b));
  EXPECT_EQ(failing["items"], Json::array());
  ASSERT_EQ(failing["errors"].size(), 1u);
  EXPECT_EQ(failing["errors"][0]["agentId"], b);
}

// One command and the answer it gets.
struct CommandCase {
  std::string name;
  Json body;                   // the request body; "agentId" is filled with the connected agent
  std::optional<Reply> reply;  // the agent's reply
  int status;
  std::string answer;  // the whole body; "AGENT" stands for the agent's id
};

// Puts the agent's id in place of each "AGENT", whose length is the 5 below. The search resumes
// behind the inserted id, so an id that itself contains "AGENT" is not replaced again, which would
// loop without end.
std::string WithAgent(std::string text, const std::string& id) {
  for (size_t at = text.find("AGENT"); at != std::string::npos; at = text.find("AGENT", at + id.size())) {
    text.replace(at, 5, id);
  }
  return text;
}

// The answer is built from the agent's reply and not from the request: "prod-agent" wins over the
// "prod" that was sent. Namespace, state and both flags appear even when empty or false, while the
// pull request fields are left out when empty, and "reason" and unknown members are dropped. Typed
// errors count under both the command's own "_error" type and plain "error".
TEST_F(NamespaceGrantsEndpointTest, RequestGrant) {
  const std::string id = NewAgentID("grants-request");
  ScriptedAgent& agent = Connect(id);
  // The accepted type is the command's type plus "_response". The last case sends the matching
  // type of another command and gets 500, even though its content "{}" would decode.
  const std::string ok = "request_namespace_grant_response";
  const std::vector<CommandCase> cases = {
      {"granted as the agent replies",
       {{"namespace", "  prod "}, {"write", true}},
       Reply{ok,
             R"({"namespace":"prod-agent","state":"pending","write":true,"intentAdmin":true,"prNumber":12,)"
             R"("prUrl":"https://git/pr/12","branch":"grant/prod","reason":"ignored","other":1})"},
       200,
       R"({"agentId":"AGENT","namespace":"prod-agent","state":"pending","write":true,"intentAdmin":true,)"
       R"("prNumber":12,"prUrl":"https://git/pr/12","branch":"grant/prod"})"},
      {"an empty reply", {{"namespace", "prod"}}, Reply{ok, "{}"}, 200,
       R"({"agentId":"AGENT","namespace":"","state":"","write":false,"intentAdmin":false})"},
      {"reply keys without regard to case", {{"namespace", "prod"}},
       Reply{ok, R"({"NAMESPACE":"prod","State":"granted","prnumber":2})"}, 200,
       R"({"agentId":"AGENT","namespace":"prod","state":"granted","write":false,"intentAdmin":false,"prNumber":2})"},
      {"fractional pull request number", {{"namespace", "prod"}}, Reply{ok, R"({"prNumber":12.5})"}, 500,
       R"({"error":"Failed to parse agent response: json: cannot unmarshal number 12.5 into Go struct field )"
       R"(RequestNamespaceGrantResponse.prNumber of type int64"})"},
      {"empty reply content", {{"namespace", "prod"}}, Reply{ok, ""}, 500,
       R"({"error":"Failed to parse agent response: unexpected end of JSON input"})"},
      {"not found", {{"namespace", "prod"}},
       Reply{"request_namespace_grant_error", R"({"code":"not_found","error":"x"})"},
       404, R"({"error":"x"})"},
      {"managed by the installer", {{"namespace", "prod"}},
       Reply{"error", R"({"code":"install_managed","error":"installed by helm"})"}, 422,
       R"({"error":"installed by helm"})"},
      {"another code", {{"namespace", "prod"}}, Reply{"error", R"({"code":"Not_Found","error":"x"})"}, 500,
       R"({"error":"x"})"},
      {"not found without text", {{"namespace", "prod"}},
       Reply{"request_namespace_grant_error", R"({"code":"not_found","error":""})"}, 500,
       R"({"error":"{\"code\":\"not_found\",\"error\":\"\"}"})"},
      {"plain text error", {{"namespace", "prod"}}, Reply{"error", "agent exploded"}, 500,
       R"({"error":"agent exploded"})"},
      {"the reply to another command", {{"namespace", "prod"}}, Reply{"revoke_namespace_grant_response", "{}"}, 500,
       R"({"error":"Unexpected response type from agent: revoke_namespace_grant_response"})"},
  };
  for (const auto& c : cases) {
    // Set anew for each case before the post, so the agent answers with this case's reply.
    agent.SetScript([&](const testing::WireMessage&) { return c.reply; });
    Json body = c.body;
    // The id is generated at run time, so it is added to a copy of the constant case.
    body["agentId"] = id;
    auto r = Post("/k8s/namespaces/grants/request", DumpJson(body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, WithAgent(c.answer, id)) << c.name;
  }

  // The agent got the trimmed namespace and both flags, keys in alphabetical order.
  auto sent = Written(id, "request_namespace_grant");
  // One command per case, including those that end in an error, so nothing is sent twice and
  // sent[i] belongs to cases[i].
  ASSERT_EQ(sent.size(), cases.size());
  // The body had "  prod " and no "intentAdmin"; the absent flag is sent as false and not left
  // out.
  EXPECT_EQ(sent[0].content, R"({"intentAdmin":false,"namespace":"prod","write":true})");
  EXPECT_EQ(sent[1].content, R"({"intentAdmin":false,"namespace":"prod","write":false})");
}

// Shows the order of the checks. Wrong types fail first, then required fields, then a blank
// namespace, then the connection: agent "x" is not connected, but with an empty namespace the
// answer is still the validator's line. The agent with the generated id is connected, so its cases
// fail because of the body alone.
TEST_F(NamespaceGrantsEndpointTest, RequestBodiesRefused) {
  const std::string id = NewAgentID("grants-refused");
  Connect(id);
  const std::string agent_line =
      "Key: 'RequestNamespaceGrantRequest.AgentID' Error:Field validation for 'AgentID' failed on the 'required' tag";
  const std::string ns_line =
      "Key: 'RequestNamespaceGrantRequest.Namespace' Error:Field validation for 'Namespace' failed on the 'required' "
      "tag";
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  // Both commands share these rules but name their own record in the messages, hence the cases for
  // each path.
  const std::string request = "/k8s/namespaces/grants/request";
  const std::string revoke = "/k8s/namespaces/grants/revoke";
  // " \t " is not empty, so it passes the required check and is refused after trimming. U+00A0 and
  // U+0085 count as white space as well, so trimming goes beyond ASCII. When both fields are
  // missing, the two lines come in the record's order with a line break between them.
  for (const auto& c : std::vector<Case>{
           {request, "", "EOF"},
           {request, R"({"namespace":"prod"})", agent_line},
           {request, "{}", agent_line + "\n" + ns_line},
           {request, R"({"agentId":"x","namespace":""})", ns_line},
           {request, DumpJson(Json{{"agentId", id}, {"namespace", " \t "}}), "namespace must not be blank"},
           {request, R"({"agentId":"elsewhere","namespace":"prod"})", "Agent not connected"},
           {request, DumpJson(Json{{"agentId", id}, {"namespace", "prod"}, {"write", "yes"}}),
            "json: cannot unmarshal string into Go struct field RequestNamespaceGrantRequest.write of type bool"},
           {request, R"({"agentId":5,"namespace":"prod"})",
            "json: cannot unmarshal number into Go struct field RequestNamespaceGrantRequest.agentId of type string"},
           {request, "[]", "json: cannot unmarshal array into Go value of type models.RequestNamespaceGrantRequest"},
           {revoke, "{}",
            "Key: 'RevokeNamespaceGrantRequest.AgentID' Error:Field validation for 'AgentID' failed on the "
            "'required' tag\nKey: 'RevokeNamespaceGrantRequest.Namespace' Error:Field validation for 'Namespace' "
            "failed on the 'required' tag"},
           {revoke, DumpJson(Json{{"agentId", id}, {"namespace", "  "}}), "namespace must not be blank"},
           {revoke, DumpJson(Json{{"agentId", id}, {"namespace", "\u00a0\u0085"}}), "namespace must not be blank"},
           {revoke, R"({"agentId":"elsewhere","namespace":"prod"})", "Agent not connected"},
       }) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // The error is compared after decoding the body, so line breaks and quotes need no JSON
    // escapes in the table.
    EXPECT_EQ(Body(r)["error"], c.error) << c.body;
  }
  // Nothing reached the agent.
  EXPECT_TRUE(Written(id, "request_namespace_grant").empty());
  EXPECT_TRUE(Written(id, "revoke_namespace_grant").empty());
}

// A reply of the right type can still mean failure: the exact state "throttled" turns into 409,
// with the agent's reason or a fixed text when there is none. "Throttled" and " throttled" are not
// that state and pass through with 200. In a 200 answer the reason is left out, and a namespace
// missing from the reply appears as "".
TEST_F(NamespaceGrantsEndpointTest, RevokeGrant) {
  const std::string id = NewAgentID("grants-revoke");
  ScriptedAgent& agent = Connect(id);
  const std::string ok = "revoke_namespace_grant_response";
  const std::vector<CommandCase> cases = {
      {"revoking",
       {{"namespace", " prod "}},
       Reply{ok,
             R"({"namespace":"prod","state":"revoking","prNumber":8,"prUrl":"https://git/pr/8","branch":"revoke/prod",)"
             R"("reason":"not passed on"})"},
       200,
       R"({"agentId":"AGENT","namespace":"prod","state":"revoking","prNumber":8,"prUrl":"https://git/pr/8",)"
       R"("branch":"revoke/prod"})"},
      {"throttled with a reason", {{"namespace", "prod"}}, Reply{ok, R"({"state":"throttled","reason":"r"})"}, 409,
       R"({"error":"Revocation not written: r"})"},
      {"throttled without one", {{"namespace", "prod"}}, Reply{ok, R"({"state":"throttled"})"}, 409,
       R"({"error":"Revocation not written: the GitOps delivery convergence breaker refused to write to the grant )"
       R"(branch"})"},
      {"a capital is no throttle", {{"namespace", "prod"}}, Reply{ok, R"({"state":"Throttled"})"}, 200,
       R"({"agentId":"AGENT","namespace":"","state":"Throttled"})"},
      {"nor is a leading blank", {{"namespace", "prod"}}, Reply{ok, R"({"state":" throttled","namespace":"prod"})"},
       200, R"({"agentId":"AGENT","namespace":"prod","state":" throttled"})"},
      {"reply that does not decode", {{"namespace", "prod"}}, Reply{ok, R"({"state":1})"}, 500,
       R"({"error":"Failed to parse agent response: json: cannot unmarshal number into Go struct field )"
       R"(RevokeNamespaceGrantResponse.state of type string"})"},
      {"not found", {{"namespace", "prod"}},
       Reply{"revoke_namespace_grant_error", R"({"code":"not_found","error":"y"})"},
       404, R"({"error":"y"})"},
      {"the reply to a grant request", {{"namespace", "prod"}}, Reply{"request_namespace_grant_response", "{}"}, 500,
       R"({"error":"Unexpected response type from agent: request_namespace_grant_response"})"},
  };
  for (const auto& c : cases) {
    agent.SetScript([&](const testing::WireMessage&) { return c.reply; });
    Json body = c.body;
    body["agentId"] = id;
    auto r = Post("/k8s/namespaces/grants/revoke", DumpJson(body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, WithAgent(c.answer, id)) << c.name;
  }
  auto sent = Written(id, "revoke_namespace_grant");
  ASSERT_EQ(sent.size(), cases.size());
  // The command carries the trimmed namespace and nothing else; the agent id from the body serves
  // to pick the channel.
  EXPECT_EQ(sent[0].content, R"({"namespace":"prod"})");
}

// Covers failures of the channel itself, where no reply arrives to be classified. Each answer is
// 500 with the command's own failure text, a colon and the channel's error.
TEST_F(NamespaceGrantsEndpointTest, CommandsCarryTheRequestIdAndChannelFailures) {
  const std::string id = NewAgentID("grants-channel");
  channel::GRPCChannelOptions quick;
  // Short, so the two requests that get no reply end quickly; the value comes back in the expected
  // text as "50ms".
  quick.request_timeout = std::chrono::milliseconds(50);
  Connect(id, quick);
  const std::string body = DumpJson(Json{{"agentId", id}, {"namespace", "prod"}});

  // No reply: the channel gives up.
  auto r = Do("POST", "/k8s/namespaces/grants/request", body, {{"X-Request-Id", "req-grant-1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "Failed to request namespace grant: request timeout after 50ms");
  auto sent = Written(id, "request_namespace_grant");
  // A timed-out command is not sent a second time.
  ASSERT_EQ(sent.size(), 1u);
  // The X-Request-Id header of the HTTP request travels on as the command's correlation id, which
  // ties the two together.
  EXPECT_EQ(sent[0].correlation_id, "req-grant-1");

  // Runs on the channel that has just timed out: the earlier timeout does not close it, or the
  // error would be a different one.
  r = Post("/k8s/namespaces/grants/revoke", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "Failed to revoke namespace grant: request timeout after 50ms");

  // The stream ends while the proxy waits (with the full wait, so that only the end can stop it).
  const std::string gone = NewAgentID("grants-gone");
  Connect(gone);
  // Has to be in place before the post. The stream ends on the revoke command itself, when the
  // handler is already waiting, and other message types leave it open.
  agents_.at(gone).stream->SetResponder([](testing::FakeAgentStream& s, const testing::WireMessage& w) {
    if (w.type == "revoke_namespace_grant") s.End("agent went away");
  });
  r = Post("/k8s/namespaces/grants/revoke", DumpJson(Json{{"agentId", gone}, {"namespace", "prod"}}));
  EXPECT_EQ(r.status, 500);
  // The text differs from the timeout's, which shows that the end of the stream released the
  // waiting request.
  EXPECT_EQ(Body(r)["error"], "Failed to revoke namespace grant: channel closed while waiting for response");
}

}  // namespace
}  // namespace velka::http::handlers::k8s
