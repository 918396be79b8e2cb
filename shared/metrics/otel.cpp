/*
 * Records OpenTelemetry-style measurements into a Prometheus registry. SetupPrometheusProvider
 * publishes target_info, then installs a provider that GlobalMeterProvider hands out. The provider
 * creates instruments under their exported names and caches them, and an instrument turns each
 * measurement's attributes into labels and passes the value to its family. The provider and its
 * instruments refer to the registry and its families without owning them, so the registry must
 * outlive their use.
 */
#include "shared/metrics/otel.h"

#include <cerrno>
#include <cstdlib>

#include <prometheus/gauge.h>

#include "shared/http/request.h"

namespace velka::metrics {
namespace {

// Guards g_provider, both when it is replaced and when it is copied out.
std::mutex g_mu;
std::shared_ptr<MeterProvider> g_provider;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives the name suffix for a unit, without the leading underscore: "ms" gives "milliseconds", and
// an empty unit or an annotation such as "{count}" gives nothing. A unit not in the table is used
// itself, with unusable characters replaced.
std::string UnitSuffix(std::string_view unit) {
  static const std::map<std::string_view, std::string_view> kUnits = {
      {"d", "days"},      {"h", "hours"},         {"min", "minutes"}, {"s", "seconds"},
      {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"}, {"By", "bytes"},
      {"KiBy", "kibibytes"},  {"MiBy", "mebibytes"},  {"GiBy", "gibibytes"}, {"KBy", "kilobytes"},
      {"MBy", "megabytes"},   {"GBy", "gigabytes"},   {"%", "percent"}, {"1", "ratio"},
  };
  if (unit.empty() || unit.front() == '{') return {};
  if (auto it = kUnits.find(unit); it != kUnits.end()) return std::string(it->second);
  return MeterProvider::SanitizeKey(unit);
}

// The scope labels are written last, so they win over an attribute whose sanitized key is the
// same. Among attributes that sanitize to one key, such as "a.b" and "a_b", the later one wins.
prometheus::Labels MakeLabels(const std::string& scope, const std::string& version, const Attributes& attributes) {
  prometheus::Labels labels;
  for (const auto& [k, v] : attributes) labels[MeterProvider::SanitizeKey(k)] = v;
  labels["otel_scope_name"] = scope;
  labels["otel_scope_version"] = version;
  return labels;
}

// The resource description: service.name and the pairs of OTEL_RESOURCE_ATTRIBUTES.
prometheus::Labels ResourceLabels() {
  prometheus::Labels labels;
  if (const char* attrs = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = attrs;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      // Moves on before the pair is checked, so that the continue statements below cannot loop on
      // the same pair. Without a comma this was the last pair and the rest becomes empty.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = Trim(pair.substr(0, eq));
      // Values may be percent-encoded, so "a%20b" becomes "a b". A pair whose value does not
      // decode, or whose key is empty, is skipped and the others still count.
      auto value = http::PathUnescape(Trim(pair.substr(eq + 1)));
      if (key.empty() || !value) continue;
      labels[MeterProvider::SanitizeKey(key)] = *value;
    }
  }
  const char* service = std::getenv("OTEL_SERVICE_NAME");
  // Must come after the attributes: a non-empty OTEL_SERVICE_NAME replaces a service.name given
  // there, and the program-name fallback applies only when neither supplied one.
  if (service && *service) {
    labels["service_name"] = service;
  } else if (!labels.count("service_name")) {
    labels["service_name"] = std::string("unknown_service:") + program_invocation_short_name;
  }
  return labels;
}

}  // namespace

std::vector<double> DefaultHistogramBounds() {
  return {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
}

std::string MeterProvider::SanitizeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
  }
  // A Prometheus name cannot begin with a digit, so "2xx" becomes "key_2xx".
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(0, "key_");
  return out;
}

