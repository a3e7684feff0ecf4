#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

namespace qpf::bench {

// Seconds that one call of `body` takes.
template <typename Body>
double timed(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// What a benchmark program keeps of its run for the summary it prints at the
// end: the best time of each figure, and the file sizes and peaks beside them.
struct RunFigures {
  std::map<std::string, double> best_seconds;
  std::map<std::string, double> file_bytes;
  std::map<std::string, double> peak_bytes;

  // Keeps the smaller of `seconds` and the best time of `name` so far.
  void record_best(const std::string& name, double seconds) {
    auto [it, added] = best_seconds.emplace(name, seconds);
    if (!added) it->second = std::min(it->second, seconds);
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
