/*
 * Checks Kubernetes API objects, the scheme of kinds and decoded lists, mostly by comparing exact
 * JSON text and header values. Single objects are parsed, given a kind, converted and put into
 * cached or stored form, and pointer equality shows where a step must hand back an existing object
 * instead of a new one. The later list tests hold a reader that works on raw page text against one
 * that goes through a parsed tree, which serves as the reference. Where two ways lead to the same
 * result, both run on the same tables of documents, so a new edge case added to a table reaches
 * them all. Kinds made inside a test are declared before the objects converted with them, because
 * an object keeps a plain pointer to its kind.
 */
#include "kubernetes/kube/object.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/base/json.h"

namespace velka::kube {
namespace {

// A failed parse is recorded as a test failure but does not stop the test, and the caller gets
// null. Callers dereference the result at once, so pass only text that must parse as an object.
ObjectPtr MustParse(std::string_view text) {
  auto obj = Object::Parse(text);
  // The message is chosen by testing the result first, because an error can be read only from a
  // result that holds one.
  EXPECT_TRUE(obj.has_value()) << (obj ? "" : obj.error().Message());
  return obj ? *obj : nullptr;
}

// The input is spaced over several lines so that equality with Text() proves the rewriting to
// compact form. Members keep their written order.
TEST(ObjectTest, ReadsMetadataAndKeepsCompactText) {
  auto pod = MustParse(R"({ "apiVersion": "v1", "kind": "Pod",
    "metadata": {"name": "web-1", "namespace": "shop", "resourceVersion": "42", "uid": "u-1",
                 "labels": {"app": "web", "bad": 3}, "annotations": {"a": "b"}},
    "spec": {"containers": []} })");
  EXPECT_EQ(pod->Name(), "web-1");
  EXPECT_EQ(pod->Namespace(), "shop");
  EXPECT_EQ(pod->ResourceVersion(), "42");
  EXPECT_EQ(pod->UID(), "u-1");
  EXPECT_EQ(pod->Labels(), (Labels{{"app", "web"}}));  // a non-string value reads as absent
  EXPECT_EQ(pod->Annotations(), (Labels{{"a", "b"}}));
  // An apiVersion without a slash has no group: "v1" gives an empty group and version "v1".
  EXPECT_EQ(pod->GVK(), (GroupVersionKind{"", "v1", "Pod"}));
  EXPECT_EQ(pod->Typed(), nullptr);
  EXPECT_EQ(pod->TypeName(), "*unstructured.Unstructured");
  // The label "bad" is missing from Labels() but still stands in the text: reading the header
  // leaves out what does not fit, while the document itself loses nothing.
  EXPECT_EQ(pod->Text(),
            R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-1","namespace":"shop",)"
            R"("resourceVersion":"42","uid":"u-1","labels":{"app":"web","bad":3},"annotations":{"a":"b"}},)"
            R"("spec":{"containers":[]}})");
}

TEST(ObjectTest, RejectsDocumentsThatAreNoObject) {
  // The first three are valid JSON of another type (array, string, null) and the last is a syntax
  // error, so both reasons for refusal are covered.
  for (const char* text : {"[]", "\"pod\"", "null", "{bad"}) {
    EXPECT_FALSE(Object::Parse(text).has_value()) << text;
  }
  // Metadata of the wrong shape reads as empty for a generic object.
  auto odd = MustParse(R"({"metadata": "x"})");
  EXPECT_EQ(odd->Name(), "");
}

TEST(ObjectTest, RecognisesStatus) {
  EXPECT_TRUE(MustParse(R"({"apiVersion":"v1","kind":"Status"})")->IsStatus());
  // A Status without any apiVersion still counts as one, while a different version does not.
  EXPECT_TRUE(MustParse(R"({"kind":"Status"})")->IsStatus());
  EXPECT_FALSE(MustParse(R"({"apiVersion":"v2","kind":"Status"})")->IsStatus());
  EXPECT_FALSE(MustParse(R"({"apiVersion":"v1","kind":"Pod"})")->IsStatus());
}

TEST(ObjectTest, WithGVKStampsACopy) {
  // The input has its kind after the metadata and no apiVersion. The copy must drop the old kind,
  // write apiVersion and kind in front, and keep the remaining members behind them. Group "apps"
  // and version "v1" join to "apps/v1".
  auto pod = MustParse(R"({"metadata":{"name":"a"},"kind":"Old"})");
  auto stamped = WithGVK(pod, {"apps", "v1", "Deployment"});
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ((*stamped)->Text(), R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"a"}})");
  EXPECT_EQ((*stamped)->APIVersion(), "apps/v1");
  EXPECT_EQ(pod->Kind(), "Old");  // the original is untouched
}

