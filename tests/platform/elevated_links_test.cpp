// Which links an elevated Windows run follows: the owner of the folder that
// holds the link decides, and the names of a path that are looked at.

#include "platform/windows/elevated_links.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "platform/windows/win32_support.hpp"
#include "support/temp_dir.hpp"
#endif

namespace qpf::platform::detail {
namespace {

constexpr std::string_view kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

TEST(ElevatedRunFollowsLinkIn, FollowsOnlyWhereNoOtherUserOwnsTheFolder) {
  struct Case {
    std::string_view owner;
    std::string_view run_user;
    bool follows;
  };
  const Case cases[] = {
      {kUser, kUser, true},                                            // the run's own folder
      {"s-1-5-21-1004336348-1177238915-682003330-1001", kUser, true},  // letter case aside
      {kAdministratorsSid, kUser, true},
      {kLocalSystemSid, kUser, true},
      {kTrustedInstallerSid, kUser, true},
      {"S-1-5-21-1004336348-1177238915-682003330-1002", kUser, false},  // another user
      {"S-1-5-21-1004336348-1177238915-682003330-100", kUser, false},   // a prefix of the user
      {"S-1-5-32-545", kUser, false},                                   // Users
      {"S-1-1-0", kUser, false},                                        // Everyone
      {"S-1-5-11", kUser, false},                                       // Authenticated Users
      {"S-1-5-32-5440", kUser, false},
      {"", kUser, false},  // no owner could be had
      {"", "", false},
      {"S-1-5-21-1", "", false},  // no run user could be had
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elevated_run_follows_link_in(c.owner, c.run_user), c.follows)
        << "owner '" << c.owner << "', run user '" << c.run_user << "'";
  }
}

TEST(NameEnds, EachNameAfterTheRoot) {
  struct Case {
    std::wstring_view path;
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {L"C:\\", {}},
      {L"C:\\a", {4}},
      {L"C:\\a\\bc\\core_user_1.dat", {4, 7, 23}},
      {L"C:\\a\\\\b\\", {4, 7}},  // empty names left out
      {L"C:/a/b", {4, 6}},
      {L"\\\\?\\C:\\a\\b", {8, 10}},
      {L"\\??\\C:\\a", {8}},
      {L"\\\\server\\share\\a\\b", {16, 18}},
      {L"\\\\?\\UNC\\server\\share\\a", {22}},
      {L"\\\\.\\COM1", {}},  // a device
      {L"a\\b", {}},         // not absolute
      {L"\\a", {}},
      {L"C:a", {}},
      {L"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_ends(c.path), c.ends) << std::string(c.path.begin(), c.path.end());
  }
}

#ifdef _WIN32
bool run_is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool asked =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return asked && elevation.TokenIsElevated != 0;
}

// Under Wine, which gives every file an owner of its own making, only what
// holds whoever the owners are said to be: a path without links is never
// refused, and a link in a folder this run made (its own, or, elevated, its
// Administrators group's) is followed, elevated or not.
TEST(LinkAnElevatedRunRefuses, NotAPathWithoutLinksNorALinkInTheRunsOwnFolder) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  testing::write_bytes(dir / "folder" / "core_user_1.dat", "x");
  for (const bool final_name : {true, false}) {
    EXPECT_FALSE(
        win32::link_an_elevated_run_refuses(dir / "folder" / "core_user_1.dat", final_name));
    EXPECT_FALSE(
        win32::link_an_elevated_run_refuses(dir / "missing" / "core_user_1.dat", final_name));
  }
  constexpr DWORD kFolderLink = 0x1;    // SYMBOLIC_LINK_FLAG_DIRECTORY
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW((dir / "link").c_str(), L"folder", kFolderLink | kUnprivileged) ||
      !CreateSymbolicLinkW((dir / "core_user_2.dat").c_str(), L"folder\\core_user_1.dat",
                           kUnprivileged)) {
    GTEST_SKIP() << "no symbolic links here: " << win32::last_os_error().text();
  }
  // Wine says it made them, and makes nothing.
  if (GetFileAttributesW((dir / "core_user_2.dat").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "symbolic links are not made here";
  }
  for (const Path& path : {dir / "link" / "core_user_1.dat", dir / "core_user_2.dat"}) {
    EXPECT_FALSE(win32::link_an_elevated_run_refuses(path, true))
        << display(path) << (run_is_elevated() ? ", elevated" : "");
  }
}
#endif

}  // namespace
}  // namespace qpf::platform::detail
