/*
 * Checks the JSON form of a record in both directions and the sharing of typed payloads. The
 * encoding test compares whole strings, so key order and time format count as well as the values.
 */
#include "proxy/storage/base/record.h"

#include <gtest/gtest.h>

#include "proxy/models/agent.h"
#include "shared/base/json.h"

namespace velka::storage {
namespace {

TEST(RecordJson, EncodesSixKeysInOrder) {
  Record r;
  r.ID = "agent-1";
  r.ListKey = "agent_records";
  r.Type = std::string(RecordTypeAgent);
  r.CreatedAt = *Time::Parse("2025-01-02T03:04:05+01:00");
  // The trailing zeros are dropped on output: .000000100 is written as .0000001. The +01:00 offset
  // above is kept and not converted to UTC.
  r.UpdatedAt = *Time::Parse("2025-01-02T03:04:05.000000100Z");
  models::UserData user{"alice", ""};
  r.Data = RecordData::Of(user);

  struct Case {
    const char* name;
    RecordData data;
    const char* want_data;
  };
  // One case for each state of RecordData. The generic one has "b" before "a" to show that keys
  // keep their input order and are not sorted.
  const Case cases[] = {
      {"typed", RecordData::Of(user), R"({"username":"alice","agentPublicKey":""})"},
      {"generic", RecordData::FromJson(*ParseJson(R"({"b":1,"a":[true]})")), R"({"b":1,"a":[true]})"},
      {"null", RecordData(), "null"},
  };
  for (const auto& c : cases) {
    r.Data = c.data;
    auto text = EncodeRecord(r);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, std::string(R"({"id":"agent-1","listKey":"agent_records","type":"agent",)"
                                 R"("createdAt":"2025-01-02T03:04:05+01:00","updatedAt":"2025-01-02T03:04:05.0000001Z",)"
                                 R"("data":)") +
                         c.want_data + "}")
        << c.name;
  }
}

TEST(RecordJson, DecodesBackWithGenericData) {
  // The extra key "unknown" must be ignored, not refused.
  auto r = DecodeRecord(R"({"id":"u1","listKey":"user_data_records","type":"user_data",)"
                        R"("createdAt":"2025-01-02T03:04:05.5+01:00","updatedAt":"2025-01-02T03:04:06Z",)"
                        R"("data":{"username":"u1","agentPublicKey":"K"},"unknown":1})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ID, "u1");
  EXPECT_EQ(r->ListKey, "user_data_records");
  EXPECT_EQ(r->Type, "user_data");
  EXPECT_EQ(r->CreatedAt.FormatRFC3339Nano(), "2025-01-02T03:04:05.5+01:00");
  ASSERT_TRUE(r->Data.IsGeneric());
  EXPECT_EQ(DumpJson(*r->Data.Generic()), R"({"username":"u1","agentPublicKey":"K"})");
  // The JSON has the shape of a UserData, yet As() gives nullptr, since decoded data is generic
  // and carries no C++ type.
  EXPECT_EQ(r->Data.As<models::UserData>(), nullptr);

  // Absent fields are no error: the data stays null and the times stay zero.
  auto no_data = DecodeRecord(R"({"id":"x"})");
  ASSERT_TRUE(no_data);
  EXPECT_TRUE(no_data->Data.IsNull());
  EXPECT_TRUE(no_data->CreatedAt.IsZero());
}

TEST(RecordJson, RefusesWhatIsNotARecord) {
  // The first two do not parse, the next two are valid JSON but not objects, and the last three
  // have a field of the wrong type or a time that cannot be parsed.
  const char* bad[] = {"", "not json", "[1,2]", "\"text\"", R"({"id":7})", R"({"createdAt":"soon"})",
                       R"({"updatedAt":false})"};
  for (const char* text : bad) EXPECT_FALSE(DecodeRecord(text)) << text;
}

TEST(RecordData, TypedValueIsSharedLikeAReference) {
  auto info = std::make_shared<models::AgentInfo>();
  RecordData d = RecordData::Of(info);
  RecordData copy = d;
  // The write goes through the copy and is seen through `info`, because all three hold the same
  // object.
  copy.As<models::AgentInfo>()->Name = "changed";
  EXPECT_EQ(info->Name, "changed");
  EXPECT_FALSE(d.IsGeneric());
  EXPECT_EQ(d.Generic(), nullptr);
  EXPECT_EQ(d.As<models::UserData>(), nullptr);
}

}  // namespace
}  // namespace velka::storage
