#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/error.h"

namespace velka {
using Json = nlohmann::ordered_json;  // the same alias as shared/base/json.h
}

// A declarative description of a record's JSON form, one row per field, and the one routine
// that turns any JSON into that form. Records of the custom kinds and the standard Kubernetes
// records are described by tables of these rows (see records.h and the kind packages).
namespace velka::crd::meta {

struct Record;

// What a field holds.
enum class FieldType : unsigned char {
  kString,       // text (also value-set texts, which pass through whatever they hold)
  kBool,
  kInt32,
  kInt64,
  kTime,         // RFC 3339 text, written in UTC with whole seconds; null when unset
  kRaw,          // any JSON value, kept as read
  kRecord,       // a nested record (`record`)
  kStringList,
  kRecordList,   // list of `record`
  kRawList,      // list of raw JSON values; a null element stays null
  kStringMap,    // map of text; keys written sorted
  kRecordMap,    // map of `record`; keys written sorted
  kQuantityMap,  // map of quantities: text kept, numbers turned into their text
};

// When a key is written.
enum class Emit : unsigned char {
  kAlways,  // even when empty (an absent list or map as null, a record as {} or more)
  kIfSet,   // left out when empty text, 0, false, absent, or a list or map without entries
};

// One row of a record table. `optional` marks a member that can be absent (a pointer in
// the records' source model): an optional scalar or time is written whenever present, zero
// included; an optional record is written whenever present, even as {}.
struct Field {
  std::string_view key;
  FieldType type;
  Emit emit;
  bool optional = false;
  const Record* record = nullptr;
};

// A record: its name (for messages) and its fields in the order they are written.
struct Record {
  std::string_view name;
  std::span<const Field> fields;
};

// Deepest nesting accepted in any value that passes through (raw JSON included).
inline constexpr int kMaxDepth = 512;

// The JSON form of `in` read as `record`: keys of the table only, in table order, each
// written by its rule; unknown keys dropped; null reads as empty. A value of the wrong type
// (text in a number, a fraction or an out-of-range number in an integer, a time that does
// not parse) fails the whole conversion with the path of the field in the message.
Result<Json> Normalize(const Json& in, const Record& record);

// The JSON form of an empty record (what a missing record is written as).
Json EmptyOf(const Record& record);

}  // namespace velka::crd::meta
