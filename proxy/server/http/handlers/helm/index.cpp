/*
 * Reads a chart repository's index and answers two questions: which versions each chart has, and
 * where one version can be downloaded. Both go through DecodeIndex, which checks the shape of the
 * document and reads only the fields the caller's View needs. parseChartIndex filters and sorts
 * text it is given, whereas resolveChartURL first fetches the index with httpGet and then picks an
 * entry. A download address that is not absolute is passed to joinRepositoryURL, which takes the
 * repository URL apart, cleans the combined path and puts it together again.
 */
#include "proxy/server/http/handlers/helm/index.h"

#include <fmt/format.h>

#include "proxy/server/http/handlers/helm/http_get.h"
#include "proxy/server/http/handlers/helm/semver.h"
#include "shared/base/json.h"
#include "shared/yaml/yaml.h"

namespace velka::http::handlers::helm {

namespace {

// One entry of a chart in the index, as much of it as a view reads.
struct IndexEntry {
  // An empty string stands for a field that is absent, null or really empty; callers cannot tell
  // these apart.
  std::string version;
  std::string appVersion;
  std::vector<std::string> urls;
};

// Which fields of an entry a caller reads; the others are not looked at.
enum class View { kListing, kFetching };

using IndexEntries = std::map<std::string, std::vector<IndexEntry>>;

// The texts below name no content of the document: an index may come from anywhere.
Result<std::string> TextOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("yaml: an entry's {} is not text", key));
  return it->get<std::string>();
}

Result<std::vector<std::string>> TextsOf(const Json& entry, const char* key) {
  std::vector<std::string> out;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(fmt::format("yaml: an entry's {} is not a list", key));
  for (const Json& v : *it) {
    if (v.is_null()) {
      // A null item keeps its place as empty text, so the first URL of the list stays the first.
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return Fail(fmt::format("yaml: an entry's {} holds something other than text", key));
    }
  }
  return out;
}

Result<IndexEntries> DecodeIndex(std::string_view text, View view) {
  yaml::Limits limits;
  // The same bound as the download in resolveChartURL, so both steps agree on how large an index
  // may be.
  limits.max_bytes = kMaxIndexBytes;
  limits.scalars_as_text = true;
  auto doc = yaml::ToJson(text, limits);
  if (!doc) return Fail(doc.error());
  IndexEntries out;
  // An empty document, or one without entries, is an index with no charts rather than an error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Fail("yaml: the index is not a map");
  auto entries = doc->find("entries");
  if (entries == doc->end() || entries->is_null()) return out;
  if (!entries->is_object()) return Fail("yaml: entries is not a map");
  for (auto chart = entries->begin(); chart != entries->end(); ++chart) {
    std::vector<IndexEntry>& list = out[chart.key()];
    list.clear();  // a name given twice: the later one counts
    // The name stays in the map with an empty list. The listing drops such a chart, and
    // resolveChartURL reports it as not found.
    if (chart->is_null()) continue;
    if (!chart->is_array()) return Fail("yaml: the entries of a chart are not a list");
    for (const Json& e : *chart) {
      IndexEntry entry;
      // A null entry is kept with all its fields empty; parseChartIndex later skips it for having
      // no version.
      if (!e.is_null()) {
        if (!e.is_object()) return Fail("yaml: an entry of a chart is not a map");
        auto version = TextOf(e, "version");
        if (!version) return Fail(version.error());
        entry.version = std::move(*version);
        // A malformed field that the view does not read cannot fail the call: a listing succeeds
        // even if some entry's urls is not a list.
        if (view == View::kListing) {
          auto app = TextOf(e, "appVersion");
          if (!app) return Fail(app.error());
          entry.appVersion = std::move(*app);
        } else {
          auto urls = TextsOf(e, "urls");
          if (!urls) return Fail(urls.error());
          entry.urls = std::move(*urls);
        }
      }
      list.push_back(std::move(entry));
    }
  }
  return out;
}

