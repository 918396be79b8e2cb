/*
 * Pins the continue token from both sides: cursors survive a round trip, the text has one fixed
 * form, and near misses decode to nothing.
 */
#include "proxy/agent/resource/continue_token.h"

#include <gtest/gtest.h>

#include "shared/base/encoding.h"

namespace velka::resource {
namespace {

TEST(ContinueTokenTest, RoundTripsAndStaysURLSafe) {
  const std::vector<AgentCursor> cursors = {
      {"a1", ""},
      {"0b7c1f3e-5d1a-4a8e-9f00-123456789abc", "4"},
      {"agent with blanks/and?query=chars&x", "eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6MTIzfQ=="},
      {"\xc3\xa9t\xc3\xa9", std::string(300, '+')},
  };
  for (const auto& c : cursors) {
    SCOPED_TRACE(c.AgentID);
    std::string token = EncodeAgentCursor(c);
    // The allowed set has no '=', so this also proves that the token is unpadded.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    auto back = DecodeAgentCursor(token);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
}

TEST(ContinueTokenTest, FormatIsBase64OfASmallJSONObject) {
  // {"agentId":"a1","continue":"4"}
  EXPECT_EQ(EncodeAgentCursor({"a1", "4"}), "eyJhZ2VudElkIjoiYTEiLCJjb250aW51ZSI6IjQifQ");
}

TEST(ContinueTokenTest, AnythingElseIsNoToken) {
  auto b64 = [](std::string_view json) {
    // Padding is stripped so that the cases below fail for their JSON and not for a trailing '='.
    std::string s = Base64Encode(json);
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  // The padding case holds a valid document and differs from a good token only by its "==".
  // "abcde" leaves one character after a group of four, which no number of bytes encodes to.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"an offset of one agent", "4"},
      {"a Kubernetes continue token", "eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6MTIzfQ=="},
      {"padding", Base64Encode(R"({"agentId":"a1","continue":"4"})")},
      {"not base64", "!!!"},
      {"impossible length", "abcde"},
      {"not JSON", b64("agentId=a1")},
      {"not an object", b64(R"(["a1","4"])")},
      {"missing continue", b64(R"({"agentId":"a1"})")},
      {"missing agent", b64(R"({"continue":"4"})")},
      {"empty agent", b64(R"({"agentId":"","continue":"4"})")},
      {"agent not a string", b64(R"({"agentId":1,"continue":"4"})")},
      {"continue not a string", b64(R"({"agentId":"a1","continue":4})")},
      {"extra member", b64(R"({"agentId":"a1","continue":"4","x":1})")},
  };
  for (const auto& [name, token] : cases) {
    EXPECT_FALSE(DecodeAgentCursor(token).has_value()) << name;
  }
}

}  // namespace
}  // namespace velka::resource
