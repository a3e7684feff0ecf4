// The words of a Windows command line: quotes, backslashes and the program's
// name, and under Windows the same words as the system's own splitting.

#include "platform/windows/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// <shellapi.h> needs the types of <windows.h>.
#include <shellapi.h>
#endif

namespace qpf::platform::detail {
namespace {

using Words = std::vector<std::wstring>;

struct Case {
  std::wstring line;
  Words words;
};

std::string narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {L"", {L""}},
      {L"p", {L"p"}},
      {L"p a b", {L"p", L"a", L"b"}},
      {L"p\ta  \t b \t ", {L"p", L"a", L"b"}},
      {L" a b", {L"", L"a", L"b"}},  // a blank first: an empty program name
      // The program's name: up to the next quote, backslashes as they are,
      // or up to the first blank, quotes as they are.
      {LR"("C:\Program Files\x.exe" a)", {LR"(C:\Program Files\x.exe)", L"a"}},
      {LR"("C:\dir\\" x)", {LR"(C:\dir\\)", L"x"}},
      {LR"("a b"c d)", {L"a b", L"c", L"d"}},
      {LR"("a b)", {L"a b"}},
      {LR"(a"b c")", {LR"(a"b)", L"c"}},
      {LR"(C:\a\b.exe "x")", {LR"(C:\a\b.exe)", L"x"}},
      // Quoted parts.
      {LR"(p "a b" c)", {L"p", L"a b", L"c"}},
      {LR"(p a"b c"d e)", {L"p", L"ab cd", L"e"}},
      {LR"(p "" x)", {L"p", L"", L"x"}},
      {LR"(p "unterminated	a)", {L"p", L"unterminated\ta"}},
      // Backslashes: as they are, except before a double quote.
      {LR"(p a\b a\\b a\)", {L"p", LR"(a\b)", LR"(a\\b)", LR"(a\)"}},
      {LR"(p a\"b \")", {L"p", LR"(a"b)", LR"(")"}},
      {LR"(p a\\"b c")", {L"p", LR"(a\b c)"}},
      {LR"(p a\\\"b)", {L"p", LR"(a\"b)"}},
      {LR"(p "a\\" b)", {L"p", LR"(a\)", L"b"}},
      {LR"(p \\\\")", {L"p", LR"(\\)"}},
      {LR"(p "a\"b" c)", {L"p", LR"(a"b)", L"c"}},
      // Runs of quote marks: "" inside quotes is a double quote and closes.
      {LR"(p "a""b" c)", {L"p", LR"(a"b c)"}},
      {LR"(p "a""b c)", {L"p", LR"(a"b)", L"c"}},
      {LR"(p """ x)", {L"p", LR"(")", L"x"}},
      {LR"(p """" x)", {L"p", LR"(" x)"}},
      {LR"(p """""" x)", {L"p", LR"("")", L"x"}},
      {LR"(p a\""b c)", {L"p", LR"(a"b c)"}},
      {LR"(p a\""" b)", {L"p", LR"(a")", L"b"}},
      {L"p \u00fc \U0001F600", {L"p", L"\u00fc", L"\U0001F600"}},
  };
  return table;
}

TEST(SplitCommandLine, QuotesBackslashesAndTheProgramName) {
  for (const Case& c : cases()) {
    EXPECT_EQ(split_command_line(c.line), c.words) << narrow(c.line);
  }
}

#ifdef _WIN32
// The system's words for `line`: nothing when it fails.
Words system_words(const std::wstring& line) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(line.c_str(), &count);
  Words out;
  if (words == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(words[i]);
  LocalFree(words);
  return out;
}

TEST(SplitCommandLine, SameWordsAsTheSystem) {
  for (const Case& c : cases()) {
    if (c.line.empty()) continue;  // the system gives the program's own path there
    EXPECT_EQ(split_command_line(c.line), system_words(c.line)) << narrow(c.line);
  }
  // Random lines of the characters that matter.
  const std::wstring alphabet = L"ab \t\"\"\\\\";
  std::mt19937 random(2026);
  for (int round = 0; round < 20000; ++round) {
    std::wstring line = L"p";
    if (round % 3 == 0) line = L"\"p q\"";
    const std::size_t length = random() % 12;
    for (std::size_t i = 0; i < length; ++i) line += alphabet[random() % alphabet.size()];
    ASSERT_EQ(split_command_line(line), system_words(line)) << narrow(line);
  }
}
#endif

}  // namespace
}  // namespace qpf::platform::detail
