// The POSIX account-file calls failing one at a time, through the layer's
// table of calls: every call that opening, reading, backing up and
// replacing an account file makes fails in turn, and the files are then
// always whole, old or new, with no file left under a temporary name.

#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix/account_file_calls.hpp"
#include "support/temp_dir.hpp"

namespace qpf::platform {
namespace {

using posix::AccountFileCalls;
using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

constexpr std::string_view kOld = "the settings as they are";
constexpr std::string_view kEarlierBackup = "an earlier backup";
constexpr std::string_view kNew = "the new settings, longer than the old ones";

// Which entry of the table fails, at which of its calls, and what every
// entry was asked meanwhile.
struct Plan {
  std::string entry;  // empty: nothing fails
  int nth = 0;
  int error = EIO;
  int calls = 0;  // of `entry` so far
  bool hit = false;
  std::map<std::string, int, std::less<>> counts;
};
Plan g_plan;

Plan failing(std::string entry, int nth, int error = EIO) {
  Plan plan;
  plan.entry = std::move(entry);
  plan.nth = nth;
  plan.error = error;
  return plan;
}
AccountFileCalls g_real = posix::system_account_file_calls();

bool fails_now(std::string_view entry) {
  ++g_plan.counts[std::string(entry)];
  if (entry != g_plan.entry || ++g_plan.calls != g_plan.nth) return false;
  g_plan.hit = true;
  return true;
}

template <auto Member>
std::string_view g_name;

template <typename Pointer>
struct Faulty;
template <typename R, typename... A>
struct Faulty<R (*)(A...)> {
  template <auto Member>
  static R call(A... args) {
    if (!fails_now(g_name<Member>)) return (g_real.*Member)(args...);
    // A failing close still releases the descriptor, as the system's does.
    if constexpr (std::is_same_v<decltype(Member), decltype(&AccountFileCalls::close)>) {
      if (Member == &AccountFileCalls::close) (void)(g_real.*Member)(args...);
    }
    errno = g_plan.error;
    return static_cast<R>(-1);
  }
};

template <auto Member>
void swap_in(AccountFileCalls& calls, std::string_view name) {
  g_name<Member> = name;
  using Pointer = std::remove_reference_t<decltype(calls.*Member)>;
  calls.*Member = &Faulty<Pointer>::template call<Member>;
}

struct Entry {
  std::string_view name;
  void (*swap)(AccountFileCalls&, std::string_view);
};
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      {"openat", &swap_in<&AccountFileCalls::openat>},
      {"close", &swap_in<&AccountFileCalls::close>},
      {"fstat", &swap_in<&AccountFileCalls::fstat>},
      {"fstatat", &swap_in<&AccountFileCalls::fstatat>},
      {"fcntl", &swap_in<&AccountFileCalls::fcntl>},
      {"flock", &swap_in<&AccountFileCalls::flock>},
      {"lseek", &swap_in<&AccountFileCalls::lseek>},
      {"read", &swap_in<&AccountFileCalls::read>},
      {"write", &swap_in<&AccountFileCalls::write>},
      {"pwritev", &swap_in<&AccountFileCalls::pwritev>},
      {"pwrite", &swap_in<&AccountFileCalls::pwrite>},
      {"copy_file_range", &swap_in<&AccountFileCalls::copy_file_range>},
      {"ftruncate", &swap_in<&AccountFileCalls::ftruncate>},
      {"fchown", &swap_in<&AccountFileCalls::fchown>},
      {"fchmod", &swap_in<&AccountFileCalls::fchmod>},
      {"futimens", &swap_in<&AccountFileCalls::futimens>},
      {"fgetxattr", &swap_in<&AccountFileCalls::fgetxattr>},
      {"fsetxattr", &swap_in<&AccountFileCalls::fsetxattr>},
      {"fremovexattr", &swap_in<&AccountFileCalls::fremovexattr>},
      {"fdatasync", &swap_in<&AccountFileCalls::fdatasync>},
      {"fsync", &swap_in<&AccountFileCalls::fsync>},
      {"renameat", &swap_in<&AccountFileCalls::renameat>},
      {"unlinkat", &swap_in<&AccountFileCalls::unlinkat>},
  };
  return all;
}

// Every entry swapped for one that counts its calls and fails the one the
// plan names; the system's calls again when this goes.
class SwappedCalls {
 public:
  explicit SwappedCalls(Plan plan) {
    g_plan = std::move(plan);
    AccountFileCalls& calls = posix::account_file_calls();
    for (const Entry& entry : entries()) entry.swap(calls, entry.name);
  }
  ~SwappedCalls() { posix::account_file_calls() = g_real; }
  SwappedCalls(const SwappedCalls&) = delete;
  SwappedCalls& operator=(const SwappedCalls&) = delete;
};

// A run's change of one account file: open for editing, read, back up,
// replace. The first failure, if any.
struct Change {
  std::optional<FileFailure> failure;
  std::optional<std::string> read;
};

