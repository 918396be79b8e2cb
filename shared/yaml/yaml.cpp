/*
 * Converts YAML text to JSON values in two stages: yaml-cpp yields a node tree, and Convert walks
 * it recursively. Aliases share nodes in the tree, so it stays small; the growth comes in Convert,
 * which charges a Budget passed by reference for what it produces, again for each use of an alias.
 * ToJson and ToJsonAll let the library build the trees, while ForEachDocument feeds parser events
 * to DocumentBuilder and converts one document before parsing the next. The entry points catch the
 * library's exceptions and return them as errors.
 */
#include "shared/yaml/yaml.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

namespace velka::yaml {

namespace {

// What one conversion may still produce.
struct Budget {
  // Nodes and bytes count down across the whole conversion and are not given back when a branch
  // ends.
  size_t nodes;
  size_t bytes;
  // Stays fixed; the current depth travels as an argument of Convert instead.
  int max_depth;
  bool scalars_as_text;
};

std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

Error TooLarge(const Limits& limits) {
  return Errorf("document larger than {} bytes", limits.max_bytes);
}

Error Expands() { return Error("document expands beyond the allowed size (alias expansion limit)"); }

Error TooDeep(int depth) { return Errorf("document nested deeper than {} levels", depth); }

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (s == v) return true;
  }
  return false;
}

// An integer in the forms a YAML 1.1 plain scalar may take (sign, 0x / 0o / 0b / leading-0
// octal, decimal), underscores already removed.
bool ParseInteger(std::string_view s, bool& negative, uint64_t& magnitude) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign is not a number.
  if (s.empty()) return false;
  int base = 10;
  // A single "0" skips this and stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal, so 017 is 15. In 08 the digit 8 fails the base check
      // below; ResolvePlain then tries it as a float and gets 8.
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
    // base 10 with v = 1844674407370955161, a next digit of 5 gives exactly the largest uint64_t
    // and passes, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  magnitude = v;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  // Skips a run of digits and returns its length, so callers can demand at least one.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading dot needs a digit after it: ".5" matches and "." does not, whereas "5." is
    // accepted by the other branch.
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be used up, which keeps "1.2.3" and "10Gi" as strings.
  return i == s.size();
}

