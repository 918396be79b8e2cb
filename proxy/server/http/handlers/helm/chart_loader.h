#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

// Reading a packed chart (a gzip-compressed tar archive holding one chart directory) in
// memory. Nothing is written to disk, rendered or run.
namespace velka::http::handlers::helm {

// One file of a chart, its path relative to the chart's directory ("templates/deploy.yaml").
struct ChartFile {
  std::string path;
  std::string data;
};

// The fields of Chart.yaml that the endpoints read.
struct ChartMetadata {
  std::string name;
  std::string version;
  std::string appVersion;
  std::string description;
};

// A loaded chart. Subcharts (charts/) are not read.
struct Chart {
  ChartMetadata metadata;
  // values.yaml as an object ({} when absent or empty); every number in it is a
  // floating-point one, as a JSON decoder without integer types reads it.
  Json values = Json::object();
  // The bytes of values.schema.json, empty when the chart has none.
  std::string schema;
  // Every file under templates/, in archive order.
  std::vector<ChartFile> templates;
  // Every other file (crds/ among them), in archive order.
  std::vector<ChartFile> files;
};

// Caps against archive bombs.
struct ArchiveLimits {
  size_t max_entries = 10'000;
  size_t max_file_bytes = size_t{5} << 20;
  size_t max_total_bytes = size_t{100} << 20;  // all regular files together, unpacked
};

// Loads a chart archive. Only regular files are taken; absolute names and ".." are refused;
// Chart.yaml must name the chart and give a semantic version.
Result<Chart> LoadChartArchive(std::string_view archive, const ArchiveLimits& limits = {});

}  // namespace velka::http::handlers::helm
