// The command handlers when a file operation fails: the exact message the
// user sees, the console lines, and which files changed.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "fault_injection.hpp"
#include "package/package.hpp"
#include "settings/apply.hpp"
#include "settings/backups.hpp"
#include "settings/settings_fixtures.hpp"

namespace qpf::faults {
namespace {

using settings::testing::named;
using settings::testing::read_bytes;
using settings::testing::stream_of;
using settings::testing::TempDir;
using settings::testing::tree_with_formations;
using settings::testing::write_bytes;

// Holds a single formation, so replacing from it makes an account report "1 formation(s)". The
// text is over a hundred bytes long, which the short-transfer test relies on to force many reads.
constexpr const char* kPackageText = R"({
  "format": "vorn-probe-formations",
  "version": 1,
  "formations": [{"id": 5, "name": "Packaged", "probes": [[1, 2, 3, 4]]}]
})";

// A folder of three account files and a package file, with what each file
// held at the start.
class CommandFolder : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // Back to the starting files, with no backups.
  void reset() {
    // Clears backups and outputs left by an earlier round as well as the starting files.
    // expect_untouched() treats any existing backup as a failure, so a leftover one would spoil
    // the next case.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove(entry.path());
    }
    accounts_.clear();
    before_.clear();
    for (int i = 1; i <= 3; ++i) {
      // Fault plans match by the end of the path, so "core_user_2.dat" picks this account but not
      // its backup, whose name ends in ".before-probe-formations".
      const auto path = dir_ / ("core_user_" + std::to_string(i) + ".dat");
      write_bytes(path,
                  stream_of(tree_with_formations({{"int:1", named("Old " + std::to_string(i))}})));
      accounts_.push_back(path);
      // accounts_ and before_ are filled in step: index 0 in both belongs to core_user_1.dat,
      // index 2 to core_user_3.dat.
      before_.push_back(read_bytes(path));
    }
    write_bytes(package_, kPackageText);
  }

  std::string shown(const platform::Path& path) const { return platform::display(path); }

  // Runs `handler` under `plan`, capturing standard output.
  template <typename Handler>
  Result<void> run(const FaultPlan& plan, Handler handler) {
    ::testing::internal::CaptureStdout();
    // Declared outside the inner block so that it outlives the ScopedFault. The block ends the
    // fault's scope before the captured output is collected and before the test reads files for
    // its own checks.
    Result<void> result;
    {
      ScopedFault fault(plan);
      result = handler();
      // Must be read while the plan is still installed, because clear_faults() goes through
      // inject(), which sets the count back to zero.
      hits_ = fault_hits();
    }
    stdout_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // Both checks are needed: a handler that made a backup and then stopped would leave the
  // account's bytes equal but still have touched the target.
  void expect_untouched(std::size_t index) const {
    EXPECT_EQ(read_bytes(accounts_[index]), before_[index]) << shown(accounts_[index]);
    EXPECT_FALSE(std::filesystem::exists(settings::backup_path_for(accounts_[index])))
        << shown(accounts_[index]);
  }

  TempDir dir_;
  std::vector<platform::Path> accounts_;
  std::vector<std::string> before_;
  // Built from dir_, and members are initialised in declaration order, so this must stay below
  // dir_.
  platform::Path package_ = dir_ / "package.json";
  std::string stdout_;
  int hits_ = 0;
};

// The package file is read before any target: its failure is the system's
// text alone and no account file is touched.
TEST_F(CommandFolder, PackageReadFailuresTouchNoTarget) {
  // The second plan lets the first read deliver up to half of the bytes asked for and fails the
  // next one with EIO, so a partly read package has to be rejected too.
  const std::vector<FaultPlan> plans = {
      {Call::kOpen, "package.json", Access::kReadOnly, 1, Effect::kFail, EACCES},
      {Call::kRead, "package.json", Access::kReadOnly, 1, Effect::kFailAfterHalf, EIO},
  };
  for (const FaultPlan& plan : plans) {
    // The rounds share one set of files without reset(), since a failed package read must leave
    // the folder as it was.
    for (const bool replace : {false, true}) {
      SCOPED_TRACE(std::to_string(plan.error) + (replace ? " replace" : " apply"));
      const app::Operands operands = {package_.string(), accounts_[0].string(),
                                      accounts_[1].string()};
      auto result = run(
          plan, [&] { return replace ? app::run_replace(operands) : app::run_apply(operands); });
      EXPECT_GE(hits_, 1);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), os_text(plan.error));
      EXPECT_EQ(stdout_, "");
      expect_untouched(0);
      expect_untouched(1);
    }
  }
}

