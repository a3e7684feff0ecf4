// `install` into one settings folder of account files of about 500 KiB, as
// a whole process, against its floors, timed in the same rounds and taking
// turns to go first, each on files written to the disk before it starts:
//
// - 300 files against two `cp -r` of the folder ("two cp -r"), and against
//   the same two copies each followed by `sync` of every file copied ("two
//   cp -r + sync": the tool flushes each backup and each new file to the
//   disk);
// - 1,000 files against 2,000 system copies of those files (`cp` processes,
//   a backup and a rewrite for each), the cost of a process per copy
//   included.
//
// The tool measured is the one built beside this program; QPF_BASELINE_TOOL
// names another build of it to measure in the same run. Counters, against
// each floor: "x_<floor>_pairs" is the median of the ratios of each round's
// pair, "x_<floor>_median" the ratio of the medians. A summary follows the
// table, with the medians, the ratios of the rounds and their spread.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/account_files.hpp"
#include "support/processes.hpp"
#include "support/smoke.hpp"
#include "support/timing.hpp"

namespace {

using qpf::bench::full_or_smoke;
using qpf::bench::paired_times;
using qpf::bench::PairedTimes;
using qpf::bench::run_process;
using qpf::bench::ScratchFolder;
using qpf::bench::timed;
using qpf::bench::Tool;
using qpf::bench::tools;
using qpf::platform::Path;

const std::size_t kAccountBytes = full_or_smoke<std::size_t>(500 * 1024, 4096);

// How the floor of a case copies the folder's files.
enum class Floor {
  kFolderCopies,  // two `cp -r` of the folder, and the same each followed by `sync`
  kFileCopies,    // two `cp` of each file
};

struct Case {
  const char* name;
  int accounts;
  int rounds;
  Floor floor;
};
const std::vector<Case>& cases() {
  static const std::vector<Case> all =
      full_or_smoke<std::vector<Case>>({{"install_300_files", 300, 7, Floor::kFolderCopies},
                                        {"install_1000_files", 1000, 5, Floor::kFileCopies}},
                                       {{"install_3_files", 3, 1, Floor::kFolderCopies},
                                        {"install_2_files", 2, 1, Floor::kFileCopies}});
  return all;
}

// The floors: the name of their counters, and of their lines in the summary.
struct FloorName {
  const char* counter;
  const char* text;
};
constexpr FloorName kFolders = {"cp_r", "two cp -r"};
constexpr FloorName kSyncedFolders = {"cp_r_sync", "two cp -r + sync"};
constexpr FloorName kFiles = {"cp", "two cp of each file"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "install bench: %s\n", what.c_str());
  std::abort();
}

const ScratchFolder& scratch() {
  static const ScratchFolder folder;
  return folder;
}

// The pristine file is written from a child process, so that the memory the
// generator takes stays out of this one.
const Path& pristine() {
  static const Path file = [] {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      (void)scratch().write("pristine", qpf::bench::account_stream(kAccountBytes));
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("generating the account file failed");
    }
    return scratch().path() / "pristine";
  }();
  return file;
}

// The folders of one case, under a folder of its own.
struct Folders {
  Path settings;                   // the folder the tool installs into
  Path originals;                  // the same account files as they were, which `cp -r` copies
  Path copies;                     // what the copies of single files are written into
  std::vector<std::string> names;  // core_user_<n>.dat

  explicit Folders(const Case& c) {
    const Path base = scratch().path() / c.name;
    settings = base / "settings_Default";
    originals = base / "pristine_settings";
    copies = base / "copies";
    for (const Path& folder : {base, settings, originals, copies}) {
      std::filesystem::create_directory(folder);
    }
    for (int i = 1; i <= c.accounts; ++i) {
      names.push_back("core_user_" + std::to_string(i) + ".dat");
      qpf::bench::copy_over(pristine(), originals / names.back());
    }
  }

  // Every file of `folder` with one of the account files' names.
  [[nodiscard]] std::vector<Path> in(const Path& folder, const char* suffix = "") const {
    std::vector<Path> all;
    for (const std::string& name : names) all.push_back(folder / (name + suffix));
    return all;
  }
};

// The account files as they were, with them and their backups on the disk.
void restore_accounts(const Folders& f) {
  for (const std::string& name : f.names) {
    qpf::bench::copy_over(f.originals / name, f.settings / name);
  }
  qpf::bench::settle(f.in(f.settings));
  qpf::bench::settle(f.in(f.settings, ".before-probe-formations"));
}

