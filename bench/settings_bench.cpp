// Costs of the account settings operations on files of realistic size:
//
// - loading a file and reading its custom formations, with 20,000 and
//   200,000 entries in the formations dictionary (time must grow linearly:
//   "x_20000" near 10), and the typed JSON rendering alone on the same value;
// - one apply of the embedded package (replace, as install does) to account
//   files of about 1 MiB and 16 MiB, against two system copies of the same
//   file (the backup and the rewrite: "x_os_copy"), and the 16 MiB apply
//   against the 1 MiB one ("x_1MiB", near the ratio of the file sizes);
// - the peak resident memory of those applies as a multiple of the file
//   size, measured in a fresh child process of this program;
// - the steps of an apply one by one (read, decode, render, ..., drop tree),
//   to show which of them grows faster than the file.
//
// Times are the best iteration. A summary of the ratios, all measured in this
// run, follows the table.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "marshal/json/typed_json.hpp"
#include "marshal/reader.hpp"
#include "marshal/writer.hpp"
#include "package/package.hpp"
#include "settings/account_file.hpp"
#include "settings/apply.hpp"
#include "settings/backups.hpp"
#include "settings/formations.hpp"
#include "support/account_files.hpp"
#include "support/smoke.hpp"
#include "support/timing.hpp"

namespace {

using qpf::bench::ScratchFolder;
using qpf::platform::Path;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// The unit of the account files' sizes below ("1", "16"): a MiB, or 4 KiB in
// a smoke run.
const std::int64_t kSizeUnit = qpf::bench::full_or_smoke<std::int64_t>(kMiB, 4096);

// A child started to measure its peak memory finds its task here:
// "idle", "decode:<path>" (read and decode), "load:<path>" (load_account) or
// "apply:<path>" (the embedded package, replacing).
constexpr const char* kChildTaskVariable = "QPF_SETTINGS_BENCH_CHILD";
constexpr const char* kChildBenchmark = "settings_bench_child";
// The child writes its peak resident size in bytes to this file descriptor.
constexpr const char* kChildReportVariable = "QPF_SETTINGS_BENCH_REPORT_FD";
// The status of a child that did its task; a child whose task never ran (the
// benchmark library found nothing to run) ends with 0 and must not count.
constexpr int kChildDone = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "settings bench: %s\n", what.c_str());
  std::abort();
}

// The value of a step that cannot fail on the files this program makes.
template <typename T, typename E>
T or_die(qpf::Expected<T, E> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().text());
  return std::move(result).value();
}

// ---- Figures of this run ----------------------------------------------------

using qpf::bench::figures;

using qpf::bench::timed;

// ---- Files --------------------------------------------------------------------

const ScratchFolder& scratch() {
  static const ScratchFolder folder;
  return folder;
}

// The file holding only a formations dictionary of `entries` entries.
const Path& formations_file(std::int64_t entries) {
  static std::map<std::int64_t, Path> files;
  auto it = files.find(entries);
  if (it == files.end()) {
    const auto stream = qpf::bench::formations_only_stream(static_cast<std::size_t>(entries));
    figures().file_bytes["formations/" + std::to_string(entries)] =
        static_cast<double>(stream.size());
    const Path file = scratch().write("formations_" + std::to_string(entries) + ".dat", stream);
    it = files.emplace(entries, file).first;
  }
  return it->second;
}

// The untouched account file of about `mib` MiB; applies work on copies.
const Path& pristine_account(std::int64_t mib) {
  static std::map<std::int64_t, Path> files;
  auto it = files.find(mib);
  if (it == files.end()) {
    const auto stream = qpf::bench::account_stream(static_cast<std::size_t>(mib * kSizeUnit));
    figures().file_bytes["account/" + std::to_string(mib)] = static_cast<double>(stream.size());
    const Path file = scratch().write("pristine_" + std::to_string(mib) + ".dat", stream);
    it = files.emplace(mib, file).first;
  }
  return it->second;
}

Path working_account(std::int64_t mib) {
  return scratch().path() / ("core_user_" + std::to_string(mib) + ".dat");
}

const std::vector<qpf::package::Formation>& embedded_formations() {
  static const std::vector<qpf::package::Formation> formations = [] {
    auto package = qpf::package::load_embedded_package();
    if (!package) die(package.error());
    return package->formations;
  }();
  return formations;
}

