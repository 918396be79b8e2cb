/*
 * Pins down the written JSON form of Kubernetes records and the small helpers around it. The
 * schema tests drive Normalize with a private table, kTest, while the record tests use the shared
 * Kubernetes tables and also send the same input through the structs, whose ToJson has to agree
 * with Normalize. Results are compared as dumped text, so member order counts as much as values;
 * most expected texts pass through Parse and DumpJson first, which levels their spacing. The last
 * tests cover group and version text, white space trimming and lookups by path.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/base/json.h"
#include "shared/crd/meta/gvk.h"
#include "shared/crd/meta/records.h"
#include "shared/crd/meta/schema.h"
#include "shared/crd/meta/unstructured.h"

namespace velka::crd::meta {
namespace {

// A text that does not parse is reported without stopping the test, and the caller goes on with a
// null Json.
Json Parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// A small record exercising every kind of row.
using enum FieldType;
// A rows are written even when empty, S rows only when they hold something.
constexpr Emit A = Emit::kAlways;
constexpr Emit S = Emit::kIfSet;
// An empty Inner is therefore {"a":""}: b disappears at 0, while a stays. Many expected texts
// below contain that object.
constinit const Field kInnerFields[] = {{"a", kString, A}, {"b", kInt32, S}};
constinit const Record kInner{"Inner", kInnerFields};
// A row gives name, type, emit rule, whether the member is optional, and the nested record.
// Optional rows tell absent from present but zero: so with "" is written, while si with "" is left
// out. po joins kAlways with optional, so its absence is written as null. Output follows the order
// of these rows, so moving one changes the expected texts.
constinit const Field kTestFields[] = {
    {"s", kString, A},          {"si", kString, S},          {"so", kString, S, true},
    {"b", kBool, A},            {"bi", kBool, S},            {"bo", kBool, S, true},
    {"i32", kInt32, A},         {"i64", kInt64, S},          {"io", kInt64, S, true},
    {"t", kTime, A},            {"to", kTime, S, true},      {"raw", kRaw, S, true},
    {"rec", kRecord, A, false, &kInner},                     {"reco", kRecord, S, true, &kInner},
    {"sl", kStringList, S},     {"sla", kStringList, A},     {"rl", kRecordList, S, false, &kInner},
    {"rawl", kRawList, S},      {"sm", kStringMap, S},       {"rm", kRecordMap, S, false, &kInner},
    {"q", kQuantityMap, S},     {"po", kString, A, true},
};
// The record's name appears in type errors about the whole value, as in "cannot read string as
// Test".
constinit const Record kTest{"Test", kTestFields};

// Each case is normalised once against its expected text, then normalised again to show that the
// written form is stable.
TEST(SchemaTest, NormalizeGolden) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    // Cases that leave this out get the second pass; clear it only where reading the output back
    // rightly gives another text.
    bool idempotent = true;
  };
  // What kTest gives when nothing is set: just the A rows, with null for the unset time, the unset
  // list and the absent optional string. rec is not optional, so it appears as an empty Inner and
  // not as null.
  const char* empty = R"({"s":"","b":false,"i32":0,"t":null,"rec":{"a":""},"sla":null,"po":null})";
  // In the time case, 12:00:00.9+02:00 is 10:00:00.9 in UTC, and cutting the fraction gives
  // 10:00:00Z. A null inside a record list or record map becomes an empty record, {"a":""}, but a
  // null inside a raw value stays null. -9007199254740992 is minus 2 to the 53rd, and the int32
  // limits case uses the lowest int32 and the highest int64.
  const Case cases[] = {
      {"empty object", "{}", empty},
      {"null reads as empty", "null", empty},
      {"nulls everywhere",
       R"({"s":null,"si":null,"so":null,"b":null,"bo":null,"i32":null,"io":null,"t":null,"to":null,"raw":null,
           "rec":null,"reco":null,"sl":null,"sla":null,"rm":null,"po":null})",
       empty},
      {"unknown keys dropped, table order", R"({"zzz":1,"b":true,"s":"x","S":"case"})",
       R"({"s":"x","b":true,"i32":0,"t":null,"rec":{"a":""},"sla":null,"po":null})"},
      {"if-set empties left out", R"({"si":"","bi":false,"i64":0,"sl":[],"sm":{},"rl":[],"rawl":[],"rm":{},"q":{}})",
       empty},
      {"optional scalars written when present, zero included", R"({"so":"","bo":false,"io":0,"po":""})",
       R"({"s":"","so":"","b":false,"bo":false,"i32":0,"io":0,"t":null,"rec":{"a":""},"sla":null,"po":""})"},
      {"optional record present but empty", R"({"reco":{}})",
       R"({"s":"","b":false,"i32":0,"t":null,"rec":{"a":""},"reco":{"a":""},"sla":null,"po":null})"},
      {"always list present and empty", R"({"sla":[]})",
       R"({"s":"","b":false,"i32":0,"t":null,"rec":{"a":""},"sla":[],"po":null})"},
      {"times normalised, truncated not rounded",
       R"({"t":"2024-05-01T12:00:00.9+02:00","to":"2024-05-01T12:00:00.123456789Z"})",
       R"({"s":"","b":false,"i32":0,"t":"2024-05-01T10:00:00Z","to":"2024-05-01T12:00:00Z","rec":{"a":""},"sla":null,"po":null})"},
      {"present zero optional time written null", R"({"to":"0001-01-01T00:00:00Z"})",
       R"({"s":"","b":false,"i32":0,"t":null,"to":null,"rec":{"a":""},"sla":null,"po":null})", false},
      {"raw kept in order", R"({"raw":{"z":1,"a":[true,{"y":null,"b":"c"}]}})",
       R"({"s":"","b":false,"i32":0,"t":null,"raw":{"z":1,"a":[true,{"y":null,"b":"c"}]},"rec":{"a":""},"sla":null,"po":null})"},
      {"raw empty object kept", R"({"raw":{}})",
       R"({"s":"","b":false,"i32":0,"t":null,"raw":{},"rec":{"a":""},"sla":null,"po":null})"},
      {"raw list keeps nulls and scalars", R"({"rawl":[null,{"k":"v","a":1},3]})",
       R"({"s":"","b":false,"i32":0,"t":null,"rec":{"a":""},"sla":null,"rawl":[null,{"k":"v","a":1},3],"po":null})"},
      {"maps sorted, nested records normalised", R"({"sm":{"b":"2","a":"1"},"rm":{"y":{"b":3,"x":1},"x":null}})",
       R"({"s":"","b":false,"i32":0,"t":null,"rec":{"a":""},"sla":null,"sm":{"a":"1","b":"2"},"rm":{"x":{"a":""},"y":{"a":"","b":3}},"po":null})"},
      {"record list elements", R"({"rl":[{"a":"x","junk":1},null]})",
       R"({"s":"","b":false,"i32":0,"t":null,"rec":{"a":""},"sla":null,"rl":[{"a":"x"},{"a":""}],"po":null})"},
      {"quantities: text kept, numbers as text", R"({"q":{"cpu":"0.5","memory":1024,"x":1.5}})",
       R"({"s":"","b":false,"i32":0,"t":null,"rec":{"a":""},"sla":null,"q":{"cpu":"0.5","memory":"1024","x":"1.5"},"po":null})"},
      {"integral float accepted", R"({"i32":3.0,"i64":-9007199254740992})",
       R"({"s":"","b":false,"i32":3,"i64":-9007199254740992,"t":null,"rec":{"a":""},"sla":null,"po":null})"},
      {"int32 limits", R"({"i32":-2147483648,"i64":9223372036854775807})",
       R"({"s":"","b":false,"i32":-2147483648,"i64":9223372036854775807,"t":null,"rec":{"a":""},"sla":null,"po":null})"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(Parse(c.in), kTest);
    // Stops the test here, because the lines below read *got, which holds a value only on success.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(DumpJson(*got), DumpJson(Parse(c.want))) << c.name;
    // Normalising the written form again changes nothing (but for a present zero optional
    // time, whose null reads back as absent, as in the standard encoding).
    if (!c.idempotent) continue;
    // The second pass starts from the first result and not from the expected text, so it tests
    // what Normalize itself wrote.
    auto again = Normalize(*got, kTest);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(DumpJson(*again), DumpJson(*got)) << c.name;
  }
}

// One bad value fails the whole document. The message starts with the path to it: dots join
// members and map keys, and brackets hold a list index counted from 0, so a bad a in the second
// element reads rl[1].a. A mismatch at the root has no path.
TEST(SchemaTest, TypeMismatchesFailWithThePath) {
  struct Case {
    const char* in;
    const char* want;  // part of the message
  };
  // 2147483648 is one above the int32 range and -2147483649 one below it; 18446744073709551615 is
  // 2 to the 64th minus 1, too large for int64. 1.5 is refused although 3.0 is accepted above, and
  // an empty time text is an error although a null time reads as unset.
  const Case cases[] = {
      {R"({"s":1})", "s: cannot read number as string"},
      {R"({"b":"true"})", "b: cannot read string as bool"},
      {R"({"i32":"1"})", "i32: cannot read string as int32"},
      {R"({"i32":2147483648})", "i32: number 2147483648 out of range for int32"},
      {R"({"i32":-2147483649})", "out of range"},
      {R"({"i64":18446744073709551615})", "out of range for int64"},
      {R"({"i32":1.5})", "is not an integer"},
      {R"({"t":""})", "t: parsing time"},
      {R"({"t":"yesterday"})", "t: parsing time"},
      {R"({"to":12})", "to: cannot read number as time"},
      {R"({"rec":[]})", "rec: cannot read array as Inner"},
      {R"({"rec":{"b":"x"}})", "rec.b: cannot read string as int32"},
      {R"({"rl":[{"a":""},{"a":5}]})", "rl[1].a: cannot read number as string"},
      {R"({"sl":"x"})", "sl: cannot read string as list"},
      {R"({"sm":{"k":1}})", "sm.k: cannot read number as string"},
      {R"({"q":{"cpu":true}})", "q.cpu: cannot read bool as quantity"},
      {R"("text")", "cannot read string as Test"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(Parse(c.in), kTest);
    ASSERT_FALSE(got.has_value()) << c.in;
    // Matches anywhere in the message, so a case can give just the telling part, such as "out of
    // range".
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.in << " -> " << got.error().Message();
  }
}

// Raw values have no table to check them, yet their nesting is still limited.
TEST(SchemaTest, DeepRawValueRejected) {
  // Built in memory: the parser itself already refuses text this deep.
  Json raw = Json::array();
  // Each pass wraps the array so far in a new one, ending with kMaxDepth + 6 nested arrays. The
  // extra levels put the value past the limit without depending on how the outermost level is
  // counted.
  for (int i = 0; i < kMaxDepth + 5; ++i) raw = Json::array({std::move(raw)});
  Json in = Json::object();
  in["raw"] = raw;
  auto got = Normalize(in, kTest);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("nested deeper"), std::string::npos);
}

// Sends each input down two routes, Normalize alone and ObjectMeta::FromJson followed by ToJson,
// and expects one text. A member added to the table but forgotten in the struct shows up as a
// difference once the full case sets it.
TEST(RecordsTest, ObjectMetaForm) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // In the full case clusterName and junk are in no table and vanish, and the empty selfLink is
  // left out. Label keys come out sorted, while the raw fieldsV1 keeps f:b before f:a. The grace
  // period 0 and controller false survive because their rows are optional. 01:00:00+01:00 is
  // written as 00:00:00Z.
  const Case cases[] = {
      {"empty metadata keeps a null creation time", "{}", R"({"creationTimestamp":null})"},
      {"full metadata in standard order",
       R"({"managedFields":[{"manager":"m","operation":"Update","time":"2024-01-01T00:00:00.5Z","fieldsType":"FieldsV1",
            "fieldsV1":{"f:spec":{"f:b":{},"f:a":{}}},"junk":1}],
           "finalizers":["f"],"labels":{"z":"1","a":"2"},"annotations":{"k":"v"},
           "ownerReferences":[{"kind":"K","apiVersion":"v1","name":"o","uid":"u","controller":false}],
           "deletionGracePeriodSeconds":0,"deletionTimestamp":"2024-01-01T01:00:00+01:00",
           "creationTimestamp":"2024-01-01T00:00:00Z","generation":3,"resourceVersion":"42","uid":"id",
           "selfLink":"","namespace":"ns","generateName":"g-","name":"n","clusterName":"gone"})",
       R"({"name":"n","generateName":"g-","namespace":"ns","uid":"id","resourceVersion":"42","generation":3,
           "creationTimestamp":"2024-01-01T00:00:00Z","deletionTimestamp":"2024-01-01T00:00:00Z",
           "deletionGracePeriodSeconds":0,"labels":{"a":"2","z":"1"},"annotations":{"k":"v"},
           "ownerReferences":[{"apiVersion":"v1","kind":"K","name":"o","uid":"u","controller":false}],
           "finalizers":["f"],
           "managedFields":[{"manager":"m","operation":"Update","time":"2024-01-01T00:00:00Z","fieldsType":"FieldsV1",
            "fieldsV1":{"f:spec":{"f:b":{},"f:a":{}}}}]})"},
  };
  for (const auto& c : cases) {
    Json in = Parse(c.in);
    auto norm = Normalize(in, kObjectMetaRecord);
    ASSERT_TRUE(norm.has_value()) << c.name;
    EXPECT_EQ(DumpJson(*norm), DumpJson(Parse(c.want))) << c.name;
    // The struct reads and writes the same form.
    auto meta = ObjectMeta::FromJson(in);
    ASSERT_TRUE(meta.has_value()) << c.name;
    EXPECT_EQ(DumpJson(meta->ToJson()), DumpJson(*norm)) << c.name;
  }
  // Checks struct members one by one, since a round trip would not notice two members swapped the
  // same way in reading and writing.
  auto meta = ObjectMeta::FromJson(Parse(R"({"name":"n","namespace":"ns","labels":{"a":"b"}})"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, "n");
  EXPECT_EQ(meta->namespace_, "ns");
  EXPECT_EQ(meta->labels->at("a"), "b");
  EXPECT_FALSE(meta->annotations.has_value());
  EXPECT_TRUE(meta->creationTimestamp.IsZero());
  // A label that is not a string fails the read; it is neither dropped nor turned into text.
  EXPECT_FALSE(ObjectMeta::FromJson(Parse(R"({"labels":{"a":1}})")).has_value());
}

TEST(RecordsTest, ListMetaAndCondition) {
  auto lm = Normalize(Parse(R"({"continue":"c","resourceVersion":"7","remainingItemCount":0,"x":1})"), kListMetaRecord);
  ASSERT_TRUE(lm.has_value());
  // Compared with literal text, so the expected string must be in DumpJson's compact form. The
  // count 0 is kept because its row is optional.
  EXPECT_EQ(DumpJson(*lm), R"({"resourceVersion":"7","continue":"c","remainingItemCount":0})");
  auto l = ListMeta::FromJson(*lm);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(DumpJson(l->ToJson()), DumpJson(*lm));

  // Standard conditions write reason, message and a null time even when empty.
  auto c = Normalize(Parse(R"({"type":"Ready","observedGeneration":0})"), kConditionRecord);
  ASSERT_TRUE(c.has_value());
  // observedGeneration is a plain kIfSet row, so its 0 is left out, unlike remainingItemCount
  // above.
  EXPECT_EQ(DumpJson(*c), R"({"type":"Ready","status":"","lastTransitionTime":null,"reason":"","message":""})");
  auto cond = Condition::FromJson(Parse(R"({"type":"Ready","status":"True","observedGeneration":2,
      "lastTransitionTime":"2024-02-03T04:05:06Z","reason":"R","message":"M"})"));
  ASSERT_TRUE(cond.has_value());
  EXPECT_EQ(cond->observedGeneration, 2);
  // Condition::ToJson writes its members without Normalize, so this text also guards their order
  // there.
  EXPECT_EQ(DumpJson(cond->ToJson()),
            R"({"type":"Ready","status":"True","observedGeneration":2,"lastTransitionTime":"2024-02-03T04:05:06Z","reason":"R","message":"M"})");
}

// Covers defaults inside nested records: the input has no metadata, yet the output has it with a
// null creation time. The empty storageClassName is kept as a present optional, and the absent
// apiGroup is written as null.
TEST(RecordsTest, VolumeClaimTemplateAndResources) {
  auto t = Normalize(Parse(R"({"spec":{"storageClassName":"","dataSource":{"kind":"K","name":"n"},
                                       "resources":{"requests":{"storage":"1Gi"}},"accessModes":["ReadWriteOnce"]}})"),
                     kPersistentVolumeClaimTemplateRecord);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(DumpJson(*t),
            R"({"metadata":{"creationTimestamp":null},"spec":{"accessModes":["ReadWriteOnce"],)"
            R"("resources":{"requests":{"storage":"1Gi"}},"storageClassName":"",)"
            R"("dataSource":{"apiGroup":null,"kind":"K","name":"n"}}})");
  auto r = Normalize(Parse("{}"), kResourceRequirementsRecord);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(DumpJson(*r), "{}");
}

// Text without a slash is a version in the core group, whose name is empty. Both "" and "/" give
// an empty GroupVersion, and a second slash is an error.
TEST(GVKTest, ParseAndText) {
  struct Case {
    const char* in;
    bool ok;
    GroupVersion want;
  };
  const Case cases[] = {
      {"", true, {}},       {"/", true, {}},           {"v1", true, {"", "v1"}},
      {"apps/v1", true, {"apps", "v1"}}, {"a/b/c", false, {}},
  };
  for (const auto& c : cases) {
    auto gv = ParseGroupVersion(c.in);
    ASSERT_EQ(gv.has_value(), c.ok) << c.in;
    // A refused text holds no value to compare.
    if (c.ok) {
      EXPECT_EQ(*gv, c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseGroupVersion("a/b/c").error().Message(), "unexpected GroupVersion string: a/b/c");
  EXPECT_EQ((GroupVersionKind{"agent.quillmesh", "v1alpha1", "AppBundle"}).String(), "agent.quillmesh/v1alpha1, Kind=AppBundle");
  EXPECT_EQ((GroupVersionKind{"", "v1", "Pod"}).APIVersion(), "v1");
  EXPECT_EQ((GroupResource{"agent.quillmesh", "databasebackup"}).String(), "databasebackup.agent.quillmesh");
  EXPECT_EQ((GroupResource{"", "pods"}).String(), "pods");
  // An apiVersion that does not parse empties the whole result, the kind K included.
  EXPECT_EQ(GroupVersionKindOf(Parse(R"({"apiVersion":"x/y/z","kind":"K"})")), GroupVersionKind{});
}

TEST(UnstructuredTest, TrimSpaceAndNested) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // U+00A0, U+3000
  // These bytes are U+2000 and U+200A, so a text of nothing but Unicode spaces trims to empty.
  EXPECT_EQ(TrimSpace("\xE2\x80\x80\xE2\x80\x8A"), "");
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");  // é stays
  EXPECT_EQ(TrimSpace(""), "");
  Json obj = Parse(R"({"metadata":{"name":"n","namespace":3},"spec":{"a":{"b":"c"}}})");
  EXPECT_EQ(NestedString(obj, {"spec", "a", "b"}), "c");
  // A path ending on an object gives no string, and the next one, which tries to step into the
  // string "c", finds nothing.
  EXPECT_EQ(NestedString(obj, {"spec", "a"}), std::nullopt);
  EXPECT_EQ(NestedField(obj, {"spec", "a", "b", "c"}), nullptr);
  EXPECT_EQ(GetName(obj), "n");
  // The namespace here is the number 3, which reads as unset and not as "3".
  EXPECT_EQ(GetNamespace(obj), "");
}

}  // namespace
}  // namespace velka::crd::meta
