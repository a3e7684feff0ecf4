// Folder listings: the kind of each entry as the system reports it, and the
// errors of a folder that cannot be opened.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace qpf::platform {
namespace {

namespace fs = std::filesystem;

// Feeds literal attribute and tag numbers, real folders built in a temporary directory, and path
// strings to the platform layer, and compares the answers with expected values. Folder contents go
// through list_all, which drains a listing and sorts it, and then to expect_entries, which
// compares position by position, so an expected list must stand in name order. Tests of open
// errors, moves and subfolders hold the listing themselves, because they depend on its state
// between calls. Sections that need symbolic links, errno values or drive letters are compiled per
// system.
struct ClassifyCase {
  const char* what;
  std::uint32_t attributes;
  std::uint32_t tag;
  EntryKind expected;
};

// Runs on POSIX as well, since the classifier takes plain numbers and needs no Windows call.
TEST(ClassifyWindowsEntry, AttributesAndReparseTags) {
  constexpr std::uint32_t kArchive = 0x20;
  constexpr std::uint32_t kDir = kAttributeDirectory;
  constexpr std::uint32_t kReparse = kAttributeReparsePoint;
  // What decides a tagged reparse point is the name-surrogate bit, 0x20000000. 0xA000000C and
  // 0xA0000003 have it set and count as links; 0x80000017 and 0x8000001B lack it, so the directory
  // attribute chooses between folder and file.
  const ClassifyCase cases[] = {
      {"plain file", kArchive, 0, EntryKind::kFile},
      {"plain folder", kDir, 0, EntryKind::kFolder},
      {"folder symbolic link", kDir | kReparse, 0xA000000C, EntryKind::kLink},
      {"junction", kDir | kReparse, 0xA0000003, EntryKind::kLink},
      {"file symbolic link", kArchive | kReparse, 0xA000000C, EntryKind::kLink},
      {"folder reparse point without name surrogate", kDir | kReparse, 0x80000017,
       EntryKind::kFolder},
      {"file reparse point without name surrogate", kArchive | kReparse, 0x8000001B,
       EntryKind::kFile},
      // dwReserved0 is meaningless unless the entry is a reparse point.
      {"stale tag on a plain folder", kDir, 0xA000000C, EntryKind::kFolder},
      {"only the name-surrogate bit", kDir | kReparse, kReparseTagNameSurrogate, EntryKind::kLink},
      // Tag 0 is reserved; Wine reports Unix symbolic links with it.
      {"folder reparse point tagged 0", kDir | kReparse, 0, EntryKind::kLink},
      {"file reparse point tagged 0", kArchive | kReparse, 0, EntryKind::kLink},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_windows_entry(c.attributes, c.tag), c.expected) << c.what;
  }
}

// Reads a listing until next() gives no value. A folder that cannot be opened gives an empty
// vector and also a recorded failure, so a test expecting no entries cannot pass by mistake. The
// check is EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<DirEntry> list_all(const Path& folder) {
  auto listing = DirectoryListing::open(folder);
  EXPECT_TRUE(listing.has_value());
  std::vector<DirEntry> entries;
  if (!listing) return entries;
  while (auto entry = listing->next()) entries.push_back(*entry);
  // The system hands out entries in no promised order; sorting by name makes the comparison
  // repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// A failed ASSERT here leaves this helper, not the test that called it.
void expect_entries(const std::vector<DirEntry>& actual,
                    const std::vector<std::pair<Path, EntryKind>>& expected) {
  // Equal sizes are required before the loop, which indexes both vectors with one counter.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].name, expected[i].first);
    EXPECT_EQ(actual[i].kind, expected[i].second) << actual[i].name;
  }
}

TEST(DirectoryListing, DeliversNamesAndKindsWithoutDotEntries) {
  testing::TempDir dir;
  testing::write_bytes(dir / "file.txt", "x");
  fs::create_directory(dir / "sub");
  testing::write_bytes(dir / "sub" / "inner.txt", "x");  // not listed: no recursion
  std::vector<std::pair<Path, EntryKind>> expected = {{"file.txt", EntryKind::kFile},
                                                      {"sub", EntryKind::kFolder}};
#ifndef _WIN32
  // One link leads to an existing folder and the other to nothing. Both are expected as kLink, so
  // the kind must come from the link itself and not from its target.
  fs::create_directory_symlink(dir / "sub", dir / "to_sub");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  expected.insert(expected.begin(), {"dangling", EntryKind::kLink});
  // Keeps the list in name order: after "dangling" goes in front, position 2 is "sub", so the
  // result is dangling, file.txt, pipe, sub, and then to_sub at the end.
  expected.insert(expected.begin() + 2, {"pipe", EntryKind::kOther});
  expected.push_back({"to_sub", EntryKind::kLink});
#endif
  expect_entries(list_all(dir.path()), expected);
}