Change change(const Path& account, const Path& backup) {
  Change result;
  auto file = AccountFile::open(account, Purpose::kEdit, Links::kFollow);
  if (!file) {
    result.failure = file.error();
    return result;
  }
  auto bytes = file->read_all();
  if (!bytes) {
    result.failure = FileFailure{FileProblem::kSystem, bytes.error(), {}};
    return result;
  }
  result.read = *bytes;
  if (auto copied = file->copy_to_backup(backup); !copied) {
    result.failure = copied.error();
    return result;
  }
  if (auto written = file->rewrite(kNew); !written) result.failure = written.error();
  return result;
}

std::vector<std::string> names_in(const Path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Files {
  TempDir dir;
  Path account = dir / "core_user_1.dat";
  Path backup = dir / "core_user_1.dat.before-probe-formations";
  Files() {
    write_bytes(account, kOld);
    write_bytes(backup, kEarlierBackup);
  }
};

TEST(AccountFilePosix, EveryFailingCallLeavesWholeFiles) {
  // What a change calls, and how often, when nothing fails.
  std::map<std::string, int, std::less<>> counts;
  {
    Files files;
    {
      const SwappedCalls swapped(Plan{});
      const Change clean = change(files.account, files.backup);
      ASSERT_FALSE(clean.failure);
      counts = g_plan.counts;
    }
    ASSERT_EQ(read_bytes(files.account), kNew);
    ASSERT_EQ(read_bytes(files.backup), kOld);
  }
  // The calls the link-time doubles of other tests never failed are made.
  for (const char* made : {"fcntl", "flock", "lseek", "openat", "renameat", "fdatasync"}) {
    EXPECT_GT(counts[made], 0) << made;
  }
  int runs = 0;
  for (const auto& [entry, count] : counts) {
    for (int nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE(entry + " call " + std::to_string(nth) + " of " + std::to_string(count));
      Files files;
      Change result;
      {
        const SwappedCalls swapped(failing(entry, nth));
        result = change(files.account, files.backup);
        EXPECT_TRUE(g_plan.hit);
      }
      ++runs;
      const std::string account = read_bytes(files.account);
      const std::string backup = read_bytes(files.backup);
      // Whole, old or new; the backup before the account file.
      EXPECT_TRUE(account == kOld || account == kNew) << account;
      EXPECT_TRUE(backup == kEarlierBackup || backup == kOld) << backup;
      if (account == kNew) {
        EXPECT_EQ(backup, kOld);
      }
      if (result.read) {
        EXPECT_EQ(*result.read, kOld);
      }
      EXPECT_EQ(
          names_in(files.dir.path()),
          (std::vector<std::string>{"core_user_1.dat", "core_user_1.dat.before-probe-formations"}));
      if (!result.failure) {
        // A failure the layer gets by without: the change is made whole.
        EXPECT_EQ(account, kNew);
        EXPECT_EQ(backup, kOld);
        continue;
      }
      // The system's own error, as it came.
      EXPECT_EQ(result.failure->problem, FileProblem::kSystem);
      EXPECT_EQ(result.failure->os.code, EIO);
      // Only the folder's sync comes after a rename.
      if (entry != "fsync" && entry != "openat") {
        EXPECT_EQ(account, kOld);
      }
    }
  }
  EXPECT_GT(runs, 40);
}

// The lock taken by another run refuses the change at once; a file system
// without locks lets the run work; any other error of the lock is the
// system's.
TEST(AccountFilePosix, TheLocksAnswers) {
  const struct {
    int error;
    std::optional<FileProblem> problem;
  } cases[] = {
      {EWOULDBLOCK, FileProblem::kBusy},
      {ENOLCK, std::nullopt},
      {EOPNOTSUPP, std::nullopt},
      {EIO, FileProblem::kSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Files files;
    Change result;
    {
      const SwappedCalls swapped(failing("flock", 1, c.error));
      result = change(files.account, files.backup);
    }
    EXPECT_EQ(result.failure.has_value(), c.problem.has_value());
    if (result.failure && c.problem) {
      EXPECT_EQ(result.failure->problem, *c.problem);
      EXPECT_FALSE(result.read);  // nothing is read without the lock
    }
    EXPECT_EQ(read_bytes(files.account), c.problem ? kOld : kNew);
  }
}

// A temporary file that cannot be removed after a failure stays under its
// dot name, which no listing takes for an account file; the failure
// reported is the one that stopped the change.
int g_syncs_failing = 0;
TEST(AccountFilePosix, ARemovalThatFailsKeepsTheFirstError) {
  Files files;
  AccountFileCalls& calls = posix::account_file_calls();
  calls.fdatasync = [](int) {
    ++g_syncs_failing;
    errno = ENOSPC;
    return -1;
  };
  calls.unlinkat = [](int, const char*, int) {
    errno = EPERM;
    return -1;
  };
  const Change result = change(files.account, files.backup);
  calls = g_real;
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(g_syncs_failing, 1);
  EXPECT_EQ(result.failure->problem, FileProblem::kSystem);
  EXPECT_EQ(result.failure->os.code, ENOSPC);
  EXPECT_EQ(read_bytes(files.account), kOld);
  EXPECT_EQ(read_bytes(files.backup), kEarlierBackup);
  const std::vector<std::string> names = names_in(files.dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].starts_with(".probe-formations-")) << names[0];
  EXPECT_TRUE(names[0].ends_with(".backup-being-made")) << names[0];
}

}  // namespace
}  // namespace qpf::platform

#endif