TEST(ObjectTest, ToTypedChecksShapeAndDefaultsKind) {
  // The document names no type at all, so both kind and apiVersion have to come from the KindInfo.
  auto bare = MustParse(R"({"metadata":{"name":"a","labels":{"x":"y"}}})");
  auto typed = ToTyped(bare, kinds::Pod());
  ASSERT_TRUE(typed.has_value());
  // The type is compared by address, not by content, so kinds::Pod() has to return the same
  // KindInfo on each call.
  EXPECT_EQ((*typed)->Typed(), &kinds::Pod());
  EXPECT_EQ((*typed)->TypeName(), "*v1.Pod");
  EXPECT_EQ((*typed)->Kind(), "Pod");
  EXPECT_EQ((*typed)->APIVersion(), "v1");
  // Converting again returns the same object.
  EXPECT_EQ(*ToTyped(*typed, kinds::Pod()), *typed);

  // All four parse as generic objects, where such members merely read as empty, and are refused
  // only by the conversion: a label that is a number, a name that is a number, metadata that is an
  // array, and a kind that is a number.
  for (const char* text : {R"({"metadata":{"labels":{"x":1}}})", R"({"metadata":{"name":7}})",
                           R"({"metadata":[]})", R"({"kind":5})"}) {
    EXPECT_FALSE(ToTyped(MustParse(text), kinds::Pod()).has_value()) << text;
  }
}

TEST(ObjectTest, ToTypedUsesTheKindsConversion) {
  KindInfo custom;
  custom.gvk = {"agent.quillmesh", "v1alpha1", "DatabaseCluster"};
  custom.resource = "databaseclusters";
  custom.type_name = "*v1alpha1.DatabaseCluster";
  // The conversion gets the document as const and returns a changed copy. Erasing a member makes
  // its text differ from the input, which shows that the typed object is written from the
  // conversion's result.
  custom.from_unstructured = [](const Json& doc) -> Result<Json> {
    Json out = doc;
    out.erase("unknown");
    return out;
  };
  auto obj = MustParse(R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","unknown":1})");
  auto typed = ToTyped(obj, custom);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ((*typed)->Text(), R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster"})");
  // ToTyped left `obj` generic and without a typed form, so converting it again runs the function
  // set here. The conversion's error must come through with its text unchanged.
  custom.from_unstructured = [](const Json&) -> Result<Json> { return Fail("bad spec"); };
  EXPECT_EQ(ToTyped(obj, custom).error().Message(), "bad spec");
}

// A cache keeps each object in one form, converted once: the typed object itself when the
// conversion keeps the text, else the generic object (its text untouched) carrying its typed form,
// which every later conversion hands out as it is.
TEST(ObjectTest, ForCacheConvertsOnce) {
  KindInfo custom;
  custom.gvk = {"agent.quillmesh", "v1alpha1", "DatabaseCluster"};
  custom.resource = "databaseclusters";
  custom.type_name = "*v1alpha1.DatabaseCluster";
  custom.from_unstructured = [](const Json& doc) -> Result<Json> {
    // One function serves two table rows: "bad" makes the conversion fail, while "unknown" makes
    // it succeed with a different text.
    if (doc.contains("bad")) return Fail("bad spec");
    Json out = doc;
    out.erase("unknown");
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    const KindInfo* kind;
    bool stays_generic;
    std::string typed_text;  // "" when no typed form is held
  };
  const std::vector<Case> cases = {
      {"standard kind keeps its text", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a"}})", &kinds::Pod(),
       false, ""},
      {"conversion that changes the text",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","unknown":1})", &custom, true,
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster"})"},
      {"conversion that fails", R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","bad":1})",
       &custom, true, ""},
      {"status", R"({"apiVersion":"v1","kind":"Status","code":410})", &kinds::Pod(), true, ""},
  };
  // The inputs are written in compact form already, so the cached text can be compared with the
  // input itself. It must match in all four cases, whatever the conversion did.
  for (const auto& c : cases) {
    auto obj = MustParse(c.text);
    ObjectPtr cached = ForCache(obj, *c.kind);
    ASSERT_NE(cached, nullptr) << c.name;
    EXPECT_EQ(cached->Text(), c.text) << c.name;
    EXPECT_EQ(cached->Typed() == nullptr, c.stays_generic) << c.name;
    // An object that became typed is its own conversion result, so ToTyped must return the same
    // pointer.
    if (!c.stays_generic) {
      EXPECT_EQ(*ToTyped(cached, *c.kind), cached) << c.name;
    }
    // Three different outcomes hold no typed form: the object is typed itself, its conversion
    // failed, or it is a Status. The check on Typed() above tells the first from the other two.
    if (c.typed_text.empty()) {
      EXPECT_EQ(cached->TypedForm(), nullptr) << c.name;
      continue;
    }
    ASSERT_NE(cached->TypedForm(), nullptr) << c.name;
    EXPECT_EQ(cached->TypedForm()->Text(), c.typed_text) << c.name;
    EXPECT_EQ(cached->TypedForm()->Typed(), c.kind) << c.name;
    // Equal pointers, not just equal texts, show that the stored form is handed out and the
    // conversion does not run again.
    EXPECT_EQ(*ToTyped(cached, *c.kind), cached->TypedForm()) << c.name;
  }
}

