/*
 * Runs restore_backups on real files in temporary folders and checks its result, the lines it
 * reports and the bytes left on disk. One test makes its backup by a real apply_package run and
 * undoes it; the others write the backups by hand to set up refusals and a failure in the middle
 * of a list. Error texts are compared by their beginning only.
 */
#include "settings/restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "settings/apply.hpp"
#include "settings/backups.hpp"
#include "settings_fixtures.hpp"

namespace qpf::settings {
namespace {

using testing::named;
using testing::read_bytes;
using testing::stream_of;
using testing::TempDir;
using testing::tree_with_formations;
using testing::write_bytes;

// What a run returned and what it reported on the way, kept together so that a test can also show
// that a failed file reported nothing.
struct Outcome {
  Result<void> result;
  std::vector<std::string> lines;
};

Outcome restore(const std::vector<platform::Path>& targets) {
  Outcome r;
  // Each line is copied into a string, because a string_view does not keep its text alive after
  // the callback returns.
  r.result = restore_backups(targets, [&](std::string_view line) { r.lines.emplace_back(line); });
  return r;
}

// The account number is fixed in the text, so this fits only a target named core_user_1.dat. The
// path shown is the backup's, not the account's.
std::string restored_line(const platform::Path& target) {
  return "Account 1: restored from " + platform::display(backup_path_for(target)) + "\n";
}

TEST(RestoreBackups, PutsTheFileAsItWasBeforeTheRunBackAndKeepsTheBackup) {
  TempDir dir;
  const platform::Path account = dir / "core_user_1.dat";
  const std::string original = stream_of(tree_with_formations({{"int:3", named("MINE")}}), true);
  write_bytes(account, original);
  const std::vector<package::Formation> formations = {{7, "BUILT IN", {{1, 2, 3, 4}}}};
  // This call also makes the backup that the restore below reads; the test writes none itself.
  ASSERT_TRUE(apply_package(formations, {account}, true, nullptr));
  // Without this check a restore that did nothing could pass, because the file would already hold
  // the original bytes.
  ASSERT_NE(read_bytes(account), original);

  // Twice: the backup stays, so the undo can be repeated.
  for (int round = 0; round < 2; ++round) {
    const Outcome outcome = restore({account});
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(outcome.lines, std::vector<std::string>{restored_line(account)});
    EXPECT_EQ(read_bytes(account), original);
    EXPECT_EQ(read_bytes(backup_path_for(account)), original);
  }
}

// Each case prepares core_user_1.dat ("current") and what stands at its
// backup path; the restore must fail with `error` and leave both as they were.
struct FailureCase {
  const char* label;
  // Runs once the account file holds "current", and may add, replace or remove files at either
  // path.
  std::function<void(const platform::Path& account, const platform::Path& backup)> prepare;
  // A function and not a fixed text, because the paths are known only once the case has its own
  // folder.
  std::function<std::string(const platform::Path& account, const platform::Path& backup)> error;
};

TEST(RestoreBackups, RefusalsNameTheFileAndChangeNothing) {
  // Must outlive the table, since the lambdas below hold it and `shown` by reference.
  const std::string settings = stream_of(tree_with_formations({{"int:3", named("MINE")}}));
  const auto shown = [](const platform::Path& path) { return platform::display(path); };
  std::vector<FailureCase> cases = {
      {"no backup", [](const platform::Path&, const platform::Path&) {},
       [&](const platform::Path& account, const platform::Path& backup) {
         return "read " + shown(backup) + ": there is no backup of " + shown(account) +
                " to restore";
       }},
      {"a backup that is not an account file",
       [](const platform::Path&, const platform::Path& backup) {
         write_bytes(backup, "not a settings stream");
       },
       [&](const platform::Path&, const platform::Path& backup) {
         return "decode " + shown(backup) + ": ";  // the decoder's own text follows
       }},
      {"a backup cut short",
       [&](const platform::Path&, const platform::Path& backup) {
         // One byte short at the end: the start of the stream is good, so the damage must be
         // noticed before the account file is written.
         write_bytes(backup, settings.substr(0, settings.size() - 1));
       },
       [&](const platform::Path&, const platform::Path& backup) {
         return "decode " + shown(backup) + ": ";
       }},
      {"a folder at the backup path",
       [](const platform::Path&, const platform::Path& backup) {
         std::filesystem::create_directory(backup);
       },
       [&](const platform::Path&, const platform::Path& backup) {
         return "read " + shown(backup);
       }},
      {"a read-only account file",
       [&](const platform::Path& account, const platform::Path& backup) {
         // The backup is a good one, so only the state of the account file can cause the refusal.
         write_bytes(backup, settings);
         // Replaces the whole permission set, so no write right is left for anyone.
         std::filesystem::permissions(account, std::filesystem::perms::owner_read);
       },
       [&](const platform::Path& account, const platform::Path&) {
         return "write " + shown(account) + ": the file is read-only";
       }},
      {"no account file",
       [&](const platform::Path& account, const platform::Path& backup) {
         write_bytes(backup, settings);
         // A good backup alone is not enough: a missing account file is an error and is not
         // created anew.
         std::filesystem::remove(account);
       },
       [&](const platform::Path& account, const platform::Path&) {
         return "read " + shown(account) + ": ";
       }},
  };
#ifndef _WIN32
  cases.push_back({"a link at the backup path",
                   [&](const platform::Path& account, const platform::Path& backup) {
                     // The link leads to a good settings stream, so the refusal comes from the
                     // link itself and not from what it points to.
                     write_bytes(account.parent_path() / "elsewhere.dat", settings);
                     std::filesystem::create_symlink("elsewhere.dat", backup);
                   },
                   [&](const platform::Path&, const platform::Path& backup) {
                     return "read " + shown(backup) +
                            ": the backup is a link; a backup is never read through one";
                   }});
#endif
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so that files left by one cannot affect the next.
    TempDir dir;
    const platform::Path account = dir / "core_user_1.dat";
    const platform::Path backup = backup_path_for(account);
    write_bytes(account, "current");
    c.prepare(account, backup);
    // False for a folder or an empty path, which have no bytes to compare afterwards. The check
    // follows links.
    const bool had_backup = std::filesystem::is_regular_file(backup);
    const std::string backup_bytes = had_backup ? read_bytes(backup) : std::string();
    const Outcome outcome = restore({account});
    ASSERT_FALSE(outcome.result);
    const std::string expected = c.error(account, backup);
    EXPECT_TRUE(outcome.result.error().starts_with(expected))
        << outcome.result.error() << "\nexpected to begin with: " << expected;
    EXPECT_TRUE(outcome.lines.empty());
    if (had_backup) {
      EXPECT_EQ(read_bytes(backup), backup_bytes);
    }
    // Here the case itself removed the account file, so there is nothing left to compare.
    if (!std::filesystem::exists(account)) continue;
    EXPECT_EQ(read_bytes(account), "current");
    // Undoes the read-only case before the folder is cleaned up, since Windows does not delete a
    // read-only file.
    std::filesystem::permissions(account, std::filesystem::perms::owner_all);
  }
}

TEST(RestoreBackups, TheFirstFailureEndsTheRunAndEarlierFilesStayRestored) {
  TempDir dir;
  const std::string before = stream_of(tree_with_formations({{"int:3", named("MINE")}}));
  const platform::Path first = dir / "core_user_1.dat";
  const platform::Path second = dir / "core_user_2.dat";
  const platform::Path third = dir / "core_user_3.dat";
  for (const platform::Path& path : {first, second, third}) {
    // This text is no settings stream, yet the first file is restored over it, so the old content
    // need not be decodable.
    write_bytes(path, "after the run");
    write_bytes(backup_path_for(path), before);
  }
  // Only the middle file loses its backup, leaving one good target before the failure and one
  // after it.
  std::filesystem::remove(backup_path_for(second));
  const Outcome outcome = restore({first, second, third});
  ASSERT_FALSE(outcome.result);
  EXPECT_TRUE(
      outcome.result.error().starts_with("read " + platform::display(backup_path_for(second))))
      << outcome.result.error();
  EXPECT_EQ(outcome.lines, std::vector<std::string>{restored_line(first)});
  EXPECT_EQ(read_bytes(first), before);
  EXPECT_EQ(read_bytes(second), "after the run");
  // The third file has a good backup and still stays as it was, which shows that the run stopped
  // and did not skip ahead.
  EXPECT_EQ(read_bytes(third), "after the run");
}

}  // namespace
}  // namespace qpf::settings
