// How names and paths are shown on a terminal: every control character that
// a terminal would act on written out, everything else unchanged.

#include "app/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qpf::app::console {
namespace {

TEST(TerminalForm, ControlsWrittenOutEverythingElseAsItIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"Wide sweep", "Wide sweep"},
      {"C:\\Users\\p\\core_user_1.dat", "C:\\Users\\p\\core_user_1.dat"},
      {"\xc3\x9c"
       "berblick \xe2\x98\x83 \xf0\x9f\x98\x80",
       "\xc3\x9c"
       "berblick \xe2\x98\x83 \xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"\x01\x06\x0e\x1f\x7f", "\\x01\\x06\\x0E\\x1F\\x7F"},
      // Title, clipboard, erase-line, conceal.
      {"\x1b]0;owned\x07", "\\x1B]0;owned\\a"},
      {"\x1b]52;c;ZXZpbA==\x1b\\", "\\x1B]52;c;ZXZpbA==\\x1B\\"},
      {"x\r\x1b[2KERROR: forged", "x\\r\\x1B[2KERROR: forged"},
      {"\x1b[8mhidden", "\\x1B[8mhidden"},
      // C1 controls as UTF-8 (CSI, NEL, the last), bidirectional controls.
      {"\xc2\x9b"
       "2K\xc2\x85\xc2\x9f\xc2\xa0",
       "\\u009B2K\\u0085\\u009F\xc2\xa0"},
      {"a\xe2\x80\xae"
       "cba",
       "a\\u202Ecba"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8d",
       "\\u061C\\u200E\\u200F\\u202A\\u2066\\u2069\\u200D"},
      // What a terminal shows as nothing, so that names differing in it look
      // alike: separators, zero-width and format characters, the soft hyphen,
      // Hangul fillers, the grapheme joiner, variation selectors, a tag; the
      // characters around the ranges stay.
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbf\xc2\xad\xe1\xa0\x8e",
       "\\u2028\\u2029\\u200B\\u2060\\uFEFF\\u00AD\\u180E"},
      {"\xef\xbf\xb9\xe1\x85\x9f\xe3\x85\xa4\xcd\x8f\xef\xb8\x8f\xf3\xa0\x81\x81",
       "\\uFFF9\\u115F\\u3164\\u034F\\uFE0F\\U000E0041"},
      {"\xc2\xac\xc2\xae\xe2\x80\x8a\xe2\x80\xaf\xef\xbf\xbc\xf3\xa1\x80\x80",
       "\xc2\xac\xc2\xae\xe2\x80\x8a\xe2\x80\xaf\xef\xbf\xbc\xf3\xa1\x80\x80"},
      // Bytes outside valid UTF-8, one by one (a raw 0x9B is a C1 CSI to some
      // terminals).
      {"\x9b"
       "2K\xff\xc3",
       "\\x9B2K\\xFF\\xC3"},
      {"\xed\xa0\x80\xc0\xaf", "\\xED\\xA0\\x80\\xC0\\xAF"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(terminal_form(text), shown) << shown;
}

}  // namespace
}  // namespace qpf::app::console
