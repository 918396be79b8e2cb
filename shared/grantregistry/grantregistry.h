#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

// The namespace-grant registry that agents keep in ConfigMaps of their own clusters: one data
// key per workload namespace, each value the JSON text of that namespace's grant state. The
// proxy only reads it.
namespace velka::grantregistry {

// The label that marks a ConfigMap as a registry, and its value.
inline constexpr std::string_view kRegistryLabel = "agent.quillmesh/namespace-grant-registry";
inline constexpr std::string_view kRegistryLabelValue = "true";

// The states an entry can hold.
inline constexpr std::string_view kStateGranted = "granted";
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateRevoking = "revoking";
inline constexpr std::string_view kStateThrottled = "throttled";

// One namespace's grant state as the agent recorded it.
struct Entry {
  std::string State;  // as stored, surrounding blanks included
  int64_t PRNumber = 0;
  std::string PRURL;
  std::string Branch;
  std::string Reason;      // why delivery was throttled
  std::string LastUpdate;  // RFC 3339 time of the delivery behind the state
  std::string Payload;     // the raw JSON text of "payload"; empty when absent
};

// A registry value that was refused: its data key (the namespace) and why.
struct EntryError {
  std::string Key;
  Error Err;
};

// What a registry's data gives: the good entries by namespace and the refused values.
struct ParsedData {
  std::map<std::string, Entry> Entries;
  std::vector<EntryError> Errors;
};

// Decodes one registry value. Unknown keys are ignored; the state, trimmed of blanks, must be
// one of the four states exactly. Errors: "parse namespace-grant registry entry: <decoder>"
// and "parse namespace-grant registry entry: unknown state \"<state>\"".
Result<Entry> ParseEntry(std::string_view value);

// Runs ParseEntry on every value of a ConfigMap's data.
ParsedData EntriesFromData(const std::map<std::string, std::string>& data);

}  // namespace velka::grantregistry
