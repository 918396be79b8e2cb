#include "kubernetes/client/transport/types.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/encoding.h"

namespace velka::transport {
namespace {

struct Want {
  int status_code = 0;
  std::string status;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string body_encoding;
  std::string correlation_id;
};

void ExpectReply(const ResponseData& got, const Want& want) {
  EXPECT_EQ(got.status_code, want.status_code);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.headers, want.headers);
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(got.body_encoding, want.body_encoding);
  EXPECT_EQ(got.correlation_id, want.correlation_id);
}

// The form agents write is read in one pass, with every member as the general reader gives it.
TEST(PlainReply, TakesTheFormAgentsWrite) {
  const std::string body = Base64Encode(R"({"kind":"ServiceList","items":[{"metadata":{"name":"a"}}]})");
  struct Case {
    std::string name;
    std::string content;
    Want want;
  };
  const std::vector<Case> cases = {
      {"a list reply",
       R"({"status_code":200,"status":"200 OK","headers":{"Content-Type":"application/json"},"body":")" + body +
           R"(","body_encoding":"base64","correlation_id":"c-1"})",
       {200, "200 OK", {{"Content-Type", "application/json"}}, body, "base64", "c-1"}},
      {"blanks between tokens",
       " {\n \"status_code\" : 404 ,\t\"headers\" : { } , \"correlation_id\" : \"c\" }\r\n",
       {404, "", {}, "", "", "c"}},
      {"empty object", "{}", {}},
      {"null members read as empty",
       R"({"status_code":null,"status":null,"headers":null,"body":null,"body_encoding":null,"correlation_id":null})",
       {}},
      {"the last of two equal members wins",
       R"({"status":"a","status":"b","headers":{"X":"1","X":"2"},"status_code":1,"status_code":-7})",
       {-7, "b", {{"X", "2"}}, "", "", ""}},
      {"simple members of no meaning are passed over",
       R"({"extra":"x","flag":true,"off":false,"none":null,"n":12,"status_code":201})",
       {201, "", {}, "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = ReadPlainReply(c.content);
    ASSERT_TRUE(plain.has_value());
    ExpectReply(*plain, c.want);
    auto parsed = ResponseData::Parse(c.content);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    ExpectReply(*parsed, c.want);
  }
}

// Anything else is left to the general reader, which gives what it always gave.
TEST(PlainReply, LeavesEverythingElseToTheGeneralReader) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<Want> want;  // nullopt: Parse fails
  };
  const std::vector<Case> cases = {
      {"escaped string", R"({"status":"a\"b","correlation_id":"c"})", Want{0, "a\"b", {}, "", "", "c"}},
      {"escaped key", R"({"status\u005fcode":200})", Want{200, "", {}, "", "", ""}},
      {"non-ASCII text", "{\"status\":\"d\xc3\xa9j\xc3\xa0\"}", Want{0, "d\xc3\xa9j\xc3\xa0", {}, "", "", ""}},
      {"invalid UTF-8", "{\"status\":\"\xff\"}", std::nullopt},
      {"control byte in a string", "{\"status\":\"a\x01\"}", std::nullopt},
      {"fractional status code", R"({"status_code":200.0})", std::nullopt},
      {"exponent status code", R"({"status_code":2e2})", std::nullopt},
      {"status code out of range", R"({"status_code":4294967296})", std::nullopt},
      {"status code as text", R"({"status_code":"200"})", std::nullopt},
      {"leading zero", R"({"status_code":0200})", std::nullopt},
      {"header that is no string", R"({"headers":{"X":1}})", std::nullopt},
      {"headers that are no object", R"({"headers":[]})", std::nullopt},
      {"nested member of no meaning", R"({"extra":{"a":[1,2]},"status_code":200})", Want{200, "", {}, "", "", ""}},
      {"body of another type", R"({"body":5})", std::nullopt},
      {"trailing text", R"({"status_code":200} x)", std::nullopt},
      {"two documents", R"({}{})", std::nullopt},
      {"unterminated", R"({"status":"a)", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
      {"not JSON", "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadPlainReply(c.content).has_value());
    auto parsed = ResponseData::Parse(c.content);
    if (!c.want) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    ExpectReply(*parsed, *c.want);
  }
}

}  // namespace
}  // namespace velka::transport
