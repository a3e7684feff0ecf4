#pragma once

// Text helpers shared by every subsystem: strict UTF-8 checks, the JSON string
// and number forms the tool writes, and ASCII-only case folding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qpf::text {

// True when `bytes` is strict UTF-8: no overlong forms, no surrogate code
// points, nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// Appends `utf8` as a JSON string literal with its quotes: quotation mark and
// backslash are escaped with a backslash; backspace, tab, line feed, form feed
// and carriage return as \b \t \n \f \r; other characters below 0x20 as \u00XX
// with lowercase hex; everything else, "/" and non-ASCII included, unchanged.
void append_json_string(std::string& out, std::string_view utf8);

// The shortest decimal digits that read back as `value` (finite, nonzero
// magnitude taken), and the decimal exponent of the first digit, so that
// |value| = d1.d2...dn x 10^exponent.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};
[[nodiscard]] ShortestDigits shortest_digits(double value);

// A double as the tool writes JSON numbers: shortest round-trip digits in
// plain notation with at least one digit after the point when the exponent is
// from -5 to 15 ("0.0", "-0.0", "5043712.5", "37399467675.0", "0.00001"),
// otherwise scientific ("1e+16", "1.5e-6"). Not finite: "null".
[[nodiscard]] std::string json_number_text(double value);

// A finite double as shortest round-trip digits in positional notation, with
// no exponent and no trailing ".0": 1.0 is "1", -0.0 is "-0", 1e21 is
// "1000000000000000000000", 1.5e-7 is "0.00000015".
[[nodiscard]] std::string positional_number_text(double value);

// "line L, column C" for the byte at `offset` of `text` (clamped to its end),
// both counted from 1, columns in bytes: where a JSON reader's messages
// place a fault.
[[nodiscard]] std::string position_text(std::string_view text, std::size_t offset);

// The JSON library's message without its "[json.exception.<kind>.<id>] " tag.
[[nodiscard]] std::string_view without_json_library_tag(std::string_view message);

// What every JSON text of the tool says of a NUL byte, which the JSON
// library would take for the end of its input.
inline constexpr std::string_view kNulByteRefused = "a NUL byte is not allowed";

// ASCII letters A to Z lowered; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace qpf::text
