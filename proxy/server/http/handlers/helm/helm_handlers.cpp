/*
 * Answers the two Helm endpoints. Both handlers bind the JSON body, check its members, fetch from
 * the chart repository and write a single answer, leaving at the first failure through Refuse.
 * HandleListCharts turns the parsed index into JSON; HandleFetch resolves the archive URL,
 * downloads and loads the chart, and passes it to buildFetchResponse, which picks a schema,
 * collects the notes and uses collectCRDIdentifiers. Objects taken from a chart go through
 * Canonical, so that equal charts give equal text.
 */
#include "proxy/server/http/handlers/helm/helm_handlers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "proxy/server/http/handlers/binding.h"
#include "proxy/server/http/handlers/helm/http_get.h"
#include "proxy/server/http/handlers/helm/index.h"
#include "proxy/server/http/handlers/helm/values_schema.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/yaml/yaml.h"

namespace velka::http::handlers::helm {

namespace {

// These names appear in the error texts, as in "FetchRequest.ref", so changing one changes what
// clients see.
constexpr const char* kListChartsRequest = "ListChartsRequest";
constexpr const char* kFetchRequest = "FetchRequest";

// type_name() says "boolean" where the error text needs "bool"; the other kinds are used as they
// are, such as "number" or "string".
std::string_view KindOf(const Json& v) { return v.is_boolean() ? "bool" : v.type_name(); }

// A text member of a bound body: "" when absent or null.
Result<std::string> TextMember(const Json& bound, const char* record, const char* key) {
  auto it = bound.find(key);
  if (it == bound.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string", KindOf(*it), record,
                          key));
}

// A boolean member of a bound body: false when absent or null.
Result<bool> BoolMember(const Json& bound, const char* record, const char* key) {
  auto it = bound.find(key);
  if (it == bound.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return Fail(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type bool", KindOf(*it), record, key));
}

// Returns nothing, which lets the handlers refuse and leave in one statement: return Refuse(...).
void Refuse(RequestContext& c, int status, std::string_view message) { c.JSON(status, ErrorJSON(message)); }

// A decoded JSON object as it goes back out: members sorted by key, and numbers that are whole
// written without a fraction (3, not 3.0).
Json Canonical(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    // Members are inserted in sorted order, so the output is sorted even if the object type keeps
    // insertion order.
    for (const std::string& k : keys) out[k] = Canonical(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(Canonical(e));
    return out;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Infinities and NaN must not reach the casts below; a fraction such as 0.5 is left as it is.
    if (std::isfinite(d) && std::trunc(d) == d) {
      // Converting a double outside the target's range is undefined, hence the bounds. The upper
      // one is 2^63, one more than the largest int64_t, so it is excluded; 2^63 itself goes out
      // through the unsigned branch, and 1e30 stays a floating-point number.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return Json(static_cast<int64_t>(d));
      if (d >= 0 && d < 18446744073709551616.0) return Json(static_cast<uint64_t>(d));
    }
  }
  return v;
}

// Appends to ids one entry for each definition in the file. The text search comes first to spare
// most files a YAML parse: a file is parsed only if its content holds the kind's name or its path
// holds "crd" or "CRD". A match alone adds nothing, as the parsed kind decides.
void ScanForCRDs(const ChartFile& file, std::vector<std::string>& ids) {
  if (file.data.find("CustomResourceDefinition") == std::string::npos && file.path.find("crd") == std::string::npos &&
      file.path.find("CRD") == std::string::npos) {
    return;
  }
  yaml::Limits limits;
  limits.max_bytes = ArchiveLimits{}.max_file_bytes;
  // A document that does not read as a map (unrendered template syntax, say) ends the scan of
  // the file; what came before it counts.
  (void)yaml::ForEachDocument(
      file.data,
      [&](Json doc) {
        // Returning true goes on to the next document and false ends the scan. Empty documents, as
        // between two "---" lines, are passed over.
        if (doc.is_null()) return true;
        if (!doc.is_object()) return false;
        auto kind = doc.find("kind");
        if (kind == doc.end() || !kind->is_string() || kind->get<std::string>() != "CustomResourceDefinition") {
          return true;
        }
        std::string id;
        if (auto md = doc.find("metadata"); md != doc.end() && md->is_object()) {
          if (auto name = md->find("name"); name != md->end() && name->is_string()) id = name->get<std::string>();
        }
        // A missing, empty or non-text name falls back to the path, so the definition is still
        // reported.
        ids.push_back(id.empty() ? file.path : id);
        return true;
      },
      limits);
}

}  // namespace

// Duplicates are kept: a name defined in two files is listed twice. Sorting makes the result
// independent of archive order.
std::vector<std::string> collectCRDIdentifiers(const Chart* chart) {
  std::vector<std::string> ids;
  if (chart == nullptr) return ids;
  for (const ChartFile& f : chart->files) ScanForCRDs(f, ids);
  for (const ChartFile& f : chart->templates) ScanForCRDs(f, ids);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Optional members are left out when they are empty, while name, version and schemaGenerated are
// written each time.
Json buildFetchResponse(const Chart& chart) {
  const ChartMetadata& md = chart.metadata;
  Json out = Json::object();
  out["name"] = md.name;
  out["version"] = md.version;
  if (!md.appVersion.empty()) out["appVersion"] = md.appVersion;
  if (!md.description.empty()) out["description"] = md.description;
  if (!chart.values.empty()) out["defaultValues"] = Canonical(chart.values);

  // The chart's own schema when it is a JSON object; anything else is dropped quietly.
  Json schema;
  if (!chart.schema.empty()) {
    yaml::Limits limits;
    limits.max_bytes = ArchiveLimits{}.max_file_bytes;
    if (auto parsed = yaml::ParseJsonLimited(chart.schema, limits); parsed && parsed->is_object()) {
      schema = std::move(*parsed);
    }
  }
  bool generated = false;
  // A schema that was absent, unreadable, not an object or just {} is empty here and gives way to
  // one inferred from the values. Without values there is nothing to infer from, and the answer
  // has no valuesJSONSchema.
  if (schema.empty() && !chart.values.empty()) {
    schema = generateJSONSchemaFromValues(chart.values);
    generated = true;
  }
  if (schema.is_object() && !schema.empty()) out["valuesJSONSchema"] = Canonical(schema);
  out["schemaGenerated"] = generated;

  std::vector<std::string> notes;
  if (chart.schema.empty()) notes.emplace_back("values.schema.json not found; schema generated from values.yaml");
  if (!chart.values.empty()) {
    std::vector<std::string> keys;
    for (auto it = chart.values.begin(); it != chart.values.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    notes.push_back(fmt::format("top-level values: {}", fmt::join(keys, ", ")));
  }
  if (std::vector<std::string> crds = collectCRDIdentifiers(&chart); !crds.empty()) {
    notes.push_back(fmt::format("chart contains CRDs: {}", fmt::join(crds, ", ")));
  }
  if (!notes.empty()) out["additionalNotes"] = fmt::format("{}", fmt::join(notes, "; "));
  return out;
}

// A bad body or an index that does not parse answers 400; a failed download of the index answers
// 502.
void HandleListCharts(RequestContext& c) {
  auto bound = BindBody(c.Body(), kListChartsRequest, {"repoURL", "includeRC"});
  if (!bound) return Refuse(c, 400, bound.error().Message());
  auto repo_url = TextMember(*bound, kListChartsRequest, "repoURL");
  if (!repo_url) return Refuse(c, 400, repo_url.error().Message());
  auto include_rc = BoolMember(*bound, kListChartsRequest, "includeRC");
  if (!include_rc) return Refuse(c, 400, include_rc.error().Message());
  if (repo_url->empty()) return Refuse(c, 400, "repoURL is required");

  GetOptions get;
  get.max_body_bytes = kMaxIndexBytes;
  auto index = httpGet(indexURL(*repo_url), get);
  if (!index) return Refuse(c, 502, fmt::format("failed to fetch index.yaml: {}", index.error()));
  auto charts = parseChartIndex(*index, *include_rc);
  if (!charts) return Refuse(c, 400, fmt::format("failed to parse index.yaml: {}", charts.error()));

  Json list = Json::array();
  for (const ChartVersions& chart : *charts) {
    Json item = Json::object();
    item["name"] = chart.name;
    item["versions"] = chart.versions;
    // Charts without any app version have no appVersions member rather than an empty object.
    if (!chart.appVersions.empty()) {
      Json apps = Json::object();
      for (const auto& [version, app] : chart.appVersions) apps[version] = app;
      item["appVersions"] = std::move(apps);
    }
    list.push_back(std::move(item));
  }
  c.JSON(200, Json{{"charts", std::move(list)}});
}

void HandleFetch(RequestContext& c) {
  auto bound = BindBody(c.Body(), kFetchRequest, {"repoURL", "chart", "version", "ociURL", "ref"});
  if (!bound) return Refuse(c, 400, bound.error().Message());
  std::string fields[3];
  const char* keys[] = {"repoURL", "chart", "version", "ociURL", "ref"};
  // All five members are type-checked, but only the first three are stored, so keys must keep
  // repoURL, chart and version in front, in the order the references below read them. A number in
  // "ref" is refused although the value is not used.
  for (size_t i = 0; i < std::size(keys); ++i) {
    auto v = TextMember(*bound, kFetchRequest, keys[i]);
    if (!v) return Refuse(c, 400, v.error().Message());
    if (i < std::size(fields)) fields[i] = std::move(*v);
  }
  const std::string& repo_url = fields[0];
  const std::string& chart_name = fields[1];
  const std::string& version = fields[2];
  // Checked before the first request, so an incomplete body causes no network traffic.
  if (repo_url.empty() || chart_name.empty() || version.empty()) {
    return Refuse(c, 400, "repoURL, chart and version are required");
  }

  // This step reads the repository's index itself, and each of its failures answers 400, even an
  // unreachable host. Only the archive download below answers 502.
  auto archive_url = resolveChartURL(repo_url, chart_name, version);
  if (!archive_url) return Refuse(c, 400, fmt::format("failed to resolve chart URL: {}", archive_url.error()));
  GetOptions get;
  get.max_body_bytes = kMaxArchiveBytes;
  auto archive = httpGet(*archive_url, get);
  if (!archive) return Refuse(c, 502, fmt::format("failed to download chart: {}", archive.error()));
  // Uses the default ArchiveLimits, the same ones from which the schema and CRD parsing take their
  // size limit.
  auto chart = LoadChartArchive(*archive);
  if (!chart) return Refuse(c, 400, fmt::format("failed to load chart archive: {}", chart.error()));
  c.JSON(200, buildFetchResponse(*chart));
}

}  // namespace velka::http::handlers::helm
