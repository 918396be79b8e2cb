/*
 * Turns any JSON value into the fixed form that a record table describes, or fails with the path
 * of the first field that does not fit. Normalize and EmptyOf both enter NormalizeRecord, which
 * matches input keys to table rows and calls ReadField for each row in table order. ReadField
 * applies the emit rule and hands list and map items to ReadElement, which goes back to
 * NormalizeRecord for nested records. Errors start without a path and gain one step at each level
 * on the way out.
 */
#include "shared/crd/meta/schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/base/json.h"
#include "shared/base/time.h"

namespace velka::crd::meta {

namespace {

// A conversion failure: the path of the field and what was wrong with it.
struct ConvError {
  std::string path;
  std::string what;
};

using Conv = std::expected<Json, ConvError>;

std::unexpected<ConvError> Bad(std::string what) { return std::unexpected<ConvError>(ConvError{"", std::move(what)}); }

// Prefixes the path of a failure with one more key or index on the way out.
std::unexpected<ConvError> At(ConvError err, std::string_view step, bool index = false) {
  // Steps are added from the innermost outwards. A bad "image" in the third entry of "containers"
  // grows from "image" to "[2].image" to "containers[2].image"; a dot goes in only where the path
  // so far does not start with an index.
  if (index) {
    const char* sep = err.path.empty() || err.path.front() == '[' ? "" : ".";
    err.path = fmt::format("[{}]{}{}", step, sep, err.path);
  } else if (err.path.empty() || err.path.front() == '[') {
    err.path = fmt::format("{}{}", step, err.path);
  } else {
    err.path = fmt::format("{}.{}", step, err.path);
  }
  return std::unexpected<ConvError>(std::move(err));
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "number";
    default:
      return "number";
  }
}

std::unexpected<ConvError> Mismatch(const Json& v, std::string_view want) {
  return Bad(fmt::format("cannot read {} as {}", TypeName(v), want));
}

// A missing key and an explicit null are treated alike everywhere in the conversion.
bool Absent(const Json* v) { return v == nullptr || v->is_null(); }

// An integer within [lo, hi]; integral floats are accepted, fractions are not.
std::expected<int64_t, ConvError> ReadInt(const Json& v, int64_t lo, int64_t hi, std::string_view want) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Unsigned values are compared as uint64_t before the cast, because one above the int64_t
    // maximum would turn negative. The lower bound needs no check, as both callers pass a negative
    // one.
    if (u > static_cast<uint64_t>(hi)) return Bad(fmt::format("number {} out of range for {}", u, want));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < lo || i > hi) return Bad(fmt::format("number {} out of range for {}", i, want));
    return i;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return Bad(fmt::format("number {} is not an integer ({})", d, want));
    // The int64 maximum has no exact double and rounds up to 2^63, so comparing with `hi` alone
    // would let 2^63 through to an undefined cast. The test against -lo, which is exactly 2^63,
    // stops it. For int32, 2147483648.0 is refused and 2147483647.0 accepted.
    if (d < static_cast<double>(lo) || d >= -static_cast<double>(lo) || d > static_cast<double>(hi)) {
      return Bad(fmt::format("number {} out of range for {}", d, want));
    }
    return static_cast<int64_t>(d);
  }
  return Mismatch(v, want);
}

