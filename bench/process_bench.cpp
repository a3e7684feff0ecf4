// The tool as a whole process, the way a player runs it: `apply` and
// `replace` of a one-formation package, and `list`, on account files of
// about 1 KiB (the process's own floor), 500 KiB, 5 MiB and 80 MiB, each
// against its floors, timed in the same rounds and taking turns to go
// first: two system copies of the same file (`cp`, the backup and the
// rewrite: "two cp"), and the same two copies each followed by `sync` of the
// copy ("two cp + sync": the tool flushes its backup and its new file to the
// disk). The peak resident memory of the tool's process is reported as a
// multiple of the file, and so is what it takes above the same command on
// the 1 KiB file (which holds the program itself).
//
// The tool measured is the one built beside this program; QPF_BASELINE_TOOL
// names another build of it to measure in the same run, so that before and
// after share the machine's load. Counters: "x_two_copies" is the best time
// over the best of the two plain copies, "median_x_two_copies" and
// "median_x_synced" the medians of each round's time against the floor
// beside it, "peak_x_file" the peak memory over the file. A summary follows
// the table, with the medians, the ratios of the rounds and their spread.
// With QPF_PROCESS_BENCH_FILES naming a folder, the program only writes its
// package and account files there and ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.hpp"
#include "support/account_files.hpp"
#include "support/processes.hpp"
#include "support/smoke.hpp"
#include "support/timing.hpp"

namespace {

using qpf::bench::Finished;
using qpf::bench::PairedTimes;
using qpf::bench::run_process;
using qpf::bench::ScratchFolder;
using qpf::bench::Tool;
using qpf::bench::tools;
using qpf::platform::Path;

constexpr double kMiB = 1024.0 * 1024.0;

struct Size {
  const char* label;
  std::size_t bytes;
  int rounds;
};
// 1 KiB shows the process's own floor; 80 MiB is 16 times 5 MiB, which the
// growth lines of the summary compare.
const std::vector<Size>& sizes() {
  static const std::vector<Size> all =
      qpf::bench::full_or_smoke<std::vector<Size>>({{"1KiB", 1024, 20},
                                                    {"500KiB", 500 * 1024, 20},
                                                    {"5MiB", 5 << 20, 11},
                                                    {"80MiB", 80 << 20, 7}},
                                                   {{"1KiB", 1024, 1}, {"4KiB", 4096, 1}});
  return all;
}
constexpr const char* kModes[] = {"apply", "replace", "list"};
// The floors, as the figures name them.
constexpr const char* kPlainCopies = "two_copies";
constexpr const char* kSyncedCopies = "two_synced_copies";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "process bench: %s\n", what.c_str());
  std::abort();
}

// ---- Files ----------------------------------------------------------------------

struct Files {
  ScratchFolder folder;
  Path package;
  std::map<std::string, Path> pristine;
};

using qpf::bench::figures;

// Writes the files from a child process, so that the memory the generator
// takes never counts towards the peaks of the processes started later.
const Files& files() {
  static Files all;
  static const bool made = [] {
    all.package = all.folder.path() / "package.json";
    for (const Size& size : sizes()) {
      all.pristine[size.label] = all.folder.path() / (std::string("pristine_") + size.label);
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      const qpf::package::Package package{std::string(qpf::package::kPackageFormat),
                                          qpf::package::kPackageVersion,
                                          {{2, "Bench", {{1.0, 2.0, 3.0, 4.0}}}}};
      (void)all.folder.write("package.json", qpf::package::package_to_text(package));
      for (const Size& size : sizes()) {
        (void)all.folder.write(std::string("pristine_") + size.label,
                               qpf::bench::account_stream(size.bytes));
      }
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("generating the files failed");
    }
    for (const auto& [label, path] : all.pristine) {
      figures().file_bytes[label] = static_cast<double>(std::filesystem::file_size(path));
    }
    return true;
  }();
  (void)made;
  return all;
}

// ---- Processes --------------------------------------------------------------------

void record(const std::string& name, const Finished& run) {
  figures().record_best(name, run.seconds);
  double& peak = figures().peak_bytes[name];
  peak = std::max(peak, run.peak_bytes);
}

