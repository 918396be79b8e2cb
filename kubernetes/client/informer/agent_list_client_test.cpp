/*
 * Checks the agent list client against a fake channel that returns a prepared reply and records
 * what was sent. The tests cover the exact request and a page read from its reply, a table of odd
 * and failing replies, and the cases of no channel and a cancelled context.
 */
#include "kubernetes/client/informer/agent_list_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/base/json.h"
#include "shared/channel/channel.h"
#include "shared/testing/fake_channel.h"

namespace velka::kclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velka::testing::FakeChannel;
using velka::testing::Reply;

const kube::GroupVersionKind kPodKind{"", "v1", "Pod"};

TEST(AgentListClientTest, SendsOneListRequestAndReadsThePage) {
  auto ch = std::make_shared<FakeChannel>("a1");
  // The reply mixes good and odd parts: the bare 7 among the items must be dropped, and the
  // unknown "extra" must not disturb the rest.
  ch->SetReply(Reply("list_resources_response",
                     R"({"items":[{"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"x"}},7],)"
                     R"("nextToken":"abc","extra":true})"));
  auto client = NewAgentListClient("a1", ch, logger::GetLogger("proxy.agent.client.watch_client"));
  // The options are given by position: namespace, limit, continue token and label selector, as the
  // request text below shows.
  auto page = client->ListResources(Context::Background(), kPodKind, {"x", 50, "tok", "app=web"});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0]->Name(), "a");
  EXPECT_EQ(page->NextToken, "abc");
  ASSERT_EQ(ch->Sent().size(), 1u);
  EXPECT_EQ(ch->Sent()[0].Type, "list_resources");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(ch->Sent()[0].Content,
            R"({"group":"","version":"v1","kind":"Pod","namespace":"x","limit":50,"continue":"tok",)"
            R"("labelSelector":"app=web"})");
}

// Each case gets a new channel and client, so no reply carries over. The first two show what is
// tolerated: a token of 5 or null reads as empty, and "items" that is an object gives no items.
TEST(AgentListClientTest, RepliesAndFailures) {
  struct Case {
    std::string name;
    Result<channel::Message> reply;
    std::string error;  // empty: success with no items and no token
  };
  const std::vector<Case> cases{
      {"no items", Reply("list_resources_response", R"({"nextToken":5})"), ""},
      {"items not a list", Reply("list_resources_response", R"({"items":{"a":1},"nextToken":null})"), ""},
      {"agent error", Reply("list_resources_error", R"("forbidden")"), R"(agent returned error: "forbidden")"},
      {"generic error", Reply("error", "boom"), "agent returned error: boom"},
      {"other type", Reply("apply_config_response", "{}"), "unexpected response type: apply_config_response"},
      {"not json", Reply("list_resources_response", "nope"), "failed to unmarshal list response: "},
      {"not an object", Reply("list_resources_response", "[1]"), "failed to unmarshal list response: "},
      {"send failed", Fail("request timeout after 1m0s"),
       "failed to send list request to agent: request timeout after 1m0s"},
  };
  for (const auto& c : cases) {
    auto ch = std::make_shared<FakeChannel>("a1");
    ch->SetReply(c.reply);
    AgentListClient client("a1", ch, logger::GetLogger("proxy.agent.client.watch_client"));
    auto page = client.ListResources(Context::Background(), kPodKind, {});
    if (c.error.empty()) {
      ASSERT_TRUE(page) << c.name << ": " << page.error().Message();
      EXPECT_TRUE(page->Items.empty()) << c.name;
      EXPECT_EQ(page->NextToken, "") << c.name;
    } else {
      ASSERT_FALSE(page) << c.name;
      // Only the start is compared, because decoding errors end in further detail after the fixed
      // prefix.
      EXPECT_THAT(page.error().Message(), StartsWith(c.error)) << c.name;
    }
  }
}

TEST(AgentListClientTest, WithoutChannelOrAfterTheCallerGaveUp) {
  // The null channel must be reported by the call; making the client succeeds.
  AgentListClient none("a1", nullptr, logger::GetLogger("proxy.agent.client.watch_client"));
  auto page = none.ListResources(Context::Background(), kPodKind, {});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "agent channel is nil, agent may have disconnected");

  auto ch = std::make_shared<FakeChannel>("a1");
  ch->SetReply(Reply("list_resources_response", R"({"items":[]})"));
  AgentListClient client("a1", ch, logger::GetLogger("proxy.agent.client.watch_client"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call although a valid empty page is prepared, so the failure has to come
  // from the context.
  cancel();
  page = client.ListResources(ctx, kPodKind, {});
  ASSERT_FALSE(page);
  // The cause must stay recognizable by Is, not just by its message.
  EXPECT_TRUE(Is(page.error(), ErrCanceled()));
  EXPECT_THAT(page.error().Message(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace velka::kclient
