#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

// YAML (and JSON) text from outside turned into JSON values, with caps on size, nesting and
// alias expansion. Scalars are typed as YAML 1.1 does: unquoted true/yes/on, numbers and
// null are not strings; quoted and block scalars are. Mapping keys become strings.
namespace velka::yaml {

// Caps on one conversion, and how it reads scalars. Alias expansion is bounded by the size of
// the input: the values written may hold at most about as many nodes and scalar bytes as the
// text itself, plus a small allowance, however the text uses anchors and aliases.
struct Limits {
  size_t max_bytes = 4u << 20;   // input text (one object of a cluster is far smaller)
  int max_depth = 512;           // nesting of sequences and mappings
  size_t extra_nodes = 10'000;   // nodes allowed beyond one per input byte
  size_t extra_bytes = 1u << 20;  // scalar bytes allowed beyond the input size
  // Every scalar but a null one kept as its text ("1.0" stays "1.0", yes stays "yes"), as a
  // reader into text fields sees it; off, scalars are typed as described above.
  bool scalars_as_text = false;
};

// The first document of a YAML or JSON text as JSON; an empty document gives null.
Result<Json> ToJson(std::string_view text, const Limits& limits = {});

// Every document of a YAML stream, in order (documents with no content give null).
Result<std::vector<Json>> ToJsonAll(std::string_view text, const Limits& limits = {});

// Hands the documents of a YAML stream to `visit` one at a time, in order (a document with no
// content as null), until `visit` returns false or the stream ends. A document that cannot be
// read ends the walk with its error, after every document before it was handed over. The
// caps hold for the whole stream.
Status ForEachDocument(std::string_view text, const std::function<bool(Json)>& visit, const Limits& limits = {});

// JSON text under the same caps on size and nesting.
Result<Json> ParseJsonLimited(std::string_view text, const Limits& limits = {});

}  // namespace velka::yaml