// A listed object that nothing else holds becomes its cached form itself, with no new block;
// one that something else holds is copied and stays as it was.
TEST(ObjectTest, TakeForCacheTakesOnlyWhatNothingElseHolds) {
  // The text is compact as written, so taking or copying the object must reproduce it byte for
  // byte.
  const std::string text =
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0","namespace":"shop","labels":{"app":"web"}},)"
      R"("spec":{"containers":[{"name":"c","image":"registry.example/web:1.25"}]}})";
  ObjectPtr sole = MustParse(text);
  // Plain addresses are remembered instead of a second ObjectPtr, because another reference would
  // raise the count and turn the take below into a copy.
  const char* buffer = sole->Text().data();
  const Object* block = sole.get();
  // `sole` is still set after this call and points to the same block as `taken`, so the object it
  // refers to has become typed although it is reached through a pointer to const.
  ObjectPtr taken = TakeForCache(sole, kinds::Pod());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken.get(), block);
  EXPECT_EQ(taken->Text(), text);
  EXPECT_EQ(taken->Text().data(), buffer);
  EXPECT_EQ(taken->Typed(), &kinds::Pod());
  EXPECT_EQ(taken->Name(), "web-0");
  EXPECT_EQ(taken->Namespace(), "shop");
  EXPECT_EQ(taken->Labels().at("app"), "web");
  EXPECT_EQ(*ToTyped(taken, kinds::Pod()), taken);

  ObjectPtr held = MustParse(text);
  // This second reference is the whole point of the step: with two owners the object may not be
  // changed in place, and TakeForCache has to make a copy with its own text buffer.
  ObjectPtr other = held;
  ObjectPtr copied = TakeForCache(held, kinds::Pod());
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->Text().data(), held->Text().data());
  EXPECT_EQ(copied->Text(), text);
  EXPECT_EQ(copied->Typed(), &kinds::Pod());
  EXPECT_EQ(held->Text(), text);
  EXPECT_EQ(held->Name(), "web-0");
  EXPECT_EQ(held->Labels().at("app"), "web");

  // A Status is kept as it is, taken or not.
  ObjectPtr status = MustParse(R"({"apiVersion":"v1","kind":"Status","code":410})");
  // A plain address again, so that `status` stays the sole reference. The object is then kept
  // because it is a Status, not because something else holds it.
  const Object* status_at = status.get();
  EXPECT_EQ(TakeForCache(status, kinds::Pod()).get(), status_at);
  EXPECT_EQ(status->Text(), R"({"apiVersion":"v1","kind":"Status","code":410})");
}

// A restart reads every stored object once: what it gets must be what parsing and converting
// it give, with the metadata the store keys it by.
TEST(ObjectTest, ParseStoredMatchesParseThenConvert) {
  KindInfo custom;
  custom.gvk = {"agent.quillmesh", "v1alpha1", "DatabaseCluster"};
  custom.resource = "databaseclusters";
  custom.type_name = "*v1alpha1.DatabaseCluster";
  custom.from_unstructured = [](const Json& doc) -> Result<Json> {
    if (doc.contains("bad")) return Fail("bad spec");
    Json out = doc;
    out.erase("unknown");
    // The conversion changes the name so that the two names can be told apart. For the "converted"
    // case the stored name must be "a", read before the conversion, while the object's own Name()
    // is "renamed".
    out["metadata"]["name"] = "renamed";
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    const KindInfo* kind;
  };
  const std::vector<Case> cases = {
      {"pod", R"({ "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "a", "namespace": "n",
          "resourceVersion": "7", "uid": "u", "labels": {"x": "y"}, "annotations": {"k": "v"}}})", &kinds::Pod()},
      {"pod without kind", R"({"metadata":{"name":"a","namespace":"n"},"spec":{}})", &kinds::Pod()},
      {"pod of the wrong shape", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":7}})", &kinds::Pod()},
      {"generic", R"({"apiVersion":"v9","kind":"Thing","metadata":{"name":"a","resourceVersion":3}})", nullptr},
      {"converted", R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","unknown":1,)"
                    R"("metadata":{"name":"a","namespace":"n","resourceVersion":"9"}})", &custom},
      {"conversion that fails", R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","bad":1})",
       &custom},
  };
  for (const auto& c : cases) {
    // The two-step way supplies the expected values. The metadata is compared with the generic
    // object, since a store keys an object by what its text says and not by what a conversion
    // makes of it.
    auto generic = MustParse(c.text);
    auto stored = ParseStored(c.text, c.kind);
    ASSERT_TRUE(stored.has_value()) << c.name << ": " << stored.error().Message();
    EXPECT_EQ(stored->namespace_name, generic->Namespace()) << c.name;
    EXPECT_EQ(stored->name, generic->Name()) << c.name;
    EXPECT_EQ(stored->resource_version, generic->ResourceVersion()) << c.name;
    // With no kind there is nothing to convert, so the generic object itself is what ParseStored
    // must give.
    auto want = c.kind != nullptr ? ToTyped(generic, *c.kind) : Result<ObjectPtr>(generic);
    // A failed conversion is not a failed read: the result still holds the generic object with its
    // full text, and the error stands beside it with the same message ToTyped gives.
    if (!want) {
      ASSERT_TRUE(stored->convert_error.has_value()) << c.name;
      EXPECT_EQ(stored->convert_error->Message(), want.error().Message()) << c.name;
      EXPECT_EQ(stored->object->Text(), generic->Text()) << c.name;
      EXPECT_EQ(stored->object->Typed(), nullptr) << c.name;
      continue;
    }
    EXPECT_FALSE(stored->convert_error.has_value()) << c.name;
    const Object& got = *stored->object;
    const Object& exp = **want;
    EXPECT_EQ(got.Text(), exp.Text()) << c.name;
    EXPECT_EQ(got.Typed(), exp.Typed()) << c.name;
    EXPECT_EQ(got.APIVersion(), exp.APIVersion()) << c.name;
    EXPECT_EQ(got.Kind(), exp.Kind()) << c.name;
    EXPECT_EQ(got.Namespace(), exp.Namespace()) << c.name;
    EXPECT_EQ(got.Name(), exp.Name()) << c.name;
    EXPECT_EQ(got.ResourceVersion(), exp.ResourceVersion()) << c.name;
    EXPECT_EQ(got.UID(), exp.UID()) << c.name;
    EXPECT_EQ(got.Labels(), exp.Labels()) << c.name;
    EXPECT_EQ(got.Annotations(), exp.Annotations()) << c.name;
  }
  // Text that is no JSON object fails as a whole, in contrast to a document that parses but does
  // not convert.
  for (const char* text : {"[]", "{bad", ""}) {
    EXPECT_FALSE(ParseStored(text, &kinds::Pod()).has_value()) << text;
  }
}

