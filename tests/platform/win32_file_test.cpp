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

TEST(CopyFileWin32, HiddenBackupIsReplaced) {
  // Windows gives the backup of a hidden account file the hidden attribute
  // too, and CopyFileExW refuses to replace a hidden file; the next backup of
  // the same file must still replace it. (Wine neither copies the attribute
  // nor refuses, so under Wine this shows only that nothing else breaks.)
  TempDir dir;
  const Path account = dir / "core_user_1.dat";
  const Path backup = dir / "core_user_1.dat.before-probe-formations";
  write_bytes(account, "settings as they are now");
  write_bytes(backup, "an older backup");
  ASSERT_TRUE(SetFileAttributesW(account.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_HIDDEN));
  auto copied = platform::copy_file(account, backup);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_bytes(backup), "settings as they are now");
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
