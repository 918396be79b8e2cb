#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Semantic versions (2.0.0) as chart repositories write them, with the usual leniency: a
// leading "v" and a missing minor or patch number (read as 0).
namespace velka::http::handlers::helm {

// One parsed version. Build metadata is kept but plays no part in precedence.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, none for a release
  std::string build;
};

// Parses a version; nullopt when the text is not one (or is longer than 256 bytes).
std::optional<SemVer> ParseSemVer(std::string_view text);

// Precedence: negative when a < b, 0 when equal, positive when a > b.
int CompareSemVer(const SemVer& a, const SemVer& b);

// Orders versions newest first, stably: versions that parse come first by descending
// precedence; the others follow in descending byte order.
void SortVersionsDescending(std::vector<std::string>& versions);

// Whether a version is a release candidate: its lower-cased text contains "-rc".
bool isRCVersion(std::string_view version);

}  // namespace velka::http::handlers::helm