// The header an object gives is the one its text holds, whichever way the object was made:
// read in place where the text has a value as it stands, kept apart where it does not (escapes,
// a type taken from elsewhere, members of another type).
TEST(ObjectTest, HeaderIsTheTextsWhicheverWayMade) {
  // The documents aim at ways to pick the wrong bytes: escaped values, members of other types,
  // empty strings, repeated names, and a "name" inside spec, labels or an annotation's text that
  // is not the object's name. One namespace ends in an escaped backslash, so the quote after it
  // does end the string.
  const std::vector<std::string> docs = {
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-1","namespace":"shop","resourceVersion":"42",)"
      R"("uid":"0b6f3e52-1c1d-4a8e-9d3c-6f0e2b7c9a11","labels":{"app":"web"}},"spec":{"nodeName":"n1"}})",
      R"({ "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web-2", "namespace": "shop",
          "resourceVersion": "43", "uid": "u-2"} })",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a\"b","namespace":"\u00e9","resourceVersion":"4\\2",)"
      R"("uid":"tab\there"}})",
      R"({"apiVersion":"v\"1","kind":"P\u00f6d","metadata":{"name":"x"}})",
      R"({"metadata":{"name":"only","uid":"é"}})",
      R"({})",
      R"({"apiVersion":1,"kind":null,"metadata":{"name":7,"namespace":["x"],"resourceVersion":{"a":"b"},"uid":true}})",
      R"({"kind":"Pod","metadata":"web"})",
      R"({"apiVersion":"","kind":"","metadata":{"name":"","namespace":""}})",
      R"({"apiVersion":"v1","kind":"Pod","spec":{"name":"decoy","metadata":{"name":"deeper"}},)"
      R"("metadata":{"labels":{"name":"label"},"x":{"uid":"nested"},"name":"real","uid":"real-uid"}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"annotations":{"a":"\"name\":\"q\""},"a\"name":"k",)"
      R"("name":"real","namespace":"n\\"}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"f","namespace":"ns"},"spec":{"n":1.5}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"first","name":"second"}})",
      R"({"metadata":{"name":"s\"t","namespace":"ns"}, "spec":{"n":1.5}})",
  };
  // Doubled braces are literal ones to fmt, and the two single pairs take the list's type members
  // and the item. With kPodList and the item {} this gives
  // {"apiVersion":"v1","kind":"PodList","metadata":{},"items":[{}]}.
  auto list_of = [](std::string_view list_type, const std::string& item) {
    return fmt::format(R"({{{},"metadata":{{}},"items":[{}]}})", list_type, item);
  };
  // A failed list or one without exactly one item gives null, which the loop below skips. The
  // returned pointer shares ownership, so the item outlives the list.
  auto item_of = [](Result<ObjectList> list) -> ObjectPtr {
    return list && list->items.size() == 1 ? list->items[0] : nullptr;
  };
  constexpr std::string_view kPodList = R"("apiVersion":"v1","kind":"PodList")";
  using Make = std::function<ObjectPtr(const std::string&)>;
  // Each way turns a document into an object by another path and may return null when that path
  // refuses it. Several dereference the parse result unchecked, so every entry of `docs` has to be
  // a valid JSON object.
  const std::vector<std::pair<std::string, Make>> ways = {
      {"parsed", [](const std::string& text) { return MustParse(text); }},
      {"from a tree", [](const std::string& text) { return *Object::FromJson(*ParseJson(text)); }},
      {"stored",
       [](const std::string& text) {
         auto stored = ParseStored(text, nullptr);
         return stored ? stored->object : nullptr;
       }},
      {"stored as a pod",
       [](const std::string& text) {
         auto stored = ParseStored(text, &kinds::Pod());
         return stored ? stored->object : nullptr;
       }},
      {"typed",
       [](const std::string& text) {
         auto typed = ToTyped(MustParse(text), kinds::Pod());
         return typed ? *typed : nullptr;
       }},
      {"cached", [](const std::string& text) { return ForCache(MustParse(text), kinds::Pod()); }},
      {"taken for the cache", [](const std::string& text) { return TakeForCache(MustParse(text), kinds::Pod()); }},
      {"with a kind set",
       [](const std::string& text) {
         auto stamped = WithGVK(MustParse(text), {"apps", "v1", "Deployment"});
         return stamped ? *stamped : nullptr;
       }},
      {"with an escaped kind set",
       [](const std::string& text) {
         // The group holds a quote and the kind a backslash. Both are escaped in the text, so the
         // values cannot be read as plain ranges of it and have to be held apart.
         auto stamped = WithGVK(MustParse(text), {"a\"b", "v1", "K\\ind"});
         return stamped ? *stamped : nullptr;
       }},
      {"list item read from its text",
       [&](const std::string& text) { return item_of(ParseList(list_of(kPodList, text))); }},
      {"list item with its typed form",
       [&](const std::string& text) {
         auto list = DecodeListText(list_of(kPodList, text), nullptr, &kinds::Pod());
         return list && list->items.size() == 1 ? list->items[0] : nullptr;
       }},
      {"list item from the tree",
       [&](const std::string& text) { return item_of(DecodeList(*ParseJson(list_of(kPodList, text)))); }},
      {"item of a list with an escaped type",
       [&](const std::string& text) {
         // An item without a type takes the list's, less the "List" suffix. Here that means an
         // apiVersion with a quote in it and a kind written with a Unicode escape, so the stamped
         // values need care too.
         return item_of(ParseList(list_of(R"("apiVersion":"x\"y/v1","kind":"Th\u00efngList")", text)));
       }},
      {"item of a list of that type from the tree",
       [&](const std::string& text) {
         return item_of(DecodeList(*ParseJson(list_of(R"("apiVersion":"x\"y/v1","kind":"Th\u00efngList")", text))));
       }},
  };
  // Expected values come from parsing the object's own text again, not from the input. That keeps
  // the check valid for the ways that set another type or convert the document. A failed ASSERT
  // leaves just this lambda, and the loop goes on.
  auto expect_header = [](const ObjectPtr& obj, const std::string& where) {
    auto doc = ParseJson(obj->Text());
    ASSERT_TRUE(doc.has_value()) << where;
    auto string_of = [](const Json& parent, const char* key) {
      auto it = parent.find(key);
      return it != parent.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Metadata that is missing or no object is replaced by an empty object, so its values read as
    // empty. The contains() test comes first because operator[] on a non-const document would
    // insert the missing member.
    const Json md = doc->contains("metadata") && (*doc)["metadata"].is_object() ? (*doc)["metadata"] : Json::object();
    const std::string_view text = obj->Text();
    // A value that JSON writes unchanged between quotes must also point into the text: web-1 does,
    // so its address is checked. A value such as a"b is written with a backslash, and for it the
    // content alone is compared.
    auto expect_value = [&](const char* what, std::string_view got, const std::string& want) {
      EXPECT_EQ(got, want) << what << " of " << where;
      // A value the text holds as it stands is read there, not copied.
      if (!want.empty() && DumpJson(Json(want)) == '"' + want + '"') {
        // An owned copy lies in other memory, and the built-in comparison of pointers into
        // different blocks has no specified result. std::less_equal gives a total order, so the
        // range test is sound in both cases.
        const std::less_equal<const char*> at_most;
        EXPECT_TRUE(at_most(text.data(), got.data()) && at_most(got.data() + got.size(), text.data() + text.size()))
            << what << " not read in place, " << where;
      }
    };
    expect_value("apiVersion", obj->APIVersion(), string_of(*doc, "apiVersion"));
    expect_value("kind", obj->Kind(), string_of(*doc, "kind"));
    expect_value("namespace", obj->Namespace(), string_of(md, "namespace"));
    expect_value("name", obj->Name(), string_of(md, "name"));
    expect_value("resourceVersion", obj->ResourceVersion(), string_of(md, "resourceVersion"));
    expect_value("uid", obj->UID(), string_of(md, "uid"));
  };
  for (const auto& text : docs) {
    for (const auto& [way, make] : ways) {
      const std::string where = way + ": " + text;
      ObjectPtr obj = make(text);
      // Ways that refuse a document (a typed form of the wrong shape) have nothing to check.
      if (obj == nullptr) continue;
      expect_header(obj, where);
      // A typed form is an object with a text of its own, so its header is checked against that
      // text and not against the generic one.
      if (obj->TypedForm()) expect_header(obj->TypedForm(), where + " (typed form)");
    }
  }
}

TEST(SchemeTest, StandardKindsAndRegistration) {
  Scheme& s = DefaultScheme();
  const KindInfo* job = s.ByResource({"batch", "v1", "jobs"});
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job, &kinds::Job());
  EXPECT_EQ(job->list_kind, "JobList");
  // A lister's resource uses the singular name, "job", where the lookup above used the plural
  // "jobs".
  EXPECT_EQ(job->ListerResource(), (GroupResource{"batch", "job"}));
  EXPECT_FALSE(kinds::Node().namespaced);
  EXPECT_FALSE(kinds::StorageClass().namespaced);
  EXPECT_EQ(kinds::StorageClass().singular, "storageclass");
  EXPECT_EQ(s.ByListGVK({"", "v1", "PodList"}), &kinds::Pod());
  EXPECT_EQ(s.ByAPIVersionKind("rbac.authorization.k8s.io/v1", "RoleBinding"), &kinds::RoleBinding());
  // An apiVersion holds at most one slash. One with two cannot be split into group and version, so
  // the lookup gives null although the kind "Pod" exists.
  EXPECT_EQ(s.ByAPIVersionKind("a/b/c", "Pod"), nullptr);
  EXPECT_EQ(s.ByResource({"apps", "v1", "replicasets"}), &kinds::ReplicaSet());
  EXPECT_EQ(s.ByResource({"", "v1", "events"}), nullptr);

  // A scheme of its own keeps the made-up kind out of the shared default scheme, which other tests
  // use.
  Scheme local;
  KindInfo k;
  k.gvk = {"agent.quillmesh", "v1alpha1", "AppBundle"};
  // The list kind and the singular are left unset, so Register has to derive them: "AppBundle"
  // gives "AppBundleList" and "appbundle".
  k.resource = "appbundles";
  ASSERT_TRUE(local.Register(k).has_value());
  const KindInfo* got = local.ByResource({"agent.quillmesh", "v1alpha1", "appbundles"});
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->list_kind, "AppBundleList");
  EXPECT_EQ(got->singular, "appbundle");
  EXPECT_FALSE(local.Register(k).has_value());  // same kind twice
  k.gvk.kind = "Other";
  EXPECT_FALSE(local.Register(k).has_value());  // same resource twice
}

TEST(ListTest, DecodesListsAndDefaultsItemKinds) {
  auto list = ParseList(R"({"apiVersion":"v1","kind":"PodList",
      "metadata":{"resourceVersion":"7","continue":"tok","remainingItemCount":3},
      "items":[{"metadata":{"name":"a"}},{"apiVersion":"v1","kind":"Pod","metadata":{"name":"b"}}]})");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->kind, "PodList");
  EXPECT_EQ(list->metadata.resource_version, "7");
  EXPECT_EQ(list->metadata.continue_token, "tok");
  EXPECT_EQ(list->metadata.remaining_item_count, 3);
  ASSERT_EQ(list->items.size(), 2u);
  // The first item names no type, so it gets the list's apiVersion and the kind "PodList" without
  // "List".
  EXPECT_EQ(list->items[0]->Text(), R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a"}})");
  EXPECT_EQ(list->items[1]->Name(), "b");
  // The list writes kind before apiVersion, though the input had them the other way round, while
  // stamped items have apiVersion first. The exact text fixes both orders.
  EXPECT_EQ(list->Text(),
            R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"7","continue":"tok",)"
            R"("remainingItemCount":3},"items":[{"apiVersion":"v1","kind":"Pod","metadata":{"name":"a"}},)"
            R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"b"}}]})");
  // Reading the written list and writing it again must change nothing, which also shows that
  // stamped items are not stamped a second time.
  auto again = ParseList(list->Text());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Text(), list->Text());
}

