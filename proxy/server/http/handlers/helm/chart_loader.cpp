/*
 * Unpacks a gzip-compressed tar held in memory and sorts its regular files into a Chart. The loop
 * in LoadChartArchive turns each entry's name into a path below the chart directory, applies the
 * caps and files the data by that path. Chart.yaml and values.yaml are set aside until the loop
 * ends, since an archive may hold its entries in any order, and are then parsed by ParseMetadata
 * and ParseValues. A failure at any of these steps ends the load with an error and no partial
 * chart.
 */
#include "proxy/server/http/handlers/helm/chart_loader.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "proxy/server/http/handlers/helm/semver.h"
#include "shared/yaml/yaml.h"

namespace velka::http::handlers::helm {

namespace {

// Lets unique_ptr free the libarchive reader on each early return of the loader.
struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The entry's path inside the chart directory: separators normalised, the chart's own
// directory dropped. nullopt for an entry outside any chart directory (nothing to take).
Result<std::optional<std::string>> ChartPath(std::string name) {
  // Backslashes are turned first so that the checks below see a single separator: "\c\Chart.yaml"
  // is refused as absolute, and "demo\templates\svc.yaml" gives "templates/svc.yaml".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!name.empty() && name[0] == '/') {
    return Fail(fmt::format("chart archive entry \"{}\": absolute paths are not allowed", name));
  }
  std::vector<std::string> segments;
  size_t start = 0;
  // With <= a name that ends in a slash yields one last empty segment, dropped like the one inside
  // "a//b"; start then passes the size and the loop ends.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string segment = name.substr(start, slash - start);
    // Only a whole segment is compared, so a file named "a..b" is accepted.
    if (segment == "..") {
      return Fail(fmt::format("chart archive entry \"{}\": \"..\" is not allowed", name));
    }
    if (!segment.empty() && segment != ".") segments.push_back(std::move(segment));
    start = slash + 1;
  }
  // "Chart.yaml" alone has one segment and gives nullopt; "demo/./templates//notes.txt" has three
  // and gives "templates/notes.txt".
  if (segments.size() < 2) return std::optional<std::string>{};
  std::string path = segments[1];
  for (size_t i = 2; i < segments.size(); ++i) path += "/" + segments[i];
  return std::optional<std::string>{std::move(path)};
}

// A text field of Chart.yaml: "" when absent or null.
Result<std::string> TextField(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("Chart.yaml: {} is not text", key));
  return it->get<std::string>();
}

Result<ChartMetadata> ParseMetadata(std::string_view text, size_t max_bytes) {
  yaml::Limits limits;
  limits.max_bytes = max_bytes;
  // Scalars keep their text, so an unquoted appVersion of 1.10 is read as "1.10" and not as the
  // number 1.1.
  limits.scalars_as_text = true;
  auto doc = yaml::ToJson(text, limits);
  if (!doc) return Fail(Wrap(doc.error(), "Chart.yaml"));
  // An empty document counts as an empty map, so the caller hears of the missing name and not of a
  // wrong type.
  if (doc->is_null()) *doc = Json::object();
  if (!doc->is_object()) return Fail("Chart.yaml: not a map");
  ChartMetadata m;
  std::pair<const char*, std::string*> fields[] = {
      {"name", &m.name}, {"version", &m.version}, {"appVersion", &m.appVersion}, {"description", &m.description}};
  for (auto [key, out] : fields) {
    auto v = TextField(*doc, key);
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  if (m.name.empty()) return Fail("Chart.yaml: name is required");
  if (m.version.empty()) return Fail("Chart.yaml: version is required");
  if (!ParseSemVer(m.version)) {
    return Fail(fmt::format("Chart.yaml: version \"{}\" is not a valid semantic version", m.version));
  }
  return m;
}

// Rewrites v in place, recursing through maps and lists: [80, 443] becomes [80.0, 443.0]. Text,
// booleans, nulls and floating-point numbers stay as they are.
void NumbersToFloat(Json& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) NumbersToFloat(e);
  } else if (v.is_number_integer()) {
    v = static_cast<double>(v.get<int64_t>());
  } else if (v.is_number_unsigned()) {
    v = static_cast<double>(v.get<uint64_t>());
  }
}

