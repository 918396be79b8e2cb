#pragma once

#include <cstdio>

#include <benchmark/benchmark.h>

// The main of a benchmark program that needs one shared environment: set up once, run the
// registered benchmarks, tear down.
namespace velka::bench {

inline int RunWithEnvironment(int argc, char** argv, bool (*set_up)(), void (*tear_down)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!set_up()) {
    std::fputs("set-up failed\n", stderr);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tear_down();
  return 0;
}

}  // namespace velka::bench