// Nesting depth of a value, stopping as soon as it passes the limit; iterative so that a
// deep value cannot exhaust the stack here.
bool DeeperThan(const Json& root, int limit) {
  // The root counts as depth 1 and only arrays and objects count. With a limit of 1, [1] passes,
  // while [[1]] is too deep because its inner array sits at depth 2.
  std::vector<std::pair<const Json*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const Json& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

Conv NormalizeRecord(const Json* in, const Record& record);

Conv ReadString(const Json* v) {
  // Null reads as empty text, so a null element of a text list or text map becomes "".
  if (Absent(v)) return Json(std::string());
  if (!v->is_string()) return Mismatch(*v, "string");
  return *v;
}

Conv ReadTime(const Json& v) {
  if (!v.is_string()) return Mismatch(v, "time");
  auto t = Time::Parse(v.get_ref<const std::string&>());
  if (!t) return Bad(t.error().Message());
  // A zero time means unset and becomes null, even if it was spelled out in the input.
  if (t->IsZero()) return Json(nullptr);
  // The offset is folded in and the fraction dropped: 03:04:05.7 at +02:00 is written as 01:04:05
  // in UTC.
  return Json(t->UTC().Truncate().FormatRFC3339());
}

Conv ReadQuantity(const Json& v) {
  if (v.is_string()) return v;
  // Numbers become their JSON text, so 2 gives "2" and 1.5 gives "1.5". Text is not checked for
  // being a valid quantity, and null is refused.
  if (v.is_number_integer()) return Json(v.dump());
  if (v.is_number_float() && std::isfinite(v.get<double>())) return Json(v.dump());
  return Mismatch(v, "quantity");
}

Conv ReadRaw(const Json& v) {
  if (DeeperThan(v, kMaxDepth)) return Bad(fmt::format("value nested deeper than {} levels", kMaxDepth));
  return v;
}

// One element of a list or value of a map.
Conv ReadElement(const Json& v, const Field& f) {
  switch (f.type) {
    case FieldType::kStringList:
    case FieldType::kStringMap:
      return ReadString(&v);
    case FieldType::kRecordList:
    case FieldType::kRecordMap:
      return NormalizeRecord(&v, *f.record);
    case FieldType::kRawList:
      return ReadRaw(v);
    case FieldType::kQuantityMap:
      return ReadQuantity(v);
    default:
      return Bad("bad schema");
  }
}

// The written value of one field, or a discarded (null-type `nullopt`) value when the key is
// left out. `v` is the input value or null when the key is missing.
std::expected<std::optional<Json>, ConvError> ReadField(const Json* v, const Field& f) {
  // An empty optional result means that the key is left out, while a result holding JSON null
  // means that the key is written as null. NormalizeRecord depends on this difference.
  const bool always = f.emit == Emit::kAlways;
  // An absent optional member: null where the key is always written, else left out.
  if (f.optional && Absent(v)) {
    if (always) return Json(nullptr);
    return std::nullopt;
  }
  switch (f.type) {
    case FieldType::kString: {
      auto s = ReadString(v);
      if (!s) return std::unexpected(s.error());
      // Only a field held by value drops its empty text. An optional field that is present keeps
      // "", and the same holds for false and 0 below.
      if (!always && !f.optional && s->get_ref<const std::string&>().empty()) return std::nullopt;
      return std::move(*s);
    }
    case FieldType::kBool: {
      if (Absent(v)) {
        if (!always) return std::nullopt;
        return Json(false);
      }
      if (!v->is_boolean()) return Mismatch(*v, "bool");
      if (!always && !f.optional && !v->get<bool>()) return std::nullopt;
      return *v;
    }
    case FieldType::kInt32:
    case FieldType::kInt64: {
      if (Absent(v)) {
        if (!always) return std::nullopt;
        return Json(0);
      }
      const bool i32 = f.type == FieldType::kInt32;
      auto n = i32 ? ReadInt(*v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "int32")
                   : ReadInt(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64");
      if (!n) return std::unexpected(n.error());
      if (!always && !f.optional && *n == 0) return std::nullopt;
      return Json(*n);
    }
    case FieldType::kTime: {
      // A time held by value is written even when unset, as null.
      if (Absent(v)) return Json(nullptr);
      auto t = ReadTime(*v);
      if (!t) return std::unexpected(t.error());
      return std::move(*t);
    }
    case FieldType::kRaw: {
      // Emit is not consulted here: an absent raw value held by value is left out under either
      // rule.
      if (Absent(v)) return std::nullopt;
      auto r = ReadRaw(*v);
      if (!r) return std::unexpected(r.error());
      return std::move(*r);
    }
    case FieldType::kRecord: {
      // A record held by value is written even when missing, filled from its own table. A table
      // must therefore not reach itself through non-optional record fields, or the expansion would
      // never end.
      auto r = NormalizeRecord(v, *f.record);
      if (!r) return std::unexpected(r.error());
      return std::move(*r);
    }
    case FieldType::kStringList:
    case FieldType::kRecordList:
    case FieldType::kRawList: {
      if (Absent(v)) {
        if (always) return Json(nullptr);
        return std::nullopt;
      }
      if (!v->is_array()) return Mismatch(*v, "list");
      // Unlike scalars, an empty list is left out under kIfSet even when the field is optional.
      // Under kAlways an empty list stays [] and an absent one becomes null; maps follow the same
      // rule.
      if (!always && v->empty()) return std::nullopt;
      Json out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      arr.reserve(v->size());
      size_t i = 0;
      for (const Json& e : *v) {
        auto r = ReadElement(e, f);
        if (!r) return At(std::move(r.error()), std::to_string(i), true);
        arr.push_back(std::move(*r));
        ++i;
      }
      return out;
    }
    case FieldType::kStringMap:
    case FieldType::kRecordMap:
    case FieldType::kQuantityMap: {
      if (Absent(v)) {
        if (always) return Json(nullptr);
        return std::nullopt;
      }
      if (!v->is_object()) return Mismatch(*v, "map");
      if (!always && v->empty()) return std::nullopt;
      std::vector<std::pair<const std::string*, const Json*>> entries;
      entries.reserve(v->size());
      for (auto it = v->begin(); it != v->end(); ++it) entries.emplace_back(&it.key(), &it.value());
      // Sorting makes the output independent of the input order and puts equal keys side by side
      // for the duplicate test below.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      Json out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      obj.reserve(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        // Duplicate keys keep the last value, as a map built from the text would.
        if (i + 1 < entries.size() && *entries[i + 1].first == *entries[i].first) continue;
        auto r = ReadElement(*entries[i].second, f);
        if (!r) return At(std::move(r.error()), *entries[i].first);
        // Appends straight to the underlying vector without a search for the key, so the keys must
        // already be unique.
        obj.emplace_back(*entries[i].first, std::move(*r));
      }
      return out;
    }
  }
  return Bad("bad schema");
}

Conv NormalizeRecord(const Json* in, const Record& record) {
  if (!Absent(in) && !in->is_object()) return Mismatch(*in, std::string(record.name));
  constexpr size_t kInline = 32;
  const size_t n = record.fields.size();
  std::vector<const Json*> heap;
  const Json* inline_slots[kInline] = {};
  const Json** slots = inline_slots;
  // Tables of up to 32 fields use the array on the stack; larger ones, from 33 fields on, need the
  // vector.
  if (n > kInline) {
    heap.assign(n, nullptr);
    slots = heap.data();
  }
  if (!Absent(in)) {
    for (auto it = in->begin(); it != in->end(); ++it) {
      const std::string& key = it.key();
      for (size_t i = 0; i < n; ++i) {
        if (record.fields[i].key == key) {
          // Slots point into the input, which must stay unchanged until the fields are read. A
          // repeated key overwrites its slot, so the last one counts, and a key without a row is
          // dropped.
          slots[i] = &it.value();
          break;
        }
      }
    }
  }
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Field& f = record.fields[i];
    auto r = ReadField(slots[i], f);
    if (!r) return At(std::move(r.error()), f.key);
    // Tests whether there is a value at all, not whether it is null: a JSON null is still written.
    if (*r) obj.emplace_back(std::string(f.key), std::move(**r));
  }
  return out;
}

}  // namespace

Result<Json> Normalize(const Json& in, const Record& record) {
  auto r = NormalizeRecord(&in, record);
  if (!r) {
    const ConvError& e = r.error();
    // The path is empty when the input itself is neither an object nor null; otherwise the message
    // names the field, as in "spec.replicas: cannot read text as ...".
    if (e.path.empty()) return Fail(fmt::format("cannot convert to {}: {}", record.name, e.what));
    return Fail(fmt::format("cannot convert to {}: {}: {}", record.name, e.path, e.what));
  }
  return std::move(*r);
}

Json EmptyOf(const Record& record) {
  auto r = NormalizeRecord(nullptr, record);
  // With no input there is nothing of a wrong type to read, so the {} fallback is left for a table
  // row whose type is not a known one.
  return r ? std::move(*r) : Json::object();
}

}  // namespace velka::crd::meta
