/*
 * Runs programs as child processes, measures them, and reduces paired timings to ratios.
 * system_copy is built on run_process, whose results callers store in the map from paired_times.
 * The ratios match both sides by index, so each round must add one time to tool and one to
 * baseline.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qpf::bench {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

}  // namespace

Finished run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    // Standard error is left alone, so a failing program's messages still show.
    dup2(null, 0);
    dup2(null, 1);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffered output inherited
    // from the parent, and 127 makes the parent die.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports this child's usage alone, not a maximum over earlier children.
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("failed: " + argv[0] + (argv.size() > 1 ? " " + argv[1] : std::string()));
  }
  // Linux counts ru_maxrss in KiB: 2048 becomes 2097152 bytes.
  return {took.count(), static_cast<double>(usage.ru_maxrss) * 1024.0};
}

Finished system_copy(const std::string& from, const std::string& to, bool synced) {
  Finished copy = run_process({"/bin/cp", from, to});
  if (synced) {
    const Finished sync = run_process({"/bin/sync", to});
    copy.seconds += sync.seconds;
    // The processes run one after the other, so times add up but the larger peak counts.
    copy.peak_bytes = std::max(copy.peak_bytes, sync.peak_bytes);
  }
  return copy;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Sorted 1, 2, 4, 8 gives (2 + 4) / 2 = 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

const std::vector<Tool>& tools(const char* own_path) {
  // Built on the first call; a different own_path later has no effect.
  static const std::vector<Tool> all = [own_path] {
    std::vector<Tool> found{{"tool", own_path}};
    if (const char* baseline = std::getenv("QPF_BASELINE_TOOL")) {
      found.push_back({"baseline", baseline});
    }
    return found;
  }();
  return all;
}

double PairedTimes::pair_ratio() const {
  std::vector<double> ratios;
  // Times 2, 6 against 1, 2 give ratios 2 and 3, so 2.5, while the medians' ratio is 4 / 1.5 =
  // 2.67.
  for (std::size_t i = 0; i < tool.size(); ++i) ratios.push_back(tool[i] / baseline[i]);
  return median(ratios);
}

std::pair<double, double> PairedTimes::pair_spread() const {
  std::pair<double, double> spread{0, 0};
  for (std::size_t i = 0; i < tool.size(); ++i) {
    const double ratio = tool[i] / baseline[i];
    // The first pair sets both ends; otherwise the initial 0 would remain the smallest.
    if (i == 0 || ratio < spread.first) spread.first = ratio;
    if (i == 0 || ratio > spread.second) spread.second = ratio;
  }
  return spread;
}

std::string PairedTimes::describe() const {
  if (tool.empty()) return "no rounds";
  const auto [low, high] = pair_spread();
  char line[200];
  std::snprintf(line, sizeof line,
                "median %9.2f ms against %9.2f ms: x%.2f [%.2f-%.2f] of %zu rounds, x%.2f of the "
                "medians",
                median(tool) * 1e3, median(baseline) * 1e3, pair_ratio(), low, high, tool.size(),
                median(tool) / median(baseline));
  return line;
}

// Map references survive later insertions, so a benchmark can keep its entry while others are
// added.
std::map<std::string, PairedTimes>& paired_times() {
  static std::map<std::string, PairedTimes> all;
  return all;
}

}  // namespace qpf::bench
