// The tool's own file work on one account file, alone and in one process:
// open it for an edit, read it whole, copy it to its backup, write it back
// (platform::AccountFile open, read_all, copy_to_backup, rewrite). Its floor
// is two system copies of the same file (two `cp` processes, the backup and
// the rewrite), and the same two copies each followed by `sync` of the copy
// (the tool flushes its backup and its new file to the disk), all timed in
// the same rounds, taking turns to go first, each on files written to the
// disk before it starts.
//
// Counters, against each floor ("cp" and "cp_sync"): "x_<floor>_pairs" is
// the median of the ratios of each round's pair (which share the machine's
// load at that moment), "x_<floor>_median" the ratio of the medians;
// "x_best" is the tool's best time over the best of the two plain copies. A
// summary follows the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/account_files.hpp"
#include "support/processes.hpp"
#include "support/smoke.hpp"
#include "support/timing.hpp"

namespace {

using qpf::bench::median;
using qpf::bench::paired_times;
using qpf::bench::PairedTimes;
using qpf::bench::ScratchFolder;
using qpf::bench::system_copy;
using qpf::bench::timed;
using qpf::platform::Path;

constexpr double kMiB = 1024.0 * 1024.0;

struct Size {
  const char* label;
  std::size_t bytes;
  int repetitions;
};
const std::vector<Size>& sizes() {
  static const std::vector<Size> all = qpf::bench::full_or_smoke<std::vector<Size>>(
      {{"5MiB", 5 << 20, 30}, {"80MiB", 80 << 20, 12}}, {{"4KiB", 4096, 1}});
  return all;
}

// The floors, by the name their figures carry.
constexpr const char* kPlainCopies = "cp";
constexpr const char* kSyncedCopies = "cp_sync";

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

std::string failure_text(const qpf::platform::FileFailure& failure) {
  if (failure.problem == qpf::platform::FileProblem::kSystem) return failure.os.text();
  return "refused (problem " + std::to_string(static_cast<int>(failure.problem)) + ")";
}

// Read, backup and rewrite of `account`, as one target of an apply does them.
void tool_file_work(const Path& account, const Path& backup) {
  using qpf::platform::AccountFile;
  auto file =
      AccountFile::open(account, qpf::platform::Purpose::kEdit, qpf::platform::Links::kFollow);
  if (!file) die("open: " + failure_text(file.error()));
  auto bytes = file->read_all();
  if (!bytes) die("read: " + bytes.error().text());
  auto copied = file->copy_to_backup(backup);
  if (!copied) die("backup: " + failure_text(copied.error()));
  auto written = file->rewrite(*bytes);
  if (!written) die("write: " + failure_text(written.error()));
}

std::string figure_name(const Size& size, const char* floor) {
  return std::string(size.label) + "/" + floor;
}

void BM_FileWork(benchmark::State& state, const Size& size) {
  const ScratchFolder folder;
  const Path pristine = folder.write("pristine", noise(size.bytes));
  const Path account = folder.path() / "core_user_1.dat";
  const Path backup = folder.path() / "core_user_1.dat.before-probe-formations";
  PairedTimes& plain = paired_times()[figure_name(size, kPlainCopies)];
  PairedTimes& synced = paired_times()[figure_name(size, kSyncedCopies)];
  const auto two_copies = [&](bool sync) {
    const Path copy_1 = folder.path() / (sync ? "synced_1" : "copy_1");
    const Path copy_2 = folder.path() / (sync ? "synced_2" : "copy_2");
    qpf::bench::settle({copy_1, copy_2});
    return system_copy(pristine.string(), copy_1.string(), sync).seconds +
           system_copy(pristine.string(), copy_2.string(), sync).seconds;
  };
  const auto tool = [&] {
    qpf::bench::copy_over(pristine, account);
    qpf::bench::settle({account, backup});
    return timed([&] { tool_file_work(account, backup); });
  };
  const std::vector<std::function<double()>> sides = {tool, [&] { return two_copies(false); },
                                                      [&] { return two_copies(true); }};
  // One round untimed, so that every timed one replaces files that exist,
  // the tool's backup and the copies alike: making a file afresh skips
  // emptying the old one, which costs as much as a third of a copy.
  (void)qpf::bench::interleaved_round(0, sides);
  std::size_t round = 0;
  for (auto _ : state) {
    const std::vector<double> seconds = qpf::bench::interleaved_round(round++, sides);
    state.SetIterationTime(seconds[0]);
    plain.tool.push_back(seconds[0]);
    plain.baseline.push_back(seconds[1]);
    synced.tool.push_back(seconds[0]);
    synced.baseline.push_back(seconds[2]);
  }
  const double best_tool = *std::min_element(plain.tool.begin(), plain.tool.end());
  const double best_copies = *std::min_element(plain.baseline.begin(), plain.baseline.end());
  state.counters["x_best"] = best_tool / best_copies;
  for (const auto* floor : {kPlainCopies, kSyncedCopies}) {
    const PairedTimes& f = paired_times()[figure_name(size, floor)];
    state.counters[std::string("x_") + floor + "_median"] = median(f.tool) / median(f.baseline);
    state.counters[std::string("x_") + floor + "_pairs"] = f.pair_ratio();
  }
}

void print_summary() {
  if (paired_times().empty()) return;
  std::fflush(stdout);
  std::printf(
      "\nSummary (open, read, backup and write in one process, against two cp, and two cp each "
      "followed by sync of the copy; pairs' median [spread])\n");
  for (const Size& size : sizes()) {
    const auto found = paired_times().find(figure_name(size, kPlainCopies));
    if (found == paired_times().end() || found->second.tool.empty()) continue;
    const PairedTimes& f = found->second;
    const double best_tool = *std::min_element(f.tool.begin(), f.tool.end());
    const double best_copies = *std::min_element(f.baseline.begin(), f.baseline.end());
    std::printf("  %-6s (%5.1f MiB): tool best %8.2f ms, two cp best %8.2f ms: x%.2f best\n",
                size.label, static_cast<double>(size.bytes) / kMiB, best_tool * 1e3,
                best_copies * 1e3, best_tool / best_copies);
    std::printf("    against two cp:        %s\n", f.describe().c_str());
    std::printf("    against two cp + sync: %s\n",
                paired_times()[figure_name(size, kSyncedCopies)].describe().c_str());
  }
  std::fflush(stdout);
}

const bool kRegistered = [] {
  for (const Size& size : sizes()) {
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