// Two system copies of the file, each followed by `sync` of the copy when
// `synced`: the floor of an apply, which copies the file to its backup and
// writes it once. Every copy written is on the disk before the turn starts.
Finished two_copies(const Path& pristine, bool synced) {
  const Path folder = pristine.parent_path();
  const Path first = folder / (synced ? "synced_1" : "copy_1");
  const Path second = folder / (synced ? "synced_2" : "copy_2");
  qpf::bench::settle({first, second});
  const Finished a = qpf::bench::system_copy(pristine.string(), first.string(), synced);
  const Finished b = qpf::bench::system_copy(pristine.string(), second.string(), synced);
  return {a.seconds + b.seconds, std::max(a.peak_bytes, b.peak_bytes)};
}

std::string figure_name(const std::string& tool, const char* mode, const char* size) {
  return tool + "/" + mode + "/" + size;
}
std::string floor_name(const char* floor, const char* size) {
  return std::string(floor) + "/" + size;
}
// The rounds of a figure against one of its floors.
PairedTimes& rounds_of(const std::string& name, const char* floor) {
  return qpf::bench::paired_times()[name + " against " + floor];
}

void BM_WholeProcess(benchmark::State& state, std::size_t tool_index, const char* mode,
                     const char* size) {
  const Files& all = files();
  const Tool& tool = tools(QPF_TOOL_PATH)[tool_index];
  const Path& pristine = all.pristine.at(size);
  const Path working = all.folder.path() / "core_user_1.dat";
  const std::string name = figure_name(tool.name, mode, size);
  // Every file the tool writes is on the disk before its turn starts, as an
  // account file and its backup from an earlier day are: a file written just
  // before a turn would make that turn wait for its write-back, which the
  // tool's turn, right after the working file is restored, would pay and the
  // copies' would not.
  const std::vector<Path> written = {working,
                                     all.folder.path() / "core_user_1.dat.before-probe-formations"};
  const bool edits = std::string_view(mode) != "list";
  const auto run_tool = [&] {
    qpf::bench::copy_over(pristine, working);
    qpf::bench::settle(written);
    const Finished run =
        edits ? run_process({tool.path, mode, all.package.string(), working.string()})
              : run_process({tool.path, mode, working.string()});
    record(name, run);
    return run.seconds;
  };
  const auto run_copies = [&](const char* floor, bool synced) {
    const Finished copies = two_copies(pristine, synced);
    record(floor_name(floor, size), copies);
    return copies.seconds;
  };
  const std::vector<std::function<double()>> sides = {
      run_tool, [&] { return run_copies(kPlainCopies, false); },
      [&] { return run_copies(kSyncedCopies, true); }};
  PairedTimes& plain = rounds_of(name, kPlainCopies);
  PairedTimes& synced = rounds_of(name, kSyncedCopies);
  std::size_t round = 0;
  for (auto _ : state) {
    const std::vector<double> seconds = qpf::bench::interleaved_round(round++, sides);
    state.SetIterationTime(seconds[0]);
    plain.tool.push_back(seconds[0]);
    plain.baseline.push_back(seconds[1]);
    synced.tool.push_back(seconds[0]);
    synced.baseline.push_back(seconds[2]);
  }
  const double floor = figures().best_seconds.at(floor_name(kPlainCopies, size));
  state.counters["x_two_copies"] = figures().best_seconds.at(name) / floor;
  state.counters["median_x_two_copies"] = plain.pair_ratio();
  state.counters["median_x_synced"] = synced.pair_ratio();
  state.counters["peak_x_file"] = figures().peak_bytes.at(name) / figures().file_bytes.at(size);
}

// ---- Summary ----------------------------------------------------------------------

// The peak of `name` on `size` above the same command on the smallest file,
// which holds the program, its libraries and the files' handling, as a
// multiple of the file; negative when that one was not measured.
double peak_above_floor(const Tool& tool, const char* mode, const char* size) {
  const auto peak = figures().peak_bytes.find(figure_name(tool.name, mode, size));
  const auto floor = figures().peak_bytes.find(figure_name(tool.name, mode, sizes()[0].label));
  if (peak == figures().peak_bytes.end() || floor == figures().peak_bytes.end()) return -1;
  return (peak->second - floor->second) / figures().file_bytes.at(size);
}

