/*
 * Gathers the YAML files that an agent profile's kustomization lists and answers them as one text.
 * HandleAgentManifests checks the query, readAgentProfile loads the kustomization and then its
 * resources, joinYAMLs makes one stream of them, and substitutePlaceholders fills ${NAME} marks
 * from the query. Embedded files come first; the disk is tried only in development. Errors travel
 * up as Result and end as 400 answers, and nothing is kept between requests.
 */
#include "proxy/server/http/handlers/manifests_handlers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy/assets/manifests.h"
#include "proxy/server/http/handlers/binding.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/base/json.h"
#include "shared/yaml/yaml.h"

namespace velka::http::handlers {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Returns a view into s, so the text behind s must outlive it. For "  ab " the first non-blank is
// at 2 and the last at 3, which gives 3 - 2 + 1 = 2 characters. All-blank input returns early,
// because both searches would give npos.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// Lower-case letters are left out, so "${name}" is not a placeholder and stays in the text.
bool IsPlaceholderChar(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; }

bool IsDevelopment() {
  const char* env = std::getenv("ENV");
  return env != nullptr && EqualFold(env, "development");
}

Result<std::string> ReadDiskFile(const std::filesystem::path& path) {
  std::error_code ec;
  // Asked first because some platforms let a stream open a directory and fail only on reading.
  if (std::filesystem::is_directory(path, ec)) return Fail(Errorf("read {}: is a directory", path.string()));
  // Cleared so that an old error is not reported below; if the stream fails without setting errno,
  // a general code stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path.string(), std::strerror(errno != 0 ? errno : ENOENT)));
  std::ostringstream out;
  // For an empty file this sets the fail bit on out, not the bad bit on in, so the result is an
  // empty string and no error.
  out << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: {}", path.string(), std::strerror(errno != 0 ? errno : EIO)));
  return out.str();
}

// The include key of a resource: its last path element without the extension, lower-cased.
std::string ResourceKey(std::string_view resource) {
  while (!resource.empty() && resource.back() == '/') resource.remove_suffix(1);
  // With the trailing slashes gone, "base/Cluster-Role.yaml/" gives "Cluster-Role.yaml" here and
  // "cluster-role" in the end. Only the last dot counts, so "rbac.v1.yaml" has the key "rbac.v1".
  if (size_t slash = resource.rfind('/'); slash != std::string_view::npos) resource.remove_prefix(slash + 1);
  if (size_t dot = resource.rfind('.'); dot != std::string_view::npos) resource = resource.substr(0, dot);
  return Lower(resource);
}

// The resources list of a kustomization text.
Result<std::vector<std::string>> ParseResources(std::string_view text) {
  auto doc = yaml::ToJson(text);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> out;
  if (!doc->is_object()) {
    // An empty document, like a missing or null list below, is an empty result and not an error;
    // readAgentProfile turns it into one with the file's name.
    if (doc->is_null()) return out;
    return Fail("kustomization is not a mapping");
  }
  auto it = doc->find("resources");
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return Fail("resources is not a list");
  for (const auto& r : *it) {
    if (!r.is_string()) return Fail("resources holds a value that is not a string");
    out.push_back(r.get<std::string>());
  }
  return out;
}

// Every value of `include`, split at commas, trimmed, empty pieces dropped.
std::vector<std::string> IncludeList(const RequestContext& c) {
  std::vector<std::string> out;
  for (const std::string& v : c.QueryArray("include")) {
    size_t start = 0;
    // start may equal the size, where substr is still valid and gives an empty piece. For "a,b"
    // the pieces begin at 0 and 2, and start = 4 ends the loop.
    while (start <= v.size()) {
      size_t end = v.find(',', start);
      if (end == std::string::npos) end = v.size();
      std::string_view piece = Trim(std::string_view(v).substr(start, end - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = end + 1;
    }
  }
  return out;
}

// An absent flag is false, and so is anything but "true" in any case, "1" included.
bool QueryFlag(const RequestContext& c, std::string_view name) {
  return EqualFold(c.GetQuery(name).value_or("false"), "true");
}

}  // namespace

std::string joinYAMLs(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n---\n";
    joined += texts[i];
  }
  // Trimming the joined text and adding one newline makes the end the same whatever the inputs; an
  // empty list gives just "\n".
  std::string out(Trim(joined));
  out += '\n';
  return out;
}

// Goes through the text once, so a filled-in value is never searched for placeholders itself. A
// name without a value is dropped from the text and reported, sorted and once only:
// "${A}-${B}-${B}" with A=x gives "x--" and the list {B}.
std::pair<std::string, std::vector<std::string>> substitutePlaceholders(
    std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(text.size());
  std::set<std::string, std::less<>> missing;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t j = i + 2;
      while (j < text.size() && IsPlaceholderChar(text[j])) ++j;
      // Needs at least one name character and the closing brace. Otherwise only the "$" is copied
      // and the scan goes on behind it, so in "${A${B}" the inner ${B} is still found.
      if (j > i + 2 && j < text.size() && text[j] == '}') {
        std::string_view name = text.substr(i + 2, j - i - 2);
        if (auto it = values.find(name); it != values.end()) {
          out += it->second;
        } else {
          missing.emplace(name);
        }
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return {std::move(out), std::vector<std::string>(missing.begin(), missing.end())};
}

Result<std::string> readAgentProfile(const std::string& profile, const std::vector<std::string>& include) {
  // Checked before the name becomes part of a path; the handler also relies on it when it puts the
  // name in a header.
  if (profile != "argo-basic" && profile != "argo-with-root") return Fail(Errorf("unsupported profile: {}", profile));
  const std::string kustomization = fmt::format("agent/{}/kustomization.yaml", profile);

  const auto& fs = assets::Manifests();
  std::string kustomization_text;
  std::optional<std::filesystem::path> disk_dir;  // set when the profile is served from the disk
  if (auto embedded = fs.ReadFile(kustomization)) {
    kustomization_text = std::string(*embedded);
  } else {
    if (!IsDevelopment()) return Fail(Wrap(embedded.error(), fmt::format("read {}", kustomization)));
    // An empty variable counts as unset. The default is relative, so it depends on the working
    // directory.
    const char* root_env = std::getenv("MANIFESTS_DEV_ROOT");
    const std::filesystem::path root = (root_env != nullptr && *root_env != '\0') ? root_env : "config/kustomize";
    const auto dir = root / "agent" / profile;
    auto disk = ReadDiskFile(dir / "kustomization.yaml");
    // Reports the embedded lookup's error, the same one as outside development, not the disk's.
    if (!disk) return Fail(Wrap(embedded.error(), fmt::format("read {}", kustomization)));
    kustomization_text = std::move(*disk);
    // From here on every resource is read from this directory too; the two sources are not mixed.
    disk_dir = dir;
  }

  auto resources = ParseResources(kustomization_text);
  if (!resources) return Fail(Wrap(resources.error(), fmt::format("parse {}", kustomization)));
  if (resources->empty()) return Fail(Errorf("no resources listed in {}", kustomization));

  // An empty list means no filter. A list of blanks alone would match nothing, but IncludeList
  // drops those, so "include=," selects everything.
  if (!include.empty()) {
    std::set<std::string, std::less<>> wanted;
    for (const auto& entry : include) {
      std::string key = Lower(Trim(entry));
      if (!key.empty()) wanted.insert(std::move(key));
    }
    // Keeps the kustomization's order. Names that match no resource are passed over as long as
    // another one matches.
    std::erase_if(*resources, [&](const std::string& r) { return !wanted.contains(ResourceKey(r)); });
    if (resources->empty()) {
      return Fail(Errorf("no resources matched include: [{}]", fmt::join(include, " ")));
    }
  }

  std::vector<std::string> contents;
  for (const auto& resource : *resources) {
    std::string content;
    if (disk_dir) {
      const auto path = *disk_dir / resource;
      auto read = ReadDiskFile(path);
      if (!read) return Fail(Wrap(read.error(), fmt::format("read {}", path.string())));
      content = std::move(*read);
    } else {
      const std::string path = fmt::format("agent/{}/{}", profile, resource);
      auto read = fs.ReadFile(path);
      if (!read) return Fail(Wrap(read.error(), fmt::format("read {}", path)));
      content = std::string(*read);
    }
    std::string_view trimmed = Trim(content);
    // Blank files are left out, so they do not produce empty documents between separators.
    if (!trimmed.empty()) contents.emplace_back(trimmed);
  }
  if (contents.empty()) return Fail(Errorf("no manifest content for {}", profile));
  return joinYAMLs(contents);
}

void ManifestsHandlers::HandleAgentManifests(RequestContext& c) const {
  const std::string profile = c.Query("profile");
  if (profile.empty()) {
    c.JSON(400, ErrorJSON("profile is required"));
    return;
  }
  auto text = readAgentProfile(profile, IncludeList(c));
  if (!text) {
    c.JSON(400, ErrorJSON(text.error().Message()));
    return;
  }

  if (QueryFlag(c, "substitute")) {
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& [key, value] : c.Req().query) values.try_emplace(key, value);  // first value wins
    for (const char* own : {"profile", "substitute", "strict", "download"}) values.erase(own);
    auto [filled, missing] = substitutePlaceholders(*text, values);
    if (!missing.empty()) {
      // strict matters only when a name is missing. It refuses with all the names at once; without
      // it the gaps stay empty and the names go into a header, where a comma can part them since
      // no name contains one.
      if (QueryFlag(c, "strict")) {
        Json body = Json::object();
        body["error"] = "missing placeholders";
        body["missing_placeholders"] = missing;
        c.JSON(400, body);
        return;
      }
      c.ResponseHeader().Set("X-Missing-Placeholders", fmt::format("{}", fmt::join(missing, ",")));
    }
    *text = std::move(filled);
  }
  if (QueryFlag(c, "download")) {
    // The name needs no quoting, since readAgentProfile has let through only its two known
    // profiles.
    c.ResponseHeader().Set("Content-Disposition", fmt::format("attachment; filename={}.yaml", profile));
  }
  c.Data(200, "text/yaml; charset=utf-8", *text);
}

ManifestsHandlers NewManifestsHandlers(manager::ManagerInterface* manager) { return ManifestsHandlers(manager); }

}  // namespace velka::http::handlers
