/*
 * Turns the JSON text of registry values into entries and reports each bad value as an error.
 * EntriesFromData passes every map value to ParseEntry, which lets Decode read the JSON and then
 * checks the trimmed state against the known ones. Decode fills an Entry member by member, and its
 * type errors follow the wording of Go's encoding/json. Calls share no state, so one refused value
 * does not affect the others.
 */
#include "shared/grantregistry/grantregistry.h"

#include "shared/crd/meta/unstructured.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "shared/base/encoding.h"
#include "shared/base/json.h"

namespace velka::grantregistry {

namespace {

constexpr std::string_view kErrPrefix = "parse namespace-grant registry entry";

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must match before std::equal runs, because it reads `b` without a bound of its own.
  // The casts are there because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

using crd::meta::TrimSpace;

// The JSON type of a value as the decoder names it in its complaints.
std::string_view KindOf(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return v.type_name();
}

std::string Misfit(const Json& v, std::string_view key, std::string_view want) {
  std::string got(KindOf(v));
  // Only a number refused as int64 is quoted, as in "number 12.5"; a number found where a string
  // belongs is reported as plain "number".
  if (v.is_number() && want == "int64") got += " " + DumpJson(v);
  return fmt::format("json: cannot unmarshal {} into Go struct field Entry.{} of type {}", got, key, want);
}

std::optional<int64_t> AsInt64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  // The bound keeps the cast from wrapping: 9223372036854775807 passes, one more gives nullopt.
  // Fractions match neither branch.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return std::nullopt;
}

// Decodes a value into an Entry: a member names a field when its key equals the field's key,
// else when it does without regard to case; a later member overwrites an earlier one; null
// leaves a field as it is; a member of the wrong type fails the whole value.
Result<Entry> Decode(std::string_view text) {
  if (TrimSpace(text).empty()) return Fail("unexpected end of JSON input");
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  Entry entry;
  // The default entry has an empty state, so ParseEntry still refuses a bare null.
  if (doc->is_null()) return entry;
  if (!doc->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type grantregistry.Entry", KindOf(*doc)));
  }
  static constexpr std::string_view kKeys[] = {"state",  "prNumber",   "prUrl",  "branch",
                                               "reason", "lastUpdate", "payload"};
  // Only the first misfit is kept; the loop goes on, but the whole value fails after it.
  std::optional<std::string> first_error;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::string_view field;
    for (std::string_view k : kKeys) {
      if (it.key() == k) {
        field = k;
        break;
      }
    }
    if (field.empty()) {
      for (std::string_view k : kKeys) {
        if (EqualFold(it.key(), k)) {
          field = k;
          break;
        }
      }
    }
    if (field.empty()) continue;
    const Json& v = it.value();
    // Handled ahead of the null check, so a null payload is stored as JSON text, unlike an absent
    // one, which stays empty.
    if (field == "payload") {
      entry.Payload = DumpJson(v);
      continue;
    }
    if (v.is_null()) continue;
    if (field == "prNumber") {
      if (auto n = AsInt64(v)) {
        entry.PRNumber = *n;
      } else if (!first_error) {
        first_error = Misfit(v, field, "int64");
      }
      continue;
    }
    if (!v.is_string()) {
      if (!first_error) first_error = Misfit(v, field, "string");
      continue;
    }
    std::string s = v.get<std::string>();
    // The last branch takes whatever is left, now only "lastUpdate"; a new string key in kKeys
    // needs its own branch before it.
    if (field == "state") entry.State = std::move(s);
    else if (field == "prUrl") entry.PRURL = std::move(s);
    else if (field == "branch") entry.Branch = std::move(s);
    else if (field == "reason") entry.Reason = std::move(s);
    else entry.LastUpdate = std::move(s);
  }
  if (first_error) return Fail(*first_error);
  return entry;
}

bool KnownState(std::string_view state) {
  return state == kStateGranted || state == kStatePending || state == kStateRevoking || state == kStateThrottled;
}

}  // namespace

Result<Entry> ParseEntry(std::string_view value) {
  auto entry = Decode(value);
  if (!entry) return Fail(Wrap(entry.error(), kErrPrefix));
  // Trimming serves this check only: " granted\t" passes and is returned with its blanks, so
  // callers that compare State must trim it too.
  if (!KnownState(TrimSpace(entry->State))) {
    return Fail(fmt::format("{}: unknown state {}", kErrPrefix, Quote(entry->State)));
  }
  return entry;
}

ParsedData EntriesFromData(const std::map<std::string, std::string>& data) {
  ParsedData out;
  for (const auto& [key, value] : data) {
    auto entry = ParseEntry(value);
    if (!entry) {
      out.Errors.push_back(EntryError{key, entry.error()});
      continue;
    }
    out.Entries.emplace(key, std::move(*entry));
  }
  return out;
}

}  // namespace velka::grantregistry