qpf::settings::LoadedAccount load_or_die(const Path& file) {
  auto loaded = qpf::settings::load_account(file);
  if (!loaded) die(loaded.error());
  return std::move(*loaded);
}

// Each benchmark of a large case also times the small case (and an apply its
// floor) between its own iterations, outside its reported time, so that both
// sides of a ratio are best figures taken under the same load of the machine.
const std::int64_t kFewEntries = qpf::bench::full_or_smoke<std::int64_t>(20000, 20);
const std::int64_t kManyEntries = qpf::bench::full_or_smoke<std::int64_t>(200000, 200);
constexpr std::int64_t kSmallMiB = 1;
const int kCompanionRuns = qpf::bench::rounds(3);

void report_ratio(benchmark::State& state, const std::string& counter, const std::string& name,
                  const std::string& base_name) {
  const double* value = figures().best(name);
  const double* base = figures().best(base_name);
  if (value != nullptr && base != nullptr) state.counters[counter] = *value / *base;
}

// ---- Loading and reading formations ------------------------------------------

double time_load_read(std::int64_t entries) {
  const Path& file = formations_file(entries);
  std::size_t read = 0;
  const double seconds = timed([&] {
    auto loaded = load_or_die(file);
    auto formations = qpf::settings::read_custom_formations(loaded.tree);
    read = formations.size();
    benchmark::DoNotOptimize(formations);
  });
  if (read != static_cast<std::size_t>(entries)) die("formations read: " + std::to_string(read));
  figures().record_best("load_read/" + std::to_string(entries), seconds);
  return seconds;
}

