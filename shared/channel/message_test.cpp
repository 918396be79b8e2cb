/*
 * Checks how envelopes are built from values and raw JSON, how they are rendered as JSON, and
 * which fields cross between an envelope and agent::Message in each direction. The move overloads
 * are checked by comparing buffer addresses, which shows that large content is handed over and not
 * copied.
 */
#include "shared/channel/message.h"

#include <gtest/gtest.h>

#include "proto/agent.pb.h"
#include "shared/base/json.h"

namespace velka::channel {
namespace {

TEST(NewMessageTest, EncodesValueAsJson) {
  auto msg = NewMessage("list_resources", Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->Type, "list_resources");
  // Member order is part of the expectation: "b" stays before "a" because the value is an ordered
  // JSON object.
  EXPECT_EQ(msg->Content, R"({"b":1,"a":"x"})");
  EXPECT_EQ(msg->RequestID, "");
  EXPECT_EQ(msg->CorrelationID, "");
  EXPECT_FALSE(GetRawMessage(*msg).has_value());
}

TEST(NewMessageTest, RawJsonKeptCompacted) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The cases cover number spelling (1.50e2 is not rewritten), blanks and escapes inside strings,
  // a unicode escape left as written, a bare string, and empty text, which becomes null.
  const Case cases[] = {
      {R"( { "b" : 1.50e2 , "a" : [ 1 , 2 ] } )", R"({"b":1.50e2,"a":[1,2]})"},
      {R"({"s": "keep  blanks\t and \"quotes\" \\"})", R"({"s":"keep  blanks\t and \"quotes\" \\"})"},
      {"{\"u\":\"\\u00e9\"}\n", "{\"u\":\"\\u00e9\"}"},
      {"\"text\"", "\"text\""},
      {"", "null"},
  };
  for (const auto& c : cases) {
    auto msg = NewMessage("k8s_api_request", RawJson{c.raw});
    ASSERT_TRUE(msg.has_value()) << c.raw;
    EXPECT_EQ(msg->Content, c.want) << c.raw;
  }
}

TEST(NewMessageTest, InvalidRawJsonGivesNoEnvelope) {
  // The last input holds two complete objects; each is valid alone, but together they are not one
  // JSON text.
  for (const std::string raw : {"{", "{\"a\":}", "not json", "{} {}"}) {
    auto msg = NewMessage("x", RawJson{raw});
    EXPECT_FALSE(msg.has_value()) << raw;
  }
}

TEST(MessageJsonTest, OmitsEmptyIds) {
  auto msg = NewMessage("apply_config", Json{{"a", 1}});
  ASSERT_TRUE(msg.has_value());
  auto text = MarshalMessage(*msg);
  ASSERT_TRUE(text.has_value());
  // The content_type key appears even when empty, while the two id keys are left out.
  EXPECT_EQ(*text, R"({"type":"apply_config","content":{"a":1},"content_type":""})");

  msg->RequestID = "r1";
  msg->CorrelationID = "c1";
  msg->ContentType = "application/json";
  EXPECT_EQ(MarshalMessage(*msg).value(),
            R"({"type":"apply_config","content":{"a":1},"content_type":"application/json",)"
            R"("requestId":"r1","correlationId":"c1"})");

  // A default envelope has empty content, which is rendered as null and does not fail as invalid
  // JSON would.
  Message empty;
  EXPECT_EQ(MarshalMessage(empty).value(), R"({"type":"","content":null,"content_type":""})");
  Message bad;
  bad.Content = "{oops";
  EXPECT_FALSE(MarshalMessage(bad).has_value());
}

TEST(WireMappingTest, ProxyToAgent) {
  Message msg;
  msg.Type = "apply_config";
  msg.Content = "{\"x\":1}";
  msg.ContentType = "application/json";
  msg.RequestID = "req";
  msg.CorrelationID = "corr";
  agent::Message wire;
  // Set beforehand to prove that ToProto clears the target: the mapping never writes this field,
  // so only the clearing can empty it.
  wire.set_session_signature("stale");
  ToProto(msg, "agent-1", &wire);
  EXPECT_EQ(wire.agent_id(), "agent-1");
  EXPECT_EQ(wire.type(), "apply_config");
  EXPECT_EQ(wire.content(), "{\"x\":1}");
  EXPECT_EQ(wire.request_id(), "req");
  EXPECT_EQ(wire.correlation_id(), "corr");
  // The envelope had a content type, but it is not carried onto the wire message.
  EXPECT_EQ(wire.content_type(), "");
  EXPECT_EQ(wire.session_signature(), "");
}

