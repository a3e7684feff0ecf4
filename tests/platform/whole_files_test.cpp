// Whole files by path (the packages): what stands at the path decides what
// is read or replaced, and nothing else is ever written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace qpf::platform {
namespace {

namespace fs = std::filesystem;
using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

TEST(ReadFile, RefusesAFileLargerThanTheLimitBeforeReadingIt) {
  TempDir dir;
  write_bytes(dir / "package.json", "0123456789");
  auto read = read_file(dir / "package.json", 9);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().problem, WholeFileProblem::kTooLarge);
  read = read_file(dir / "package.json", 10);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "0123456789");
}

#ifndef _WIN32
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  path.native().copy(address.sun_path, path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// What stands at the path, and what reading it and writing over it give.
// Neither may wait on a FIFO; nothing behind a link is ever written.
TEST(WholeFiles, WhatStandsAtThePathDecides) {
  TempDir dir;
  write_bytes(dir / "behind", "behind the link");
  fs::create_directory(dir / "folder");
  enum class Made { kLinkToFile, kLinkToMissing, kLinkToFolder, kFifo, kSocket, kFolder };
  const struct {
    const char* what;
    Made made;
    // Reading refused as not a regular file, or failing with the system's
    // error (0: it reads the file behind the link); likewise writing (0: the
    // path is then a new plain file).
    bool read_not_regular;
    int read_error;
    bool write_not_regular;
    int write_error;
  } cases[] = {
      {"a link to a file", Made::kLinkToFile, false, 0, false, 0},
      {"a link to a missing file", Made::kLinkToMissing, false, ENOENT, false, 0},
      {"a link to a folder", Made::kLinkToFolder, false, EISDIR, false, EISDIR},
      {"a FIFO", Made::kFifo, true, 0, true, 0},
      {"a socket", Made::kSocket, true, 0, true, 0},
      {"a folder", Made::kFolder, false, EISDIR, false, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir / "package.json";
    fs::remove_all(path);
    switch (c.made) {
      case Made::kLinkToFile:
        fs::create_symlink(dir / "behind", path);
        break;
      case Made::kLinkToMissing:
        fs::create_symlink(dir / "missing", path);
        break;
      case Made::kLinkToFolder:
        fs::create_symlink("folder", path);
        break;
      case Made::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
      case Made::kSocket:
        make_socket(path);
        break;
      case Made::kFolder:
        fs::create_directory(path);
        break;
    }
    const auto kind_before = fs::symlink_status(path).type();

    const auto read = read_file(path);
    if (c.read_not_regular) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().problem, WholeFileProblem::kNotRegular);
    } else if (c.read_error != 0) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().problem, WholeFileProblem::kSystem);
      EXPECT_EQ(read.error().os.code, c.read_error) << read.error().text();
    } else {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, "behind the link");
    }

    const auto written = write_file(path, "new");
    if (c.write_not_regular || c.write_error != 0) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().problem,
                c.write_not_regular ? WholeFileProblem::kNotRegular : WholeFileProblem::kSystem);
      if (!c.write_not_regular) {
        EXPECT_EQ(written.error().os.code, c.write_error);
      }
      EXPECT_EQ(fs::symlink_status(path).type(), kind_before);
    } else {
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
      EXPECT_EQ(read_bytes(path), "new");
    }
    EXPECT_EQ(read_bytes(dir / "behind"), "behind the link");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  }
}

// The new file has the permission bits of the one it replaces, and a new
// file those a plain creation gives.
TEST(WriteFile, KeepsThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  const fs::path path = dir / "package.json";
  write_bytes(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(write_file(path, "new"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(write_file(dir / "fresh.json", "new"));
  ASSERT_EQ(::stat((dir / "fresh.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
}
#endif

}  // namespace
}  // namespace qpf::platform