// Items that name no type get the list's, written in front of their own members; members that
// name a type without a usable value are replaced.
TEST(ListTest, StampsItemTypesInFrontOfTheirMembers) {
  struct Case {
    std::string item;
    std::string text;
  };
  // The empty item checks that no comma is left behind the stamped members. In the last two, an
  // empty apiVersion and a numeric kind must vanish from their old places, or the item would carry
  // the same member twice.
  const std::vector<Case> cases = {
      {R"({})", R"({"apiVersion":"v1","kind":"Pod"})"},
      {R"({"metadata":{"name":"a","labels":{"x":"é"}},"spec":{"n":1.5}})",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","labels":{"x":"é"}},"spec":{"n":1.5}})"},
      {R"({"spec":{},"apiVersion":""})", R"({"apiVersion":"v1","kind":"Pod","spec":{}})"},
      {R"({"kind":5,"metadata":{"name":"b"}})", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"b"}})"},
  };
  for (const auto& c : cases) {
    auto list = ParseList(R"({"apiVersion":"v1","kind":"PodList","items":[)" + c.item + "]}");
    ASSERT_TRUE(list.has_value()) << c.item;
    ASSERT_EQ(list->items.size(), 1u);
    EXPECT_EQ(list->items[0]->Text(), c.text) << c.item;
    EXPECT_EQ(list->items[0]->Kind(), "Pod");
    EXPECT_EQ(list->items[0]->APIVersion(), "v1");
    // Stamping moves the item's own bytes, and the header must follow. In the second case the
    // prefix adds 31 bytes, so the name that starts at offset 21 of the item is found at offset 52
    // of the new text.
    auto reparsed = Object::Parse(c.text);
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(list->items[0]->Name(), (*reparsed)->Name());
    EXPECT_EQ(list->items[0]->Labels(), (*reparsed)->Labels());
  }
}

