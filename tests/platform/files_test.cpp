// Reading, rewriting and copying whole files, and the error texts they give.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win32_file_flags.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

namespace qpf::platform {
namespace {

using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr int kNotFound = 2;      // ERROR_FILE_NOT_FOUND
constexpr int kPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
constexpr int kAccessDenied = 5;  // ERROR_ACCESS_DENIED
#else
constexpr int kNotFound = ENOENT;
constexpr int kPathNotFound = ENOENT;
constexpr int kAccessDenied = EACCES;
#endif

// Every byte value, a NUL in the middle, and more than one read chunk.
std::string sample_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// The shape every operating-system error text has: "<message> (os error <code>)",
// the message without the line break a message table appends.
void expect_os_error(const OsError& error, int code) {
  EXPECT_EQ(error.code, code);
  ASSERT_FALSE(error.message.empty());
  const char last = error.message.back();
  EXPECT_TRUE(last != '\n' && last != '\r' && last != ' ') << error.message;
  EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(code) + ")");
}

void make_read_only(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// False where a read-only file can still be opened for writing: for root on
// POSIX, and under Wine run by root (Wine keeps the read-only attribute as
// missing write bits).
bool read_only_is_enforced(const fs::path& path) {
  std::fstream probe(path, std::ios::in | std::ios::out | std::ios::binary);
  return !probe.is_open();
}

TEST(ReadFile, GivesTheWholeContentByteForByte) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
    const std::string bytes = sample_bytes(size);
    write_bytes(dir / "data.bin", bytes);
    auto read = read_file(dir / "data.bin");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, bytes) << "size " << size;
  }
}

TEST(ReadFile, MissingFileGivesTheSystemMessageAndCode) {
  TempDir dir;
  auto read = read_file(dir / "missing.dat");
  ASSERT_FALSE(read);
  expect_os_error(read.error(), kNotFound);
#ifdef _WIN32
  // The system's sentence is whole, full stop included.
  EXPECT_TRUE(read.error().text().ends_with(". (os error 2)")) << read.error().text();
#else
  EXPECT_EQ(read.error().text(), "No such file or directory (os error 2)");
#endif
}

TEST(ReadFile, FolderIsAnError) {
  TempDir dir;
  EXPECT_FALSE(read_file(dir.path()));
}

TEST(WriteFile, CreatesOrEmptiesAndRewrites) {
  TempDir dir;
  const fs::path path = dir / "core_user_1.dat";
  const std::string big = sample_bytes(200000);
  ASSERT_TRUE(write_file(path, big));  // created
  EXPECT_EQ(read_bytes(path), big);
  ASSERT_TRUE(write_file(path, "short"));  // shorter than before: nothing of the old tail stays
  EXPECT_EQ(read_bytes(path), "short");
  ASSERT_TRUE(write_file(path, ""));
  EXPECT_EQ(read_bytes(path), "");
}

TEST(WriteFile, MissingFolderIsAnError) {
  TempDir dir;
  auto written = write_file(dir / "no-such-folder" / "core_user_1.dat", "x");
  ASSERT_FALSE(written);
  expect_os_error(written.error(), kPathNotFound);
}

TEST(WriteFile, ReadOnlyFileIsRefusedAndKept) {
  TempDir dir;
  const fs::path path = dir / "core_user_1.dat";
  write_bytes(path, "before");
  make_read_only(path);
  if (!read_only_is_enforced(path)) GTEST_SKIP() << "this user may write read-only files";
  auto written = write_file(path, "after");
  ASSERT_FALSE(written);
  expect_os_error(written.error(), kAccessDenied);
  EXPECT_EQ(read_bytes(path), "before");
}

TEST(WriteFile, OpensTheExistingFileInsteadOfReplacingIt) {
  // CREATE_ALWAYS and TRUNCATE_EXISTING would refuse hidden account files.
  EXPECT_EQ(win32::kRewriteDisposition, win32::kOpenAlways);
  EXPECT_NE(win32::kRewriteDisposition, win32::kCreateAlways);
  EXPECT_NE(win32::kRewriteDisposition, win32::kTruncateExisting);
  EXPECT_EQ(win32::kRewriteAccess, win32::kGenericWrite);
  EXPECT_EQ(win32::kCopyFlags, 0u);
}

TEST(CopyFile, ReplacesAnExistingBackup) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  const fs::path to = dir / "core_user_1.dat.before-probe-formations";
  write_bytes(to, sample_bytes(100000));  // an earlier, longer backup
  const std::string bytes = sample_bytes(70001);
  write_bytes(from, bytes);
  auto copied = platform::copy_file(from, to);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_bytes(to), bytes);
  EXPECT_EQ(read_bytes(from), bytes);
}

TEST(CopyFile, CopiesTheModificationTime) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  const fs::path to = dir / "backup";
  write_bytes(from, "settings");
  write_bytes(to, "old");
  const auto stamp = fs::last_write_time(from) - std::chrono::hours(24 * 400);
  fs::last_write_time(from, stamp);
  ASSERT_TRUE(platform::copy_file(from, to));
  EXPECT_EQ(fs::last_write_time(to), stamp);
}

TEST(CopyFile, MissingSourceLeavesTheTargetAlone) {
  TempDir dir;
  write_bytes(dir / "backup", "earlier backup");
  auto copied = platform::copy_file(dir / "missing.dat", dir / "backup");
  ASSERT_FALSE(copied);
  expect_os_error(copied.error(), kNotFound);
  EXPECT_EQ(read_bytes(dir / "backup"), "earlier backup");
}

