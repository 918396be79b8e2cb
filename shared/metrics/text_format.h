#pragma once

#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace velka::metrics {

// The content type of the Prometheus text format.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A number as the text format writes it: the shortest text that reads back the same value,
// with an exponent below 1e-4 and from 1e+06 ("0.005", "40.96", "1e+06"), "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);

// The families in the Prometheus text format (version 0.0.4), sorted by name, series sorted by
// their label values; a family without series is left out.
std::string TextFormat(std::vector<prometheus::MetricFamily> families);

// Collects and formats everything the collectable holds.
std::string Gather(prometheus::Collectable& gatherer);

}  // namespace velka::metrics