TEST(ListTest, DefaultListKindAndErrors) {
  GroupVersionKind def{"batch", "v1", "JobList"};
  // The document names no type, so the default supplies it for the list and, through the list, for
  // the item: "JobList" gives "Job".
  auto list = ParseList(R"({"items":[{"metadata":{"name":"j"}}]})", &def);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->api_version, "batch/v1");
  EXPECT_EQ(list->items[0]->Kind(), "Job");
  EXPECT_EQ(list->items[0]->APIVersion(), "batch/v1");

  // A list without an items member counts as empty, and writing it adds "items":[]. Metadata
  // values that are not set are left out instead of being written as empty.
  auto empty = ParseList(R"({"kind":"PodList","apiVersion":"v1","metadata":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->Text(), R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[]})");

  // An items member that is no array, an item that is no object and a document that is no object
  // are all errors.
  EXPECT_FALSE(ParseList(R"({"items":{}})").has_value());
  EXPECT_FALSE(ParseList(R"({"items":[1]})").has_value());
  EXPECT_FALSE(ParseList(R"([])").has_value());
}

// The list as the page's tree makes it: DecodeList, and for items that name their type the typed
// form made from the item's tree.
Result<ObjectList> ListFromTree(std::string_view text, const GroupVersionKind* default_list,
                                const KindInfo* typed_forms) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  auto list = DecodeList(*doc, default_list);
  // A failed list goes back as it is, and so does a good one when no typed forms are wanted.
  if (!list || typed_forms == nullptr) return list;
  const Json& items = (*doc)["items"];
  // The decoded items and the tree's array run in step, because decoding either keeps one object
  // per element or fails as a whole.
  for (size_t i = 0; i < list->items.size(); ++i) {
    const Json& item = items[i];
    // A type member counts as named when it is a string that is not empty, so "kind":5 and
    // "kind":"" both read as absent.
    auto named = [&](const char* key) {
      auto it = item.find(key);
      return it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    };
    // One named member is enough. An item that names neither has its type from the list alone and
    // carries no typed form, which the text reader must match.
    if (named("apiVersion") || named("kind")) list->items[i] = WithTypedForm(list->items[i], item, *typed_forms);
  }
  return list;
}

