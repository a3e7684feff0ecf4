// The Linux tool linked fully static, as the release archive ships it,
// against the dynamic build of the same sources (this preset's tool), as
// whole processes: `list` of a 1 KiB account file, where starting the
// process is most of the time, and `apply` of a one-formation package to a
// 5 MiB one. Both tools run in every round, taking turns to go first, each
// on a fresh copy of the file written to the disk before its turn.
// Counters: "x_pairs" is the median over the rounds of static / dynamic,
// "x_best" the ratio of the best times, "x_peak" that of the highest
// resident memory. A summary follows the table.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "package/package.hpp"
#include "support/account_files.hpp"
#include "support/processes.hpp"
#include "support/smoke.hpp"

namespace {

using qpf::bench::Finished;
using qpf::bench::median;
using qpf::bench::paired_times;
using qpf::bench::PairedTimes;
using qpf::bench::run_process;
using qpf::bench::ScratchFolder;
using qpf::platform::Path;

struct Case {
  const char* name;
  const char* mode;
  std::size_t bytes;
  int rounds;
};
const std::vector<Case>& cases() {
  static const std::vector<Case> all = qpf::bench::full_or_smoke<std::vector<Case>>(
      {{"list/1KiB", "list", 1024, 200}, {"apply/5MiB", "apply", 5u << 20, 20}},
      {{"list/1KiB", "list", 1024, 1}, {"apply/4KiB", "apply", 4096, 1}});
  return all;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "static tool bench: %s\n", what.c_str());
  std::abort();
}

struct Files {
  ScratchFolder folder;
  Path package;
  std::map<std::string, Path> pristine;  // by case name
};

// Written from a child process, so that the generator's memory stays out of
// this one.
const Files& files() {
  static Files all;
  static const bool made = [] {
    all.package = all.folder.path() / "package.json";
    for (const Case& c : cases()) {
      all.pristine[c.name] = all.folder.path() / ("pristine_" + std::to_string(c.bytes));
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      const qpf::package::Package package{std::string(qpf::package::kPackageFormat),
                                          qpf::package::kPackageVersion,
                                          {{2, "Bench", {{1.0, 2.0, 3.0, 4.0}}}}};
      (void)all.folder.write("package.json", qpf::package::package_to_text(package));
      for (const Case& c : cases()) {
        (void)all.folder.write("pristine_" + std::to_string(c.bytes),
                               qpf::bench::account_stream(c.bytes));
      }
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("generating the files failed");
    }
    return true;
  }();
  (void)made;
  return all;
}

struct Peaks {
  double dynamic_bytes = 0;
  double static_bytes = 0;
};
std::map<std::string, Peaks>& peaks() {
  static std::map<std::string, Peaks> all;
  return all;
}

// One run of `tool` on a fresh copy of the case's file, at rest on the disk
// as its backup from the round before is.
Finished run_tool(const Case& c, const char* tool) {
  const Files& all = files();
  const Path working = all.folder.path() / "core_user_1.dat";
  const std::vector<Path> written = {working,
                                     all.folder.path() / "core_user_1.dat.before-probe-formations"};
  qpf::bench::copy_over(all.pristine.at(c.name), working);
  qpf::bench::settle(written);
  const std::string mode = c.mode;
  return mode == "list" ? run_process({tool, "list", working.string()})
                        : run_process({tool, "apply", all.package.string(), working.string()});
}

void BM_StaticAgainstDynamic(benchmark::State& state, const Case& c) {
  PairedTimes& times = paired_times()[c.name];
  Peaks& peak = peaks()[c.name];
  // One untimed round each, so that every timed apply replaces a backup.
  (void)run_tool(c, QPF_TOOL_PATH);
  (void)run_tool(c, QPF_STATIC_TOOL_PATH);
  bool static_first = false;
  for (auto _ : state) {
    static_first = !static_first;
    Finished dynamic_run;
    Finished static_run;
    if (static_first) {
      static_run = run_tool(c, QPF_STATIC_TOOL_PATH);
      dynamic_run = run_tool(c, QPF_TOOL_PATH);
    } else {
      dynamic_run = run_tool(c, QPF_TOOL_PATH);
      static_run = run_tool(c, QPF_STATIC_TOOL_PATH);
    }
    state.SetIterationTime(static_run.seconds);
    times.tool.push_back(static_run.seconds);
    times.baseline.push_back(dynamic_run.seconds);
    peak.static_bytes = std::max(peak.static_bytes, static_run.peak_bytes);
    peak.dynamic_bytes = std::max(peak.dynamic_bytes, dynamic_run.peak_bytes);
  }
  const auto best = [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  };
  state.counters["x_pairs"] = times.pair_ratio();
  state.counters["x_best"] = best(times.tool) / best(times.baseline);
  state.counters["x_peak"] = peak.static_bytes / peak.dynamic_bytes;
}

void print_summary() {
  if (paired_times().empty()) return;
  std::fflush(stdout);
  std::printf("\nSummary (static tool against dynamic tool, whole processes, same rounds)\n");
  for (const Case& c : cases()) {
    const auto found = paired_times().find(c.name);
    if (found == paired_times().end() || found->second.tool.empty()) continue;
    const PairedTimes& t = found->second;
    const Peaks& peak = peaks().at(c.name);
    const auto best = [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    };
    std::printf(
        "  %-10s static best %7.2f ms, median %7.2f ms; dynamic best %7.2f ms, median %7.2f ms; "
        "x%.2f pairs, x%.2f best; peak %.1f / %.1f MiB = x%.2f\n",
        c.name, best(t.tool) * 1e3, median(t.tool) * 1e3, best(t.baseline) * 1e3,
        median(t.baseline) * 1e3, t.pair_ratio(), best(t.tool) / best(t.baseline),
        peak.static_bytes / (1024.0 * 1024.0), peak.dynamic_bytes / (1024.0 * 1024.0),
        peak.static_bytes / peak.dynamic_bytes);
  }
  std::fflush(stdout);
}

const bool kRegistered = [] {
  for (const Case& c : cases()) {
    benchmark::RegisterBenchmark(
        (std::string("static_against_dynamic/") + c.name).c_str(),
        [&c](benchmark::State& state) { BM_StaticAgainstDynamic(state, c); })
        ->Iterations(c.rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  paired_times();  // made before the summary is registered, so that they outlive it
  peaks();
  std::atexit(print_summary);
  return true;
}();

}  // namespace