TEST(WireMappingTest, AgentToProxyReadsOnlyTypeContentAndRequestId) {
  auto wire = std::make_shared<agent::Message>();
  wire->set_agent_id("agent-1");
  wire->set_type("heartbeat");
  wire->set_content("Heartbeat:healthy");
  wire->set_content_type("text/plain");
  wire->set_request_id("r");
  wire->set_correlation_id("c");
  wire->set_session_signature("sig");
  Message msg = FromProto(wire);
  EXPECT_EQ(msg.Type, "heartbeat");
  EXPECT_EQ(msg.Content, "Heartbeat:healthy");
  EXPECT_EQ(msg.RequestID, "r");
  EXPECT_EQ(msg.ContentType, "");
  EXPECT_EQ(msg.CorrelationID, "");
  auto raw = std::any_cast<std::shared_ptr<const agent::Message>>(GetRawMessage(msg));
  // Pointer equality shows that the raw value shares the received message and is not a copy of it.
  EXPECT_EQ(raw.get(), wire.get());

  Message empty = FromProto(std::make_shared<agent::Message>());
  EXPECT_EQ(empty.Content, "");
}

TEST(WireMappingTest, HandedOverWireMessageMovesItsContent) {
  agent::Message wire;
  wire.set_agent_id("agent-1");
  wire.set_type("k8s_api_response");
  // The content must be longer than a string's inline buffer; only then does a move hand over heap
  // storage and keep the address compared below.
  wire.set_content(std::string(4096, 'b'));
  wire.set_request_id("r");
  wire.set_correlation_id("c");
  const char* bytes = wire.content().data();
  Message msg = FromProto(std::move(wire));
  EXPECT_EQ(msg.Type, "k8s_api_response");
  EXPECT_EQ(msg.Content, std::string(4096, 'b'));
  EXPECT_EQ(msg.Content.data(), bytes);
  EXPECT_EQ(msg.RequestID, "r");
  EXPECT_EQ(msg.CorrelationID, "");
  auto raw = std::any_cast<std::shared_ptr<const agent::Message>>(GetRawMessage(msg));
  ASSERT_NE(raw, nullptr);
  // The agent id is not read into the envelope, yet it can still be reached through the raw
  // message.
  EXPECT_EQ(raw->agent_id(), "agent-1");
}

TEST(WireMappingTest, MovedEnvelopeMakesTheSameWireMessage) {
  Message msg{.Type = "k8s_api_request", .Content = std::string(4096, 'c'), .RequestID = "r", .CorrelationID = "c"};
  agent::Message copied;
  ToProto(msg, "agent-1", &copied);
  // Taken after the copying overload has run and before the move, so it is the address of the
  // envelope's own buffer.
  const char* bytes = msg.Content.data();
  agent::Message moved;
  ToProto(std::move(msg), "agent-1", &moved);
  EXPECT_EQ(moved.SerializeAsString(), copied.SerializeAsString());
  EXPECT_EQ(moved.content().data(), bytes);
}

TEST(WireMappingTest, UnknownFieldsAreIgnored) {
  agent::Message wire;
  wire.set_type("k8s_watch_event");
  wire.set_content("{}");
  // The extra bytes are appended by hand because the schema has no setters for them. A tag is the
  // field number shifted left by 3 plus the wire type: 99 * 8 + 2 = 794, which as a varint is 0x9a
  // 0x06. The literal below is split before "abc" because those letters are hex digits and would
  // otherwise join the \x03 escape.
  std::string bytes = wire.SerializeAsString();
  // Field 99 as a length-delimited value, and field 100 as a varint.
  bytes += std::string("\x9a\x06\x03" "abc", 6);
  // Here the tag is 100 * 8 + 0 = 800, the varint 0xa0 0x06, followed by the value 7.
  bytes += std::string("\xa0\x06\x07", 3);
  agent::Message parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  Message msg = FromProto(std::make_shared<agent::Message>(parsed));
  EXPECT_EQ(msg.Type, "k8s_watch_event");
  EXPECT_EQ(msg.Content, "{}");
}

}  // namespace
}  // namespace velka::channel
