// Windows file attributes across a rewrite of the file, and the process's
// error mode.

#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace qpf::platform {
namespace {

using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

TEST(WriteFileWin32, HiddenFileStaysHiddenAndIsRewritten) {
  TempDir dir;
  const Path path = dir / "core_user_1.dat";
  write_bytes(path, "the previous, longer settings");
  const DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes));
  auto written = write_file(path, "new");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_bytes(path), "new");
  const DWORD after = GetFileAttributesW(path.c_str());
  ASSERT_NE(after, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(after & FILE_ATTRIBUTE_HIDDEN);
}

TEST(BackupWin32, HiddenBackupIsReplacedAndKeepsTheAttributes) {
  // The backup of a hidden account file is hidden too, as a system copy
  // makes it; the next backup of the same file must still replace it.
  TempDir dir;
  const Path account = dir / "core_user_1.dat";
  const Path backup = dir / "core_user_1.dat.before-probe-formations";
  write_bytes(account, "settings as they are now");
  write_bytes(backup, "an older backup");
  ASSERT_TRUE(SetFileAttributesW(account.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_HIDDEN));
  auto file = AccountFile::open(account, Purpose::kRead, Links::kFollow);
  ASSERT_TRUE(file);
  auto copied = file->copy_to_backup(backup);
  ASSERT_TRUE(copied) << copied.error().os.text();
  EXPECT_EQ(read_bytes(backup), "settings as they are now");
  EXPECT_EQ(GetFileAttributesW(backup.c_str()) & FILE_ATTRIBUTE_HIDDEN,
            DWORD{FILE_ATTRIBUTE_HIDDEN});
}

// A device is never read, and a stream of a file never edited: its backup
// would be the file's own.
TEST(AccountFileWin32, DevicesAndStreamsAreRefused) {
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "settings");
  const struct {
    Path path;
    FileProblem problem;
  } cases[] = {
      {L"NUL", FileProblem::kNotRegular},
      {L"CONIN$", FileProblem::kNotRegular},
      {dir.path() / L"core_user_1.dat:ads", FileProblem::kStream},
      {dir.path() / L"core_user_1.dat:ads:$DATA", FileProblem::kStream},
  };
  for (const auto& c : cases) {
    auto file = AccountFile::open(c.path, Purpose::kRead, Links::kFollow);
    ASSERT_FALSE(file) << c.path;
    if (c.problem == FileProblem::kNotRegular && file.error().problem == FileProblem::kSystem) {
      continue;  // a device this system does not have or lets nobody open
    }
    EXPECT_EQ(file.error().problem, c.problem) << c.path;
  }
}

TEST(PrepareProcess, NoDialogsAndEarlierBitsKept) {
  const UINT before = SetErrorMode(SEM_NOGPFAULTERRORBOX);
  prepare_process();
  const UINT mode = GetErrorMode();
  SetErrorMode(before);
  EXPECT_EQ(mode, UINT{SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX});
}

}  // namespace
}  // namespace qpf::platform

#endif
