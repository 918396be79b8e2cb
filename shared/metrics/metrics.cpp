/*
 * Builds the process's Prometheus families and gathers pointers to them in one Metrics object.
 * Small tables of kinds drive the per-kind families, so names and help texts follow one pattern,
 * while the rest are built one by one. The finished object is published through a mutex-guarded
 * global pointer, which is null until registration has run.
 */
#include "shared/metrics/metrics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace velka::metrics {
namespace {

struct KindStem {
  const char* kind;
  const char* stem;
};

// The kind goes into help texts and serves as the map key, the stem goes into metric names:
// "DatabaseCluster" with "dbclusters" yields velka_dbclusters_reconcile_total.
constexpr KindStem kResourceKinds[] = {
    {"DatabaseCluster", "dbclusters"},
    {"DatabaseBackup", "dbbackups"},
    {"DatabaseBackupSchedule", "dbbackupschedules"},
    {"DatabaseOperator", "dboperators"},
    {"AppBundle", "appbundles"},
    {"ClusterChangeRequest", "clusterchangerequests"},
};

struct PhaseKind {
  const char* kind;
  const char* stem;
  std::vector<std::string> phases;
};

struct ConditionKind {
  const char* kind;
  const char* stem;
  std::vector<std::string> types;
};

// Takes its own copy, so the table rows stay as written. The match is by case: the DatabaseCluster
// phases already hold "Unknown", and "unknown" joins them as a separate twelfth value.
std::vector<std::string> WithUnknown(std::vector<std::string> values) {
  values.push_back("unknown");
  return values;
}

// Held for both replacing and copying g_metrics, since a shared_ptr object may not be read while
// another thread assigns it.
std::mutex g_mu;
std::shared_ptr<Metrics> g_metrics;

}  // namespace

// Each bound is twice the one before, and start itself is the first: (1, 16) gives 1, 2, 4 up to
// 32768. A count of zero or less gives an empty list.
std::vector<double> ExponentialBuckets(double start, int count) {
  std::vector<double> out;
  double v = start;
  for (int i = 0; i < count; ++i) {
    out.push_back(v);
    v *= 2;
  }
  return out;
}

// Runs from 0.01 to 81.92 seconds, which is 0.01 doubled 13 times.
std::vector<double> ReconcileDurationBuckets() { return ExponentialBuckets(0.01, 14); }

// Multiplies from start for each bound instead of adding width repeatedly, so rounding errors do
// not pile up.
std::vector<double> LinearBuckets(double start, double width, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(start + width * i);
  return out;
}