// Each suffix is added only if the name does not already end with it, so
// "request.duration.seconds" with unit "s" stays request_duration_seconds. The unit comes before
// "_total".
std::string MeterProvider::PrometheusName(std::string_view name, std::string_view unit, bool counter) {
  std::string out = SanitizeKey(name);
  std::string suffix = UnitSuffix(unit);
  if (!suffix.empty() && !out.ends_with("_" + suffix)) out += "_" + suffix;
  if (counter && !out.ends_with("_total")) out += "_total";
  return out;
}

void MeterProvider::Histogram::Record(double value, const Attributes& attributes) {
  try {
    // Add returns the existing series when the labels are already known, so the bounds matter only
    // for the first measurement of a label set.
    family_->Add(MakeLabels(scope_, version_, attributes), bounds_).Observe(value);
  } catch (const std::exception&) {
    // A measurement with unusable attributes is dropped, as the exporter drops it.
  }
}

void MeterProvider::Counter::Add(double value, const Attributes& attributes) {
  try {
    family_->Add(MakeLabels(scope_, version_, attributes)).Increment(value);
  } catch (const std::exception&) {
  }
}

// The cache key is the exported name alone: a later call that maps to the same name gets the first
// instrument, with the scope, description and bounds given then. The lock covers lookup,
// registration and insertion, so two threads cannot both register one name.
Result<std::shared_ptr<MeterProvider::Histogram>> MeterProvider::Float64Histogram(
    std::string_view scope, std::string_view scope_version, std::string_view name, std::string_view unit,
    std::string_view description, std::vector<double> bounds) {
  std::string prom = PrometheusName(name, unit, false);
  std::lock_guard lk(mu_);
  if (auto it = histograms_.find(prom); it != histograms_.end()) return it->second;
  auto h = std::make_shared<Histogram>();
  h->scope_ = scope;
  h->version_ = scope_version;
  h->bounds_ = std::move(bounds);
  try {
    h->family_ = &prometheus::BuildHistogram().Name(prom).Help(std::string(description)).Register(registry_);
  } catch (const std::exception& e) {
    // Nothing has been cached at this point, so a later call tries the registration again.
    return Fail(Errorf("register {}: {}", prom, e.what()));
  }
  histograms_[prom] = h;
  return h;
}

Result<std::shared_ptr<MeterProvider::Counter>> MeterProvider::Int64Counter(std::string_view scope,
                                                                            std::string_view scope_version,
                                                                            std::string_view name,
                                                                            std::string_view unit,
                                                                            std::string_view description) {
  // Works as Float64Histogram does, but the name also ends in "_total" and counters have a map of
  // their own.
  std::string prom = PrometheusName(name, unit, true);
  std::lock_guard lk(mu_);
  if (auto it = counters_.find(prom); it != counters_.end()) return it->second;
  auto c = std::make_shared<Counter>();
  c->scope_ = scope;
  c->version_ = scope_version;
  try {
    c->family_ = &prometheus::BuildCounter().Name(prom).Help(std::string(description)).Register(registry_);
  } catch (const std::exception& e) {
    return Fail(Errorf("register {}: {}", prom, e.what()));
  }
  counters_[prom] = c;
  return c;
}

Result<std::shared_ptr<MeterProvider>> SetupPrometheusProvider(prometheus::Registry& registry) {
  try {
    // Done before the provider is built, so a failure here leaves the process-wide provider as it
    // was. The information is in the labels; the value is a constant 1.
    prometheus::BuildGauge().Name("target_info").Help("Target metadata").Register(registry).Add(ResourceLabels()).Set(1);
  } catch (const std::exception& e) {
    return Fail(Errorf("cannot register the target information: {}", e.what()));
  }
  auto provider = std::make_shared<MeterProvider>(registry);
  std::lock_guard lk(g_mu);
  g_provider = provider;
  return provider;
}

std::shared_ptr<MeterProvider> GlobalMeterProvider() {
  std::lock_guard lk(g_mu);
  return g_provider;
}

}  // namespace velka::metrics
