#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace velka::metrics {

// Bucket bounds from `start`, each twice the one before (exact in binary, so 0.01 doubles to
// 0.08 and 0.005 to 40.96).
std::vector<double> ExponentialBuckets(double start, int count);
// Bucket bounds from `start` in steps of `width`.
std::vector<double> LinearBuckets(double start, double width, int count);

// The bounds of the reconcile duration histograms: 14 from 0.01 doubling (to 81.92).
std::vector<double> ReconcileDurationBuckets();

// The reconcile families of one custom resource kind.
struct resourceMetricSet {
  std::string displayName;
  prometheus::Family<prometheus::Counter>* reconcileTotal = nullptr;
  prometheus::Family<prometheus::Histogram>* reconcileDuration = nullptr;
};

// The phase gauge of one kind; one series per phase, the current one at 1.
struct phaseMetricSet {
  std::string displayName;
  std::vector<std::string> knownPhases;
  prometheus::Family<prometheus::Gauge>* phase = nullptr;
};

// The condition gauge of one kind; one series per condition type and status.
struct conditionMetricSet {
  std::string displayName;
  std::vector<std::string> conditionTypes;
  prometheus::Family<prometheus::Gauge>* conditionStatus = nullptr;
};

// The platform's shared metric families. Registered and served; nothing in the proxy writes them.
struct Metrics {
  std::map<std::string, resourceMetricSet> resourceMetrics;
  std::map<std::string, phaseMetricSet> phaseMetrics;
  std::map<std::string, conditionMetricSet> conditionMetrics;
  prometheus::Family<prometheus::Gauge>* databaseOperatorStatus = nullptr;
  prometheus::Histogram* databaseClusterTimeToReady = nullptr;
  prometheus::Family<prometheus::Counter>* githubAPICalls = nullptr;
  prometheus::Family<prometheus::Gauge>* githubAPIRemaining = nullptr;
  prometheus::Family<prometheus::Counter>* appBundleImportRuns = nullptr;
  prometheus::Histogram* appBundleImportDiscovered = nullptr;
  prometheus::Family<prometheus::Counter>* sopsOperations = nullptr;
  prometheus::Family<prometheus::Gauge>* sopsPatternAStatus = nullptr;
};

// Makes every shared family on the registry. The names are distinct, so on a fresh registry
// this cannot fail; a clash with families already there ends the process.
std::shared_ptr<Metrics> New(prometheus::Registry& registry);
// Makes the families on the registry and keeps them as the process-wide set.
void MustRegister(prometheus::Registry& registry);
// The process-wide set, or null before MustRegister.
std::shared_ptr<Metrics> Global();

}  // namespace velka::metrics
