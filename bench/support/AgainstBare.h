#pragma once

// The rounds of a benchmark that times one kind of work on a tmpfs it mounts, in each mode in
// turn: bare, "ours" (while a runner process holds the service's client on that tmpfs),
// fapolicyd when asked (--fapolicyd), and bare again, so that a noisy machine hurts all modes
// alike. Prints the min and median time of each mode, its ratio to bare, our overhead against
// fapolicyd's, and each runner's line. Needs root.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchArguments.h"
#include "bench/support/FapolicydSession.h"
#include "bench/support/RunnerProcess.h"
#include "bench/support/Series.h"
#include "testing/support/ScratchTmpfs.h"

namespace bench {

struct AgainstBare {
  const char* name;     // "exec bench"
  const char* program;  // "exec_bench"
  const char* unit;     // "launch": what one call of the work does
  int defaultCount;     // per round
  // Lays out on the mounted tmpfs what the work needs.
  std::function<void(const std::filesystem::path& mount)> prepare;
  // Microseconds per unit of `count` units of work.
  std::function<double(int count)> time;
};

// Prints the time ours adds per unit over what fapolicyd adds, both against the same bare runs.
inline void printOverheadAgainstFapolicyd(const Series& ours, const Series& fapolicyd,
                                          const Series& bare) {
  const auto overhead = [&](const Series& mode, auto figure) {
    return figure(mode) / figure(bare) - 1.0;
  };
  const auto min = [](const Series& series) { return series.min(); };
  const auto median = [](const Series& series) { return series.median(); };
  std::printf("our overhead against fapolicyd's: min %.2f  median %.2f\n",
              overhead(ours, min) / overhead(fapolicyd, min),
              overhead(ours, median) / overhead(fapolicyd, median));
}

// Arguments: [count per round] [rounds, default 5] [--fapolicyd]. The process exit status.
inline int runAgainstBare(int argc, char** argv, const AgainstBare& bench) {
  const auto arguments = readBenchArguments(
      argc, argv, bench.program,
      std::string("Times each ") + bench.unit +
          " on a tmpfs it mounts: bare, while the service's client watches it, with fapolicyd "
          "when asked, and bare again. Needs root.",
      {{"count", std::string(bench.unit) + "s per round", bench.defaultCount},
       {"rounds", "rounds", 5}},
      {{"--fapolicyd", "also time the work under fapolicyd"}});
  const int count = static_cast<int>(arguments.numbers[0]);
  const int rounds = static_cast<int>(arguments.numbers[1]);
  const bool withFapolicyd = arguments.has("--fapolicyd");

  if (withFapolicyd) {
    // Before any mount of the bench: fapolicyd only ever sees this process's own mounts.
    if (auto isolated = FapolicydSession::isolateMounts(); !isolated) {
      std::fprintf(stderr, "fapolicyd: %s\n", isolated.error().c_str());
      return 2;
    }
  }
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) {
    std::fprintf(stderr, "%s needs a tmpfs: %s\n", bench.name, scratch.error().c_str());
    return 2;
  }
  bench.prepare((*scratch)->path());
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();

  std::unique_ptr<FapolicydSession> fapolicyd;
  if (withFapolicyd) {
    auto session = FapolicydSession::prepare((*scratch)->path());
    if (!session) {
      std::fprintf(stderr, "fapolicyd: %s\n", session.error().c_str());
      return 2;
    }
    fapolicyd = std::move(*session);
  }

  std::map<std::string, Series> results;
  std::vector<std::string> runnerLines;
  bench.time(count / 10 + 1);  // warm the caches
  for (int round = 0; round < rounds; ++round) {
    results["bare"].add(bench.time(count));

    const auto runner = RunnerProcess::start(self, (*scratch)->path().string());
    if (!runner) {
      std::fprintf(stderr,
                   "the runner did not start (fanotify and the process connector need root)\n");
      return 2;
    }
    results["ours"].add(bench.time(count));
    runnerLines.push_back(runner->stop());

    if (fapolicyd) {
      if (auto started = fapolicyd->start(); !started) {
        std::fprintf(stderr, "fapolicyd: %s\n", started.error().c_str());
        return 2;
      }
      results["fapolicyd"].add(bench.time(count));
      fapolicyd->stop();
    }
    results["bare again"].add(bench.time(count));
  }

  std::printf("%d per round, %d rounds; microseconds per %s\n", count, rounds, bench.unit);
  auto bare = results["bare"].values;
  bare.insert(bare.end(), results["bare again"].values.begin(), results["bare again"].values.end());
  const Series bareAll{bare};
  for (const auto& [mode, series] : results) {
    std::printf("%-12s min %9.2f  median %9.2f  ratio to bare: min %.3f  median %.3f\n",
                mode.c_str(), series.min(), series.median(), series.min() / bareAll.min(),
                series.median() / bareAll.median());
  }
  if (results.contains("fapolicyd"))
    printOverheadAgainstFapolicyd(results["ours"], results["fapolicyd"], bareAll);
  for (const auto& line : runnerLines) std::printf("runner: %s\n", line.c_str());
  return 0;
}

}  // namespace bench
