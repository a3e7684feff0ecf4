// apply_package and save_account when a file operation fails or only half
// succeeds: the exact message and the state of every file afterwards.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_injection.hpp"
#include "settings/apply.hpp"
#include "settings/backups.hpp"
#include "settings/settings_fixtures.hpp"

namespace qpf::faults {
namespace {

using package::Formation;
using settings::JsonValue;
using settings::testing::named;
using settings::testing::read_bytes;
using settings::testing::stream_of;
using settings::testing::TempDir;
using settings::testing::tree_from;
using settings::testing::tree_with_formations;
using settings::testing::write_bytes;

constexpr const char* kEarlierBackup = "backup left by an earlier run";

const std::vector<Formation> kPackage = {{2, "New", {{1.0, 2.0, 3.0, 4.0}}}};

std::vector<std::string> formation_names(const platform::Path& account) {
  auto loaded = settings::load_account(account);
  if (!loaded) return {"<" + loaded.error() + ">"};
  std::vector<std::string> names;
  for (const auto& f : settings::read_custom_formations(loaded->tree)) names.push_back(f.name);
  return names;
}

// One account file with the formation "Old" and a backup from an earlier
// run beside it.
class AccountWithBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(account_, stream_of(tree_with_formations({{"int:1", named("Old")}})));
    write_bytes(backup_, kEarlierBackup);
    original_ = read_bytes(account_);
  }

  Result<void> apply(std::vector<std::string>* lines = nullptr) {
    return settings::apply_package(kPackage, {account_}, false, [&](std::string_view line) {
      if (lines != nullptr) lines->emplace_back(line);
    });
  }

  TempDir dir_;
  platform::Path account_ = dir_ / "core_user_1.dat";
  platform::Path backup_ = dir_ / "core_user_1.dat.before-probe-formations";
  std::string original_;
};

enum class AccountAfter { kUnchanged, kRewritten };
enum class BackupAfter { kEarlier, kCopy, kAbsent };

struct FailureCase {
  const char* label;
  FaultPlan plan;
  std::string what;  // "read", "backup" or "write"
  int error;
  AccountAfter account;
  BackupAfter backup;
};