TEST(CopyFile, ReadOnlyTargetIsRefusedAndKept) {
  // Refused on every system and for every user, root included.
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "new");
  write_bytes(dir / "backup", "earlier backup");
  make_read_only(dir / "backup");
#ifdef _WIN32
  // Here the refusal is the system's own.
  if (!read_only_is_enforced(dir / "backup")) GTEST_SKIP() << "this user may write read-only files";
#endif
  auto copied = platform::copy_file(dir / "core_user_1.dat", dir / "backup");
  ASSERT_FALSE(copied);
  expect_os_error(copied.error(), kAccessDenied);
#ifndef _WIN32
  EXPECT_EQ(copied.error().text(), "Permission denied (os error 13)");
#endif
  EXPECT_EQ(read_bytes(dir / "backup"), "earlier backup");
}

#ifndef _WIN32

TEST(CopyFile, CopiesThePermissionBits) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  const fs::path to = dir / "backup";
  write_bytes(from, "settings");
  write_bytes(to, "old");
  for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0777}}) {
    ASSERT_EQ(::chmod(from.c_str(), mode), 0);
    ASSERT_TRUE(platform::copy_file(from, to));
    struct stat info {};
    ASSERT_EQ(::stat(to.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
  }
}

TEST(CopyFile, TargetThatIsTheSourceIsRefusedWithoutLosingIt) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  write_bytes(from, "settings");
  fs::create_hard_link(from, dir / "hard");
  fs::create_symlink(from, dir / "soft");
  for (const char* name : {"hard", "soft"}) {
    auto copied = platform::copy_file(from, dir / name);
    ASSERT_FALSE(copied) << name;
    expect_os_error(copied.error(), EINVAL);
    EXPECT_EQ(read_bytes(from), "settings") << name;
  }
}

TEST(CopyFile, FolderAsSourceLeavesTheTargetAlone) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_bytes(dir / "backup", "earlier backup");
  auto copied = platform::copy_file(dir / "folder", dir / "backup");
  ASSERT_FALSE(copied);
  expect_os_error(copied.error(), EISDIR);
  EXPECT_EQ(read_bytes(dir / "backup"), "earlier backup");
}

#ifdef __linux__
// A file whose size the system gives as 0 although it holds text, on a file
// system the kernel's copy does not serve: the copy still takes every byte.
TEST(CopyFile, CopiesFromAFileSystemWithoutTheKernelCopy) {
  TempDir dir;
  auto copied = platform::copy_file("/proc/version", dir / "backup");
  ASSERT_TRUE(copied) << copied.error().text();
  const auto expected = read_file("/proc/version");
  ASSERT_TRUE(expected);
  ASSERT_FALSE(expected->empty());
  EXPECT_EQ(read_bytes(dir / "backup"), *expected);
}
#endif

TEST(Files, NamesThatAreNotUnicodeAreUsedUnchanged) {
  TempDir dir;
  const fs::path odd = dir.path() / std::string("core_user_\xff\xfe.dat");
  ASSERT_TRUE(write_file(odd, "bytes"));
  auto read = read_file(odd);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "bytes");
  ASSERT_TRUE(platform::copy_file(odd, dir.path() / std::string("\xff.bak")));
  EXPECT_EQ(read_bytes(dir.path() / std::string("\xff.bak")), "bytes");
}

#endif

// Folders nested deeper than the Windows path limit: every file and listing
// call still reaches them.
TEST(Files, PathsLongerThanTheWindowsLimit) {
  TempDir dir;
  Path folder = dir.path();
  for (int i = 0; i < 8; ++i) folder /= std::string(48, static_cast<char>('a' + i));
  fs::create_directories(folder);
  const Path account = folder / "core_user_1.dat";
  const Path backup = folder / "core_user_1.dat.before-probe-formations";
  ASSERT_GT(account.native().size(), 400u);

  ASSERT_TRUE(write_file(account, "settings"));
  auto read = read_file(account);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "settings");
  auto copied = platform::copy_file(account, backup);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_bytes(backup), "settings");
  EXPECT_TRUE(same_file(account, folder / "." / "core_user_1.dat"));
  EXPECT_FALSE(same_file(account, backup));

  auto listing = DirectoryListing::open(folder);
  ASSERT_TRUE(listing) << listing.error().text();
  std::vector<Path> names;
  while (auto entry = listing->next()) names.push_back(entry->name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<Path>{"core_user_1.dat", "core_user_1.dat.before-probe-formations"}));
}

TEST(FileId, SameFileUnderEverySpelling) {
  TempDir dir;
  const Path account = dir / "core_user_1.dat";
  const Path other = dir / "core_user_2.dat";
  write_bytes(account, "a");
  write_bytes(other, "a");
  const Path respelled = dir.path() / "." / "core_user_1.dat";

  ASSERT_TRUE(file_id(account).has_value());
  EXPECT_EQ(file_id(account), file_id(respelled));
  EXPECT_NE(file_id(account), file_id(other));
  EXPECT_FALSE(file_id(dir / "missing.dat").has_value());

  EXPECT_TRUE(same_file(account, respelled));
  EXPECT_FALSE(same_file(account, other));
  EXPECT_FALSE(same_file(dir / "missing.dat", dir / "missing.dat"));
}

}  // namespace
}  // namespace qpf::platform