void print_size(const Size& size) {
  const auto floor = figures().best_seconds.find(floor_name(kPlainCopies, size.label));
  if (floor == figures().best_seconds.end()) return;
  std::printf("  %s file (%.2f MiB): two cp best %.2f ms, two cp + sync best %.2f ms\n", size.label,
              figures().file_bytes.at(size.label) / kMiB, floor->second * 1e3,
              figures().best_seconds.at(floor_name(kSyncedCopies, size.label)) * 1e3);
  for (const Tool& tool : tools(QPF_TOOL_PATH)) {
    for (const char* mode : kModes) {
      const std::string name = figure_name(tool.name, mode, size.label);
      const auto best = figures().best_seconds.find(name);
      if (best == figures().best_seconds.end()) continue;
      const double peak = figures().peak_bytes.at(name);
      std::printf(
          "    %-8s %-7s best %9.2f ms = x%6.2f of two cp; peak %8.1f MiB = x%5.2f of the file",
          tool.name.c_str(), mode, best->second * 1e3, best->second / floor->second, peak / kMiB,
          peak / figures().file_bytes.at(size.label));
      if (&size != &sizes()[0]) {
        std::printf(", x%5.2f above the %s run", peak_above_floor(tool, mode, size.label),
                    sizes()[0].label);
      }
      std::printf("\n");
      std::printf("      against two cp:        %s\n",
                  rounds_of(name, kPlainCopies).describe().c_str());
      std::printf("      against two cp + sync: %s\n",
                  rounds_of(name, kSyncedCopies).describe().c_str());
    }
  }
}

void print_summary() {
  if (figures().best_seconds.empty()) return;
  std::fflush(stdout);
  std::printf(
      "\nSummary (whole processes; against each floor: both medians, the median of the rounds' "
      "ratios [their spread], the ratio of the medians)\n");
  for (const Size& size : sizes()) print_size(size);
  const auto large_file = figures().file_bytes.find("80MiB");
  const auto small_file = figures().file_bytes.find("5MiB");
  if (large_file == figures().file_bytes.end() || small_file == figures().file_bytes.end()) return;
  std::printf("  growth, 80MiB against 5MiB (x%.2f the file), best times:\n",
              large_file->second / small_file->second);
  for (const Tool& tool : tools(QPF_TOOL_PATH)) {
    for (const char* mode : kModes) {
      const auto large = figures().best_seconds.find(figure_name(tool.name, mode, "80MiB"));
      const auto small = figures().best_seconds.find(figure_name(tool.name, mode, "5MiB"));
      if (large == figures().best_seconds.end() || small == figures().best_seconds.end()) continue;
      std::printf("    %-8s %-7s x%6.2f the time\n", tool.name.c_str(), mode,
                  large->second / small->second);
    }
  }
  std::fflush(stdout);
}

void write_files_to(const char* folder) {
  const Files& all = files();
  std::filesystem::copy_file(all.package, Path(folder) / "package.json");
  for (const auto& [label, path] : all.pristine) {
    std::filesystem::copy_file(path, Path(folder) / path.filename());
  }
  std::exit(0);
}

const bool kRegistered = [] {
  if (const char* folder = std::getenv("QPF_PROCESS_BENCH_FILES")) write_files_to(folder);
  for (std::size_t t = 0; t < tools(QPF_TOOL_PATH).size(); ++t) {
    for (const Size& size : sizes()) {
      for (const char* mode : kModes) {
        benchmark::RegisterBenchmark(
            figure_name(tools(QPF_TOOL_PATH)[t].name, mode, size.label).c_str(),
            [t, mode, label = size.label](benchmark::State& state) {
              BM_WholeProcess(state, t, mode, label);
            })
            ->Iterations(size.rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  figures();
  qpf::bench::paired_times();  // made before the summary is registered, so that they outlive it
  std::atexit(print_summary);
  return true;
}();

}  // namespace
