#pragma once

// The tool's console lines. Every line is written whole by one call: its
// fields, the tabs between them and the newline at its end are the tool's
// own, and everything inside a field (a name read from a file, a path, an
// error text) is shown as it is into a pipe or a file and, on a terminal or
// console, with its control characters escaped (terminal_form), so that a
// name cannot move the cursor, erase or forge a line, set the title or the
// clipboard, or reverse the text that follows it.

#include <initializer_list>
#include <string>
#include <string_view>

namespace qpf::app::console {

enum class Stream { kOut, kErr };

// Writes `fields` joined by tabs, then a newline; no fields: an empty line.
void write_line(Stream stream, std::initializer_list<std::string_view> fields);

// `text` with each control character written out in printable characters:
// - \a \b \t \n \v \f \r for U+0007 to U+000D;
// - \xHH (two upper-case hexadecimal digits) for the other C0 controls
//   (ESC is \x1B), for DEL and for each byte that is not part of valid UTF-8;
// - \uHHHH (\UHHHHHHHH above U+FFFF) for the C1 controls U+0080 to U+009F
//   and for every code point a terminal shows as nothing or that changes the
//   layout of the text around it: the format characters (the bidirectional
//   controls, zero-width spaces and joiners, U+FEFF, the soft hyphen, tags),
//   the line and paragraph separators U+2028 and U+2029, and the other
//   default-ignorable code points (U+034F, Hangul fillers, variation
//   selectors), so that two names that differ only in them do not look
//   alike.
// Everything else, the backslash included (the separator of Windows paths),
// stays as it is: the form is for reading, not for reading back.
[[nodiscard]] std::string terminal_form(std::string_view text);

}  // namespace qpf::app::console
