#pragma once

// Starting other programs from the benchmarks (POSIX): the tool as a whole
// process and the system copies it is measured against.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qpf::bench {

struct Finished {
  double seconds = 0;     // from the start to the end of the wait
  double peak_bytes = 0;  // the process's own resident high-water mark (ru_maxrss)
};

// Runs `argv` (argv[0] a path) with standard input and output on /dev/null;
// aborts unless it exits with 0.
Finished run_process(const std::vector<std::string>& argv);

// `cp FROM TO` as a process, then, when `synced`, `sync TO` (the copy
// flushed to the disk, as the tool flushes what it writes): one of the two
// copies that an edit of an account file is measured against. The time is
// that of both processes.
Finished system_copy(const std::string& from, const std::string& to, bool synced);

// The median of `values` (not empty).
double median(std::vector<double> values);

// A build of the tool under measurement: this build, `own_path`, and the
// build named by QPF_BASELINE_TOOL when it is set.
struct Tool {
  std::string name;
  std::string path;
};
const std::vector<Tool>& tools(const char* own_path);

// The times of one figure and of what it is measured against, taken in turn
// in the same rounds, so that a ratio holds when the machine's speed drifts.
struct PairedTimes {
  std::vector<double> tool;
  std::vector<double> baseline;

  // The median of tool[i] / baseline[i].
  [[nodiscard]] double pair_ratio() const;
  // The smallest and the largest of tool[i] / baseline[i].
  [[nodiscard]] std::pair<double, double> pair_spread() const;
  // "median 12.30 ms against 6.10 ms: x2.02 [1.80-2.40] of N rounds, x2.01
  // of the medians": the medians of both sides, the median of the pairs'
  // ratios with their spread, and the ratio of the medians.
  [[nodiscard]] std::string describe() const;
};
// The paired times of this program's run, by figure.
std::map<std::string, PairedTimes>& paired_times();

}  // namespace qpf::bench
