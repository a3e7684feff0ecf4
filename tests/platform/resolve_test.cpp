// The POSIX path resolver: links followed by text from their own folder,
// "..", loops, the kernel's process links, a folder swapped after the path
// was resolved, and the identity a run as root works under.

#ifndef _WIN32

#include "platform/posix/resolve_posix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/fsuid.h>
#include <sys/syscall.h>
#endif

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qpf::platform::posix {
namespace {

namespace fs = std::filesystem;
using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

bool same_folder(const Resolved& resolved, const fs::path& folder) {
  struct stat held {};
  if (::fstatat(resolved.folder.get(), "", &held, AT_EMPTY_PATH) != 0) return false;
  const struct stat expected = stat_of(folder);
  return held.st_dev == expected.st_dev && held.st_ino == expected.st_ino;
}

void symlink_or_fail(const std::string& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(Resolve, FollowsLinksByTheirTextFromTheirOwnFolder) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "a" / "b");
  write_bytes(d / "a" / "b" / "file", "x");
  write_bytes(d / "a" / "plain", "x");
  symlink_or_fail("a", d / "to_a");
  symlink_or_fail((d / "a").string(), d / "absolute_to_a");
  symlink_or_fail("..", d / "a" / "up");
  symlink_or_fail("b/file", d / "a" / "to_file");
  symlink_or_fail("a/to_file", d / "to_to_file");
  symlink_or_fail("missing", d / "dangling");
  symlink_or_fail("a/", d / "to_a_folder");
  symlink_or_fail("loop2", d / "loop1");
  symlink_or_fail("loop1", d / "loop2");
  for (int i = 0; i < 45; ++i) {
    symlink_or_fail("chain" + std::to_string(i + 1), d / ("chain" + std::to_string(i)));
  }
  write_bytes(d / "chain45", "x");

  const fs::path b = d / "a" / "b";
  const struct {
    std::string path;
    FinalLink final_link;
    fs::path folder;  // empty: fails with `error`
    std::string name;
    int error = 0;
    // The path's own final name was a link: a backup beside that name is
    // then not in `folder`.
    bool final_link_followed = false;
  } cases[] = {
      {"a/b/file", FinalLink::kFollow, b, "file"},
      {"to_a/b/file", FinalLink::kFollow, b, "file"},
      {"absolute_to_a/b/file", FinalLink::kFollow, b, "file"},
      {"a/up/a/b/file", FinalLink::kFollow, b, "file"},
      {"a/b/../b/./file", FinalLink::kFollow, b, "file"},
      // ".." after a link is the parent of where the link led.
      {"to_a/b/../../a/b/file", FinalLink::kFollow, b, "file"},
      {"to_to_file", FinalLink::kFollow, b, "file", 0, true},
      {"to_to_file", FinalLink::kKeep, d, "to_to_file"},
      {"dangling", FinalLink::kFollow, d, "missing", 0, true},
      {"a/new", FinalLink::kFollow, d / "a", "new"},
      {"a", FinalLink::kFollow, d, "a"},
      {"a/", FinalLink::kKeep, d / "a", "."},
      {"a/b/..", FinalLink::kFollow, d / "a", "."},
      {"to_a_folder", FinalLink::kFollow, d / "a", ".", 0, true},
      {"chain10", FinalLink::kFollow, d, "chain45", 0, true},
      {"chain0", FinalLink::kFollow, {}, {}, ELOOP},
      {"loop1", FinalLink::kFollow, {}, {}, ELOOP},
      {"loop1/x", FinalLink::kKeep, {}, {}, ELOOP},
      {"a/plain/x", FinalLink::kFollow, {}, {}, ENOTDIR},
      {"a/plain/", FinalLink::kKeep, {}, {}, ENOTDIR},
      {"missing/x", FinalLink::kFollow, {}, {}, ENOENT},
      {"dangling/x", FinalLink::kFollow, {}, {}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.final_link == FinalLink::kKeep ? " (final link kept)" : ""));
    const auto resolved = resolve(d / c.path, c.final_link);
    if (c.folder.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().os.code, c.error) << resolved.error().os.text();
      EXPECT_TRUE(resolved.error().process_link.empty());
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().os.text();
    EXPECT_TRUE(same_folder(*resolved, c.folder));
    EXPECT_EQ(resolved->name, c.name);
    EXPECT_EQ(resolved->final_link_followed, c.final_link_followed);
  }
  const auto root = resolve("/", FinalLink::kFollow);
  ASSERT_TRUE(root);
  EXPECT_TRUE(same_folder(*root, "/"));
  EXPECT_EQ(root->name, ".");
}

#if defined(__linux__)
// A process link names a descriptor, not a path: never followed, whether it
// is named or reached through a link.
TEST(Resolve, LinksOfTheProcessViewAreNeverFollowed) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  const std::string by_process =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  symlink_or_fail(by_process, dir / "to_descriptor");
  for (const std::string& path : {by_descriptor, by_process, (dir / "to_descriptor").string()}) {
    for (const FinalLink final_link : {FinalLink::kFollow, FinalLink::kKeep}) {
      if (final_link == FinalLink::kKeep && path != by_descriptor) continue;
      SCOPED_TRACE(path);
      const auto resolved = resolve(path, final_link);
      if (final_link == FinalLink::kKeep) {
        // Only the final link is kept; "self" on the way is a process link too.
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().process_link, "/proc/self");
        continue;
      }
      ASSERT_FALSE(resolved);
      EXPECT_FALSE(resolved.error().process_link.empty());
    }
  }
  ::close(fd);
}
#endif

