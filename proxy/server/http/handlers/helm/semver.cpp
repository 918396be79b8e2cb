/*
 * Parses lenient semantic versions, compares them and sorts lists of them newest first.
 * ParseSemVer strips an optional "v", cuts the text into core, prerelease and build, and checks
 * each piece through SplitDots and the small character tests. CompareSemVer relies on what the
 * parser has rejected, above all leading zeros in numeric prerelease identifiers.
 * SortVersionsDescending joins the two, while isRCVersion stands apart, looking at raw text so
 * that it also answers for versions that do not parse.
 */
#include "proxy/server/http/handlers/helm/semver.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace velka::http::handlers::helm {

namespace {

constexpr size_t kMaxVersionLength = 256;

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
         });
}

std::optional<uint64_t> ParseNumber(std::string_view s) {
  if (!IsDigits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it happens. With v at 1844674407370955161, a final 5 gives the
    // largest uint64_t and passes; for a final 6 the bound drops to 1844674407370955160 and the
    // number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Yields at least one part, and empty parts are kept: "1..3" gives "1", "" and "3", which lets the
// callers' checks reject stray dots. The views point into the caller's text.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers compare as numbers (they carry no leading zeros, so the longer is the
// greater), and rank below alphanumeric ones, which compare in ASCII order.
int CompareIdentifier(const std::string& a, const std::string& b) {
  bool an = IsDigits(a);
  bool bn = IsDigits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  if (text.size() > kMaxVersionLength) return std::nullopt;
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);

  size_t core_end = s.find_first_of("-+");
  std::string_view core = s.substr(0, core_end);
  std::string_view rest = core_end == std::string_view::npos ? std::string_view{} : s.substr(core_end);

  std::vector<std::string_view> parts = SplitDots(core);
  // Must come before the loop, which indexes a table of three fields. Fewer parts leave the later
  // fields at 0.
  if (parts.size() > 3) return std::nullopt;
  SemVer v;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = ParseNumber(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }

  if (!rest.empty() && rest[0] == '-') {
    size_t plus = rest.find('+');
    // For "-alpha+001" the plus is at 6, so the 5 characters after the hyphen are taken.
    std::string_view pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
    for (std::string_view id : SplitDots(pre)) {
      if (!IsIdentifier(id)) return std::nullopt;
      // CompareIdentifier needs this: it takes the longer digit string as the greater, so "01"
      // would rank above "2".
      if (IsDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus);
  }
  if (!rest.empty()) {
    // What is left can only be build metadata.
    if (rest[0] != '+') return std::nullopt;
    std::string_view build = rest.substr(1);
    for (std::string_view id : SplitDots(build)) {
      if (!IsIdentifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, the side without a prerelease is the newer.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  if (a.prerelease.size() != b.prerelease.size()) return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
  return 0;
}

void SortVersionsDescending(std::vector<std::string>& versions) {
  struct Keyed {
    std::string text;
    std::optional<SemVer> parsed;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(versions.size());
  // Each text is parsed once, before it is moved away, so the comparator works on stored results.
  for (auto& v : versions) {
    auto parsed = ParseSemVer(v);
    keyed.push_back(Keyed{std::move(v), std::move(parsed)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.parsed && b.parsed) return CompareSemVer(*a.parsed, *b.parsed) > 0;
    // Exactly one side parses here, and it goes first whichever side it is.
    if (a.parsed || b.parsed) return a.parsed.has_value();
    return a.text > b.text;
  });
  for (size_t i = 0; i < keyed.size(); ++i) versions[i] = std::move(keyed[i].text);
}

bool isRCVersion(std::string_view version) {
  std::string lower(version);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("-rc") != std::string::npos;
}

}  // namespace velka::http::handlers::helm
