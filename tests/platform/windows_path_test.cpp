// The form in which Windows paths reach the system's file and listing calls:
// long paths extended, everything else unchanged.

#include "platform/windows/windows_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qpf::platform::detail {
namespace {

// Six folder names of 49 characters, 299 characters in all.
std::wstring names(wchar_t separator = L'\\') {
  std::wstring out = std::wstring(49, L'n');
  for (int i = 1; i < 6; ++i) out += separator + std::wstring(49, L'n');
  return out;
}

// One call of system_form_of_path. Where a path must pass unchanged, expected repeats it in full,
// so a stray respelling of slashes or dots shows up too.
struct Case {
  const char* what;
  std::wstring path;
  std::wstring current;  // the current folder
  std::wstring expected;
};

// The current folder is an argument, so a row can place itself on a drive, on a share or nowhere
// without changing the process's own folder. Windows takes an extended path literally, which is
// why slashes must be turned, doubled separators dropped and . and .. resolved before the prefix
// goes on.
TEST(SystemFormOfPath, ExtendsLongPathsOnly) {
  const std::wstring l = names();
  const std::wstring l_slashes = names(L'/');
  const std::wstring cwd = L"C:\\work";
  // This folder is long by itself: core_user_1.dat joined to it comes to 302 + 1 + 15 = 318
  // characters, so a short relative name has to be judged by its full path.
  const std::wstring long_cwd = L"C:\\" + l;
  const std::vector<Case> cases = {
      {"short absolute", L"C:\\s\\core_user_1.dat", cwd, L"C:\\s\\core_user_1.dat"},
      {"short with dots and slashes kept", L"C:/s/./x/../core_user_1.dat", cwd,
       L"C:/s/./x/../core_user_1.dat"},
      {"short relative", L"core_user_1.dat", cwd, L"core_user_1.dat"},
      {"short UNC", L"\\\\srv\\share\\a.dat", cwd, L"\\\\srv\\share\\a.dat"},
      {"just under the limit", L"C:\\" + std::wstring(kLongWindowsPath - 4, L'a'), cwd,
       L"C:\\" + std::wstring(kLongWindowsPath - 4, L'a')},
      {"at the limit", L"C:\\" + std::wstring(kLongWindowsPath - 3, L'a'), cwd,
       L"\\\\?\\C:\\" + std::wstring(kLongWindowsPath - 3, L'a')},
      {"long drive path", L"C:\\" + l + L"\\core_user_1.dat", cwd,
       L"\\\\?\\C:\\" + l + L"\\core_user_1.dat"},
      {"long, forward slashes", L"D:/" + l_slashes + L"/core_user_1.dat", cwd,
       L"\\\\?\\D:\\" + l + L"\\core_user_1.dat"},
      {"long, doubled and trailing separators", L"C:\\\\" + l + L"\\\\x\\", cwd,
       L"\\\\?\\C:\\" + l + L"\\x"},
      {"long, . and ..", L"C:\\" + l + L"\\.\\skip\\..\\core_user_1.dat", cwd,
       L"\\\\?\\C:\\" + l + L"\\core_user_1.dat"},
      {".. never above the root", L"C:\\..\\..\\" + l, cwd, L"\\\\?\\C:\\" + l},
      {"long, shortened by .. below the limit",
       L"C:\\" + l + L"\\..\\..\\..\\..\\..\\..\\core_user_1.dat", cwd,
       L"\\\\?\\C:\\core_user_1.dat"},
      {"long UNC", L"\\\\srv\\share\\" + l, cwd, L"\\\\?\\UNC\\srv\\share\\" + l},
      // The share's root takes a backslash, which brings it to the limit.
      {"UNC share whose root backslash reaches the limit",
       L"\\\\srv\\" + std::wstring(kLongWindowsPath - 7, L's'), cwd,
       L"\\\\?\\UNC\\srv\\" + std::wstring(kLongWindowsPath - 7, L's') + L"\\"},
      {"long UNC, forward slashes and ..", L"//srv/share/x/../" + l_slashes, cwd,
       L"\\\\?\\UNC\\srv\\share\\" + l},
      {"long UNC, .. stops at the share", L"\\\\srv\\share\\..\\..\\" + l, cwd,
       L"\\\\?\\UNC\\srv\\share\\" + l},
      {"already extended", L"\\\\?\\C:\\" + l + L"\\..\\x", cwd, L"\\\\?\\C:\\" + l + L"\\..\\x"},
      {"already extended UNC", L"\\\\?\\UNC\\srv\\share\\" + l, cwd,
       L"\\\\?\\UNC\\srv\\share\\" + l},
      {"device path", L"\\\\.\\C:\\" + l, cwd, L"\\\\.\\C:\\" + l},
      {"NT path", L"\\??\\C:\\" + l, cwd, L"\\??\\C:\\" + l},
      {"UNC without a share", L"\\\\" + std::wstring(300, L's'), cwd,
       L"\\\\" + std::wstring(300, L's')},
      {"long relative", l + L"\\core_user_1.dat", cwd,
       L"\\\\?\\C:\\work\\" + l + L"\\core_user_1.dat"},
      {"long relative, ..", L"..\\" + l, cwd, L"\\\\?\\C:\\" + l},
      {"short relative, long current folder", L"core_user_1.dat", long_cwd,
       L"\\\\?\\C:\\" + l + L"\\core_user_1.dat"},
      {"relative, extended current folder", L"x.dat", L"\\\\?\\" + long_cwd,
       L"\\\\?\\C:\\" + l + L"\\x.dat"},
      {"relative, UNC current folder", L"x\\" + l, L"\\\\srv\\share\\w",
       L"\\\\?\\UNC\\srv\\share\\w\\x\\" + l},
      {"relative, extended UNC current folder", l, L"\\\\?\\UNC\\srv\\share",
       L"\\\\?\\UNC\\srv\\share\\" + l},
      {"rooted on the current drive", L"\\" + l, cwd, L"\\\\?\\C:\\" + l},
      {"rooted on the current share", L"\\" + l, L"\\\\srv\\share\\w",
       L"\\\\?\\UNC\\srv\\share\\" + l},
      {"drive-relative, the current drive", L"c:" + l, cwd, L"\\\\?\\C:\\work\\" + l},
      // Which folder is current on another drive only the system knows.
      {"drive-relative, another drive", L"D:" + l, cwd, L"D:" + l},
      {"relative without a current folder", l, L"", l},
      {"empty", L"", cwd, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_form_of_path(c.path, c.current), c.expected) << c.what;
  }
}

// Tells whether a current folder is needed to complete the path. A leading separator still lacks
// its drive, and C:a or a bare C: lacks the folder on that drive; a drive followed by either
// separator, a share and an extended path are complete.
TEST(SystemFormOfPath, WhichPathsNeedTheCurrentFolder) {
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {L"C:\\a", false},
      {L"c:/a", false},
      {L"\\\\srv\\share", false},
      {L"\\\\?\\C:\\a", false},
      {L"core_user_1.dat", true},
      {L"..\\a", true},
      {L"\\a", true},
      {L"/a", true},
      {L"C:a", true},
      {L"C:", true},
  };
  for (const auto& [path, depends] : cases) {
    EXPECT_EQ(depends_on_current_folder(path), depends) << std::string(path.begin(), path.end());
  }
}