// Explicit ASCII ranges, so the result does not depend on the locale as isalnum would.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes in `s`; `whole` is the full URL and serves the error text alone.
Result<std::string> Unescape(std::string_view s, std::string_view whole) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie within the text: "%4" at the end fails, while "%41" gives 4 * 16 + 1 =
    // 65, the letter A. substr stops at the end of the text, so the error can quote a cut-off
    // escape.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Fail(fmt::format("parse \"{}\": invalid URL escape \"{}\"", whole, s.substr(i, 3)));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  std::string out;
  // Unsigned, so that a byte such as 0xC3 is formatted as "%C3" and not as a negative number. A
  // "?" or "#" becomes "%3F" or "%23" and so remains part of the path.
  for (unsigned char c : s) {
    if (IsUnreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The rooted, cleaned form of a path: "." and empty segments dropped, ".." taking the segment
// before it away (none above the root).
std::string CleanRooted(std::string_view p) {
  // "/charts/../a//b/." keeps "charts", drops it at "..", then keeps "a" and "b", giving "/a/b".
  // The views point into `p`, so the result is assembled before returning.
  std::vector<std::string_view> kept;
  size_t start = 0;
  // "<=" lets the last round see the empty segment after a trailing slash; start then becomes
  // p.size() + 1 and the loop ends.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(start, slash - start);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += "/";
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string indexURL(std::string_view repo_url) {
  while (!repo_url.empty() && repo_url.back() == '/') repo_url.remove_suffix(1);
  return std::string(repo_url) + "/index.yaml";
}

Result<std::vector<ChartVersions>> parseChartIndex(std::string_view index, bool include_rc) {
  auto entries = DecodeIndex(index, View::kListing);
  if (!entries) return Fail(entries.error());
  std::vector<ChartVersions> out;
  for (auto& [name, list] : *entries) {  // by name, in byte order
    ChartVersions chart;
    chart.name = name;
    for (IndexEntry& e : list) {
      if (e.version.empty()) continue;
      if (!include_rc && isRCVersion(e.version)) continue;
      // Must run before the next statement, which moves the version text away. If a version is
      // listed twice, the later non-empty appVersion wins and both versions stay in the list.
      if (!e.appVersion.empty()) chart.appVersions[e.version] = e.appVersion;
      chart.versions.push_back(std::move(e.version));
    }
    // A chart with nothing left is omitted, for instance one that has only release candidates when
    // include_rc is false.
    if (chart.versions.empty()) continue;
    SortVersionsDescending(chart.versions);
    out.push_back(std::move(chart));
  }
  return out;
}

Result<std::string> resolveChartURL(std::string_view repo_url, std::string_view chart, std::string_view version) {
  GetOptions get;
  get.max_body_bytes = kMaxIndexBytes;
  auto body = httpGet(indexURL(repo_url), get);
  if (!body) return Fail(Wrap(body.error(), "fetch index.yaml"));
  auto entries = DecodeIndex(*body, View::kFetching);
  if (!entries) return Fail(Wrap(entries.error(), "parse index.yaml"));

  auto found = entries->find(std::string(chart));
  if (found == entries->end() || found->second.empty()) return Fail("chart not found");
  const IndexEntry* match = nullptr;
  for (const IndexEntry& e : found->second) {
    // Compared as exact text, so "v1.2.0" does not find "1.2.0". Of several equal versions the
    // first in the index is taken.
    if (e.version == version) {
      match = &e;
      break;
    }
  }
  if (match == nullptr) return Fail("chart version not found");
  if (match->urls.empty()) return Fail("no download URLs for chart version");
  const std::string& url = match->urls.front();
  // Only these two lower-case prefixes count as absolute; any other text is joined to the
  // repository's path.
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return joinRepositoryURL(repo_url, url);
}

Result<std::string> joinRepositoryURL(std::string_view repo_url, std::string_view relative) {
  // Covers the whole repository URL, including the fragment cut off below. Control characters in
  // `relative` need no check here, as EscapePath encodes them.
  for (char c : repo_url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(fmt::format("parse \"{}\": invalid control character in URL", repo_url));
    }
  }
  // The fragment goes before the query is looked for, because a "?" after "#" belongs to the
  // fragment.
  std::string_view rest = repo_url;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // An optional scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return Fail(fmt::format("parse \"{}\": missing protocol scheme", repo_url));
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  std::string_view authority;
  bool has_authority = rest.starts_with("//");
  if (has_authority) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    // Without a slash the count is npos, so the authority takes all that is left and the path
    // becomes empty.
    authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The host starts after the last "@", so an "@" within the user part does not mislead the
    // bracket check. The authority itself is put into the result unchanged.
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.starts_with("[") && host.find(']') == std::string_view::npos) {
      return Fail(fmt::format("parse \"{}\": missing ']' in host", repo_url));
    }
  }
  // Decoded first because EscapePath encodes the result again; otherwise "%20" in the base path
  // would come out as "%2520".
  auto base_path = Unescape(rest, repo_url);
  if (!base_path) return Fail(base_path.error());

  // The added slash keeps the two parts separate, and cleaning removes a doubled one, so "/x" also
  // lands below the base path. ".." can climb out of the base path but not above the root, so the
  // host stays the same.
  std::string joined = CleanRooted(*base_path + "/" + std::string(relative));
  std::string out;
  if (!scheme.empty()) out += std::string(scheme) + ":";
  if (has_authority) out += "//" + std::string(authority);
  out += EscapePath(joined);
  return out;
}

}  // namespace velka::http::handlers::helm