TEST(DirectoryListing, EmptyFolderHasNoEntries) {
  testing::TempDir dir;
  EXPECT_TRUE(list_all(dir.path()).empty());
}

TEST(DirectoryListing, MovedListingKeepsItsPosition) {
  testing::TempDir dir;
  testing::write_bytes(dir / "a", "");
  testing::write_bytes(dir / "b", "");
  auto opened = DirectoryListing::open(dir.path());
  ASSERT_TRUE(opened.has_value());
  auto first = opened->next();
  ASSERT_TRUE(first.has_value());
  // One entry is taken before the move and one after. A listing that started over would give the
  // first name again, and one that lost its place would not end after the second.
  DirectoryListing moved = std::move(*opened);
  auto second = moved.next();
  ASSERT_TRUE(second.has_value());
  // Which of the two names comes first is left open; they must just differ.
  EXPECT_NE(first->name, second->name);
  EXPECT_FALSE(moved.next().has_value());
}

TEST(DirectoryListing, OpenFailuresCarryTheSystemError) {
  testing::TempDir dir;
  testing::write_bytes(dir / "file", "x");
  for (const Path& folder : {dir / "missing", dir / "file"}) {
    auto listing = DirectoryListing::open(folder);
    ASSERT_FALSE(listing.has_value()) << folder;
    EXPECT_NE(listing.error().code, 0);
    EXPECT_FALSE(listing.error().message.empty());
    // The text is the message followed by the code, as in "No such file or directory (os error 2)"
    // for ENOENT on Linux.
    EXPECT_EQ(listing.error().text(),
              listing.error().message + " (os error " + std::to_string(listing.error().code) + ")");
  }
#ifndef _WIN32
  // Exact codes are compared on POSIX alone, where errno names them; the checks above hold for
  // either system.
  EXPECT_EQ(DirectoryListing::open(dir / "missing").error().code, ENOENT);
  EXPECT_EQ(DirectoryListing::open(dir / "missing").error().message, std::strerror(ENOENT));
  EXPECT_EQ(DirectoryListing::open(dir / "file").error().code, ENOTDIR);
#endif
}

// A subfolder opened from its parent's listing: what stands under the name
// when it is opened decides, and only a folder is opened.
TEST(DirectoryListing, OpensASubfolderFromItsParent) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  fs::create_directory(dir / "sub");
  testing::write_bytes(dir / "sub" / "inside", "x");
  testing::write_bytes(dir / "file", "x");
  auto parent = DirectoryListing::open(dir.path());
  ASSERT_TRUE(parent.has_value());
  auto sub = DirectoryListing::open_in(*parent, Path("sub"), dir / "sub");
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  ASSERT_TRUE(sub->next().has_value());
  EXPECT_FALSE(sub->next().has_value());
  // The identity ties the open listing to the folder on disk, and the next check shows that it is
  // not the parent opened again.
  EXPECT_EQ(sub->folder_id(), file_id(dir / "sub"));
  EXPECT_NE(sub->folder_id(), parent->folder_id());
  EXPECT_FALSE(DirectoryListing::open_in(*parent, Path("file"), dir / "file").has_value());
  EXPECT_FALSE(DirectoryListing::open_in(*parent, Path("missing"), dir / "missing").has_value());
#ifndef _WIN32
  // A link, to a folder or not: refused, never followed.
  fs::create_directory_symlink(elsewhere.path(), dir / "link");
  struct Case {
    const char* name;
    int code;
  };
  // The link's target is an existing folder, so following it would succeed. ENOTDIR, the same
  // answer as for a plain file, shows that the link itself was judged.
  for (const Case& c : {Case{"link", ENOTDIR}, Case{"file", ENOTDIR}, Case{"missing", ENOENT}}) {
    auto opened = DirectoryListing::open_in(*parent, Path(c.name), dir / c.name);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name;
  }
  // From the folder the parent's listing holds, not from its path: the
  // parent moved away, its subfolder is still reached.
  const Path away(dir.path().native() + ".away");
  fs::rename(dir.path(), away);
  // At this moment the full path passed last names nothing, so success can come only through the
  // folder the parent listing holds open.
  auto reached = DirectoryListing::open_in(*parent, Path("sub"), dir / "sub");
  // Moved back before the ASSERT, which may leave the test early, and before file_id looks the
  // subfolder up by its path.
  fs::rename(away, dir.path());
  ASSERT_TRUE(reached.has_value()) << reached.error().text();
  EXPECT_EQ(reached->folder_id(), file_id(dir / "sub"));
