/*
 * Pins the output of the stub, spec, status and reference builders and the rules by which
 * documents are split, selected and decoded. Most builder tests compare dumped JSON whose expected
 * keys are written in sorted order, so a builder that emits members differently has to be matched
 * by new expectations. The document tests feed small YAML texts through ExtractGitOpsDocs and
 * ParseResourceDocument, including malformed and oversized ones. No state is shared between tests.
 */
#include "kubernetes/operator/translator/pending_ccr.h"

#include <gtest/gtest.h>

#include <string>

namespace velka::translator {
namespace {

// Dereferences the parse result unchecked, so the text has to be valid JSON.
Json J(std::string_view text) { return *ParseJson(text); }

// Names all four parts of an observed reference, so it yields a complete one. Its final newline
// matters too, since the spec carries resources verbatim.
constexpr const char* kService = "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\n  namespace: apps\n";

TEST(PendingStubTest, ExampleStub) {
  PendingCCRStubInput in;
  in.Name = "  web ";
  // A namespace of blanks counts as unset, so DefaultNamespace supplies "apps" both at the top
  // level and in the metadata.
  in.Namespace = "  ";
  in.DefaultNamespace = "apps";
  in.RecordID = "r-1";
  in.AgentID = "a1";
  in.Resources = {kService};
  Json stub = BuildPendingCCRStub(in);
  // Json::array is spelled out because bare braces leave nlohmann/json to decide between an object
  // and an array from the shape of the list.
  Json want = {
      {"apiVersion", "agent.quillmesh/v1alpha1"},
      {"kind", "ClusterChangeRequest"},
      {"metadata",
       {{"annotations", {{"changerequest.quillmesh/record-id", "r-1"}}},
        {"labels",
         {{"changerequest.quillmesh/agent", "a1"},
          {"changerequest.quillmesh/ccr", "web"},
          {"changerequest.quillmesh/pending", "true"}}},
        {"namespace", "apps"}}},
      {"name", "web"},
      {"namespace", "apps"},
      {"spec", {{"action", "apply"}, {"delivery", {{"type", "gitops"}}}, {"resources", Json::array({kService})}}},
      {"status",
       {{"deliveryType", "gitops"},
        {"message", "Awaiting GitOps reconciliation"},
        {"observedRefs", Json::array({{{"apiVersion", "v1"}, {"kind", "Service"}, {"name", "web"}, {"namespace", "apps"}}})},
        {"phase", "Pending"}}},
  };
  EXPECT_EQ(DumpJson(stub), DumpJson(want));
}

TEST(PendingStubTest, BlankNameAndNamespaces) {
  // With an entirely empty input the top-level name and namespace are still present as "", while
  // the metadata leaves its optional members out.
  Json stub = BuildPendingCCRStub({});
  EXPECT_EQ(stub["name"], "");
  EXPECT_EQ(stub["namespace"], "");
  EXPECT_FALSE(stub["metadata"].contains("namespace"));
  EXPECT_FALSE(stub["metadata"].contains("name"));
  EXPECT_FALSE(stub["metadata"].contains("annotations"));
  // The pending label is the one label that does not depend on the input.
  EXPECT_EQ(DumpJson(stub["metadata"]["labels"]), R"({"changerequest.quillmesh/pending":"true"})");
  EXPECT_EQ(DumpJson(stub["spec"]), R"({"action":"apply","delivery":{"type":"gitops"},"resources":[]})");
  EXPECT_EQ(DumpJson(stub["status"]),
            R"({"deliveryType":"gitops","message":"Awaiting GitOps reconciliation","phase":"Pending"})");
}

TEST(PendingStubTest, TrimmingExtrasAndMetadata) {
  PendingCCRStubInput in;
  in.Name = "n";
  in.Namespace = " ns ";
  in.DefaultNamespace = "other";
  in.RecordID = " r ";  // copied untrimmed
  in.DeliveryType = " manual ";
  in.AgentID = "   ";
  // The second entry reuses the key of a built-in label. The caller's value wins, so the expected
  // metadata shows "no" instead of "true". The blanks in the key " k " survive, those in its value
  // do not.
  in.Labels = {{" k ", " v "}, {"changerequest.quillmesh/pending", " no "}};
  in.Annotations = {{"a", " b "}};
  in.UID = " u ";
  in.ResourceVersion = "   ";  // not empty: written, trimmed to ""
  in.CreationTimestamp = "2024-01-01T00:00:00Z";
  in.Phase = " Applied ";
  in.Message = " done ";
  in.StatusDeliveryType = " direct ";
  in.LastReconciledTime = " 2024-02-02T00:00:00Z ";
  Json stub = BuildPendingCCRStub(in);
  EXPECT_EQ(stub["namespace"], "ns");
  // Three treatments of blanks meet here: the record ID keeps them, the annotation "a" loses them,
  // and the resourceVersion made of blanks is written as "".
  EXPECT_EQ(DumpJson(stub["metadata"]),
            R"({"annotations":{"a":"b","changerequest.quillmesh/record-id":" r "},)"
            R"("creationTimestamp":"2024-01-01T00:00:00Z",)"
            R"("labels":{" k ":"v","changerequest.quillmesh/ccr":"n","changerequest.quillmesh/pending":"no"},)"
            R"("namespace":"ns","resourceVersion":"","uid":"u"})");
  // The spec takes DeliveryType ("manual"), while the status below prefers its own
  // StatusDeliveryType ("direct").
  EXPECT_EQ(DumpJson(stub["spec"]["delivery"]), R"({"type":"manual"})");
  EXPECT_EQ(DumpJson(stub["status"]),
            R"({"deliveryType":"direct","lastReconciledTime":"2024-02-02T00:00:00Z","message":"done","phase":"Applied"})");
}

TEST(PendingStubTest, StatusDefaultsAndObservedRefs) {
  struct Case {
    const char* name;
    // Filled by position in the cases: delivery type, status delivery type, phase, message, last
    // reconciled time, observed references, resources.
    PendingCCRStatusInput in;
    const char* want;
  };
  // In the first case the status type is blank, so " manual " is trimmed and used. The next three
  // show that a non-empty reference list shuts out the documents, even if it holds nothing but
  // nulls. The last case turns five documents into two references: the blank, the broken and the
  // kindless ones are skipped, and the one of kind K keeps its kind alone because its name is a
  // number and its namespace is blank.
  const Case cases[] = {
      {"delivery type falls back to the spec's", {" manual ", "  ", "", "", "  ", {}, {}},
       R"({"deliveryType":"manual","message":"Awaiting GitOps reconciliation","phase":"Pending"})"},
      {"ready-made references win over documents",
       {"", "", "", "", "", {J(R"({"kind":"A","z":{"b":1,"a":2}})"), nullptr}, {kService}},
       R"({"deliveryType":"gitops","message":"Awaiting GitOps reconciliation",)"
       R"("observedRefs":[{"kind":"A","z":{"a":2,"b":1}}],"phase":"Pending"})"},
      {"only absent ready-made references: none, documents not consulted",
       {"", "", "", "", "", {nullptr, nullptr}, {kService}},
       R"({"deliveryType":"gitops","message":"Awaiting GitOps reconciliation","phase":"Pending"})"},
      {"an empty ready-made map is copied", {"", "", "", "", "", {Json::object()}, {}},
       R"({"deliveryType":"gitops","message":"Awaiting GitOps reconciliation","observedRefs":[{}],"phase":"Pending"})"},
      {"references from documents, undecodable and empty ones skipped",
       {"", "", "", "", "", {},
        {"", "kind: [broken", "apiVersion: v1\nmetadata: {name: x}\n", "kind: ' Namespace '\nmetadata:\n  name: ' prod '\n",
         "kind: K\nmetadata: {name: 5, namespace: '  '}\n"}},
       R"({"deliveryType":"gitops","message":"Awaiting GitOps reconciliation",)"
       R"("observedRefs":[{"kind":"Namespace","name":"prod"},{"kind":"K"}],"phase":"Pending"})"},
  };
  for (const auto& c : cases) {
    // The expected text is parsed and dumped again, so both sides have the same formatting.
    EXPECT_EQ(DumpJson(BuildPendingCCRStatus(c.in)), DumpJson(J(c.want))) << c.name;
  }
}

TEST(PendingStubTest, ObservedRefsOfDocuments) {
  // Five documents give three references. The blank one and the one without a kind drop out, so
  // the Service, second in the input, becomes refs[0].
  auto refs = BuildObservedRefs({" ", kService, "apiVersion: v1\nkind: ConfigMap\n", "{\"kind\":\"X\",\"apiVersion\":\" \"}",
                                 "no kind here: true"});
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(DumpJson(refs[0]), R"({"apiVersion":"v1","kind":"Service","name":"web","namespace":"apps"})");
  EXPECT_EQ(DumpJson(refs[1]), R"({"apiVersion":"v1","kind":"ConfigMap"})");
  // The blank apiVersion leaves no key at all, not an empty string.
  EXPECT_EQ(DumpJson(refs[2]), R"({"kind":"X"})");
  EXPECT_TRUE(BuildObservedRefs({}).empty());
}

TEST(GitOpsDocsTest, Selection) {
  struct Case {
    const char* name;
    std::string doc;
    bool selected;
  };
  // The argument lands below "metadata:", so its lines have to be indented by at least two spaces
  // to match the nested keys used here.
  auto doc = [](const std::string& meta) { return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n" + meta; };
  // The early rows cover precedence: a label hides an annotation of the same key, yet a path
  // marker counts even beside enabled 'false'. The unquoted rows depend on YAML typing: a plain
  // true becomes a boolean, which voids the whole label map, so the annotation with the quoted
  // 'true' becomes visible. A number or null under another label key voids the map in the same
  // way, and the marker is lost with it.
  const Case cases[] = {
      {"label enabled", doc("  labels:\n    changerequest.quillmesh/enabled: 'true'\n"), true},
      {"enabled in capitals with blanks", doc("  annotations:\n    changerequest.quillmesh/enabled: ' TRUE '\n"), true},
      {"label false hides annotation true",
       doc("  labels:\n    changerequest.quillmesh/enabled: 'false'\n  annotations:\n    changerequest.quillmesh/enabled: 'true'\n"),
       false},
      {"label false, annotation path still counts",
       doc("  labels:\n    changerequest.quillmesh/enabled: 'false'\n  annotations:\n    changerequest.quillmesh/path: a/b\n"),
       true},
      {"blank path", doc("  annotations:\n    changerequest.quillmesh/path: '   '\n"), false},
      {"path set", doc("  labels:\n    changerequest.quillmesh/path: clusters/x\n"), true},
      {"unquoted boolean label: whole label map ignored, annotations count",
       doc("  labels:\n    changerequest.quillmesh/enabled: true\n  annotations:\n    changerequest.quillmesh/enabled: 'true'\n"),
       true},
      {"unquoted boolean label only", doc("  labels:\n    changerequest.quillmesh/enabled: true\n"), false},
      {"unquoted yes is not text either", doc("  labels:\n    changerequest.quillmesh/enabled: yes\n"), false},
      {"number elsewhere in labels ignores the marker",
       doc("  labels:\n    changerequest.quillmesh/enabled: 'true'\n    other: 1\n"), false},
      {"null label value", doc("  labels:\n    changerequest.quillmesh/enabled: 'true'\n    other:\n"), false},
      {"labels not a map", doc("  labels: enabled\n"), false},
      {"enabled other text", doc("  labels:\n    changerequest.quillmesh/enabled: 'yes'\n"), false},
      {"no kind", "metadata:\n  labels:\n    changerequest.quillmesh/enabled: 'true'\n", false},
      {"json document", R"({"kind":"ConfigMap","metadata":{"labels":{"changerequest.quillmesh/enabled":"True"}}})", true},
      {"no markers", doc("  name: x\n"), false},
  };
  for (const auto& c : cases) {
    auto got = ExtractGitOpsDocs(c.doc);
    // Every case holds a single document, so the result has one entry or none.
    EXPECT_EQ(got.size(), c.selected ? 1u : 0u) << c.name;
  }
}

TEST(GitOpsDocsTest, SplittingAndTrimming) {
  const std::string marked = "kind: A\nmetadata:\n  labels:\n    changerequest.quillmesh/enabled: 'true'\n";
  const std::string marked_b = "kind: B\nmetadata:\n  annotations:\n    changerequest.quillmesh/path: p\n";
  // Four separators make five parts: the two marked documents, one without markers, one without a
  // kind and an empty tail. The leading blanks have to be trimmed before decoding, or the first
  // line would be indented differently from the rest.
  std::string text = "\n  " + marked + "---\nkind: Plain\n---\n" + marked_b + "---\nmetadata: {}\n---\n";
  auto docs = ExtractGitOpsDocs(text);
  ASSERT_EQ(docs.size(), 2u);
  // Trimming removes the final newline, hence the length minus one.
  EXPECT_EQ(docs[0], marked.substr(0, marked.size() - 1));  // trimmed
  EXPECT_EQ(docs[1], marked_b.substr(0, marked_b.size() - 1));

  // The rest of a separator line starts the next part.
  auto same_line = ExtractGitOpsDocs("kind: Plain\n--- " + marked);
  ASSERT_EQ(same_line.size(), 1u);
  EXPECT_EQ(same_line[0], marked.substr(0, marked.size() - 1));
  // The text after the dashes becomes a part of its own. "text" is a scalar, so it is dropped and
  // the marked document remains.
  EXPECT_TRUE(ExtractGitOpsDocs(marked + "--- text").size() == 1u);
  EXPECT_TRUE(ExtractGitOpsDocs("kind: Plain\n----\n" + marked).empty());  // "-\nkind: ..." is no mapping
  // CRLF separators leave a carriage return that trimming removes.
  auto crlf = ExtractGitOpsDocs("kind: Plain\r\n---\r\n" + marked);
  ASSERT_EQ(crlf.size(), 1u);
  // A text beginning with the marker line is not split there; the part keeps it.
  auto lead = ExtractGitOpsDocs("---\n" + marked);
  ASSERT_EQ(lead.size(), 1u);
  // rfind with position 0 tests for a prefix, without searching the rest of the text.
  EXPECT_EQ(lead[0].rfind("---\n", 0), 0u);
  EXPECT_TRUE(ExtractGitOpsDocs("  \n\t").empty());
  EXPECT_TRUE(ExtractGitOpsDocs("").empty());
}

TEST(ParseResourceDocumentTest, BlankObjectAndErrors) {
  auto blank = ParseResourceDocument(" \n\t ");
  // Blank input is a success holding an empty optional, so both levels are checked.
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->has_value());

  auto obj = ParseResourceDocument("  kind: Pod\nmetadata: {name: p, labels: {b: '1', a: '2'}}\napiVersion: v1\n");
  ASSERT_TRUE(obj.has_value());
  ASSERT_TRUE(obj->has_value());
  // Sorting reaches the nested maps: labels b, a come out as a, b, and apiVersion moves from last
  // to first.
  EXPECT_EQ(DumpJson(**obj), R"({"apiVersion":"v1","kind":"Pod","metadata":{"labels":{"a":"2","b":"1"},"name":"p"}})");

  auto missing = ParseResourceDocument("apiVersion: v1\nmetadata: {name: p}\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Object 'Kind' is missing");

  // Three ways to fail: a kind that is a number, a sequence at the top level, and a bare scalar.
  EXPECT_FALSE(ParseResourceDocument("kind: 5\n").has_value());
  EXPECT_FALSE(ParseResourceDocument("- a\n- b\n").has_value());
  EXPECT_FALSE(ParseResourceDocument("just text").has_value());
  auto broken = ParseResourceDocument("kind: Pod\nmetadata: {name: [\n");
  ASSERT_FALSE(broken.has_value());
  // Matching the prefix alone leaves the line number and the parser's detail open.
  EXPECT_EQ(broken.error().Message().rfind("error converting YAML to JSON: yaml: line ", 0), 0u) << broken.error().Message();
}

TEST(ParseResourceDocumentTest, HostileDocumentsRejected) {
  // Exponential aliases and deep nesting fail decoding (and so are skipped by the builders).
  std::string bomb = "kind: Bomb\na0: &a0 [x,x,x,x,x,x,x,x,x,x]\n";
  // Each level lists the previous one ten times. a0 holds 10 items, a1 stands for 100, and a9
  // would expand to 10^10, from a text of just a few hundred characters.
  for (int i = 1; i <= 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? "," : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto r = ParseResourceDocument(bomb);
  ASSERT_FALSE(r.has_value());
  // Checks that the alias limit caused the failure, not some other error in the generated text.
  EXPECT_NE(r.error().Message().find("alias expansion limit"), std::string::npos);
  // The builder swallows the same error and returns no reference.
  EXPECT_TRUE(BuildObservedRefs({bomb}).empty());

  // The document has a kind and is a mapping, so the failure has to come from the YAML conversion.
  // SortedDeep, which recurses once per nesting level, is therefore not reached with 5000 levels.
  std::string deep = "kind: Deep\nv: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  EXPECT_FALSE(ParseResourceDocument(deep).has_value());
  EXPECT_TRUE(ExtractGitOpsDocs(deep).empty());
}

}  // namespace
}  // namespace velka::translator