// The prefix goes when the names would survive the system's ordinary reading of a path. Device
// names are matched regardless of case and by the part before the dot, less spaces at its end, so
// con.txt and com1 .dat keep the prefix, while nul1, com10 and auxx.dat are ordinary names. A
// colon inside a folder name does not matter here.
TEST(PlainFormOfPath, WithoutThePrefixOnlyWhereThePlainPathReadsTheSame) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\\\\?\\C:\\", L"C:\\"},
      {L"\\\\?\\C:\\Users\\p\\a b\\core_user_1.dat", L"C:\\Users\\p\\a b\\core_user_1.dat"},
      {L"\\\\?\\d:\\a:b\\.x\\core_user_1.dat", L"d:\\a:b\\.x\\core_user_1.dat"},
      {L"\\\\?\\C:\\s\\", L"C:\\s\\"},
      {L"\\\\?\\C:\\console\\nul1\\com10\\auxx.dat", L"C:\\console\\nul1\\com10\\auxx.dat"},
      // Names the plain form would respell or read as devices keep the prefix.
      {L"\\\\?\\C:\\x.\\core_user_1.dat", L"\\\\?\\C:\\x.\\core_user_1.dat"},
      {L"\\\\?\\C:\\sp \\core_user_1.dat", L"\\\\?\\C:\\sp \\core_user_1.dat"},
      {L"\\\\?\\C:\\..\\core_user_1.dat", L"\\\\?\\C:\\..\\core_user_1.dat"},
      {L"\\\\?\\C:\\a\\\\b", L"\\\\?\\C:\\a\\\\b"},
      {L"\\\\?\\C:\\a/b", L"\\\\?\\C:\\a/b"},
      {L"\\\\?\\C:/a", L"\\\\?\\C:/a"},
      {L"\\\\?\\C:\\NUL", L"\\\\?\\C:\\NUL"},
      {L"\\\\?\\C:\\s\\con.txt", L"\\\\?\\C:\\s\\con.txt"},
      {L"\\\\?\\C:\\com1 .dat\\a", L"\\\\?\\C:\\com1 .dat\\a"},
      {L"\\\\?\\C:\\Lpt\u00b9", L"\\\\?\\C:\\Lpt\u00b9"},
      {L"\\\\?\\C:\\CONOUT$", L"\\\\?\\C:\\CONOUT$"},
      // Only an extended drive path loses its prefix.
      {L"\\\\?\\UNC\\srv\\share\\a.dat", L"\\\\?\\UNC\\srv\\share\\a.dat"},
      {L"\\\\?\\Volume{1}\\a.dat", L"\\\\?\\Volume{1}\\a.dat"},
      {L"\\\\?\\C:a", L"\\\\?\\C:a"},
      {L"\\\\.\\C:\\a", L"\\\\.\\C:\\a"},
      {L"C:\\s\\a.dat", L"C:\\s\\a.dat"},
      {L"relative\\a.dat", L"relative\\a.dat"},
  };
  for (const auto& [path, plain] : cases) {
    EXPECT_EQ(plain_form_of_path(path), plain) << std::string(path.begin(), path.end());
  }
}

