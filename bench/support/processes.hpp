#pragma once

// Starting other programs from the benchmarks (POSIX): the tool as a whole
// process and the system copies it is measured against.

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

}  // namespace qpf::bench