void ExpectSameObject(const ObjectPtr& got, const ObjectPtr& want, const std::string& where) {
  // One null and one object ends the comparison here, so the lines below can dereference both.
  ASSERT_EQ(got == nullptr, want == nullptr) << where;
  if (want == nullptr) return;
  EXPECT_EQ(got->Text(), want->Text()) << where;
  EXPECT_EQ(got->APIVersion(), want->APIVersion()) << where;
  EXPECT_EQ(got->Kind(), want->Kind()) << where;
  EXPECT_EQ(got->Namespace(), want->Namespace()) << where;
  EXPECT_EQ(got->Name(), want->Name()) << where;
  EXPECT_EQ(got->ResourceVersion(), want->ResourceVersion()) << where;
  EXPECT_EQ(got->UID(), want->UID()) << where;
  EXPECT_EQ(got->Labels(), want->Labels()) << where;
  EXPECT_EQ(got->Annotations(), want->Annotations()) << where;
  EXPECT_EQ(got->Typed(), want->Typed()) << where;
  // The recursion compares the typed forms by the same rules and stops at the level where both are
  // null.
  ExpectSameObject(got->TypedForm(), want->TypedForm(), where + " (typed form)");
}

// A page read without its tree gives the objects the tree gives, whether an item's text is kept
// as it stands or the item needs the ordinary parse (spacing, other escapes, numbers the writer
// writes otherwise, repeated members, type members without a usable value).
TEST(ListTest, TextReaderMakesWhatTheTreeMakes) {
  // This kind has the same names as the standard Pod but a conversion that can change the text, so
  // some items carry a typed form whose text differs from their own.
  KindInfo custom;
  custom.gvk = {"", "v1", "Pod"};
  custom.list_kind = "PodList";
  custom.resource = "pods";
  custom.type_name = "*v1.Pod";
  custom.from_unstructured = [](const Json& doc) -> Result<Json> {
    if (doc.contains("bad")) return Fail("bad spec");
    Json out = doc;
    out.erase("unknown");
    return out;
  };
  const std::vector<std::string> items = {
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"ns","uid":"u","resourceVersion":"9",)"
      R"("labels":{"app":"web","tier":"1"},"annotations":{"note":"é"}},"spec":{"n":[1,-2,{"x":null}],"b":true}})",
      R"({"metadata":{"name":"b","ownerReferences":[{"kind":"ReplicaSet","apiVersion":"apps/v1"}]},"spec":{}})",
      R"({})",
      R"({"metadata":{"name":"c"},"kind":"","apiVersion":""})",
      R"({"kind":5,"metadata":{"name":"d"}})",
      R"({"apiVersion":"v1","metadata":{"name":"e"}})",
      R"({"kind":"Pod","metadata":{"name":"f"}})",
      R"({ "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "g"} })",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"h","labels":{"q":"\u003cb\u003e","bad":3}}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"i"},"spec":{"f":1.50,"e":1E3,"z":-0}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"j"},"metadata":{"name":"j2"}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"k\"quoted\""},"unknown":1})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"l"},"bad":1})",
      R"({"apiVersion":"v1","kind":"Status","code":410})",
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"m","labels":[]}})",
      R"({"metadata":{"name":"n"},"deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
  };
  std::string all;
  // The items go into one page, joined by commas with none in front of the first, so every kind of
  // item is read next to others and a wrong end of one would spoil those after it.
  for (const auto& item : items) all += (all.empty() ? "" : ",") + item;
  const GroupVersionKind pod_list{"", "v1", "PodList"};
  struct Page {
    std::string name;
    std::string text;
    const GroupVersionKind* default_list;
  };
  // The pages vary what surrounds the same items: a named type, a default, or no type to stamp at
  // all. The spaced page also has a bracket inside a string and a second "kind" behind the items,
  // so the type cannot be settled before the whole page is read.
  const std::vector<Page> pages = {
      {"named list", R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"7","continue":"c",)"
                     R"("remainingItemCount":2},"items":[)" + all + "]}", nullptr},
      {"list of no kind", R"({"metadata":{},"items":[)" + all + "]}", &pod_list},
      {"list of no kind, no default", R"({"items":[)" + all + "]}", nullptr},
      {"spacing and other members", " {\n \"apiVersion\" : \"v1\", \"x\": {\"y\": [1, \"]\"]}, \"kind\":\"PodList\", "
                                    "\"items\" : [ " + all + " ] ,\"kind\":\"ItemList\"}\n", nullptr},
      {"empty items", R"({"kind":"PodList","apiVersion":"v1","items":[]})", nullptr},
      {"no items", R"({"kind":"PodList","apiVersion":"v1","metadata":{"remainingItemCount":1.5}})", nullptr},
  };
  for (const auto& page : pages) {
    // The casts give all entries one type, without which the braced list could not be looped over.
    // Null stands for a page read without typed forms.
    for (const KindInfo* typed_forms : {static_cast<const KindInfo*>(nullptr), &kinds::Pod(),
                                        static_cast<const KindInfo*>(&custom)}) {
      // Both kinds print the same type name, so the converting one gets a suffix to keep failure
      // messages apart.
      const std::string where = page.name + (typed_forms == nullptr ? "" : " typed " + typed_forms->type_name) +
                                (typed_forms == &custom ? " (converting)" : "");
      auto want = ListFromTree(page.text, page.default_list, typed_forms);
      ASSERT_TRUE(want.has_value()) << where << ": " << want.error().Message();
      auto got = DecodeListText(page.text, page.default_list, typed_forms);
      // Giving up is allowed to the reader in general, but not on these pages: a nullopt here
      // would mean that it handles less than it should, and the comparison below would have
      // nothing to check.
      ASSERT_TRUE(got.has_value()) << where;
      EXPECT_EQ(got->api_version, want->api_version) << where;
      EXPECT_EQ(got->kind, want->kind) << where;
      EXPECT_EQ(got->metadata.resource_version, want->metadata.resource_version) << where;
      EXPECT_EQ(got->metadata.continue_token, want->metadata.continue_token) << where;
      EXPECT_EQ(got->metadata.remaining_item_count, want->metadata.remaining_item_count) << where;
      EXPECT_EQ(got->Text(), want->Text()) << where;
      // The sizes have to agree before the loop indexes both vectors.
      ASSERT_EQ(got->items.size(), want->items.size()) << where;
      for (size_t i = 0; i < want->items.size(); ++i) {
        ExpectSameObject(got->items[i], want->items[i], where + " item " + std::to_string(i));
      }
    }
  }
}

