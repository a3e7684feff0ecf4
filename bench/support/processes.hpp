#pragma once

// Starting other programs from the benchmarks (POSIX): the tool as a whole
// process and the system copies it is measured against.

#include <map>
#include <string>
#include <vector>

namespace qpf::bench {

struct Finished {
  double seconds = 0;     // from the start to the end of the wait
  double peak_bytes = 0;  // the process's own resident high-water mark (ru_maxrss)
};

// Runs `argv` (argv[0] a path) with standard input and output on /dev/null;
// aborts unless it exits with 0.
Finished run_process(const std::vector<std::string>& argv);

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
};
// The paired times of this program's run, by figure.
std::map<std::string, PairedTimes>& paired_times();

}  // namespace qpf::bench
