// Running out of memory anywhere in a command: the program's operator new
// is replaced here by one that can fail its n-th call. For every n, `list`
// and `apply` of a small file end in the frame's "out of memory" (or succeed
// once n is past their last allocation), and the account file is as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstddef>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/frame.hpp"
#include "settings/settings_fixtures.hpp"

namespace {

// Calls of operator new left before the one that fails; none fails while it
// is zero.
long countdown = 0;
bool failed = false;
int marker = -1;  // written to when the allocation fails

void* allocate(std::size_t size) {
  if (countdown > 0 && --countdown == 0) {
    failed = true;
    if (marker >= 0) (void)!write(marker, "x", 1);
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// What asks without throwing (a sort's scratch buffer) goes on without the
// memory when it gets none: only the throwing forms are counted.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qpf::faults {
namespace {

using settings::testing::named;
using settings::testing::read_bytes;
using settings::testing::stream_of;
using settings::testing::TempDir;
using settings::testing::tree_with_formations;
using settings::testing::write_bytes;

constexpr const char* kPackageText = R"({
  "format": "vorn-probe-formations",
  "version": 1,
  "formations": [{"id": 5, "name": "Packaged", "probes": [[1, 2, 3, 4]]}]
})";

// Runs the tool's frame on `args` in a child process whose `n`-th
// allocation fails; its exit status, whether it reached that allocation, its
// standard output and standard error.
struct Child {
  int status = -1;
  bool reached = false;
  std::string out;
  std::string err;
};

Child run_failing_at(long n, const std::vector<std::string>& args, const TempDir& dir) {
  const auto out_path = dir / "child.out";
  const auto err_path = dir / "child.err";
  // The frame may end the process itself (std::terminate): whether the
  // allocation was reached is told by a file.
  const auto marker_path = dir / "child.marker";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The tool writes to the descriptors themselves.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    marker = open(marker_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || in < 0 || marker < 0) std::_Exit(99);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    const std::optional<std::vector<std::string>> arguments = args;
    countdown = n;
    int status = 98;  // what escaped the frame
    try {
      status = app::run(arguments);
    } catch (...) {
    }
    countdown = 0;
    std::fflush(nullptr);
    std::_Exit(status);
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  Child child;
  if (WIFEXITED(wait_status)) child.status = WEXITSTATUS(wait_status);
  child.reached = !read_bytes(marker_path).empty();
  child.out = read_bytes(out_path);
  child.err = read_bytes(err_path);
  return child;
}

void expect_out_of_memory_for_every_allocation(const platform::Path& account,
                                               const std::vector<std::string>& args,
                                               const TempDir& dir) {
  const std::string before = read_bytes(account);
  const char* from = std::getenv("QPF_COUNTDOWN_FROM");
  for (long n = from != nullptr ? std::atol(from) : 1;; ++n) {
    SCOPED_TRACE(args.front() + ", allocation " + std::to_string(n));
    const Child child = run_failing_at(n, args, dir);
    if (!child.reached) {
      // Past the last allocation: the command ran through.
      EXPECT_EQ(child.status, app::kExitSuccess) << child.err;
      EXPECT_GT(n, 1);
      return;
    }
    EXPECT_EQ(child.status, app::kExitError);
    EXPECT_EQ(child.err, "\nERROR: out of memory\n");
    EXPECT_EQ(child.out, "\nPress Enter to close.\n");
    EXPECT_EQ(read_bytes(account), before);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(AllocationCountdown, ListAndApplyEndInTheOutOfMemoryFrame) {
  TempDir dir;
  const auto account = dir / "core_user_1.dat";
  write_bytes(account, stream_of(tree_with_formations({{"int:1", named("Old")}}), true));
  const auto package = dir / "package.json";
  write_bytes(package, kPackageText);
  expect_out_of_memory_for_every_allocation(account, {"list", account.string()}, dir);
  expect_out_of_memory_for_every_allocation(account, {"apply", package.string(), account.string()},
                                            dir);
}

}  // namespace
}  // namespace qpf::faults
