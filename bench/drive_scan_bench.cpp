// The drive scan against GNU find over one synthetic tree of about 300,000
// entries: `find ROOT -name 'core_user_*.dat'` reads the same folders with
// one listing each and no per-entry metadata query, so it is the yardstick.
// The "ratio" counter is scan time / find time; 1.0 or less is the goal.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFanOut = 20;             // folders per folder, three levels deep
constexpr int kFilesPerLeaf = 35;       // 8,000 leaf folders
constexpr int kAccountFileEvery = 997;  // a leaf folder in so many holds an account file

struct Tree {
  fs::path root;
  std::size_t account_files = 0;
  std::size_t entries = 0;
};

void create_empty_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
}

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
  std::string pattern = (fs::temp_directory_path() / "qpf-scan-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  tree.root = pattern;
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScanRootsVersusFind(benchmark::State& state) {
  const Tree& t = tree();
  // Warm the file system caches for both.
  if (qpf::discovery::scan_folders({t.root}).size() != t.account_files || !run_find(t.root)) {
    state.SkipWithError("the warm-up run failed");
    return;
  }
  double scan_total = 0;
  double find_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto found = qpf::discovery::scan_folders({t.root});
    const double scan = seconds_since(start);
    benchmark::DoNotOptimize(found);
    start = std::chrono::steady_clock::now();
    if (!run_find(t.root)) {
      state.SkipWithError("find failed");
      return;
    }
    find_total += seconds_since(start);
    scan_total += scan;
    state.SetIterationTime(scan);
  }
  state.counters["entries"] = static_cast<double>(t.entries);
  state.counters["scan_ms"] = scan_total * 1000 / static_cast<double>(state.iterations());
  state.counters["find_ms"] = find_total * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = scan_total / find_total;
}
BENCHMARK(BM_ScanRootsVersusFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
