// UTF-8 validity, UTF-16 and path conversions, system message trimming,
// process arguments.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"

namespace qpf::platform {
namespace {

// Checks UTF-8 validation, conversion between UTF-8, UTF-16 and paths, and the smaller text
// helpers around system errors, the clock and process arguments. Most tests loop over a table of
// inputs and expected results. Conversions come in two manners: strict ones give no value for
// malformed text, lossy ones put U+FFFD in its place, and kFffd is that character's UTF-8 form,
// used to build the expected strings.
constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityWhereverTheFaultStands) {
  // ASCII runs are passed over in groups of eight bytes: a fault or a
  // multi-byte sequence at every offset around a group, and at the very end,
  // must still be seen.
  const std::vector<std::pair<std::string, bool>> inserts = {
      {"\xC3\xA9", true},          // two bytes
      {"\xF0\x9F\x98\x80", true},  // four bytes
      {"\xFF", false},             // never valid
      {"\xC3", false},             // a sequence cut short
      {"\x80", false},             // a lone continuation byte
      {"\xED\xA0\x80", false},     // a surrogate
      {"\xC0\xAF", false},         // an overlong form
  };
  for (const auto& [insert, valid] : inserts) {
    // Offsets 0 to 17 cover two groups of eight and a little more. With 7 bytes before it, the
    // two-byte sequence lies across the first boundary, at indexes 7 and 8.
    for (std::size_t before = 0; before <= 17; ++before) {
      // With 0 bytes after, the lone 0xC3 is cut off by the end of the string; otherwise a 'b'
      // stands where its continuation byte belongs.
      for (const std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        const std::string bytes = std::string(before, 'a') + insert + std::string(after, 'b');
        EXPECT_EQ(text::is_valid_utf8(bytes), valid)
            << testing::PrintToString(bytes) << " (" << before << " before)";
      }
    }
  }
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8(std::string(64, 'x')));
}

struct Utf16Case {
  std::u16string utf16;
  std::optional<std::string> strict;  // nothing: a lone surrogate
  std::string lossy;
};

TEST(Utf16, ToUtf8StrictAndLossy) {
  const std::string f = kFffd;
  const std::vector<Utf16Case> cases = {
      {u"", "", ""},
      {u"core_user_1.dat", "core_user_1.dat", "core_user_1.dat"},
      {u"\u00e9\u4e2d", "\xC3\xA9\xE4\xB8\xAD", "\xC3\xA9\xE4\xB8\xAD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {u"\uFFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {std::u16string{u'a', char16_t{0xD800}}, std::nullopt, "a" + f},
      {std::u16string{char16_t{0xDC00}, u'b'}, std::nullopt, f + "b"},
      {std::u16string{char16_t{0xD83D}, u'x', char16_t{0xDE00}}, std::nullopt, f + "x" + f},
      {std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}, std::nullopt, f + f},
      {std::u16string{char16_t{0xD83D}, char16_t{0xD83D}, char16_t{0xDE00}}, std::nullopt,
       f + "\xF0\x9F\x98\x80"},
  };
  for (const Utf16Case& c : cases) {
    EXPECT_EQ(detail::utf16_to_utf8(c.utf16), c.strict) << c.lossy;
    EXPECT_EQ(detail::utf16_to_utf8_lossy(c.utf16), c.lossy);
  }
}

TEST(Utf16, FromUtf8ReplacesInvalidSequences) {
  // The literal is split after \xFF because a hex escape would take the following b as another
  // digit. ED cannot be followed by A0, so those three bytes are replaced one by one, while E4 B8
  // is a proper beginning and gives a single U+FFFD.
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", u"\u00e9\u4e2d\U0001F600"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xE4\xB8", u"\uFFFD"},                  // truncated
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(detail::utf8_to_utf16(utf8), utf16) << utf8;
  }
}

TEST(SystemMessage, TrimsWhatMessageTablesAppend) {
  // Line ends and spaces go from the end only, repeated ones included, while final full stops
  // stay. A message of nothing but a line end becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"The system cannot find the file specified.\r\n",
       "The system cannot find the file specified."},
      {"File not found.\r\n", "File not found."},
      {"Access is denied. \r\n", "Access is denied."},
      {"Wrong disk\r\n\r\n", "Wrong disk"},
      {"Ends with an ellipsis...", "Ends with an ellipsis..."},
      {"No such file or directory", "No such file or directory"},
      {"\r\n", ""},
      {"version 1.2 of x", "version 1.2 of x"},
  };
  for (const auto& [raw, trimmed] : cases) EXPECT_EQ(detail::trim_system_message(raw), trimmed);
}

TEST(OsErrorText, AppendsTheCode) {
  EXPECT_EQ((OsError{2, "File not found"}).text(), "File not found (os error 2)");
  EXPECT_EQ((OsError{-1, "odd"}).text(), "odd (os error -1)");
}

TEST(Paths, DisplayReplacesWhatIsNotUnicode) {
#ifdef _WIN32
  const Path odd(std::wstring{L'a', wchar_t{0xD800}, L'/', L'b'});
#else
  const Path odd(std::string("a\xFF/b"));
#endif
  // The same path gives readable text here and no value from to_utf8, so a caller that needs the
  // exact name can tell that it was not representable.
  EXPECT_EQ(display(odd), std::string("a") + kFffd + "/b");
  EXPECT_EQ(to_utf8(odd), std::nullopt);
}

TEST(Paths, Utf8RoundTrip) {
  for (const std::string text :
       {"core_user_1.dat", "settings_Default/\xC3\xA9\xF0\x9F\x98\x80.dat"}) {
    const Path path = path_from_utf8(text);
    EXPECT_EQ(display(path), text);
    EXPECT_EQ(to_utf8(path), text);
  }
#ifdef _WIN32
  // The native form differs by platform: one UTF-16 unit here, the two UTF-8 bytes unchanged
  // elsewhere.
  EXPECT_EQ(path_from_utf8("\xC3\xA9").native(), std::wstring(L"\u00e9"));
#else
  EXPECT_EQ(path_from_utf8("\xC3\xA9").native(), "\xC3\xA9");
#endif
}

TEST(Clock, SecondsSinceEpochIsNow) {
  // Read before the call under test, so the result cannot be smaller unless the clock is set back;
  // the 5 seconds above allow for a slow machine.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t now = seconds_since_epoch();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

#ifndef _WIN32
TEST(ProcessArguments, Utf8ArgumentsAfterTheProgramPath) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> args;
  };
  // One malformed argument voids the whole list, even when others are valid. A program path alone
  // gives an empty list, which is distinct from no value.
  const std::vector<Case> cases = {
      {{"tool"}, std::vector<std::string>{}},
      {{"tool", "list", "\xC3\xA9.dat"}, std::vector<std::string>{"list", "\xC3\xA9.dat"}},
      {{"tool", "list", "a\xFF.dat"}, std::nullopt},
      {{"tool", "\xC0\xAF"}, std::nullopt},  // overlong
  };
  for (const Case& c : cases) {
    // argv needs writable characters and the cases are const, so the strings are copied. The
    // pointers refer into this copy, which must not change size or go away before the call.
    std::vector<std::string> storage = c.argv;
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    // As for main, a null pointer ends the array and is not counted: {"tool"} gives a count of 1
    // with two pointers.
    argv.push_back(nullptr);
    EXPECT_EQ(process_arguments(static_cast<int>(storage.size()), argv.data()), c.args);
  }
}
#endif

}  // namespace
}  // namespace qpf::platform