// The two functions have to undo each other, or a path turned plain could no longer reach the same
// file. Here 322 characters become 318, still long enough to be extended again.
TEST(PlainFormOfPath, ALongPlainFormIsExtendedAgainToTheSamePath) {
  const std::wstring extended = L"\\\\?\\C:\\" + names() + L"\\core_user_1.dat";
  const std::wstring plain = plain_form_of_path(extended);
  EXPECT_EQ(plain, extended.substr(4));
  EXPECT_EQ(system_form_of_path(plain, L"D:\\elsewhere"), extended);
}

// The search covers the last name, after any drive: C:core_user_1.dat has just its drive colon,
// while C:core_user_1.dat:x has a second one that counts.
TEST(NamesAStream, OnlyAColonInTheFileNameItself) {
  const struct {
    const wchar_t* path;
    bool stream;
  } cases[] = {
      {L"C:\\s\\core_user_1.dat", false},
      {L"\\\\?\\C:\\s\\core_user_1.dat", false},
      {L"\\\\?\\UNC\\server\\share\\core_user_1.dat", false},
      {L"C:core_user_1.dat", false},
      {L"core_user_1.dat", false},
      {L"\\\\?\\Z:\\home\\a:b\\core_user_1.dat", false},  // a Linux folder name under Wine
      {L"C:\\s\\core_user_1.dat:ads", true},
      {L"s/core_user_1.dat::$DATA", true},
      {L"core_user_1.dat:x", true},
      {L"C:core_user_1.dat:x", true},
  };
  for (const auto& c : cases) {
    // The length stands for the wide path in the message. Two rows share 17, C:core_user_1.dat and
    // core_user_1.dat:x, but differ in the expected value.
    EXPECT_EQ(detail::names_a_stream(c.path), c.stream) << std::wstring(c.path).size();
  }
}

// The whole run at the end goes, dots and spaces mixed: the second row loses four characters.
// Windows drops them when it opens a plain path, so without this two spellings of one file would
// pass for two files.
TEST(FileNameAsReached, DotsAndSpacesAtTheEndOfAPlainName) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\s\\core_user_1.dat.", L"C:\\s\\core_user_1.dat"},
      {L"C:\\s\\core_user_1.dat. . ", L"C:\\s\\core_user_1.dat"},
      {L"core_user_1.dat ", L"core_user_1.dat"},
      {L"C:core_user_1.", L"C:core_user_1"},
      {L"s/core_user_1.dat..", L"s/core_user_1.dat"},
      // Only the file name: a folder ending in a dot is left to the system.
      {L"C:\\x.\\core_user_1.dat", L"C:\\x.\\core_user_1.dat"},
      // The extended and device forms are taken as they are.
      {L"\\\\?\\C:\\s\\core_user_1.dat.", L"\\\\?\\C:\\s\\core_user_1.dat."},
      {L"\\\\.\\C:\\s\\core_user_1.dat.", L"\\\\.\\C:\\s\\core_user_1.dat."},
      // A name of dots and spaces alone is not a file name to shorten.
      {L"C:\\s\\..", L"C:\\s\\.."},
      {L". ", L". "},
  };
  for (const auto& [path, reached] : cases) {
    EXPECT_EQ(file_name_as_reached(path), reached) << std::wstring(path).size();
  }
}

}  // namespace
}  // namespace qpf::platform::detail