void BM_LoadAndReadFormations(benchmark::State& state) {
  const std::int64_t entries = state.range(0);
  for (auto _ : state) {
    state.SetIterationTime(time_load_read(entries));
    for (int i = 0; entries != kFewEntries && i < kCompanionRuns; ++i) time_load_read(kFewEntries);
  }
  const std::string name = "load_read/" + std::to_string(entries);
  state.counters["ns_per_entry"] = *figures().best(name) * 1e9 / static_cast<double>(entries);
  if (entries != kFewEntries) {
    report_ratio(state, "x_20000", name, "load_read/" + std::to_string(kFewEntries));
  }
}
BENCHMARK(BM_LoadAndReadFormations)
    ->Arg(kFewEntries)
    ->Iterations(qpf::bench::rounds(8))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndReadFormations)
    ->Arg(kManyEntries)
    ->Iterations(qpf::bench::rounds(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

qpf::marshal::MarshalTree decoded_formations(std::int64_t entries) {
  auto bytes = or_die(qpf::platform::read_file(formations_file(entries)), "read");
  return std::move(or_die(qpf::marshal::decode_marshal(std::move(bytes)), "decode").tree);
}

double time_to_json(const qpf::marshal::MarshalTree& value, std::int64_t entries) {
  const double seconds = timed([&] {
    auto json = qpf::marshal::value_to_json(value.root());
    benchmark::DoNotOptimize(json);
  });
  figures().record_best("to_json/" + std::to_string(entries), seconds);
  return seconds;
}

// The rendering step of the load alone, on the decoded value.
void BM_FormationsToJson(benchmark::State& state) {
  const std::int64_t entries = state.range(0);
  const auto value = decoded_formations(entries);
  const auto few =
      entries != kFewEntries ? decoded_formations(kFewEntries) : qpf::marshal::MarshalTree();
  for (auto _ : state) {
    state.SetIterationTime(time_to_json(value, entries));
    for (int i = 0; entries != kFewEntries && i < kCompanionRuns; ++i) {
      time_to_json(few, kFewEntries);
    }
  }
  const std::string name = "to_json/" + std::to_string(entries);
  state.counters["ns_per_entry"] = *figures().best(name) * 1e9 / static_cast<double>(entries);
  if (entries != kFewEntries) {
    report_ratio(state, "x_20000", name, "to_json/" + std::to_string(kFewEntries));
  }
}
BENCHMARK(BM_FormationsToJson)
    ->Arg(kFewEntries)
    ->Iterations(qpf::bench::rounds(8))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormationsToJson)
    ->Arg(kManyEntries)
    ->Iterations(qpf::bench::rounds(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Applying the embedded package ---------------------------------------------

// The physical floor of an apply: the system copies the file once for the
// backup, and the rewrite writes about as many bytes again.
double time_copy_twice(std::int64_t mib) {
  const Path& pristine = pristine_account(mib);
  const Path target = working_account(mib);
  const Path backup = qpf::settings::backup_path_for(target);
  const double seconds = timed([&] {
    qpf::bench::copy_over(pristine, backup);
    qpf::bench::copy_over(pristine, target);
  });
  figures().record_best("os_copy/" + std::to_string(mib), seconds);
  return seconds;
}

// One apply to a fresh copy of the account file; the copy is not timed.
double time_apply(std::int64_t mib) {
  const std::vector<Path> targets{working_account(mib)};
  qpf::bench::copy_over(pristine_account(mib), targets.front());
  const auto& formations = embedded_formations();
  qpf::Result<void> done;
  const double seconds =
      timed([&] { done = qpf::settings::apply_package(formations, targets, true, {}); });
  if (!done) die("apply: " + done.error());
  figures().record_best("apply/" + std::to_string(mib), seconds);
  return seconds;
}

void BM_OsCopyTwice(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  for (auto _ : state) state.SetIterationTime(time_copy_twice(mib));
  state.SetBytesProcessed(
      state.iterations() * 2 *
      static_cast<std::int64_t>(figures().file_bytes["account/" + std::to_string(mib)]));
}

void BM_ApplyEmbeddedPackage(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  for (auto _ : state) {
    state.SetIterationTime(time_apply(mib));
    time_copy_twice(mib);
    for (int i = 0; mib != kSmallMiB && i < kCompanionRuns; ++i) {
      time_apply(kSmallMiB);
      time_copy_twice(kSmallMiB);
    }
  }
  const std::string size = std::to_string(mib);
  report_ratio(state, "x_os_copy", "apply/" + size, "os_copy/" + size);
  if (mib != kSmallMiB) report_ratio(state, "x_1MiB", "apply/" + size, "apply/1");
}

BENCHMARK(BM_OsCopyTwice)
    ->Arg(1)
    ->Iterations(qpf::bench::rounds(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyEmbeddedPackage)
    ->Arg(kSmallMiB)
    ->Iterations(qpf::bench::rounds(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OsCopyTwice)
    ->Arg(16)
    ->Iterations(qpf::bench::rounds(8))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyEmbeddedPackage)
    ->Arg(16)
    ->Iterations(qpf::bench::rounds(6))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The steps of an apply in its own order, each timed alone, to tell which of
// them grows faster than the file. What is alive at each step is what the
// apply holds then, so the allocator sees the same load: rendering takes the
// decoded value over and rebuilding the tree, freeing each as they go, as
// loading and saving do. Counters are the best milliseconds of each step;
// the summary lists them in order.
constexpr const char* kApplySteps[] = {"read",   "decode",   "render", "drop value",
                                       "backup", "rebuild",  "encode", "drop rebuilt",
                                       "write",  "drop tree"};

// Returns the sum of the step times.
double time_steps(std::int64_t mib) {
  const Path& pristine = pristine_account(mib);
  const Path target = working_account(mib);
  const Path backup = qpf::settings::backup_path_for(target);
  const std::string key = "/" + std::to_string(mib);
  double total = 0;
  const auto step = [&](const char* name, auto&& body) {
    const double seconds = timed(body);
    figures().record_best(name + key, seconds);
    total += seconds;
  };
  qpf::bench::copy_over(pristine, target);
  std::string bytes;
  step("read", [&] { bytes = or_die(qpf::platform::read_file(target), "read"); });
  qpf::marshal::DecodedStream decoded;
  step("decode",
       [&] { decoded = or_die(qpf::marshal::decode_marshal(std::move(bytes)), "decode"); });
  bytes = std::string();
  qpf::marshal::JsonValue tree;
  step("render",
       [&] { tree = *qpf::marshal::value_to_json_within(decoded.tree.root(), SIZE_MAX); });
  step("drop value", [&] { decoded = {}; });
  step("backup", [&] { qpf::bench::copy_over(target, backup); });
  qpf::marshal::MarshalTree rebuilt;
  step("rebuild", [&] { rebuilt = or_die(qpf::marshal::json_to_value(tree), "rebuild"); });
  std::string encoded;
  step("encode", [&] {
    encoded = or_die(qpf::marshal::encode_marshal(rebuilt.root(), {.checksum = true}), "encode");
  });
  step("drop rebuilt", [&] { rebuilt = {}; });
  step("write", [&] {
    if (!qpf::platform::write_file(target, encoded)) die("write " + target.string());
  });
  step("drop tree", [&] { tree = {}; });
  return total;
}

void BM_ApplySteps(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  const std::string key = "/" + std::to_string(mib);
  for (auto _ : state) {
    state.SetIterationTime(time_steps(mib));
    for (int i = 0; mib != kSmallMiB && i < kCompanionRuns; ++i) time_steps(kSmallMiB);
  }
  for (const char* name : kApplySteps) {
    std::string counter = name;
    std::replace(counter.begin(), counter.end(), ' ', '_');
    state.counters[counter + "_ms"] = *figures().best(name + key) * 1e3;
  }
}
BENCHMARK(BM_ApplySteps)
    ->Arg(1)
    ->Iterations(qpf::bench::rounds(10))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplySteps)
    ->Arg(16)
    ->Iterations(qpf::bench::rounds(4))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Peak memory, in child processes ----------------------------------------------

// The peak resident size of this process in bytes: VmHWM, which belongs to
// the program image and, unlike ru_maxrss, does not carry over the peak of
// the process that was replaced by exec.
double own_peak_bytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib * 1024.0;
}

// Starts this program again with `task` and returns the peak resident size
// that the child reports through a pipe. A fresh program, not a fork alone,
// so that memory this process already holds neither counts nor gets reused
// unseen.
double child_peak_bytes(const std::string& task) {
  int report[2];
  if (pipe(report) != 0) die("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    close(report[0]);
    setenv(kChildTaskVariable, task.c_str(), 1);
    setenv(kChildReportVariable, std::to_string(report[1]).c_str(), 1);
    // The benchmark library's own lines from the child are noise here.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const std::string filter = std::string("--benchmark_filter=^") + kChildBenchmark + "/";
    execl("/proc/self/exe", "settings_bench", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(report[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(report[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) die("waitpid failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != kChildDone || text.empty()) {
    die("child failed: " + task);
  }
  return std::stod(text);
}

void BM_PeakMemory(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  const Path& pristine = pristine_account(mib);
  const Path target = working_account(mib);
  const std::string key = std::to_string(mib);
  const double file = figures().file_bytes["account/" + key];
  for (auto _ : state) {
    const double idle = child_peak_bytes("idle");
    const double decode = child_peak_bytes("decode:" + pristine.string()) - idle;
    const double load = child_peak_bytes("load:" + pristine.string()) - idle;
    qpf::bench::copy_over(pristine, target);
    const double apply = child_peak_bytes("apply:" + target.string()) - idle;
    figures().peak_bytes["decode/" + key] = decode;
    figures().peak_bytes["load/" + key] = load;
    figures().peak_bytes["apply/" + key] = apply;
    state.counters["decode_x_file"] = decode / file;
    state.counters["load_MiB"] = load / static_cast<double>(kMiB);
    state.counters["load_x_file"] = load / file;
    state.counters["apply_MiB"] = apply / static_cast<double>(kMiB);
    state.counters["apply_x_file"] = apply / file;
  }
}
BENCHMARK(BM_PeakMemory)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

// What a child started by child_peak_bytes does, then it ends at once.
void run_child_task(benchmark::State& state) {
  for (auto _ : state) {
    const std::string task = std::getenv(kChildTaskVariable);
    const auto& formations = embedded_formations();
    if (task.starts_with("decode:")) {
      auto bytes = qpf::platform::read_file(Path(task.substr(7)));
      if (!bytes) _exit(1);
      auto decoded = qpf::marshal::decode_marshal(*bytes);
      benchmark::DoNotOptimize(decoded);
    } else if (task.starts_with("load:")) {
      auto loaded = load_or_die(Path(task.substr(5)));
      benchmark::DoNotOptimize(loaded);
    } else if (task.starts_with("apply:")) {
      const std::vector<Path> targets{Path(task.substr(6))};
      if (!qpf::settings::apply_package(formations, targets, true, {})) _exit(1);
    }
    const std::string peak = std::to_string(own_peak_bytes());
    const int fd = std::atoi(std::getenv(kChildReportVariable));
    if (write(fd, peak.data(), peak.size()) != static_cast<ssize_t>(peak.size())) _exit(1);
    _exit(kChildDone);
  }
}

// ---- Summary ----------------------------------------------------------------------

void print_ratio(const char* what, const std::string& name, const std::string& base_name,
                 const char* expected) {
  const double* value = figures().best(name);
  const double* base = figures().best(base_name);
  if (value == nullptr || base == nullptr) return;
  std::printf("  %-44s %9.2f ms / %9.2f ms = x%6.2f  (%s)\n", what, *value * 1e3, *base * 1e3,
              *value / *base, expected);
}

void print_steps() {
  if (figures().best("decode/1") == nullptr || figures().best("decode/16") == nullptr) return;
  std::printf("  steps of an apply                   1 MiB       16 MiB     ratio\n");
  double small_total = 0;
  double large_total = 0;
  for (const char* step : kApplySteps) {
    const double small = *figures().best(std::string(step) + "/1");
    const double large = *figures().best(std::string(step) + "/16");
    small_total += small;
    large_total += large;
    std::printf("    %-26s %9.2f ms %9.2f ms  x%6.2f\n", step, small * 1e3, large * 1e3,
                large / small);
  }
  std::printf("    %-26s %9.2f ms %9.2f ms  x%6.2f\n", "all", small_total * 1e3, large_total * 1e3,
              large_total / small_total);
}

void print_summary() {
  const qpf::bench::RunFigures& all = figures();
  if (all.best_seconds.empty() && all.peak_bytes.empty()) return;
  std::fflush(stdout);
  std::printf("\nSummary (best times of this run)\n");
  const std::string few = std::to_string(kFewEntries);
  const std::string many = std::to_string(kManyEntries);
  const auto wide = all.file_bytes.find("formations/" + many);
  const auto narrow = all.file_bytes.find("formations/" + few);
  if (wide != all.file_bytes.end() && narrow != all.file_bytes.end()) {
    std::printf("  formations files: %.2f MiB and %.2f MiB\n",
                narrow->second / static_cast<double>(kMiB),
                wide->second / static_cast<double>(kMiB));
  }
  const std::string wide_vs_narrow = many + " vs " + few;
  print_ratio(("load+read formations, " + wide_vs_narrow).c_str(), "load_read/" + many,
              "load_read/" + few, "linear: near 10");
  print_ratio(("typed JSON alone, " + wide_vs_narrow).c_str(), "to_json/" + many, "to_json/" + few,
              "linear: near 10");
  print_ratio("apply 1 MiB vs two system copies", "apply/1", "os_copy/1", "the floor is x1");
  print_ratio("apply 16 MiB vs two system copies", "apply/16", "os_copy/16", "the floor is x1");
  const auto small = all.file_bytes.find("account/1");
  const auto large = all.file_bytes.find("account/16");
  if (small != all.file_bytes.end() && large != all.file_bytes.end()) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "file sizes: x%.2f", large->second / small->second);
    print_ratio("apply 16 MiB vs apply 1 MiB", "apply/16", "apply/1", expected);
  }
  print_steps();
  for (const char* mib : {"1", "16"}) {
    for (const char* step : {"decode", "load", "apply"}) {
      const auto peak = all.peak_bytes.find(std::string(step) + "/" + mib);
      if (peak == all.peak_bytes.end()) continue;
      const double file = all.file_bytes.at(std::string("account/") + mib);
      std::printf("  peak memory of %-6s on %2s MiB %16.1f MiB = x%5.1f of the file (%.2f MiB)\n",
                  step, mib, peak->second / static_cast<double>(kMiB), peak->second / file,
                  file / static_cast<double>(kMiB));
    }
  }
  std::fflush(stdout);
}

// A child registers only its task; the parent prints the summary at exit.
const bool kStarted = [] {
  if (std::getenv(kChildTaskVariable) != nullptr) {
    benchmark::RegisterBenchmark(kChildBenchmark, run_child_task)->Iterations(1);
  } else {
    // Made before the handler is registered, so that it outlives the handler.
    figures();
    std::atexit(print_summary);
  }
  return true;
}();

}  // namespace
