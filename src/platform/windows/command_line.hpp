#pragma once

// How a Windows process's command line is split into its words. Portable, so
// that it is tested on every system; only the Windows half of the platform
// layer uses it. The rules are those of CommandLineToArgvW, which lives in
// SHELL32: the tool does not import that library, since a DLL of its name
// beside the exe would be loaded in its place.

#include <string>
#include <string_view>
#include <vector>

namespace qpf::platform::detail {

// The words of the command line `line`, the program's name first.
//
// The program's name: when the line begins with a double quote, everything up
// to the next double quote (or the end), without the quotes; otherwise
// everything up to the first space or tab. Backslashes mean nothing there.
//
// The other words are separated by spaces and tabs outside double quotes:
// - n backslashes followed by a double quote give n/2 backslashes; when n is
//   odd, the double quote is taken as it is; when n is even, it is a quote
//   mark. Backslashes before anything else are taken as they are.
// - A run of quote marks: each one opens or closes a quoted part, except that
//   every third one counted from outside quotes gives a double quote instead
//   and ends the quoted part; in particular "" inside quotes gives a double
//   quote and ends the quoted part, and "" outside gives nothing (a word of
//   its own when it stands alone: an empty word).
// - Spaces and tabs after the last word give no word.
//
// An empty line gives one empty word (CommandLineToArgvW gives the program's
// path there; the callers only count it).
[[nodiscard]] std::vector<std::wstring> split_command_line(std::wstring_view line);

}  // namespace qpf::platform::detail
