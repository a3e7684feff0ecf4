// Windows file attributes across a rewrite of the file.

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

}  // namespace
}  // namespace qpf::platform

#endif
