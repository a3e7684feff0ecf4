// The drive scan over one synthetic tree of about 300,000 entries.
//
// Natively, against GNU find: `find ROOT -name 'core_user_*.dat'` reads the
// same folders with one listing each and no per-entry metadata query, so it
// is the yardstick. The "ratio" counter is scan time / find time, for the
// walk on 1, 2, 4 and 8 threads and for scan_folders itself (the threads
// the machine gets).
//
// In the Windows build (run under Wine by scripts/bench.sh), which has no
// Google Benchmark: the walk on the threads the machine gets against the
// walk on one thread, on the same tree; "ratio" is threads / one thread.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/drive_scan_impl.hpp"
#include "support/smoke.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

// Folders per folder, three levels deep: 8,000 leaf folders.
const int kFanOut = qpf::bench::full_or_smoke(20, 2);
const int kFilesPerLeaf = qpf::bench::full_or_smoke(35, 3);
constexpr int kAccountFileEvery = 997;  // a leaf folder in so many holds an account file

struct Tree {
  fs::path root;
  std::size_t account_files = 0;
  std::size_t entries = 0;
};

#ifdef _WIN32
void create_empty_file(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

fs::path fresh_folder() {
  const fs::path folder =
      fs::temp_directory_path() / ("qpf-scan-bench-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}
#else
void create_empty_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
}

fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "qpf-scan-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}
#endif

void fill_leaf(const fs::path& leaf, int leaf_number, Tree& tree) {
  for (int f = 0; f < kFilesPerLeaf; ++f) {
    create_empty_file(leaf / ("data_file_" + std::to_string(f) + ".bin"));
  }
  tree.entries += kFilesPerLeaf;
  if (leaf_number % kAccountFileEvery == 0) {
    create_empty_file(leaf / ("core_user_" + std::to_string(leaf_number) + ".dat"));
    create_empty_file(leaf / "core_user_copy.dat");  // the scan does not take this one
    tree.entries += 2;
    ++tree.account_files;
  }
}

Tree build_tree() {
  Tree tree;
  tree.root = fresh_folder();
  int leaf_number = 0;
  for (int a = 0; a < kFanOut; ++a) {
    for (int b = 0; b < kFanOut; ++b) {
      for (int c = 0; c < kFanOut; ++c) {
        const fs::path leaf = tree.root / ("top_" + std::to_string(a)) /
                              ("middle folder " + std::to_string(b)) /
                              ("leaf_" + std::to_string(c));
        fs::create_directories(leaf);
        fill_leaf(leaf, leaf_number++, tree);
      }
    }
  }
  tree.entries += kFanOut + kFanOut * kFanOut + kFanOut * kFanOut * kFanOut;
  return tree;
}

const Tree& tree() {
  static const Tree built = build_tree();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(built.root, ignored);
    }
  } cleanup;
  return built;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#ifdef _WIN32
}  // namespace

// With a folder argument, times the walks over that tree instead of building one.
int main(int argc, char** argv) {
  using qpf::discovery::detail::scan_folders_on;
  const Tree given{argc > 1 ? fs::path(argv[1]) : fs::path(), 0, 0};
  const Tree& t = argc > 1 ? given : tree();
  const unsigned machine = qpf::discovery::detail::scan_threads();
  std::vector<unsigned> counts{1, 2, 4, 8};
  if (std::find(counts.begin(), counts.end(), machine) == counts.end()) counts.push_back(machine);
  // Warm the caches; every walk must find what the walk on one thread finds.
  const std::vector<qpf::platform::FoundFile> expected = scan_folders_on({t.root}, 1);
  if (argc == 1 && expected.size() != t.account_files) {
    std::fputs("the warm-up run failed\n", stderr);
    return 1;
  }
  const int kRounds = qpf::bench::rounds(5);
  std::vector<double> totals(counts.size(), 0.0);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::vector<qpf::platform::FoundFile> found = scan_folders_on({t.root}, counts[i]);
      totals[i] += seconds_since(start);
      if (found != expected) {
        std::fputs("the walks found different files\n", stderr);
        return 1;
      }
    }
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::printf(
        "BM_WindowsScanVersusOneThread/threads:%u%s entries=%zu rounds=%d ms=%.1f ratio=%.3f\n",
        counts[i], counts[i] == machine ? " (scan_folders)" : "", t.entries, kRounds,
        totals[i] * 1000 / kRounds, totals[i] / totals[0]);
  }
  return 0;
}
#else
// Runs find over the tree with its output thrown away; false if it failed.
bool run_find(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "find", name_flag = "-name", pattern = "core_user_*.dat";
  std::string root_text = root.string();
  char* argv[] = {program.data(), root_text.data(), name_flag.data(), pattern.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// state.range(0): the walk's threads; 0 for scan_folders itself.
void BM_ScanRootsVersusFind(benchmark::State& state) {
  const Tree& t = tree();
  const auto scan = [&state, &t] {
    const auto threads = static_cast<unsigned>(state.range(0));
    return threads == 0 ? qpf::discovery::scan_folders({t.root})
                        : qpf::discovery::detail::scan_folders_on({t.root}, threads);
  };
  // Warm the file system caches for both.
  if (scan().size() != t.account_files || !run_find(t.root)) {
    state.SkipWithError("the warm-up run failed");
    return;
  }
  double scan_total = 0;
  double find_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto found = scan();
    const double scan_seconds = seconds_since(start);
    benchmark::DoNotOptimize(found);
    start = std::chrono::steady_clock::now();
    if (!run_find(t.root)) {
      state.SkipWithError("find failed");
      return;
    }
    find_total += seconds_since(start);
    scan_total += scan_seconds;
    state.SetIterationTime(scan_seconds);
  }
  state.counters["entries"] = static_cast<double>(t.entries);
  state.counters["scan_ms"] = scan_total * 1000 / static_cast<double>(state.iterations());
  state.counters["find_ms"] = find_total * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = scan_total / find_total;
}
BENCHMARK(BM_ScanRootsVersusFind)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(qpf::bench::rounds(10));

}  // namespace
#endif