// The registry owns the families and the result holds bare pointers to them, so the registry must
// outlive every use of the returned object.
std::shared_ptr<Metrics> New(prometheus::Registry& registry) {
  auto m = std::make_shared<Metrics>();
  try {
    for (const auto& k : kResourceKinds) {
      std::string kind = k.kind;
      std::string stem = k.stem;
      resourceMetricSet set;
      set.displayName = kind;
      set.reconcileTotal = &prometheus::BuildCounter()
                                .Name("velka_" + stem + "_reconcile_total")
                                .Help("Total " + kind + " reconciliations by result.")
                                .Register(registry);
      // A histogram family carries no bounds in this library; they are passed when a labelled
      // series is added to it.
      set.reconcileDuration = &prometheus::BuildHistogram()
                                   .Name("velka_" + stem + "_reconcile_duration_seconds")
                                   .Help(kind + " reconciliation duration in seconds by result.")
                                   .Register(registry);
      m->resourceMetrics[kind] = set;
    }

    const PhaseKind phase_kinds[] = {
        {"DatabaseCluster", "dbclusters",
         {"Error", "PendingMerge", "Synced", "Ready", "Creating", "Running", "Failed", "Degraded", "Deleting",
          "Terminated", "Unknown"}},
        {"DatabaseBackup", "dbbackups", {"Running", "Completed", "Failed", "Unknown", "Orphaned"}},
        {"ClusterChangeRequest", "clusterchangerequests", {"Submitted", "PendingUserAction", "PRCreated", "Failed"}},
    };
    // Only the family is made here. The known phases are stored beside it, so code that sets the
    // gauge can go through every value and not just the current one.
    for (const auto& k : phase_kinds) {
      std::string kind = k.kind;
      phaseMetricSet set;
      set.displayName = kind;
      set.knownPhases = WithUnknown(k.phases);
      set.phase = &prometheus::BuildGauge()
                       .Name("velka_" + std::string(k.stem) + "_phase")
                       .Help("Current " + kind + " phase. One series per phase value; current phase is 1.")
                       .Register(registry);
      m->phaseMetrics[kind] = set;
    }

    // These kinds are tracked by condition, not by phase, and share no row with the phase table.
    // DatabaseOperator is in neither and has its own status gauge below.
    const ConditionKind condition_kinds[] = {
        {"DatabaseBackupSchedule", "dbbackupschedules", {"Ready", "Error", "Progressing"}},
        {"AppBundle", "appbundles",
         {"Ready", "Progressing", "Degraded", "PendingMerge", "PendingDependency", "DeliveryThrottled"}},
    };
    for (const auto& k : condition_kinds) {
      std::string kind = k.kind;
      conditionMetricSet set;
      set.displayName = kind;
      set.conditionTypes = WithUnknown(k.types);
      set.conditionStatus =
          &prometheus::BuildGauge()
               .Name("velka_" + std::string(k.stem) + "_condition_status")
               .Help("Current " + kind +
                     " condition statuses. One series per condition type/status pair; current status is 1.")
               .Register(registry);
      m->conditionMetrics[kind] = set;
    }

    m->databaseOperatorStatus =
        &prometheus::BuildGauge()
             .Name("velka_dboperators_status")
             .Help("Current DatabaseOperator status. One series per status value; current status is 1.")
             .Register(registry);
    // Adding the series with empty labels here makes it exist at once, so it is exported with a
    // zero count before the first observation. The field therefore points to a histogram, not to a
    // family. Its bounds reach 32768 seconds, about nine hours.
    m->databaseClusterTimeToReady =
        &prometheus::BuildHistogram()
             .Name("velka_dbclusters_time_to_ready_seconds")
             .Help("Time from DatabaseCluster creation to first Ready condition in seconds.")
             .Register(registry)
             .Add({}, ExponentialBuckets(1, 16));
    m->githubAPICalls = &prometheus::BuildCounter()
                             .Name("velka_github_api_calls_total")
                             .Help("Total Git provider API calls by operation and HTTP status code.")
                             .Register(registry);
    m->githubAPIRemaining = &prometheus::BuildGauge()
                                 .Name("velka_github_api_remaining")
                                 .Help("Most recently observed Git provider API remaining-request count.")
                                 .Register(registry);
    m->appBundleImportRuns = &prometheus::BuildCounter()
                                  .Name("velka_appbundleimports_runs_total")
                                  .Help("Total AppBundle import sweeps by result.")
                                  .Register(registry);
    // Bounds run 0, 5, 10 up to 50. The bound at 0 sets sweeps that found nothing apart from those
    // that found a few.
    m->appBundleImportDiscovered =
        &prometheus::BuildHistogram()
             .Name("velka_appbundleimports_discovered")
             .Help("Number of provider resources discovered during an AppBundle import sweep.")
             .Register(registry)
             .Add({}, LinearBuckets(0, 5, 11));
    m->sopsOperations =
        &prometheus::BuildCounter()
             .Name("velka_sops_operations_total")
             .Help("Total SOPS operations by operation and result. No producers exist until SOPS support lands.")
             .Register(registry);
    m->sopsPatternAStatus =
        &prometheus::BuildGauge()
             .Name("velka_sops_pattern_a_status")
             .Help("SOPS Pattern A (sops-encryption watchers) status. One series per status value; current status "
                   "is 1. rbac_denied means the startup capability probe found the z7k:sops-pipeline RBAC missing "
                   "and the watchers were not started.")
             .Register(registry);
  } catch (const std::exception& e) {
    // A failed registration, such as a name already taken by another metric type, ends the
    // process, so no caller ever receives a partly filled set.
    std::fprintf(stderr, "metrics: cannot register the shared families: %s\n", e.what());
    std::abort();
  }
  return m;
}

// Building happens before the lock is taken, so readers wait only for the pointer swap. A later
// call replaces the global object, while holders of the earlier pointer keep theirs.
void MustRegister(prometheus::Registry& registry) {
  auto m = New(registry);
  std::lock_guard lk(g_mu);
  g_metrics = std::move(m);
}

// Returns a copy of the pointer, which keeps the object alive for the caller even if it is
// replaced meanwhile. Before MustRegister the result is null.
std::shared_ptr<Metrics> Global() {
  std::lock_guard lk(g_mu);
  return g_metrics;
}

}  // namespace velka::metrics