TEST_F(AccountWithBackup, FailuresEndTheRunAndLeaveTheFilesAsDescribed) {
  using enum Call;
  using enum Effect;
  using enum AccountAfter;
  using enum BackupAfter;
  const std::string kAccount = "core_user_1.dat";
  const std::string kBackup = ".before-probe-formations";
  // The account file is opened once, for reading and writing: its load,
  // the source of its backup and its rewrite all go through that open.
  const std::vector<FailureCase> cases = {
      {"opening the account file",
       {kOpen, kAccount, Access::kAny, 0, kFail, EMFILE},
       "read",
       EMFILE,
       kUnchanged,
       kEarlier},
      {"examining the opened account file",
       {kFstat, kAccount, Access::kWriting, 1, kFail, EIO},
       "read",
       EIO,
       kUnchanged,
       kEarlier},
      {"reading the account file breaks off",
       {kRead, kAccount, Access::kWriting, 1, kFailAfterHalf, EIO},
       "read",
       EIO,
       kUnchanged,
       kEarlier},
      // Opened for reading alone, the file is still backed up; its write is
      // refused with the reason its open for writing gave.
      {"opening the account file for writing",
       {kOpen, kAccount, Access::kWriting, 1, kFail, EACCES},
       "write",
       EACCES,
       kUnchanged,
       kCopy},
      {"looking at the earlier backup",
       {kStat, kBackup, Access::kAny, 0, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kEarlier},
      // The earlier backup is gone once its replacement is begun: a backup
      // is whole or absent.
      {"creating the backup file",
       {kOpen, kBackup, Access::kWriting, 1, kFail, ENOSPC},
       "backup",
       ENOSPC,
       kUnchanged,
       kAbsent},
      {"examining the made backup",
       {kFstat, kBackup, Access::kWriting, 1, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kAbsent},
      {"writing the backup breaks off half way",
       {kWrite, kBackup, Access::kWriting, 1, kFailAfterHalf, ENOSPC},
       "backup",
       ENOSPC,
       kUnchanged,
       kAbsent},
      {"the kernel copy of the backup breaks off half way",
       {kCopyFileRange, kBackup, Access::kWriting, 1, kFailAfterHalf, EIO},
       "backup",
       EIO,
       kUnchanged,
       kAbsent},
      {"copying the permission bits",
       {kFchmod, kBackup, Access::kWriting, 1, kFail, EPERM},
       "backup",
       EPERM,
       kUnchanged,
       kAbsent},
      {"copying the modification time",
       {kFutimens, kBackup, Access::kWriting, 1, kFail, EPERM},
       "backup",
       EPERM,
       kUnchanged,
       kAbsent},
      {"closing the backup",
       {kClose, kBackup, Access::kWriting, 1, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kAbsent},
      // A full disk: the room for the new content is refused before a byte
      // of the file is overwritten.
      {"taking the room for the rewrite",
       {kFallocate, kAccount, Access::kWriting, 1, kFail, ENOSPC},
       "write",
       ENOSPC,
       kUnchanged,
       kCopy},
      {"the first write of the rewrite",
       {kWrite, kAccount, Access::kWriting, 1, kFail, ENOSPC},
       "write",
       ENOSPC,
       kUnchanged,
       kCopy},
      // What lies past the old end is written first, so a rewrite that
      // breaks off there leaves the old content whole.
      {"the rewrite breaks off half way",
       {kWrite, kAccount, Access::kWriting, 1, kFailAfterHalf, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      {"a rewrite whose writes move nothing (instead of looping forever)",
       {kWrite, kAccount, Access::kWriting, 1, kStall, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      {"closing the rewritten file",
       {kClose, kAccount, Access::kWriting, 1, kFail, EIO},
       "write",
       EIO,
       kRewritten,
       kCopy},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    std::vector<std::string> lines;
    Result<void> result;
    {
      ScopedFault fault(c.plan);
      result = apply(&lines);
      EXPECT_GE(fault_hits(), 1) << "the fault never happened";
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.what + " " + platform::display(account_) + ": " + os_text(c.error));
    EXPECT_TRUE(lines.empty());

    const std::string account = read_bytes(account_);
    switch (c.account) {
      case kUnchanged:
        EXPECT_EQ(account, original_);
        break;
      case kRewritten:
        EXPECT_EQ(formation_names(account_), (std::vector<std::string>{"Old", "New"}));
        break;
    }
    switch (c.backup) {
      case kEarlier:
        EXPECT_EQ(read_bytes(backup_), kEarlierBackup);
        break;
      case kCopy:
        EXPECT_EQ(read_bytes(backup_), original_);
        break;
      case kAbsent:
        EXPECT_FALSE(std::filesystem::exists(backup_));
        break;
    }
  }
}

// Short and interrupted transfers are normal on POSIX; the layer must go on
// until everything has moved, so the result equals a run without faults. So
// must a backup whose kernel copy is not available here (another file
// system, an old kernel, a sandbox) or copies nothing, also half way: the
// plain loop copies the rest.
TEST_F(AccountWithBackup, ShortInterruptedAndUnsupportedTransfersStillGiveCompleteFiles) {
  using enum Call;
  using enum Effect;
  const std::string kAccount = "core_user_1.dat";
  const std::string kBackup = ".before-probe-formations";
  const std::vector<std::pair<const char*, FaultPlan>> cases = {
      {"short reads while loading", {kRead, kAccount, Access::kWriting, 1, kShortTransfer}},
      {"short writes of the backup", {kWrite, kBackup, Access::kWriting, 1, kShortTransfer}},
      {"short writes of the rewrite", {kWrite, kAccount, Access::kWriting, 1, kShortTransfer}},
      {"interrupted open", {kOpen, kAccount, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted read", {kRead, kAccount, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted backup write", {kWrite, kBackup, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted rewrite", {kWrite, kAccount, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted close of the rewrite", {kClose, kAccount, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted kernel copy", {kCopyFileRange, kBackup, Access::kWriting, 1, kInterruptOnce}},
      {"no room can be taken ahead on this file system",
       {kFallocate, kAccount, Access::kWriting, 1, kFail, EOPNOTSUPP}},
      {"no kernel copy across file systems",
       {kCopyFileRange, kBackup, Access::kWriting, 1, kFail, EXDEV}},
      {"no kernel copy in this kernel",
       {kCopyFileRange, kBackup, Access::kWriting, 1, kFail, ENOSYS}},
      {"no kernel copy on this file system",
       {kCopyFileRange, kBackup, Access::kWriting, 1, kFail, EOPNOTSUPP}},
      {"no kernel copy for these files",
       {kCopyFileRange, kBackup, Access::kWriting, 1, kFail, EINVAL}},
      {"kernel copy refused by a sandbox",
       {kCopyFileRange, kBackup, Access::kWriting, 1, kFail, EPERM}},
      {"a kernel copy that copies nothing", {kCopyFileRange, kBackup, Access::kWriting, 1, kStall}},
      {"the kernel copy gives up half way",
       {kCopyFileRange, kBackup, Access::kWriting, 1, kFailAfterHalf, EXDEV}},
  };
  for (const auto& [label, plan] : cases) {
    SCOPED_TRACE(label);
    SetUp();
    std::vector<std::string> lines;
    Result<void> result;
    {
      ScopedFault fault(plan);
      result = apply(&lines);
      EXPECT_GE(fault_hits(), 1) << "the fault never happened";
      if (plan.effect == Effect::kShortTransfer) {
        EXPECT_GT(fault_hits(), 3) << "the transfer was not split";
      }
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_bytes(backup_), original_);
    EXPECT_EQ(formation_names(account_), (std::vector<std::string>{"Old", "New"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"Account 1: 1 formation(s); backup saved as " +
                                               platform::display(backup_) + "\n"}));
  }
}

TEST(ApplyFaultsOnSeveralTargets, TheFirstStaysWrittenTheThirdUntouched) {
  TempDir dir;
  std::vector<platform::Path> targets;
  std::vector<std::string> before;
  for (const char* name : {"core_user_1.dat", "core_user_2.dat", "core_user_3.dat"}) {
    targets.push_back(dir / name);
    write_bytes(targets.back(),
                stream_of(tree_with_formations({{"int:1", named(std::string("Old ") + name)}})));
    before.push_back(read_bytes(targets.back()));
  }
  std::vector<std::string> lines;
  Result<void> result;
  {
    ScopedFault fault(
        {Call::kWrite, "core_user_2.dat", Access::kWriting, 1, Effect::kFailAfterHalf, EIO});
    result = settings::apply_package(kPackage, targets, true,
                                     [&](std::string_view line) { lines.emplace_back(line); });
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "write " + platform::display(targets[1]) + ": " + os_text(EIO));

  EXPECT_EQ(formation_names(targets[0]), (std::vector<std::string>{"New"}));
  EXPECT_EQ(read_bytes(settings::backup_path_for(targets[0])), before[0]);
  EXPECT_EQ(read_bytes(settings::backup_path_for(targets[1])), before[1]);
  EXPECT_EQ(read_bytes(targets[2]), before[2]);
  EXPECT_FALSE(std::filesystem::exists(settings::backup_path_for(targets[2])));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Account 1: 1 formation(s)")) << lines[0];
}

// Another user who owns the folder swaps a link in between the run's look
// at a path and its open: the open itself refuses it, so nothing is ever
// written through it, and what it points to keeps its content.
TEST_F(AccountWithBackup, ALinkSwappedInJustBeforeAnOpenIsNeverFollowed) {
  const platform::Path outside = dir_ / "outside";
  const struct {
    const char* label;
    std::string name;
    platform::Links links;
    std::string message;
  } cases[] = {
      {"at the backup path", ".before-probe-formations", platform::Links::kFollow,
       "backup " + platform::display(account_) + ": " + platform::display(backup_) +
           " is a link; the backup is never written through one"},
      {"at an account file a search found", "core_user_1.dat", platform::Links::kRefuse,
       "read " + platform::display(account_) +
           ": the file is a link; a file found by a search is never opened through one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    write_bytes(outside, "not the tool's");
    Result<void> result;
    {
      ScopedFault fault({Call::kOpen, c.name, Access::kAny, 1, Effect::kPlantLink, 0},
                        outside.string());
      result = settings::apply_package(kPackage, {account_}, false, nullptr, c.links);
      EXPECT_EQ(fault_hits(), 1);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(read_bytes(outside), "not the tool's");
    if (c.links == platform::Links::kFollow) {
      EXPECT_EQ(read_bytes(account_), original_);
    }
  }
}

// A tree that cannot be rebuilt or encoded is refused before the account
// file is opened for writing at all.
TEST(SaveAccountFaults, RefusalsNeverOpenTheFileForWriting) {
  TempDir dir;
  const platform::Path account = dir / "core_user_1.dat";
  write_bytes(account, "previous contents");
  JsonValue too_deep = JsonValue::array();
  for (int i = 0; i < 1000; ++i) too_deep = JsonValue::array({std::move(too_deep)});
  const std::vector<std::pair<JsonValue, std::string>> cases = {
      {tree_from(R"({"bytes:ui": "no prefix"})"),
       "rebuild settings: invalid JSON encoding: string value/key without a recognized prefix: "
       "no prefix"},
      {too_deep, "encode settings: maximum recursion depth reached"},
  };
  for (const auto& [tree, message] : cases) {
    SCOPED_TRACE(message);
    ScopedFault watch({Call::kOpen, "core_user_1.dat", Access::kWriting, 0, Effect::kFail, EIO});
    auto saved = settings::save_account(account, tree, false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), message);
    EXPECT_EQ(fault_hits(), 0) << "the account file was opened for writing";
    EXPECT_EQ(read_bytes(account), "previous contents");
  }
}

}  // namespace
}  // namespace qpf::faults