// Whatever the ordinary parse refuses, or reads in a way of its own, the text reader leaves to
// it, so that errors keep their texts.
TEST(ListTest, TextReaderLeavesTheUnusualToTheParse) {
  // Nests 600 arrays, far deeper than the nested item of the test before, which the text reader
  // must still accept.
  std::string deep = R"({"items":[{"a":)" + std::string(600, '[') + std::string(600, ']') + "}]}";
  // Not all of these are bad JSON. The repeated "items" and the "kind" spelled with an escape are
  // well formed, but the reader must still decline them instead of guessing how the ordinary parse
  // takes them.
  const std::vector<std::string> pages = {
      "",
      "[]",
      R"({"items":{}})",
      R"({"items":[1]})",
      R"({"items":null})",
      R"({"items":[{}],"items":[{}]})",
      R"({"items":[{}]} x)",
      R"({"items":[{}],})",
      R"({"items":[{},]})",
      R"({"items":[{"a":tru}]})",
      R"({"items":[{"a":1]})",
      R"({"kind":"PodList","x":tru,"items":[]})",
      R"({"kind":"PodList","items":[{"a":"\x"}]})",
      R"({"ki\u006ed":"PodList","items":[]})",
      "{\"kind\":\"PodList\",\"items\":[{\"a\":\"\xff\"}]}",
      deep,
  };
  for (const auto& page : pages) {
    EXPECT_FALSE(DecodeListText(page).has_value()) << page;
    auto ordinary = ParseJson(page);
    auto list = ParseList(page);
    // Where the ordinary parse fails, ParseList must fail with the very same message, so trying
    // the text reader first stays invisible to callers. For pages that do parse, nothing more is
    // required here than that the reader declined.
    if (!ordinary) {
      ASSERT_FALSE(list.has_value()) << page;
      EXPECT_EQ(list.error().Message(), ordinary.error().Message()) << page;
    }
  }
}

TEST(QuoteTest, EscapesLikeGo) {
  // The expected texts are mostly raw strings, so their backslashes are literal characters of the
  // output. Control bytes become \x escapes, valid UTF-8 such as ü stays as it is, and a lone
  // 0xff, which is no valid UTF-8, is written as \xff.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"tab\there\\", R"("tab\there\\")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"grüße", "\"grüße\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velka::kube
