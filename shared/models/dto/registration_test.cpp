/*
 * Fixes the JSON contract of the registration payloads: parsing is lenient about key case,
 * duplicates, nulls and unknown keys but strict about value types, while the marshalled text is
 * compared character for character.
 */
#include "shared/models/dto/registration.h"

#include <gtest/gtest.h>

namespace velka::dto {
namespace {

TEST(RegisterRequestPayloadTest, KeysMatchWithoutRegardToCase) {
  auto p = ParseRegisterRequestPayload(
      R"({"AGENT_ID":"x","Name":"one","hostName":"h","Agent_Public_Key":"k","extra":1})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->AgentID, "x");
  EXPECT_EQ(p->Name, "one");
  EXPECT_EQ(p->Hostname, "h");
  EXPECT_EQ(p->AgentPublicKey, "k");

  // The two spellings are distinct keys to the JSON parser, so both reach the field and document
  // order decides. Iteration in sorted order would visit "NAME" before "name" and leave "first".
  auto later = ParseRegisterRequestPayload(R"({"name":"first","NAME":"second","hostname":null})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Name, "second");
  EXPECT_EQ(later->Hostname, "");
  EXPECT_EQ(later->AgentPublicKey, "");
}

TEST(RegisterRequestPayloadTest, RefusesWhatIsNotAnObjectOfStrings) {
  // In turn: a number for a known key, an array at the top level, a syntax error, and an object
  // for a known key.
  for (const char* text : {R"({"name":5})", R"([1])", "not json", R"({"agent_public_key":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRegisterRequestPayload(text));
  }
}

TEST(RegisterResponsePayloadTest, KeysInOrderAndEmptyCertificatesLeftOut) {
  RegisterResponsePayload p{"id-1", "Pending", "pk", "", "", ""};
  EXPECT_EQ(MarshalRegisterResponsePayload(p), R"({"agent_id":"id-1","status":"Pending","proxy_public_key":"pk"})");
  p.AgentClientCertificate = "cert";
  p.AgentClientPrivateKey = "key";
  p.ProxyCACertificate = "ca";
  const std::string text = MarshalRegisterResponsePayload(p);
  EXPECT_EQ(text,
            R"({"agent_id":"id-1","status":"Pending","proxy_public_key":"pk","agent_client_certificate":"cert",)"
            R"("agent_client_private_key":"key","proxy_ca_certificate":"ca"})");
  auto back = ParseRegisterResponsePayload(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ProxyCACertificate, "ca");
  EXPECT_EQ(back->AgentID, "id-1");
}

}  // namespace
}  // namespace velka::dto