// Each read of the package returns at most 7 bytes, so the reader has to keep going until the end
// of the file instead of taking the first piece as the whole.
TEST_F(CommandFolder, PackageReadInShortPiecesIsComplete) {
  const app::Operands operands = {package_.string(), accounts_[0].string()};
  auto result = run({Call::kRead, "package.json", Access::kReadOnly, 1, Effect::kShortTransfer},
                    [&] { return app::run_replace(operands); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_GT(hits_, 3);
  auto loaded = settings::load_account(accounts_[0]);
  ASSERT_TRUE(loaded) << loaded.error();
  // Exactly one formation named "Packaged" shows both that the whole text was parsed and that "Old
  // 1" was replaced, not kept beside it.
  const auto formations = settings::read_custom_formations(loaded->tree);
  ASSERT_EQ(formations.size(), 1u);
  EXPECT_EQ(formations[0].name, "Packaged");
}

// replace over three targets, the second failing at each of its steps: the
// first is rewritten and reported, the third is neither read nor backed up.
TEST_F(CommandFolder, ReplaceStopsAtTheFailingSecondTarget) {
  struct Case {
    FaultPlan plan;
    std::string message;
    bool second_backed_up;
  };
  const std::string second = shown(accounts_[1]);
  const std::vector<Case> cases = {
      {{Call::kOpen, "core_user_2.dat", Access::kAny, 0, Effect::kFail, EACCES},
       "read " + second + ": " + os_text(EACCES),
       false},
      // The second backup and the second new content made (the first of
      // each are the first target's).
      {{Call::kOpen, ".backup-being-made", Access::kWriting, 2, Effect::kFail, EROFS},
       "backup " + second + ": " + os_text(EROFS),
       false},
      {{Call::kOpen, "core_user_2.dat", Access::kWriting, 1, Effect::kFail, EACCES},
       "write " + second + ": " + os_text(EACCES),
       true},
      {{Call::kWrite, ".new-content", Access::kWriting, 2, Effect::kFailAfterHalf, EIO},
       "write " + second + ": " + os_text(EIO),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    reset();
    const app::Operands operands = {package_.string(), accounts_[0].string(), accounts_[1].string(),
                                    accounts_[2].string()};
    auto result = run(c.plan, [&] { return app::run_replace(operands); });
    EXPECT_GE(hits_, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(stdout_, "Account 1: 1 formation(s); backup saved as " +
                           shown(settings::backup_path_for(accounts_[0])) + "\n");
    EXPECT_EQ(read_bytes(settings::backup_path_for(accounts_[0])), before_[0]);
    EXPECT_NE(read_bytes(accounts_[0]), before_[0]);
    if (c.second_backed_up) {
      EXPECT_EQ(read_bytes(settings::backup_path_for(accounts_[1])), before_[1]);
    } else {
      EXPECT_EQ(read_bytes(accounts_[1]), before_[1]);
      EXPECT_FALSE(std::filesystem::exists(settings::backup_path_for(accounts_[1])));
    }
    expect_untouched(2);
  }
}

// install into a folder: the same order, with the install's own lines around.
TEST_F(CommandFolder, InstallIntoAFolderStopsAtTheFailingBackup) {
  auto result =
      run({Call::kWrite, ".backup-being-made", Access::kWriting, 2, Effect::kFailAfterHalf, ENOSPC},
          [&] { return app::run_install(dir_.path()); });
  EXPECT_EQ(hits_, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "backup " + shown(accounts_[1]) + ": " + os_text(ENOSPC));
  EXPECT_EQ(stdout_,
            "Replacing existing custom formations in 3 account file(s).\n"
            "Account 1: 8 formation(s); backup saved as " +
                shown(settings::backup_path_for(accounts_[0])) + "\n");
  EXPECT_EQ(read_bytes(accounts_[1]), before_[1]);
  expect_untouched(2);
}

// export writes the package as a new file beside the old one and renames it
// over it: a failure reports the system's text alone, prints nothing, leaves
// the package that was there as it was and no new file behind.
TEST_F(CommandFolder, ExportFailuresReportTheSystemTextAndPrintNothing) {
  const platform::Path exported = dir_ / "exported.json";
  const std::string kNew = ".tmp";  // how the new file's name ends
  const std::vector<std::pair<FaultPlan, int>> cases = {
      {{Call::kOpen, kNew, Access::kWriting, 1, Effect::kFail, EACCES}, EACCES},
      {{Call::kWrite, kNew, Access::kWriting, 1, Effect::kFail, ENOSPC}, ENOSPC},
      {{Call::kWrite, kNew, Access::kWriting, 1, Effect::kFailAfterHalf, EIO}, EIO},
      {{Call::kFchmod, kNew, Access::kWriting, 1, Effect::kFail, EPERM}, EPERM},
      {{Call::kClose, kNew, Access::kWriting, 1, Effect::kFail, EIO}, EIO},
      {{Call::kOpen, "core_user_1.dat", Access::kReadOnly, 1, Effect::kFail, ENOENT}, ENOENT},
  };
  for (const auto& [plan, error] : cases) {
    SCOPED_TRACE(plan.path_suffix + " " + std::to_string(error));
    write_bytes(exported, "an earlier package");
    auto result = run(plan, [&] {
      return app::run_export({accounts_[0].string(), exported.string()});
    });
    EXPECT_GE(hits_, 1);
    ASSERT_FALSE(result);
    const std::string expected = plan.path_suffix == kNew
                                     ? os_text(error)
                                     : "read " + shown(accounts_[0]) + ": " + os_text(error);
    EXPECT_EQ(result.error(), expected);
    EXPECT_EQ(stdout_, "");
    EXPECT_EQ(read_bytes(accounts_[0]), before_[0]);
    EXPECT_EQ(read_bytes(exported), "an earlier package");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(kNew)) << entry.path();
    }
  }
}

TEST_F(CommandFolder, ExportInShortWritesIsComplete) {
  const platform::Path exported = dir_ / "exported.json";
  auto result = run({Call::kWrite, ".tmp", Access::kWriting, 1, Effect::kShortTransfer}, [&] {
    return app::run_export({accounts_[0].string(), exported.string()});
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_GT(hits_, 3);
  EXPECT_EQ(stdout_, "Exported 1 formation(s)\n");
  const package::Package expected{
      std::string(package::kPackageFormat), package::kPackageVersion, {{1, "Old 1", {}}}};
  EXPECT_EQ(read_bytes(exported), package::package_to_text(expected));
}

}  // namespace
}  // namespace qpf::faults
