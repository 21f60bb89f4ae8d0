#pragma once

// Figures of one kind gathered over several rounds of a benchmark: the rounds alternate between
// the measured path and its baseline, so a busy moment of a shared machine hits both alike, and
// each round's ratio is kept rather than a ratio of two separate bests.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

struct Series {
  std::vector<double> values;

  void add(double value) { values.push_back(value); }
  bool empty() const { return values.empty(); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
  double median() const { return quantile(0.5); }
  // The value below which the given share of the values lies (nearest rank).
  double quantile(double share) const {
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size()));
    return sorted[std::min(rank, sorted.size() - 1)];
  }
};

using Clock = std::chrono::steady_clock;

// Seconds one call of `work` takes.
template <typename Work>
double secondsOf(Work&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds per call, calling `work` until at least `floor` seconds have gone by, so that short
// calls are timed over many repetitions rather than near the clock's resolution.
template <typename Work>
double secondsPerCall(Work&& work, double floor = 0.02) {
  int calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    work();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < floor);
  return elapsed / calls;
}

}  // namespace bench