Result<Json> ParseValues(std::string_view text, size_t max_bytes) {
  yaml::Limits limits;
  limits.max_bytes = max_bytes;
  auto doc = yaml::ToJson(text, limits);
  if (!doc) return Fail(Wrap(doc.error(), "values.yaml"));
  if (doc->is_null()) return Json::object();
  if (!doc->is_object()) return Fail("values.yaml: not a map");
  NumbersToFloat(*doc);
  return std::move(*doc);
}

// substr stops at the end of s, so a text shorter than the prefix compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<Chart> LoadChartArchive(std::string_view bytes, const ArchiveLimits& limits) {
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Fail("read chart archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(fmt::format("read chart archive: {}", archive_error_string(a.get())));
  }

  std::optional<std::string> chart_yaml;
  std::optional<std::string> values_yaml;
  Chart chart;
  size_t entries = 0;
  size_t total = 0;
  while (true) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry; only the codes below it end the load.
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return Fail(fmt::format("read chart archive: {}", why != nullptr ? why : "unreadable archive"));
    }
    // libarchive also reads a tar without compression, and the filter is known only once a header
    // has been read, so this check waits for the first entry.
    if (entries == 0 && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return Fail("read chart archive: not gzip-compressed");
    }
    // Directories and links count too. With a cap of 3 the fourth entry is refused.
    if (++entries > limits.max_entries) {
      return Fail(fmt::format("chart archive holds more than {} entries", limits.max_entries));
    }
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return Fail("chart archive entry without a readable name");
    // The name is checked before the type, so even a directory or link with ".." in its name
    // refuses the whole archive.
    auto path = ChartPath(raw_name);
    if (!path) return Fail(path.error());

    // Directories, links and special files carry nothing a chart is read from.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    // A declared size over the cap is refused before anything is unpacked, also for entries that
    // are skipped below. The test for a negative size has to come before the cast to unsigned.
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > limits.max_file_bytes) {
      return Fail(fmt::format("chart archive entry \"{}\" is larger than {} bytes", raw_name, limits.max_file_bytes));
    }
    if (!path->has_value() || HasPrefix(**path, "charts/")) {
      // Unread entries are still unpacked to be skipped: they count against the total.
      if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
        total += static_cast<size_t>(archive_entry_size(entry));
        if (total > limits.max_total_bytes) {
          return Fail(fmt::format("chart archive unpacks to more than {} bytes", limits.max_total_bytes));
        }
      }
      continue;
    }

    std::string data;
    char buf[16384];
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        return Fail(fmt::format("read chart archive: {}", why != nullptr ? why : "unreadable entry"));
      }
      // The bytes that really come out are counted as well, before they are appended, so data
      // stays within the cap even when the header gives no size.
      if (data.size() + static_cast<size_t>(n) > limits.max_file_bytes) {
        return Fail(
            fmt::format("chart archive entry \"{}\" is larger than {} bytes", raw_name, limits.max_file_bytes));
      }
      total += static_cast<size_t>(n);
      if (total > limits.max_total_bytes) {
        return Fail(fmt::format("chart archive unpacks to more than {} bytes", limits.max_total_bytes));
      }
      data.append(buf, static_cast<size_t>(n));
    }

    // A repeated Chart.yaml, values.yaml or values.schema.json replaces the earlier one, while
    // repeated templates and other files are all kept. The last two branches move p away, so path
    // must not be read after them.
    std::string& p = **path;
    if (p == "Chart.yaml") {
      chart_yaml = std::move(data);
    } else if (p == "values.yaml") {
      values_yaml = std::move(data);
    } else if (p == "values.schema.json") {
      chart.schema = std::move(data);
    } else if (HasPrefix(p, "templates/")) {
      chart.templates.push_back(ChartFile{std::move(p), std::move(data)});
    } else {
      chart.files.push_back(ChartFile{std::move(p), std::move(data)});
    }
  }
  if (entries == 0) return Fail("read chart archive: no files in the archive");
  if (!chart_yaml) return Fail("chart archive has no Chart.yaml");

  auto metadata = ParseMetadata(*chart_yaml, limits.max_file_bytes);
  if (!metadata) return Fail(metadata.error());
  chart.metadata = std::move(*metadata);
  // Without values.yaml the chart keeps its default, an empty object.
  if (values_yaml) {
    auto values = ParseValues(*values_yaml, limits.max_file_bytes);
    if (!values) return Fail(values.error());
    chart.values = std::move(*values);
  }
  return chart;
}

}  // namespace velka::http::handlers::helm
