// The words of a Windows command line, split as CommandLineToArgvW splits
// them.

#include "platform/windows/command_line.hpp"

#include <cstddef>
#include <utility>

namespace qpf::platform::detail {
namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Takes the run of quote marks at `at`. `quotes` counts the quote marks seen
// since the quoted part opened (0 outside quotes, 1 inside): the third gives a
// double quote and starts the count again, and a count left at two has closed
// the part.
void take_quote_marks(std::wstring_view line, std::size_t& at, int& quotes, std::wstring& word) {
  while (at < line.size() && line[at] == L'"') {
    ++at;
    if (++quotes == 3) {
      word += L'"';
      quotes = 0;
    }
  }
  if (quotes == 2) quotes = 0;
}

// The word that begins at `at`, which is not a space or tab.
std::wstring take_word(std::wstring_view line, std::size_t& at) {
  std::wstring word;
  int quotes = 0;
  while (at < line.size() && (quotes != 0 || !is_blank(line[at]))) {
    const wchar_t c = line[at];
    if (c == L'"') {
      take_quote_marks(line, at, quotes, word);
    } else if (c == L'\\') {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == L'\\') {
        ++backslashes;
        ++at;
      }
      if (at == line.size() || line[at] != L'"') {
        word.append(backslashes, L'\\');
        continue;
      }
      word.append(backslashes / 2, L'\\');
      if (backslashes % 2 == 1) {
        word += L'"';
        ++at;
      }
      take_quote_marks(line, at, quotes, word);
    } else {
      word += c;
      ++at;
    }
  }
  return word;
}

}  // namespace

std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> words;
  std::size_t at = 0;
  std::wstring program;
  if (!line.empty() && line.front() == L'"') {
    const std::size_t end = line.find(L'"', 1);
    program = line.substr(1, end == std::wstring_view::npos ? std::wstring_view::npos : end - 1);
    at = end == std::wstring_view::npos ? line.size() : end + 1;
  } else {
    while (at < line.size() && !is_blank(line[at])) ++at;
    program = line.substr(0, at);
  }
  words.push_back(std::move(program));
  for (;;) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) return words;
    words.push_back(take_word(line, at));
  }
}

}  // namespace qpf::platform::detail
