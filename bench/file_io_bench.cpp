// The tool's own file work on one account file, alone and in one process:
// read it whole, copy it to its backup, write it back (platform::read_file,
// copy_file, write_file). Its floor is two system copies of the same file
// (two `cp` processes, the backup and the rewrite), timed in the same run,
// their repetitions interleaved, so that both see the same load, each on
// files written to the disk before it starts.
//
// Counters: "x_best" is the tool's best time over the best of the two
// copies, "x_median" the same for the medians, "x_pairs" the median of the
// ratios of each repetition's pair (which share the machine's load at that
// moment). A summary follows the table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/account_files.hpp"
#include "support/processes.hpp"
#include "support/timing.hpp"

namespace {

using qpf::bench::median;
using qpf::bench::paired_times;
using qpf::bench::PairedTimes;
using qpf::bench::run_process;
using qpf::bench::ScratchFolder;
using qpf::bench::timed;
using qpf::platform::Path;

constexpr double kMiB = 1024.0 * 1024.0;

struct Size {
  const char* label;
  std::size_t bytes;
  int repetitions;
};
constexpr Size kSizes[] = {{"5MiB", 5 << 20, 30}, {"80MiB", 80 << 20, 16}};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "file io bench: %s\n", what.c_str());
  std::abort();
}

// Bytes without structure: the file work does not look at them.
std::string noise(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(word >> (8 * b));
  }
  return bytes;
}

// Read, backup and rewrite of `account`, as one target of an apply does them.
void tool_file_work(const Path& account, const Path& backup) {
  auto bytes = qpf::platform::read_file(account);
  if (!bytes) die("read: " + bytes.error().text());
  auto copied = qpf::platform::copy_file(account, backup);
  if (!copied) die("backup: " + copied.error().text());
  auto written = qpf::platform::write_file(account, *bytes);
  if (!written) die("write: " + written.error().text());
}

void BM_FileWork(benchmark::State& state, const Size& size) {
  const ScratchFolder folder;
  const Path pristine = folder.write("pristine", noise(size.bytes));
  const Path account = folder.path() / "core_user_1.dat";
  const Path backup = folder.path() / "core_user_1.dat.before-probe-formations";
  PairedTimes& figures = paired_times()[size.label];
  const Path copy_1 = folder.path() / "copy_1";
  const Path copy_2 = folder.path() / "copy_2";
  const auto two_copies = [&] {
    qpf::bench::settle({copy_1, copy_2});
    return timed([&] {
      run_process({"/bin/cp", pristine.string(), copy_1.string()});
      run_process({"/bin/cp", pristine.string(), copy_2.string()});
    });
  };
  // One round untimed, so that every timed one replaces files that exist,
  // the tool's backup and the copies alike: making a file afresh skips
  // emptying the old one, which costs as much as a third of a copy.
  qpf::bench::copy_over(pristine, account);
  tool_file_work(account, backup);
  (void)two_copies();
  bool copies_first = false;
  for (auto _ : state) {
    // Each goes first every other time, so that neither always meets the
    // write-back the other left behind.
    copies_first = !copies_first;
    const double copies_before = copies_first ? two_copies() : 0;
    qpf::bench::copy_over(pristine, account);
    qpf::bench::settle({account, backup});
    const double tool = timed([&] { tool_file_work(account, backup); });
    const double copies = copies_first ? copies_before : two_copies();
    state.SetIterationTime(tool);
    figures.tool.push_back(tool);
    figures.baseline.push_back(copies);
  }
  const double best_tool = *std::min_element(figures.tool.begin(), figures.tool.end());
  const double best_copies = *std::min_element(figures.baseline.begin(), figures.baseline.end());
  state.counters["x_best"] = best_tool / best_copies;
  state.counters["x_median"] = median(figures.tool) / median(figures.baseline);
  state.counters["x_pairs"] = figures.pair_ratio();
}

void print_summary() {
  if (paired_times().empty()) return;
  std::fflush(stdout);
  std::printf("\nSummary (read + backup + write in one process, against two cp)\n");
  for (const Size& size : kSizes) {
    const auto found = paired_times().find(size.label);
    if (found == paired_times().end() || found->second.tool.empty()) continue;
    const PairedTimes& f = found->second;
    const double best_tool = *std::min_element(f.tool.begin(), f.tool.end());
    const double best_copies = *std::min_element(f.baseline.begin(), f.baseline.end());
    const double median_tool = median(f.tool);
    const double median_copies = median(f.baseline);
    std::printf(
        "  %-6s (%5.1f MiB, %zu runs): tool best %8.2f ms, median %8.2f ms; two cp best %8.2f "
        "ms, median %8.2f ms; x%.2f best, x%.2f median, x%.2f pairs\n",
        size.label, static_cast<double>(size.bytes) / kMiB, f.tool.size(), best_tool * 1e3,
        median_tool * 1e3, best_copies * 1e3, median_copies * 1e3, best_tool / best_copies,
        median_tool / median_copies, f.pair_ratio());
  }
  std::fflush(stdout);
}

const bool kRegistered = [] {
  for (const Size& size : kSizes) {
    benchmark::RegisterBenchmark((std::string("file_work/") + size.label).c_str(),
                                 [&size](benchmark::State& state) { BM_FileWork(state, size); })
        ->Iterations(size.repetitions)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  paired_times();  // made before the summary is registered, so that it outlives it
  std::atexit(print_summary);
  return true;
}();

}  // namespace