// The JSON value of a plain (unquoted, untagged) scalar.
Result<Json> ResolvePlain(const std::string& s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return Json(nullptr);
  if (OneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return Json(true);
  if (OneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return Json(false);
  if (OneOf(s, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"})) {
    return Fail(fmt::format("unsupported value: {} (no JSON form)", s));
  }
  // The empty string was answered above, so there is a first character. Each number form starts
  // with a digit, a sign or a dot, and other text can be returned at once.
  char first = s[0];
  if (!((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.')) return Json(s);
  // Underscores are dropped only in this copy, so 1_000 reads as 1000 while text that turns out
  // not to be a number is returned with its underscores.
  std::string plain;
  plain.reserve(s.size());
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  bool negative = false;
  uint64_t magnitude = 0;
  if (ParseInteger(plain, negative, magnitude)) {
    // Signed 64-bit is preferred. Non-negative values from 2^63 up to 2^64 - 1 stay unsigned
    // below, and integers outside both ranges go on to the float reading.
    if (!negative && magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Json(static_cast<int64_t>(magnitude));
    }
    if (negative && magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      // Negates while still unsigned, because the magnitude 2^63 has no positive int64_t form. 0 -
      // 2^63 wraps to 2^63, which converts to the smallest int64_t.
      return Json(static_cast<int64_t>(0 - magnitude));
    }
    if (!negative) return Json(magnitude);
  }
  if (LooksLikeFloat(plain)) {
    // strtod reports a range error only through errno and does not clear it on success, so a stale
    // value would spoil the check. With 1e999 the check fails and the scalar stays text.
    errno = 0;
    double d = std::strtod(plain.c_str(), nullptr);
    if (errno == 0 && std::isfinite(d)) {
      // An integral value is written as an integer, as its JSON text would read back.
      if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) return Json(static_cast<int64_t>(d));
      return Json(d);
    }
  }
  return Json(s);
}

// The parser tags a plain scalar "?" and a quoted or block one "!", and that is all that separates
// true from 'true' here. In text mode only a plain null is still special, so 'null' stays a
// string.
Result<Json> ConvertScalar(const YAML::Node& n, bool as_text) {
  const std::string& tag = n.Tag();
  const std::string& value = n.Scalar();
  if (as_text) {
    if (tag == "?" && OneOf(value, {"", "~", "null", "Null", "NULL"})) return Json(nullptr);
    return Json(value);
  }
  if (tag == "?") return ResolvePlain(value);
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:binary" ||
      tag == "tag:yaml.org,2002:timestamp") {
    return Json(value);
  }
  // Other tags, such as !!int or an application's own, do not force a type: the content decides,
  // as for a plain scalar.
  return ResolvePlain(value);
}

// The text of a mapping key: strings as they are, booleans and numbers as their text.
Result<std::string> KeyText(const YAML::Node& key, bool as_text) {
  if (key.IsScalar()) {
    auto v = ConvertScalar(key, as_text);
    if (!v) return Fail(v.error());
    if (v->is_string()) return v->get<std::string>();
    // The key is the text of the resolved value, not its spelling: yes becomes "true" and 0x1F
    // becomes "31". A null key matches neither test and ends in the error below, as sequences and
    // mappings do.
    if (v->is_boolean() || v->is_number()) return v->dump();
  }
  return Fail("unsupported map key: only text, numbers and booleans can be keys");
}

Result<Json> Convert(const YAML::Node& n, int depth, Budget& budget);

// Takes one node and the given bytes, or fails and takes nothing. Collections pass 0 bytes because
// their contents pay for themselves.
Status Charge(Budget& budget, size_t bytes) {
  if (budget.nodes == 0 || budget.bytes < bytes) return Fail(Expands());
  --budget.nodes;
  budget.bytes -= bytes;
  return Ok();
}

// The tag test leaves a quoted "<<" as an ordinary key.
bool IsMergeKey(const YAML::Node& key) { return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<"; }

// Adds the entries of a merged mapping (or sequence of mappings) that `out` lacks.
Status Merge(const YAML::Node& src, int depth, Budget& budget, Json& out, const std::set<std::string>& explicit_keys) {
  auto add_from = [&](const YAML::Node& m) -> Status {
    if (!m.IsMap()) return Fail("map merge requires a map or a sequence of maps as the value");
    // Converts at the depth of the receiving mapping, since the entries land on its level. The
    // source is charged anew for each merge, including entries that are then dropped because the
    // key exists.
    auto conv = Convert(m, depth, budget);
    if (!conv) return Fail(conv.error());
    for (auto it = conv->begin(); it != conv->end(); ++it) {
      // Keys written in the mapping itself win, then earlier merged mappings.
      if (explicit_keys.contains(it.key())) continue;
      if (out.contains(it.key())) continue;
      out[it.key()] = std::move(it.value());
    }
    return Ok();
  };
  if (src.IsSequence()) {
    for (const YAML::Node& m : src) {
      if (auto st = add_from(m); !st) return st;
    }
    return Ok();
  }
  return add_from(src);
}

// Recursion is bounded by the depth check made before entering any collection, which also ends a
// walk through a node that contains itself.
Result<Json> Convert(const YAML::Node& n, int depth, Budget& budget) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (auto st = Charge(budget, 0); !st) return Fail(st.error());
      return Json(nullptr);
    case YAML::NodeType::Scalar:
      if (auto st = Charge(budget, n.Scalar().size()); !st) return Fail(st.error());
      return ConvertScalar(n, budget.scalars_as_text);
    case YAML::NodeType::Sequence: {
      // The root has depth 0, so a cap of 512 admits collections at depths 0 to 511 and refuses
      // the 513th level. A scalar inside the deepest one still passes.
      if (depth >= budget.max_depth) return Fail(TooDeep(budget.max_depth));
      if (auto st = Charge(budget, 0); !st) return Fail(st.error());
      Json out = Json::array();
      for (const YAML::Node& e : n) {
        auto v = Convert(e, depth + 1, budget);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      if (depth >= budget.max_depth) return Fail(TooDeep(budget.max_depth));
      if (auto st = Charge(budget, 0); !st) return Fail(st.error());
      Json out = Json::object();
      // Merges wait until the written keys are all in place, so the position of "<<" in the
      // mapping makes no difference to which value wins.
      std::vector<YAML::Node> merges;
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (IsMergeKey(it->first)) {
          merges.push_back(it->second);
          continue;
        }
        auto key = KeyText(it->first, budget.scalars_as_text);
        if (!key) return Fail(key.error());
        // Keys cost a node and their bytes too; otherwise long keys repeated through aliases would
        // be free.
        if (auto st = Charge(budget, key->size()); !st) return Fail(st.error());
        auto v = Convert(it->second, depth + 1, budget);
        if (!v) return v;
        // Keys that resolve to the same text, such as 1 and 1.0, share one entry, and the later
        // value stands.
        out[*key] = std::move(*v);
      }
      if (!merges.empty()) {
        // Taken before the first merge, while the object holds nothing but keys written in the
        // mapping itself.
        std::set<std::string> explicit_keys;
        for (auto it = out.begin(); it != out.end(); ++it) explicit_keys.insert(it.key());
        for (const YAML::Node& m : merges) {
          if (auto st = Merge(m, depth, budget, out, explicit_keys); !st) return Fail(st.error());
        }
      }
      return out;
    }
  }
  return Fail("unknown YAML node");
}

Error YamlError(const YAML::Exception& e) {
  // Tested first, so excessive nesting gets one fixed message without a line number.
  if (dynamic_cast<const YAML::DeepRecursion*>(&e) != nullptr) return Error("yaml: document nested too deeply");
  if (e.mark.is_null()) return Errorf("yaml: {}", e.msg);
  // The library counts lines from 0, people from 1.
  return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
}

// The allowance grows with the input: by default a 100-byte text may yield 10,100 nodes and
// 1,048,676 scalar bytes.
Budget BudgetFor(std::string_view text, const Limits& limits) {
  return Budget{text.size() + limits.extra_nodes, text.size() + limits.extra_bytes, limits.max_depth,
                limits.scalars_as_text};
}

// Builds the node tree of one document from the parser's events. Aliases share the node of
// their anchor, as the library's own loader does; Convert's budget bounds their expansion.
class DocumentBuilder : public YAML::EventHandler {
 public:
  YAML::Node Root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    YAML::Node n(YAML::NodeType::Null);
    Remember(anchor, n);
    Complete(n);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // Hands on the anchor's own node, not a copy, so a thousand aliases add no new subtree. An
    // unknown anchor reads as null.
    Complete(it != anchors_.end() ? it->second : YAML::Node(YAML::NodeType::Null));
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    YAML::Node n(value);
    // ConvertScalar depends on this tag to tell plain from quoted text.
    n.SetTag(tag);
    Remember(anchor, n);
    Complete(n);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(YAML::NodeType::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(YAML::NodeType::Map, tag, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // One collection still being filled; the innermost is at the back of the stack.
  struct Frame {
    YAML::Node node;
    std::optional<YAML::Node> key;  // a mapping's key waiting for its value
  };

  void Remember(YAML::anchor_t anchor, const YAML::Node& n) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
  }
  void Open(YAML::NodeType::value type, const std::string& tag, YAML::anchor_t anchor) {
    YAML::Node n(type);
    n.SetTag(tag);
    // Registered before the contents arrive. Node is a handle to shared data, so an alias later
    // sees everything added in the meantime.
    Remember(anchor, n);
    stack_.push_back(Frame{n, std::nullopt});
  }
  void Close() {
    if (stack_.empty()) return;
    YAML::Node n = stack_.back().node;
    // Popped before Complete runs, so that the finished collection is attached to its parent and
    // not to itself.
    stack_.pop_back();
    Complete(n);
  }
  // Puts a finished node where it belongs: the root if nothing is open, the end of an open
  // sequence, or an open mapping, where nodes arrive by turns as key and value.
  void Complete(const YAML::Node& n) {
    if (stack_.empty()) {
      root_ = n;
      return;
    }
    Frame& top = stack_.back();
    if (top.node.IsSequence()) {
      top.node.push_back(n);
    } else if (!top.key) {
      top.key = n;
    } else {
      // Appends the pair without looking for an equal key, so repeated keys reach Convert, which
      // settles them.
      top.node.force_insert(*top.key, n);
      top.key.reset();
    }
  }

  YAML::Node root_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, YAML::Node> anchors_;
};

}  // namespace

Status ForEachDocument(std::string_view text, const std::function<bool(Json)>& visit, const Limits& limits) {
  if (text.size() > limits.max_bytes) return Fail(TooLarge(limits));
  try {
    // The parser reads from this stream as it goes, so the stream is declared first and outlives
    // it.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Made once, outside the loop, so that many documents cannot each claim a fresh allowance.
    Budget budget = BudgetFor(text, limits);
    while (true) {
      // A new builder for each document keeps the root and anchors of one from showing up in the
      // next.
      DocumentBuilder builder;
      if (!parser.HandleNextDocument(builder)) return Ok();
      auto j = Convert(builder.Root(), 0, budget);
      if (!j) return Fail(j.error());
      // Stopping early counts as success, and errors further on in the stream go unseen because
      // that text is not parsed. A standard exception thrown by the visitor is caught below and
      // returned as an error.
      if (!visit(std::move(*j))) return Ok();
    }
  } catch (const YAML::Exception& e) {
    return Fail(YamlError(e));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

Result<Json> ParseJsonLimited(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) return Fail(TooLarge(limits));
  // Depth is measured on the raw text, before the parser builds anything.
  if (JsonDeeperThan(text, limits.max_depth)) return Fail(TooDeep(limits.max_depth));
  return ParseJson(text);
}

Result<Json> ToJson(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) return Fail(TooLarge(limits));
  // Only used to peek at the first character; the readers get the full text. The JSON route needs
  // no Budget, as JSON has no aliases to expand.
  std::string_view head = TrimLeft(text);
  if (!limits.scalars_as_text && !head.empty() && (head[0] == '{' || head[0] == '[')) {
    // JSON is read as JSON; text that only looks like it (a YAML flow collection) falls
    // through to the YAML reader, as does JSON whose numbers are to stay text.
    if (auto j = ParseJsonLimited(text, limits)) return j;
  }
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Budget budget = BudgetFor(text, limits);
    return Convert(root, 0, budget);
  } catch (const YAML::Exception& e) {
    return Fail(YamlError(e));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

Result<std::vector<Json>> ToJsonAll(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) return Fail(TooLarge(limits));
  try {
    // All trees are built before any is converted, so a syntax error in a late document fails the
    // whole call, unlike in ForEachDocument.
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    // One budget covers all the documents together.
    Budget budget = BudgetFor(text, limits);
    std::vector<Json> out;
    out.reserve(docs.size());
    for (const YAML::Node& d : docs) {
      auto j = Convert(d, 0, budget);
      if (!j) return Fail(j.error());
      out.push_back(std::move(*j));
    }
    return out;
  } catch (const YAML::Exception& e) {
    return Fail(YamlError(e));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

}  // namespace velka::yaml