// What the resolved folder holds is what later steps reach, whatever
// happens to the folder's path meanwhile.
TEST(Resolve, AFolderSwappedAfterResolutionChangesNothing) {
  TempDir dir;
  fs::create_directories(dir / "named" / "sub");
  fs::create_directories(dir / "elsewhere" / "sub");
  write_bytes(dir / "named" / "sub" / "file", "resolved");
  write_bytes(dir / "elsewhere" / "sub" / "file", "elsewhere");
  const auto resolved = resolve(dir / "named" / "sub" / "file", FinalLink::kFollow);
  ASSERT_TRUE(resolved);
  fs::rename(dir / "named", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "named");

  const int fd = ::openat(resolved->folder.get(), resolved->name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char bytes[16] = {};
  EXPECT_EQ(::read(fd, bytes, sizeof bytes), 8);
  EXPECT_EQ(std::string(bytes), "resolved");
  ::close(fd);
  ASSERT_EQ(::unlinkat(resolved->folder.get(), resolved->name.c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(dir / "moved" / "sub" / "file"));
  EXPECT_EQ(read_bytes(dir / "elsewhere" / "sub" / "file"), "elsewhere");
}

#if defined(__linux__)
// ---- the identity of a run as root ---------------------------------------

struct Identity {
  uid_t fs_uid;
  gid_t fs_gid;
  std::vector<gid_t> groups;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity current_identity() {
  Identity identity{static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))),
                    static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))),
                    {}};
  identity.groups.resize(static_cast<std::size_t>(::getgroups(0, nullptr)));
  (void)::getgroups(static_cast<int>(identity.groups.size()), identity.groups.data());
  return identity;
}

// Runs `body` on a thread of its own, whose file-system identity and groups
// (set through the system calls, which change one thread's alone) go with it.
template <typename Body>
void on_own_thread(Body body) {
  std::thread thread(body);
  thread.join();
}

constexpr uid_t kOwner = 54331;
constexpr gid_t kOwnerGroup = 54332;

TEST(OwnerIdentity, IsGivenBackExactly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  on_own_thread([] {
    // A run whose own file-system group and groups are not root's.
    const gid_t groups[] = {5, 7};
    ASSERT_EQ(::syscall(SYS_setgroups, 2, groups), 0);
    ::setfsgid(1234);
    const Identity before = current_identity();
    {
      OwnerIdentity identity;
      ASSERT_TRUE(identity.take(kOwner, kOwnerGroup));
      EXPECT_TRUE(identity.lent());
      EXPECT_EQ(current_identity(), (Identity{kOwner, kOwnerGroup, {kOwnerGroup}}));
      // A lent identity is never exchanged for another user's.
      OwnerIdentity inner;
      ASSERT_TRUE(inner.take(kOwner + 1, kOwnerGroup + 1));
      EXPECT_FALSE(inner.lent());
      EXPECT_EQ(current_identity().fs_uid, kOwner);
    }
    EXPECT_EQ(current_identity(), before);
  });
}

// A folder the owner kOwner holds: what a link there leads to is reached
// with kOwner's rights alone, and the identity stays lent while the result
// is held.
TEST(Resolve, RootWorksWithTheRightsOfTheFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  fs::create_directories(d / "root_only");
  ASSERT_EQ(::chmod((d / "root_only").c_str(), 0700), 0);
  write_bytes(d / "root_only" / "file", "root's");
  fs::create_directories(d / "player" / "own");
  write_bytes(d / "player" / "own" / "package", "the player's");
  ASSERT_EQ(::chown((d / "player").c_str(), kOwner, kOwnerGroup), 0);
  ASSERT_EQ(::chown((d / "player" / "own").c_str(), kOwner, kOwnerGroup), 0);
  symlink_or_fail((d / "root_only" / "file").string(), d / "player" / "to_root");
  symlink_or_fail("own/package", d / "player" / "to_own");
  // root's sticky folder open to all, as /tmp: a player's link there, and root's.
  fs::create_directories(d / "shared");
  ASSERT_EQ(::chmod((d / "shared").c_str(), 01777), 0);
  symlink_or_fail((d / "root_only" / "file").string(), d / "shared" / "players_link");
  ASSERT_EQ(::lchown((d / "shared" / "players_link").c_str(), kOwner, kOwnerGroup), 0);
  symlink_or_fail((d / "root_only" / "file").string(), d / "shared" / "roots_link");
  // root's folder that a group may write: a player's link there.
  fs::create_directories(d / "group");
  ASSERT_EQ(::chmod((d / "group").c_str(), 0775), 0);
  symlink_or_fail((d / "root_only" / "file").string(), d / "group" / "players_link");
  ASSERT_EQ(::lchown((d / "group" / "players_link").c_str(), kOwner, kOwnerGroup), 0);

  on_own_thread([&] {
    const Identity before = current_identity();
    const struct {
      fs::path path;
      int error;  // 0: resolved
      bool lent;  // the result works with kOwner's identity
    } cases[] = {
        {d / "player" / "to_root", EACCES, false},   {d / "player" / "to_own", 0, true},
        {d / "player" / "own" / "package", 0, true}, {d / "shared" / "players_link", EACCES, false},
        {d / "shared" / "roots_link", 0, false},     {d / "group" / "players_link", EACCES, false},
        {d / "root_only" / "file", 0, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string());
      {
        const auto resolved = resolve(c.path, FinalLink::kFollow);
        if (c.error != 0) {
          ASSERT_FALSE(resolved);
          EXPECT_EQ(resolved.error().os.code, c.error);
        } else {
          ASSERT_TRUE(resolved) << resolved.error().os.text();
          EXPECT_EQ(resolved->identity.lent(), c.lent);
          EXPECT_EQ(current_identity().fs_uid, c.lent ? kOwner : 0);
        }
      }
      EXPECT_EQ(current_identity(), before);
    }
  });
}
#endif

}  // namespace
}  // namespace qpf::platform::posix

#endif