// Two `cp -r` of the settings folder as it was, into folders that exist
// (`-T`, so that the files are replaced as the tool replaces its backups),
// each followed by `sync` of every file copied when `synced`.
double two_folder_copies(const Folders& f, bool synced) {
  const Path base = f.settings.parent_path();
  const std::vector<Path> targets = {base / (synced ? "synced_a" : "copy_a"),
                                     base / (synced ? "synced_b" : "copy_b")};
  for (const Path& target : targets) qpf::bench::settle(f.in(target));
  return timed([&] {
    for (const Path& target : targets) {
      run_process({"/bin/cp", "-r", "-T", f.originals.string(), target.string()});
      if (!synced) continue;
      std::vector<std::string> sync = {"/bin/sync"};
      for (const Path& file : f.in(target)) sync.push_back(file.string());
      run_process(sync);
    }
  });
}

// Two `cp` of each account file: a backup and a rewrite.
double two_copies_of_each(const Folders& f) {
  const std::vector<Path> backups = f.in(f.copies, ".backup");
  const std::vector<Path> rewrites = f.in(f.copies, ".rewrite");
  qpf::bench::settle(backups);
  qpf::bench::settle(rewrites);
  return timed([&] {
    for (std::size_t i = 0; i < f.names.size(); ++i) {
      run_process({"/bin/cp", pristine().string(), backups[i].string()});
      run_process({"/bin/cp", pristine().string(), rewrites[i].string()});
    }
  });
}

std::string figure_name(const Case& c, const Tool& tool, const FloorName& floor) {
  return std::string(c.name) + "/" + tool.name + " against " + floor.text;
}

std::vector<FloorName> floors_of(const Case& c) {
  if (c.floor == Floor::kFileCopies) return {kFiles};
  return {kFolders, kSyncedFolders};
}

void BM_Install(benchmark::State& state, const Case& c, const Tool& tool) {
  const Folders f(c);
  const auto install = [&] {
    restore_accounts(f);
    return run_process({tool.path, "install", f.settings.string()}).seconds;
  };
  std::vector<std::function<double()>> sides = {install};
  if (c.floor == Floor::kFileCopies) {
    sides.emplace_back([&] { return two_copies_of_each(f); });
  } else {
    sides.emplace_back([&] { return two_folder_copies(f, false); });
    sides.emplace_back([&] { return two_folder_copies(f, true); });
  }
  const std::vector<FloorName> floors = floors_of(c);
  // One round untimed, so that every timed one replaces backups and copies
  // that exist.
  (void)qpf::bench::interleaved_round(0, sides);
  std::size_t round = 0;
  for (auto _ : state) {
    const std::vector<double> seconds = qpf::bench::interleaved_round(round++, sides);
    state.SetIterationTime(seconds[0]);
    for (std::size_t i = 0; i < floors.size(); ++i) {
      PairedTimes& times = paired_times()[figure_name(c, tool, floors[i])];
      times.tool.push_back(seconds[0]);
      times.baseline.push_back(seconds[i + 1]);
    }
  }
  for (std::size_t i = 0; i < floors.size(); ++i) {
    const PairedTimes& times = paired_times()[figure_name(c, tool, floors[i])];
    const std::string counter = std::string("x_") + floors[i].counter;
    state.counters[counter + "_pairs"] = times.pair_ratio();
    state.counters[counter + "_median"] =
        qpf::bench::median(times.tool) / qpf::bench::median(times.baseline);
  }
}

void print_summary() {
  if (paired_times().empty()) return;
  std::fflush(stdout);
  std::printf(
      "\nSummary (install into one folder of account files of %zu KiB; against each floor: both "
      "medians, the median of the rounds' ratios [their spread], the ratio of the medians)\n",
      kAccountBytes / 1024);
  for (const Case& c : cases()) {
    for (const Tool& tool : tools(QPF_TOOL_PATH)) {
      for (const FloorName& floor : floors_of(c)) {
        const auto found = paired_times().find(figure_name(c, tool, floor));
        if (found == paired_times().end()) continue;
        std::printf("  %-18s %-8s against %-19s %s\n", c.name, tool.name.c_str(), floor.text,
                    found->second.describe().c_str());
      }
    }
  }
  std::fflush(stdout);
}

const bool kRegistered = [] {
  for (const Case& c : cases()) {
    for (const Tool& tool : tools(QPF_TOOL_PATH)) {
      benchmark::RegisterBenchmark(
          (std::string(c.name) + "/" + tool.name).c_str(),
          [&c, &tool](benchmark::State& state) { BM_Install(state, c, tool); })
          ->Iterations(c.rounds)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  paired_times();  // made before the summary is registered, so that it outlives it
  std::atexit(print_summary);
  return true;
}();

}  // namespace
