/*
 * Pins the JSON text of the agent records and the rules for decoding them. Encoding is compared as
 * exact text, and decoding is tried with null, unknown and misfitting members.
 */
#include "proxy/models/agent.h"

#include <gtest/gtest.h>

#include "shared/base/json.h"

namespace velka::models {
namespace {

TEST(AgentJson, KeysOrderAndOmissions) {
  AgentInfo full;
  full.AgentID = "0b6f5bd4-1c4f-4f59-9a4b-2a8d7f0e4c11";
  full.Name = "edge";
  full.IPAddress = "10.0.0.7";
  full.Status = std::string(AgentStatusActive);
  full.Version = "1.1.2";
  // A non-UTC offset and a two-digit fraction show that the time is written back as given, neither
  // converted to UTC nor padded.
  full.LastHeartbeat = *Time::Parse("2025-03-04T05:06:07.25+02:00");
  full.Type = "k8s";
  full.Registered = true;
  full.CredentialsID = "cred-1";
  // Set so that the expected text can prove it is left out: only credentialsId appears there.
  full.Credentials = std::make_shared<AgentCredentials>(AgentCredentials{"cred-1", "pub", "priv", ""});
  full.SessionSignature = "sig";
  full.Cid = "cid-1";

  // Everything but Status keeps its default, so the three optional keys disappear while empty
  // strings, false and the zero time are still written.
  AgentInfo bare;
  bare.Status = std::string(AgentStatusPending);

  struct Case {
    const char* name;
    Json value;
    const char* want;
  };
  const Case cases[] = {
      {"full agent", Json(full),
       R"({"agentId":"0b6f5bd4-1c4f-4f59-9a4b-2a8d7f0e4c11","name":"edge","ipAddress":"10.0.0.7","status":"Active",)"
       R"("version":"1.1.2","lastHeartbeat":"2025-03-04T05:06:07.25+02:00","type":"k8s","registered":true,)"
       R"("credentialsId":"cred-1","sessionSignature":"sig","cid":"cid-1"})"},
      {"bare agent", Json(bare),
       R"({"agentId":"","name":"","ipAddress":"","status":"Pending","version":"",)"
       R"("lastHeartbeat":"0001-01-01T00:00:00Z","type":"","registered":false})"},
      {"full credentials", Json(AgentCredentials{"k1", "P", "S", "A"}),
       R"({"id":"k1","publicKey":"P","privateKey":"S","agentPublicKey":"A"})"},
      {"bare credentials", Json(AgentCredentials{}), R"({"id":""})"},
      {"user data", Json(UserData{"alice", "PEM"}), R"({"username":"alice","agentPublicKey":"PEM"})"},
      {"empty user data", Json(UserData{}), R"({"username":"","agentPublicKey":""})"},
  };
  // Comparing the dumped text checks key order as well as values.
  for (const auto& c : cases) EXPECT_EQ(DumpJson(c.value), c.want) << c.name;
}

TEST(AgentJson, DecodeRoundTripKeepsOffsetAndIgnoresUnknown) {
  // Mixes a null name, an unknown nested member and absent keys with good values; none of these
  // may fail the decode.
  auto j = *ParseJson(R"({"agentId":"a1","status":"Connected","lastHeartbeat":"2025-03-04T05:06:07.123456789-05:30",)"
                      R"("registered":true,"cid":"c","extra":{"x":1},"name":null})");
  AgentInfo info;
  ASSERT_TRUE(FromJson(j, info));
  EXPECT_EQ(info.AgentID, "a1");
  EXPECT_EQ(info.Status, "Connected");
  EXPECT_TRUE(info.Registered);
  EXPECT_EQ(info.Cid, "c");
  EXPECT_EQ(info.Name, "");
  EXPECT_EQ(info.LastHeartbeat.FormatRFC3339Nano(), "2025-03-04T05:06:07.123456789-05:30");
  EXPECT_EQ(info.Credentials, nullptr);
}

TEST(AgentJson, DecodeRefusesMisfits) {
  // In turn: a number for a string, a string for a bool, unparsable time text, a number for a
  // time, and a top-level array.
  const char* bad[] = {
      R"({"agentId":5})",
      R"({"registered":"yes"})",
      R"({"lastHeartbeat":"yesterday"})",
      R"({"lastHeartbeat":17})",
      R"(["not","an","object"])",
  };
  for (const char* text : bad) {
    AgentInfo info;
    EXPECT_FALSE(FromJson(*ParseJson(text), info)) << text;
  }
  AgentCredentials creds;
  EXPECT_FALSE(FromJson(*ParseJson(R"({"publicKey":["x"]})"), creds));
  UserData user;
  EXPECT_FALSE(FromJson(*ParseJson(R"({"username":true})"), user));
  // The same user can be decoded again because the failed attempt wrote nothing to it. The absent
  // agentPublicKey is no error.
  EXPECT_TRUE(FromJson(*ParseJson(R"({"username":"bob"})"), user));
  EXPECT_EQ(user.Username, "bob");
}

}  // namespace
}  // namespace velka::models
