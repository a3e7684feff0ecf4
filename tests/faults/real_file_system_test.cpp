// Refusals that the real file system makes, without injected faults. The
// permission cases need a user whom permissions bind: as root they are
// skipped, and ctest runs them again through as_unprivileged.sh.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/commands.hpp"
#include "fault_injection.hpp"
#include "settings/apply.hpp"
#include "settings/backups.hpp"
#include "settings/settings_fixtures.hpp"

namespace qpf::faults {
namespace {

namespace fs = std::filesystem;
using settings::testing::named;
using settings::testing::read_bytes;
using settings::testing::stream_of;
using settings::testing::TempDir;
using settings::testing::tree_with_formations;
using settings::testing::write_bytes;

const std::vector<package::Formation> kPackage = {{2, "New", {{1.0, 2.0, 3.0, 4.0}}}};

Result<void> apply_to(const platform::Path& target) {
  return settings::apply_package(kPackage, {target}, false, nullptr);
}

std::string account_stream() { return stream_of(tree_with_formations({{"int:1", named("Old")}})); }

#define SKIP_AS_ROOT()                                                                 \
  if (::geteuid() == 0) {                                                              \
    GTEST_SKIP() << "root is not bound by permissions; ctest runs this test again "    \
                    "as an unprivileged user through tests/faults/as_unprivileged.sh"; \
  }

TEST(RealFileSystem, TargetInAReadOnlyFolderIsNotChanged) {
  SKIP_AS_ROOT();
  TempDir dir;
  const fs::path folder = dir / "settings_Default";
  fs::create_directory(folder);
  const fs::path account = folder / "core_user_1.dat";
  write_bytes(account, account_stream());
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  auto applied = apply_to(account);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "backup " + platform::display(account) + ": " + os_text(EACCES));
  EXPECT_EQ(read_bytes(account), account_stream());
  EXPECT_FALSE(fs::exists(settings::backup_path_for(account)));

  const fs::path exported = folder / "exported.json";
  auto result = app::run_export({account.string(), exported.string()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), os_text(EACCES));
  EXPECT_FALSE(fs::exists(exported));
}

// For every user, root included: a read-only account file stops the run at
// its write.
TEST(RealFileSystem, ReadOnlyAccountFileKeepsItsContentsAndGetsABackup) {
  TempDir dir;
  const fs::path account = dir / "core_user_1.dat";
  write_bytes(account, account_stream());
  fs::permissions(account, fs::perms::owner_read);

  auto applied = apply_to(account);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "write " + platform::display(account) + ": the file is read-only");
  EXPECT_EQ(read_bytes(account), account_stream());
  EXPECT_EQ(read_bytes(settings::backup_path_for(account)), account_stream());

  // The player makes it writable again: the tool's own backup does not stand
  // in the way of the next run.
  fs::permissions(account, fs::perms::owner_read | fs::perms::owner_write);
  auto again = apply_to(account);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_bytes(settings::backup_path_for(account)), account_stream());
}

TEST(RealFileSystem, TargetThatIsAFolderIsRefusedAndNothingIsWritten) {
  TempDir dir;
  const fs::path folder = dir / "core_user_1.dat";
  fs::create_directory(folder);

  auto applied = apply_to(folder);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "read " + platform::display(folder) + ": " + os_text(EISDIR));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The package file of export may not be a folder either.
  const fs::path account = dir / "core_user_2.dat";
  write_bytes(account, account_stream());
  auto exported = app::run_export({account.string(), folder.string()});
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), os_text(EISDIR));
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace qpf::faults
