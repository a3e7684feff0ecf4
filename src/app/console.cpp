#include "app/console.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace qpf::app::console {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Works from the highest digit down and drops bits above the requested width: four digits use
// shifts 12, 8, 4 and 0.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The code points a terminal draws as nothing, or that change how the text
// around them is laid out: the format characters (general category Cf, the
// bidirectional controls among them), the line and paragraph separators
// (Zl, Zp) and the other default-ignorable code points (the combining
// grapheme joiner, Hangul fillers, variation selectors, tags). Two names
// that differ only in them look alike, so each is written out. Sorted,
// inclusive ranges.
constexpr std::pair<std::uint32_t, std::uint32_t> kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

bool is_invisible(std::uint32_t c) {
  const auto* range = std::lower_bound(std::begin(kInvisible), std::end(kInvisible), c,
                                       [](const auto& r, std::uint32_t v) { return r.second < v; });
  return range != std::end(kInvisible) && range->first <= c;
}

// The code point of the valid UTF-8 sequence at `at` and its length, or a
// length of 0 when there is none.
std::uint32_t decode(std::string_view s, std::size_t at, std::size_t& length) {
  // The cast matters where char is signed, since bytes from 0x80 up would compare as negative.
  // `at` must lie inside `s`, because byte(0) is read unchecked.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char first = byte(0);
  length = 0;
  std::uint32_t c = 0;
  std::size_t n = 0;
  std::uint32_t lowest = 0;
  if (first < 0x80) {
    length = 1;
    return first;
  }
  if (first >= 0xC2 && first <= 0xDF) {
    n = 2;
    c = first & 0x1Fu;
    lowest = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    n = 3;
    c = first & 0x0Fu;
    lowest = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    n = 4;
    c = first & 0x07u;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(k) & 0x3Fu);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
  // below the 0x800 that three bytes need.
  if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  length = n;
  return c;
}

bool is_terminal(Stream stream) {
  return stream == Stream::kOut ? platform::stdout_is_terminal() : platform::stderr_is_terminal();
}

}  // namespace

std::string terminal_form(std::string_view text) {
  static constexpr std::string_view kNamed = "abtnvfr";  // U+0007 to U+000D
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    const std::uint32_t c = decode(text, at, length);
    if (length == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[at]), 2);
      ++at;
      continue;
    }
    if (c >= 0x07 && c <= 0x0D) {
      out += '\\';
      out += kNamed[c - 0x07];
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if ((c >= 0x80 && c <= 0x9F) || is_invisible(c)) {
      if (c <= 0xFFFF) {
        out += "\\u";
        append_hex(out, c, 4);
      } else {
        out += "\\U";
        append_hex(out, c, 8);
      }
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

void write_line(Stream stream, std::initializer_list<std::string_view> fields) {
  const auto write = [stream](std::string_view line) {
    if (stream == Stream::kOut) {
      platform::write_stdout(line);
    } else {
      platform::write_stderr(line);
    }
  };
  const bool terminal = is_terminal(stream);
  if (!terminal) {
    // Into a pipe or a file a line of usual length is put together without
    // taking memory, so that the report of a file already written cannot
    // run out of it.
    std::array<char, 4096> room;
    std::size_t size = 0;
    bool fits = true;
    bool first = true;
    for (const std::string_view field : fields) {
      // The 2 leaves room for a tab and the final newline, so a single field of 4094 bytes still
      // fits.
      if (size + field.size() + 2 > room.size()) {
        fits = false;
        break;
      }
      if (!first) room[size++] = '\t';
      first = false;
      field.copy(room.data() + size, field.size());
      size += field.size();
    }
    if (fits) {
      room[size++] = '\n';
      write(std::string_view(room.data(), size));
      return;
    }
  }
  // Reached for a terminal or an oversized line; nothing has been written yet, so the fields start
  // over from the first.
  std::string line;
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) line += '\t';
    first = false;
    if (terminal) {
      line += terminal_form(field);
    } else {
      line += field;
    }
  }
  line += '\n';
  write(line);
}

}  // namespace qpf::app::console
