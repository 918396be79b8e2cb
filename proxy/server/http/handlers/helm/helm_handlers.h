#pragma once

#include <string>
#include <vector>

#include "proxy/server/http/handlers/helm/chart_loader.h"
#include "shared/base/json.h"
#include "shared/http/context.h"

// The Helm endpoints: listing the charts of a classic chart repository and describing one
// chart version from its archive. They keep no state and reach the repository anew each time.
namespace velka::http::handlers::helm {

// POST /helm/charts {"repoURL", "includeRC"}: {"charts": [{"name", "versions", "appVersions"?}]}.
void HandleListCharts(RequestContext& c);

// POST /helm/fetch {"repoURL", "chart", "version"} ("ociURL" and "ref" are accepted and not
// used): the chart's metadata, default values, a JSON Schema of them and notes.
void HandleFetch(RequestContext& c);

// The answer of /helm/fetch for a loaded chart.
Json buildFetchResponse(const Chart& chart);

// The names of the CustomResourceDefinitions that a chart's files and templates hold (the
// file's path for one without a name), sorted; none for no chart.
std::vector<std::string> collectCRDIdentifiers(const Chart* chart);

}  // namespace velka::http::handlers::helm
