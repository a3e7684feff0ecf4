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
#include "support/account_roads.hpp"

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
enum class BackupAfter { kEarlier, kCopy };

struct FailureCase {
  const char* label;
  FaultPlan plan;
  std::string what;  // "read", "backup" or "write"
  int error;
  AccountAfter account;
  BackupAfter backup;
};

// The names of the files a change makes before it puts them in place.
const std::string kNewBackup = ".backup-being-made";
const std::string kNewContent = ".new-content";

// What the folder holds besides the account file and its backup: a file
// left under a temporary name.
std::vector<std::string> left_over(const platform::Path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "core_user_1.dat" && name != "core_user_1.dat.before-probe-formations") {
      names.push_back(name);
    }
  }
  return names;
}

TEST_F(AccountWithBackup, FailuresEndTheRunAndLeaveTheFilesAsDescribed) {
  using enum Call;
  using enum Effect;
  using enum AccountAfter;
  using enum BackupAfter;
  const std::string kAccount = "core_user_1.dat";
  const std::string kBackup = ".before-probe-formations";
  constexpr auto kWriting = Access::kWriting;
  // The account file is opened once, for reading and writing: its load and
  // the source of its backup go through that open. The backup and the new
  // content are each made as a new file and renamed into place, so a
  // failure at any step before a rename leaves what stood under that name.
  const std::vector<FailureCase> cases = {
      {"opening the account file",
       {kOpen, kAccount, Access::kAny, 0, kFail, EMFILE},
       "read",
       EMFILE,
       kUnchanged,
       kEarlier},
      {"examining the opened account file",
       {kFstat, kAccount, kWriting, 1, kFail, EIO},
       "read",
       EIO,
       kUnchanged,
       kEarlier},
      {"reading the account file breaks off",
       {kRead, kAccount, kWriting, 1, kFailAfterHalf, EIO},
       "read",
       EIO,
       kUnchanged,
       kEarlier},
      // Opened for reading alone, the file is still backed up; its write is
      // refused with the reason its open for writing gave.
      {"opening the account file for writing",
       {kOpen, kAccount, kWriting, 1, kFail, EACCES},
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
      {"creating the new backup",
       {kOpen, kNewBackup, kWriting, 1, kFail, ENOSPC},
       "backup",
       ENOSPC,
       kUnchanged,
       kEarlier},
      {"writing the backup breaks off half way",
       {kWrite, kNewBackup, kWriting, 1, kFailAfterHalf, ENOSPC},
       "backup",
       ENOSPC,
       kUnchanged,
       kEarlier},
      {"the kernel copy of the backup breaks off half way",
       {kCopyFileRange, kNewBackup, kWriting, 1, kFailAfterHalf, EIO},
       "backup",
       EIO,
       kUnchanged,
       kEarlier},
      {"giving the backup the account file's group",
       {kFchown, kNewBackup, kWriting, 1, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kEarlier},
      {"examining the new backup",
       {kFstat, kNewBackup, kWriting, 1, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kEarlier},
      {"giving the backup the account file's ACL",
       {kSetAcl, kNewBackup, kWriting, 1, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kEarlier},
      {"copying the permission bits",
       {kFchmod, kNewBackup, kWriting, 1, kFail, EPERM},
       "backup",
       EPERM,
       kUnchanged,
       kEarlier},
      {"copying the modification time",
       {kFutimens, kNewBackup, kWriting, 1, kFail, EPERM},
       "backup",
       EPERM,
       kUnchanged,
       kEarlier},
      {"writing the backup out to the disk",
       {kFdatasync, kNewBackup, kWriting, 1, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kEarlier},
      {"closing the backup",
       {kClose, kNewBackup, kWriting, 1, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kEarlier},
      {"renaming the backup into place",
       {kRename, kBackup, Access::kAny, 0, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kEarlier},
      // The backup stands, but nothing says that it is on the disk: the
      // account file is not touched.
      {"writing the backup's folder out to the disk",
       {kFsync, ".", Access::kReadOnly, 1, kFail, EIO},
       "backup",
       EIO,
       kUnchanged,
       kCopy},
      // A full disk or any other failure while the new content is made
      // leaves the account file as it was.
      {"creating the new content's file",
       {kOpen, kNewContent, kWriting, 1, kFail, ENOSPC},
       "write",
       ENOSPC,
       kUnchanged,
       kCopy},
      {"the first write of the new content",
       {kWrite, kNewContent, kWriting, 1, kFail, ENOSPC},
       "write",
       ENOSPC,
       kUnchanged,
       kCopy},
      {"the new content breaks off half way",
       {kWrite, kNewContent, kWriting, 1, kFailAfterHalf, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      {"writes of the new content that move nothing (instead of looping forever)",
       {kWrite, kNewContent, kWriting, 1, kStall, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      {"giving the new file the account file's owner",
       {kFchown, kNewContent, kWriting, 1, kFail, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      {"giving the new file the account file's ACL",
       {kSetAcl, kNewContent, kWriting, 1, kFail, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      {"giving the new file the account file's permission bits",
       {kFchmod, kNewContent, kWriting, 1, kFail, EPERM},
       "write",
       EPERM,
       kUnchanged,
       kCopy},
      {"writing the new content out to the disk",
       {kFdatasync, kNewContent, kWriting, 1, kFail, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      {"closing the new content's file",
       {kClose, kNewContent, kWriting, 1, kFail, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      {"renaming the new content over the account file",
       {kRename, kAccount, Access::kAny, 0, kFail, EIO},
       "write",
       EIO,
       kUnchanged,
       kCopy},
      // After the rename the file is the new one; the failure to write the
      // folder out is still reported, as the change may not survive a power
      // cut.
      {"writing the account file's folder out to the disk",
       {kFsync, ".", Access::kReadOnly, 2, kFail, EIO},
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
    }
    EXPECT_EQ(left_over(dir_.path()), std::vector<std::string>{});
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
      {"short writes of the backup", {kWrite, kNewBackup, Access::kWriting, 1, kShortTransfer}},
      {"short writes of the new content",
       {kWrite, kNewContent, Access::kWriting, 1, kShortTransfer}},
      {"interrupted open", {kOpen, kAccount, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted read", {kRead, kAccount, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted backup write", {kWrite, kNewBackup, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted write of the new content",
       {kWrite, kNewContent, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted close of the new content",
       {kClose, kNewContent, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted sync of the backup",
       {kFdatasync, kNewBackup, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted sync of the new content",
       {kFdatasync, kNewContent, Access::kWriting, 1, kInterruptOnce}},
      {"interrupted sync of the folder", {kFsync, ".", Access::kReadOnly, 2, kInterruptOnce}},
      {"a file system that cannot sync folders",
       {kFsync, ".", Access::kReadOnly, 0, kFail, EINVAL}},
      {"a group the run may not give", {kFchown, kNewBackup, Access::kWriting, 1, kFail, EPERM}},
      {"a file system without ACLs",
       {kSetAcl, kNewContent, Access::kWriting, 1, kFail, EOPNOTSUPP}},
      {"a file system that cannot tell holes from data",
       {kSeekHoles, kAccount, Access::kWriting, 1, kFail, EINVAL}},
      {"a file system without locks", {kFlock, kAccount, Access::kWriting, 1, kFail, ENOLCK}},
      {"interrupted kernel copy",
       {kCopyFileRange, kNewBackup, Access::kWriting, 1, kInterruptOnce}},
      {"no kernel copy across file systems",
       {kCopyFileRange, kNewBackup, Access::kWriting, 1, kFail, EXDEV}},
      {"no kernel copy in this kernel",
       {kCopyFileRange, kNewBackup, Access::kWriting, 1, kFail, ENOSYS}},
      {"no kernel copy on this file system",
       {kCopyFileRange, kNewBackup, Access::kWriting, 1, kFail, EOPNOTSUPP}},
      {"no kernel copy for these files",
       {kCopyFileRange, kNewBackup, Access::kWriting, 1, kFail, EINVAL}},
      {"kernel copy refused by a sandbox",
       {kCopyFileRange, kNewBackup, Access::kWriting, 1, kFail, EPERM}},
      {"a kernel copy that copies nothing",
       {kCopyFileRange, kNewBackup, Access::kWriting, 1, kStall}},
      {"the kernel copy gives up half way",
       {kCopyFileRange, kNewBackup, Access::kWriting, 1, kFailAfterHalf, EXDEV}},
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
    EXPECT_EQ(left_over(dir_.path()), std::vector<std::string>{});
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
        {Call::kWrite, kNewContent, Access::kWriting, 2, Effect::kFailAfterHalf, EIO});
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
// at a path and its use: nothing is ever written through it, and what it
// points to keeps its content. A file is only ever made as a new one, so a
// link at the name it was to be made under makes the run take another
// name; a rename replaces a link, never what it points to; and a file a
// search found is opened without following one.
TEST_F(AccountWithBackup, ALinkSwappedInJustBeforeAnOpenOrARenameIsNeverFollowed) {
  const platform::Path outside = dir_ / "outside";
  const struct {
    const char* label;
    Call call;
    std::string name;
    platform::Links links;
    std::string message;  // empty: the run succeeds
  } cases[] = {
      {"at the new backup's name", Call::kOpen, kNewBackup, platform::Links::kFollow, ""},
      {"at the backup path just before the rename", Call::kRename, ".before-probe-formations",
       platform::Links::kFollow, ""},
      {"at the new content's name", Call::kOpen, kNewContent, platform::Links::kFollow, ""},
      {"at an account file a search found", Call::kOpen, "core_user_1.dat",
       platform::Links::kRefuse,
       "read " + platform::display(account_) +
           ": the file is a link; a file found by a search is never opened through one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    write_bytes(outside, "not the tool's");
    Result<void> result;
    {
      ScopedFault fault({c.call, c.name, Access::kAny, 1, Effect::kPlantLink, 0}, outside.string());
      result = settings::apply_package(kPackage, {account_}, false, nullptr, c.links);
      EXPECT_EQ(fault_hits(), 1);
    }
    EXPECT_EQ(read_bytes(outside), "not the tool's");
    if (!c.message.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.message);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(std::filesystem::is_symlink(backup_));
    EXPECT_EQ(read_bytes(backup_), original_);
    EXPECT_EQ(formation_names(account_), (std::vector<std::string>{"Old", "New"}));
    // The planted link stays where it was put, and leads to the same file.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.is_symlink()) {
        EXPECT_EQ(std::filesystem::read_symlink(entry.path()), outside);
        std::filesystem::remove(entry.path());
      }
    }
    std::filesystem::remove(outside);
    EXPECT_EQ(left_over(dir_.path()), std::vector<std::string>{});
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
    auto saved = qpf::testing::save_account_to(account, tree, false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), message);
    EXPECT_EQ(fault_hits(), 0) << "the account file was opened for writing";
    EXPECT_EQ(read_bytes(account), "previous contents");
  }
}

}  // namespace
}  // namespace qpf::faults
