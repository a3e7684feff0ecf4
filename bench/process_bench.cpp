// The tool as a whole process, the way a player runs it: `apply` and
// `replace` of a one-formation package on account files of about 500 KiB
// and 5 MiB, each against its floor, two system copies of the same file
// (`cp`, the backup and the rewrite), timed in the same run ("x_two_copies").
// The peak resident memory of the tool's process is reported as a multiple
// of the file, also for an 80 MiB file ("peak_x_file").
//
// The tool measured is the one built beside this program; QPF_BASELINE_TOOL
// names another build of it to measure in the same run, so that before and
// after share the machine's load. Times are the best iteration. A summary
// follows the table, with the median of each run's time against the two
// copies beside it. With QPF_PROCESS_BENCH_FILES naming a folder, the
// program only writes its package and account files there and ends.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.hpp"
#include "support/account_files.hpp"
#include "support/processes.hpp"
#include "support/timing.hpp"

namespace {

using qpf::bench::Finished;
using qpf::bench::run_process;
using qpf::bench::ScratchFolder;
using qpf::bench::Tool;
using qpf::bench::tools;
using qpf::platform::Path;

constexpr double kMiB = 1024.0 * 1024.0;

struct Size {
  const char* label;
  std::size_t bytes;
};
// 1 KiB shows the process's own floor; 80 MiB is 16 times 5 MiB, which the
// growth lines of the summary compare.
constexpr Size kSizes[] = {
    {"1KiB", 1024}, {"500KiB", 500 * 1024}, {"5MiB", 5 << 20}, {"80MiB", 80 << 20}};
constexpr const char* kModes[] = {"apply", "replace", "list"};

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
    for (const Size& size : kSizes) {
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
      for (const Size& size : kSizes) {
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

// Two system copies of the file: the floor of an apply, which copies the
// file to its backup and writes it once.
Finished two_copies(const Path& pristine) {
  const Path folder = pristine.parent_path();
  const Finished first = run_process({"/bin/cp", pristine.string(), (folder / "copy_1").string()});
  const Finished second = run_process({"/bin/cp", pristine.string(), (folder / "copy_2").string()});
  return {first.seconds + second.seconds, std::max(first.peak_bytes, second.peak_bytes)};
}

std::string figure_name(const std::string& tool, const char* mode, const char* size) {
  return tool + "/" + mode + "/" + size;
}

void BM_WholeProcess(benchmark::State& state, std::size_t tool_index, const char* mode,
                     const char* size) {
  const Files& all = files();
  const Tool& tool = tools(QPF_TOOL_PATH)[tool_index];
  const Path& pristine = all.pristine.at(size);
  const Path working = all.folder.path() / "core_user_1.dat";
  const std::string name = figure_name(tool.name, mode, size);
  // Every file either side writes is on the disk before its turn starts, as
  // an account file and its backup from an earlier day are: a file written
  // just before a turn would make that turn wait for its write-back, which
  // the tool's turn, right after the working file is restored, would pay
  // and the copies' would not.
  const std::vector<Path> written = {working,
                                     all.folder.path() / "core_user_1.dat.before-probe-formations",
                                     all.folder.path() / "copy_1", all.folder.path() / "copy_2"};
  for (auto _ : state) {
    qpf::bench::copy_over(pristine, working);
    qpf::bench::settle(written);
    const bool edits = std::string_view(mode) != "list";
    const Finished run =
        edits ? run_process({tool.path, mode, all.package.string(), working.string()})
              : run_process({tool.path, mode, working.string()});
    state.SetIterationTime(run.seconds);
    record(name, run);
    qpf::bench::settle(written);
    const Finished copies = two_copies(pristine);
    record(std::string("two_copies/") + size, copies);
    figures().ratios[name].push_back(run.seconds / copies.seconds);
  }
  const double floor = figures().best_seconds.at(std::string("two_copies/") + size);
  state.counters["x_two_copies"] = figures().best_seconds.at(name) / floor;
  state.counters["median_x_two_copies"] = figures().median_ratio(name);
  state.counters["peak_x_file"] = figures().peak_bytes.at(name) / figures().file_bytes.at(size);
}

// ---- Summary ----------------------------------------------------------------------

void print_summary() {
  if (figures().best_seconds.empty()) return;
  std::fflush(stdout);
  std::printf("\nSummary (best times of this run, whole processes)\n");
  for (const Size& size : kSizes) {
    const auto floor = figures().best_seconds.find(std::string("two_copies/") + size.label);
    if (floor == figures().best_seconds.end()) continue;
    std::printf("  %s file (%.2f MiB): two copies %.2f ms\n", size.label,
                figures().file_bytes.at(size.label) / kMiB, floor->second * 1e3);
    for (const Tool& tool : tools(QPF_TOOL_PATH)) {
      for (const char* mode : kModes) {
        const std::string name = figure_name(tool.name, mode, size.label);
        const auto best = figures().best_seconds.find(name);
        if (best == figures().best_seconds.end()) continue;
        const double peak = figures().peak_bytes.at(name);
        std::printf(
            "    %-8s %-7s %9.2f ms = x%6.2f of two copies (median run x%6.2f); peak %8.1f MiB "
            "= x%5.2f of the file\n",
            tool.name.c_str(), mode, best->second * 1e3, best->second / floor->second,
            figures().median_ratio(name), peak / kMiB, peak / figures().file_bytes.at(size.label));
      }
    }
  }
  const auto large_file = figures().file_bytes.find("80MiB");
  const auto small_file = figures().file_bytes.find("5MiB");
  if (large_file == figures().file_bytes.end() || small_file == figures().file_bytes.end()) return;
  std::printf("  growth, 80MiB against 5MiB (x%.2f the file):\n",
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
    for (const Size& size : kSizes) {
      for (const char* mode : kModes) {
        const bool huge = size.bytes > (16u << 20);
        auto* bench = benchmark::RegisterBenchmark(
            figure_name(tools(QPF_TOOL_PATH)[t].name, mode, size.label).c_str(),
            [t, mode, label = size.label](benchmark::State& state) {
              BM_WholeProcess(state, t, mode, label);
            });
        bench->Iterations(huge                      ? 5
                          : size.bytes > (1u << 20) ? 8
                                                    : 20)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  figures();
  std::atexit(print_summary);
  return true;
}();

}  // namespace
