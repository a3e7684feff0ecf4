// `install` into one settings folder of 1,000 account files of about
// 500 KiB, as a whole process, against its floor: 2,000 system copies of
// those files (`cp` processes, a backup and a rewrite for each), timed in
// the same run, their repetitions interleaved and taking turns to go first,
// each on files written to the disk before it starts.
//
// The tool measured is the one built beside this program; QPF_BASELINE_TOOL
// names another build of it to measure in the same run. Counters: "x_best"
// is the tool's best time over the best of the copies, "x_median" the same
// for the medians, "x_pairs" the median of the ratios of each repetition's
// pair. A summary follows the table.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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
using qpf::bench::Tool;
using qpf::bench::tools;
using qpf::platform::Path;

constexpr int kAccounts = 1000;
constexpr std::size_t kAccountBytes = 500 * 1024;
constexpr int kRepetitions = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "install bench: %s\n", what.c_str());
  std::abort();
}

struct Folder {
  ScratchFolder scratch;
  Path pristine;
  Path settings;
  Path copies;
  std::vector<Path> accounts;
};

// The pristine file is written from a child process, so that the memory the
// generator takes stays out of this one.
const Folder& folder() {
  static Folder all;
  static const bool made = [] {
    all.pristine = all.scratch.path() / "pristine";
    all.settings = all.scratch.path() / "settings_Default";
    all.copies = all.scratch.path() / "copies";
    std::filesystem::create_directory(all.settings);
    std::filesystem::create_directory(all.copies);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      (void)all.scratch.write("pristine", qpf::bench::account_stream(kAccountBytes));
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("generating the account file failed");
    }
    for (int i = 1; i <= kAccounts; ++i) {
      all.accounts.push_back(all.settings / ("core_user_" + std::to_string(i) + ".dat"));
    }
    return true;
  }();
  (void)made;
  return all;
}

// The account files as they were, and with their backups on the disk.
void restore_accounts() {
  std::vector<Path> files;
  for (const Path& account : folder().accounts) {
    qpf::bench::copy_over(folder().pristine, account);
    files.push_back(account);
    files.push_back(account.string() + ".before-probe-formations");  // its backup
  }
  qpf::bench::settle(files);
}

Path copy_path(int i, const char* kind) { return folder().copies / (std::to_string(i) + kind); }

double two_copies_of_each() {
  const Folder& f = folder();
  std::vector<Path> earlier;
  for (int i = 0; i < kAccounts; ++i) {
    earlier.push_back(copy_path(i, ".backup"));
    earlier.push_back(copy_path(i, ".rewrite"));
  }
  qpf::bench::settle(earlier);
  return timed([&] {
    for (int i = 0; i < kAccounts; ++i) {
      run_process({"/bin/cp", f.pristine.string(), copy_path(i, ".backup").string()});
      run_process({"/bin/cp", f.pristine.string(), copy_path(i, ".rewrite").string()});
    }
  });
}

void BM_Install(benchmark::State& state, const Tool& tool) {
  PairedTimes& figures = paired_times()[tool.name];
  // One round untimed, so that every timed one replaces backups and copies
  // that exist.
  restore_accounts();
  (void)run_process({tool.path, "install", folder().settings.string()});
  (void)two_copies_of_each();
  bool copies_first = false;
  for (auto _ : state) {
    copies_first = !copies_first;
    const double copies_before = copies_first ? two_copies_of_each() : 0;
    restore_accounts();
    const double took = run_process({tool.path, "install", folder().settings.string()}).seconds;
    const double copies = copies_first ? copies_before : two_copies_of_each();
    state.SetIterationTime(took);
    figures.tool.push_back(took);
    figures.baseline.push_back(copies);
  }
  const auto best = [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  };
  state.counters["x_best"] = best(figures.tool) / best(figures.baseline);
  state.counters["x_median"] = median(figures.tool) / median(figures.baseline);
  state.counters["x_pairs"] = figures.pair_ratio();
}

void print_summary() {
  if (paired_times().empty()) return;
  std::fflush(stdout);
  std::printf("\nSummary (install into a folder of %d files of %zu KiB, against %d cp)\n",
              kAccounts, kAccountBytes / 1024, 2 * kAccounts);
  for (const Tool& tool : tools(QPF_TOOL_PATH)) {
    const auto found = paired_times().find(tool.name);
    if (found == paired_times().end() || found->second.tool.empty()) continue;
    const PairedTimes& f = found->second;
    const auto best = [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    };
    std::printf(
        "  %-8s best %8.1f ms, median %8.1f ms; %d cp best %8.1f ms, median %8.1f ms; x%.2f best, "
        "x%.2f median, x%.2f pairs\n",
        tool.name.c_str(), best(f.tool) * 1e3, median(f.tool) * 1e3, 2 * kAccounts,
        best(f.baseline) * 1e3, median(f.baseline) * 1e3, best(f.tool) / best(f.baseline),
        median(f.tool) / median(f.baseline), f.pair_ratio());
  }
  std::fflush(stdout);
}

const bool kRegistered = [] {
  for (const Tool& tool : tools(QPF_TOOL_PATH)) {
    benchmark::RegisterBenchmark(("install_1000_files/" + tool.name).c_str(),
                                 [&tool](benchmark::State& state) { BM_Install(state, tool); })
        ->Iterations(kRepetitions)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  paired_times();  // made before the summary is registered, so that it outlives it
  std::atexit(print_summary);
  return true;
}();

}  // namespace
