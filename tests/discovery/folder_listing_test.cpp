// The account files of one settings folder: the name rule, the path order and
// the listing of real folders.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "support/found_files.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qpf::discovery {
namespace {

namespace fs = std::filesystem;
using platform::Path;
using testing::paths_of;

// A name passes when it starts with "core_user_", ends in ".dat" and has no double underscore
// anywhere, with letter case compared exactly. The part between may be empty, so "core_user_.dat"
// passes, while "core_user.dat" lacks the underscore of the prefix and "core_user_dat" the dot of
// the suffix. A single underscore before the dot is accepted, as in "core_user_1_.dat".
TEST(IsAccountFileName, AcceptsAndRefuses) {
  const std::pair<const char*, bool> cases[] = {
      {"core_user_1.dat", true},
      {"core_user_.dat", true},
      {"core_user_abc.dat", true},
      {"core_user_1 (copy).dat", true},
      {"core_user_\xc3\xa9t\xc3\xa9.dat", true},  // non-ASCII but valid Unicode
      {"core_user.dat", false},
      {"core_user_1.DAT", false},
      {"Core_user_1.dat", false},
      {"core_user_1.dat.bak", false},
      {"core_user_1.dat.before-probe-formations", false},
      {"core_user__1.dat", false},
      {"core_user_1__old.dat", false},
      {"core_user_1_.dat", true},
      {"core_user_", false},
      {"core_user_dat", false},
      {".dat", false},
      {"", false},
      {" core_user_1.dat", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_account_file_name(platform::path_from_utf8(name)), expected) << name;
  }
}

#ifndef _WIN32
TEST(IsAccountFileName, RefusesNamesThatAreNotUnicode) {
  EXPECT_FALSE(is_account_file_name(Path("core_user_\xff.dat")));
  // Read as a three-byte sequence, ED A0 80 gives U+D800, which UTF-8 forbids. A check that looked
  // only at lead and continuation bytes would let it through, unlike the 0xFF above, which can't
  // occur in UTF-8 at all.
  EXPECT_FALSE(is_account_file_name(Path("core_user_\xed\xa0\x80.dat")));  // a surrogate
}
#endif

struct OrderCase {
  const char* smaller;
  const char* larger;
};

// Paths are compared component by component, not as one text. In the first pair a space (0x20) is
// less than a slash (0x2F), so plain text would put "/a b/..." first; as components, "a" is a
// prefix of "a b" and comes first. The "\xc3\xa9" pair needs unsigned bytes: as a signed char 0xC3
// is negative and would sort before "z" (0x7A).
TEST(PathLess, ComponentsByUtf8Bytes) {
  const OrderCase cases[] = {
      {"/a/core_user_1.dat", "/a b/core_user_1.dat"},  // plain text order says otherwise
      {"/s/core_user_10.dat", "/s/core_user_9.dat"},   // digits are not numbers
      {"/s/core_user_B.dat", "/s/core_user_a.dat"},    // letter case matters
      {"/s/core_user_.dat", "/s/core_user_0.dat"},
      {"/a", "/a/b"},  // a prefix sorts first
      {"/ab", "/ab/c"},
      {"/a/z", "/ab"},
      {"A:/x/core_user_1.dat", "C:/a/core_user_1.dat"},
      {"/s/core_user_z.dat", "/s/core_user_\xc3\xa9.dat"},  // bytes above 0x7F are large
      {"rel/core_user_1.dat", "rel2/core_user_1.dat"},
  };
  for (const auto& c : cases) {
    const Path a = platform::path_from_utf8(c.smaller);
    const Path b = platform::path_from_utf8(c.larger);
    EXPECT_TRUE(path_less(a, b)) << c.smaller << " < " << c.larger;
    // The swapped call must be false as well, since a sort needs a strict order and a comparison
    // true both ways would break it.
    EXPECT_FALSE(path_less(b, a)) << c.larger << " < " << c.smaller;
  }
  const Path same("/a/b");
  EXPECT_FALSE(path_less(same, same));
}

#ifndef _WIN32
TEST(PathLess, NamesShownAlikeStillDiffer) {
  // Both show as U+FFFD; they are different folders and must not compare equal.
  const Path a("/s/\xfe/core_user_1.dat");
  const Path b("/s/\xff/core_user_1.dat");
  // Exactly one direction has to hold; which one is left open. A comparison of the displayed text
  // would give false both ways and make the two folders equivalent.
  EXPECT_NE(path_less(a, b), path_less(b, a));
}
#endif

// Keeps the order of `names`, so callers must list them in the order they expect from the listing.
std::vector<Path> names_under(const Path& folder, const std::vector<const char*>& names) {
  std::vector<Path> paths;
  for (const char* name : names) paths.push_back(folder / platform::path_from_utf8(name));
  return paths;
}

TEST(ListSettingsFolder, KeepsAccountFilesInByteOrder) {
  testing::TempDir dir;
  // Seven of these names are kept, and the folder made below is the eighth entry. They are created
  // out of order, so the expected order can't simply come from the order of creation.
  for (const char* name :
       {"core_user_9.dat", "core_user_10.dat", "core_user_a.dat", "core_user_B.dat",
        "core_user_.dat", "core_user_abc.dat", "core_user_1 (copy).dat", "core_user.dat",
        "core_user_1.DAT", "Core_user_1.dat", "core_user_1.dat.bak", "core_user__1.dat",
        "core_user_1.dat.before-probe-formations", "prefs.ini"}) {
    testing::write_bytes(dir / name, "x");
  }
  // A folder named like an account file is listed like a file.
  fs::create_directory(dir / "core_user_5.dat");
  const auto listed = list_settings_folder(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // After "core_user_1", a space (0x20) sorts before "0" (0x30), so the copy precedes
  // "core_user_10.dat". The dot (0x2E) sorts before digits and letters, which puts
  // "core_user_.dat" first and "core_user_a.dat" ahead of "core_user_abc.dat".
  EXPECT_EQ(paths_of(*listed),
            names_under(dir.path(), {"core_user_.dat", "core_user_1 (copy).dat", "core_user_10.dat",
                                     "core_user_5.dat", "core_user_9.dat", "core_user_B.dat",
                                     "core_user_a.dat", "core_user_abc.dat"}));
}

TEST(ListSettingsFolder, NothingToListIsAnEmptySuccess) {
  testing::TempDir empty;
  testing::TempDir others;
  testing::write_bytes(others / "settings.yaml", "x");
  // This folder has the prefix but no ".dat", so its name alone rules it out.
  fs::create_directory(others / "core_user_1");
  for (const Path& folder : {empty.path(), others.path()}) {
    const auto listed = list_settings_folder(folder);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_TRUE(listed->empty());
  }
}

TEST(ListSettingsFolder, RelativeFolderGivesRelativePaths) {
  testing::TempDir dir;
  fs::create_directory(dir / "settings_Default");
  testing::write_bytes(dir / "settings_Default" / "core_user_7.dat", "x");
  const Path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto listed = list_settings_folder(Path("settings_Default"));
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT returns from the test at once and would leave later tests running
  // inside the temporary folder.
  fs::current_path(previous);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(paths_of(*listed), std::vector<Path>{Path("settings_Default") / "core_user_7.dat"});
}

TEST(ListSettingsFolder, FolderThatCannotBeListedIsAnError) {
  testing::TempDir dir;
  testing::write_bytes(dir / "core_user_1.dat", "x");
  for (const Path& folder : {dir / "missing", dir / "core_user_1.dat"}) {
    const auto listed = list_settings_folder(folder);
    ASSERT_FALSE(listed.has_value()) << folder;
    // Opening the same folder directly supplies the expected reason, so the loop checks the added
    // prefix without spelling out each platform's wording.
    const auto opened = platform::DirectoryListing::open(folder);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(listed.error(), "settings directory: " + opened.error().text());
  }
#ifndef _WIN32
  // Pins the full text for a missing folder, which the loop can't do because it takes its expected
  // text from the same layer.
  EXPECT_EQ(list_settings_folder(dir / "missing").error(),
            std::string("settings directory: ") + std::strerror(ENOENT) + " (os error 2)");
#endif
}

#ifndef _WIN32
TEST(ListSettingsFolder, UnreadableFolderIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  testing::TempDir dir;
  fs::create_directory(dir / "locked");
  testing::write_bytes(dir / "locked" / "core_user_1.dat", "x");
  // Permissions go last: without them the file inside could no longer be created.
  fs::permissions(dir / "locked", fs::perms::none);
  const auto listed = list_settings_folder(dir / "locked");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(),
            std::string("settings directory: ") + std::strerror(EACCES) + " (os error 13)");
}

// One undecodable name is left out without turning the listing into an error, and the valid file
// beside it is still returned.
TEST(ListSettingsFolder, SkipsNamesThatAreNotUnicode) {
  testing::TempDir dir;
  testing::write_bytes(dir.path() / std::string("core_user_\xff.dat"), "x");
  testing::write_bytes(dir / "core_user_2.dat", "x");
  const auto listed = list_settings_folder(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(paths_of(*listed), std::vector<Path>{dir / "core_user_2.dat"});
}
#endif

}  // namespace
}  // namespace qpf::discovery
