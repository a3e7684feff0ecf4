#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qpf::bench {

// Seconds that one call of `body` takes.
template <typename Body>
double timed(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// One round of sides measured in turn, each side timing itself: round `r`
// starts with side r % n and takes the others in order after it, so that no
// side always meets the write-back that the one before it left behind, and
// each side's place in the order drifts with the machine's load no more than
// any other's. Gives each side's seconds, in the order of `sides`.
template <typename Side>
std::vector<double> interleaved_round(std::size_t round, const std::vector<Side>& sides) {
  std::vector<double> seconds(sides.size(), 0);
  for (std::size_t k = 0; k < sides.size(); ++k) {
    const std::size_t i = (round + k) % sides.size();
    seconds[i] = sides[i]();
  }
  return seconds;
}

// What a benchmark program keeps of its run for the summary it prints at the
// end: the best time of each figure, and the file sizes and peaks beside them.
struct RunFigures {
  std::map<std::string, double> best_seconds;
  // Each run's time against what it was measured beside, run by run.
  std::map<std::string, std::vector<double>> ratios;
  std::map<std::string, double> file_bytes;
  std::map<std::string, double> peak_bytes;

  // Keeps the smaller of `seconds` and the best time of `name` so far.
  void record_best(const std::string& name, double seconds) {
    auto [it, added] = best_seconds.emplace(name, seconds);
    if (!added) it->second = std::min(it->second, seconds);
  }
  // The median of the ratios of `name`, or 0 when there are none.
  [[nodiscard]] double median_ratio(const std::string& name) const {
    const auto it = ratios.find(name);
    if (it == ratios.end() || it->second.empty()) return 0;
    std::vector<double> sorted = it->second;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  // The best time of `name`, or null.
  [[nodiscard]] const double* best(const std::string& name) const {
    const auto it = best_seconds.find(name);
    return it == best_seconds.end() ? nullptr : &it->second;
  }
};

// The figures of this program's run.
inline RunFigures& figures() {
  static RunFigures all;
  return all;
}

}  // namespace qpf::bench
