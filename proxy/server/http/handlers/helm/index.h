#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

// A classic chart repository's index.yaml: listing its charts and finding an archive in it.
namespace velka::http::handlers::helm {

// One chart of a listing: its kept versions, newest first, and the application versions
// that the index gives for them.
struct ChartVersions {
  std::string name;
  std::vector<std::string> versions;
  std::map<std::string, std::string> appVersions;
};

// The address of a repository's index: the address without trailing "/", then "/index.yaml".
std::string indexURL(std::string_view repo_url);

// The charts of an index, by name; release candidates only when `include_rc` is set.
// Charts without a kept version are left out.
Result<std::vector<ChartVersions>> parseChartIndex(std::string_view index, bool include_rc);

// The absolute URL of a chart version's archive: the index is fetched and its first entry
// of that exact version gives the first of its URLs, resolved against the repository.
Result<std::string> resolveChartURL(std::string_view repo_url, std::string_view chart, std::string_view version);

// Places a relative archive URL under the repository address's path ("." and ".." resolved,
// doubled slashes removed); the address's query and fragment are dropped.
Result<std::string> joinRepositoryURL(std::string_view repo_url, std::string_view relative);

}  // namespace velka::http::handlers::helm