#endif
}

#ifndef _WIN32
TEST(DirectoryListing, NamesThatAreNotUnicodeArriveUnchanged) {
  testing::TempDir dir;
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so any conversion on the way would change
  // or reject the name.
  const std::string raw = "bad\xff\xfename";
  testing::write_bytes(dir.path() / raw, "x");
  const auto entries = list_all(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name.native(), raw);
}
#endif

TEST(Join, AppendsTheNameAsItIs) {
#ifdef _WIN32
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\\\\?\\D:\\", L"\\\\?\\D:\\a:b"},  // not a path on drive A:
      {L"D:\\s", L"D:\\s\\a:b"},
      {L"D:/s/", L"D:/s/a:b"},
  };
  for (const auto& [folder, joined] : cases) {
    // Native strings are compared because path equality treats the two Windows separators alike
    // and would miss a changed slash.
    EXPECT_EQ(join(Path(folder), Path(L"a:b")).native(), joined);
  }
#else
  // A slash is added only where the folder does not end in one, and the leading double slash of
  // "//s" survives.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/a:b"}, {"s", "s/a:b"}, {"s/", "s/a:b"}, {"//s", "//s/a:b"}};
  for (const auto& [folder, joined] : cases) {
    EXPECT_EQ(join(Path(folder), Path("a:b")).native(), joined);
  }
#endif
}

TEST(DriveRoots, ThePlatformsStartingPoints) {
  const auto roots = drive_roots();
#ifdef _WIN32
  // One root per letter, in order, so index 2 is C.
  ASSERT_EQ(roots.size(), 26u);
  EXPECT_EQ(roots.front().native(), L"\\\\?\\A:\\");
  EXPECT_EQ(roots[2].native(), L"\\\\?\\C:\\");
  EXPECT_EQ(roots.back().native(), L"\\\\?\\Z:\\");
  EXPECT_EQ(display(plain_form(roots[2])), "C:\\");
  EXPECT_EQ(display(roots[2]), "\\\\?\\C:\\");  // a path is shown as it is used
#else
  EXPECT_EQ(roots, std::vector<Path>{Path("/")});
#endif
}

#ifdef _WIN32
TEST(IsSystemView, WinesViewsOfTheKernelsFolders) {
  // Wine's usual Z: is the whole Linux file system; elsewhere there is none.
  const bool wine_root = fs::exists(L"Z:\\proc\\self\\status");
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"\\\\?\\Z:\\proc", wine_root}, {L"\\\\?\\Z:\\sys", wine_root},
      {L"\\\\?\\Z:\\dev", wine_root},  {L"\\\\?\\Z:\\", false},
      {L"\\\\?\\Z:\\tmp", false},      {L"\\\\?\\Z:\\proc\\self", false},
      {L"\\\\?\\C:\\proc", false},
  };
  for (const auto& [folder, expected] : cases) {
    EXPECT_EQ(is_system_view(Path(folder)), expected) << display(Path(folder));
  }
}
#endif

TEST(IsSystemView, OnlyTheKernelViewsOnPosix) {
#ifdef _WIN32
  const bool posix = false;
#else
  const bool posix = true;
#endif
  // The whole path has to match. The false rows try a folder below a view, the name deeper in the
  // tree, a relative path, another letter case and a longer name with the same beginning.
  const std::pair<const char*, bool> cases[] = {
      {"/proc", posix}, {"/sys", posix},    {"/dev", posix},      {"/", false},
      {"/home", false}, {"/proc/1", false}, {"/srv/proc", false}, {"proc", false},
      {"/Proc", false}, {"/device", false},
  };
  for (const auto& [folder, expected] : cases) {
    EXPECT_EQ(is_system_view(Path(folder)), expected) << folder;
  }
}

}  // namespace
}  // namespace qpf::platform
