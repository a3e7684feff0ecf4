/*
 * Checks and repairs UTF-8 and produces the text forms of strings, numbers and positions.
 * is_valid_utf8 and utf8_lossy rest on the same sequence check, so they agree on what is valid.
 * Both number writers take their digits from shortest_digits and share positional for plain
 * notation; they add the sign themselves, because the digits are those of the magnitude. The
 * functions keep no state between calls.
 */
#include "base/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qpf::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or 0 if there is none.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply to the second byte only, where a narrower range is enough to exclude bad
  // code points; later bytes take the full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // E0 9F BF would be U+07FF, which fits in two bytes, so the second byte starts at 0xA0.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, just past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return length;
}

// How many bytes of an invalid sequence at `i` form one maximal subpart, so
// that each is replaced by one U+FFFD (the usual practice of Unicode 3.9).
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (n < 4 && i + n < s.size()) {
    std::string_view prefix = s.substr(i, n + 1);
    // Extend while the bytes so far could still begin a valid sequence.
    std::string probe(prefix);
    // The padding supplies continuation bytes, so the probe fails only because of the real bytes.
    // For E2 82 41 the prefix E2 82 passes and E2 82 41 does not, giving a length of 2 and leaving
    // the letter A to be read next.
    probe.append(4, '\x80');
    const std::size_t full = valid_sequence_length(probe, 0);
    if (full == 0 || full <= n) break;
    ++n;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Most texts are ASCII: pass over eight such bytes at a time.
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    for (std::uint64_t eight = 0; bytes.size() - i >= sizeof eight; i += sizeof eight) {
      std::memcpy(&eight, bytes.data() + i, sizeof eight);
      // The mask is the same for each byte, so byte order is irrelevant. Breaking out skips the
      // increment, and these eight bytes are then examined singly.
      if ((eight & kHighBits) != 0) break;
    }
    // The fast loop can stop exactly at the end, where reading bytes[i] would be out of range.
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // At least 1, so the loop moves forward even on a lone stray byte.
      i += invalid_subpart_length(bytes, i);
    }
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 2, 0x02 and 0x2C and becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_json_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

ShortestDigits shortest_digits(double value) {
  std::array<char, 64> buffer{};
  // Without a precision argument to_chars gives the fewest digits that read back exactly.
  // 5043712.5 yields 5.0437125e+06, hence digits 50437125 and exponent 6.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                       std::fabs(value), std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a scientific double.
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = text.find('e');
  ShortestDigits result;
  for (const char c : text.substr(0, e)) {
    if (c != '.') result.digits.push_back(c);
  }
  while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  result.exponent);
  return result;
}

namespace {

// Plain decimal form of digits d1..dn with exponent e; `point_zero` adds ".0"
// to integral values.
std::string positional(const ShortestDigits& d, bool point_zero) {
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  std::string out;
  // The point lies before the first digit: for 1.5e-7, six zeros go between "0." and "15".
  if (e < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  } else if (e <= n - 2) {
    // The point falls inside the digits: 50437125 with exponent 6 has seven digits before it,
    // giving 5043712.5.
    out = d.digits.substr(0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out += d.digits.substr(static_cast<std::size_t>(e + 1));
  } else {
    // The digits end at or before the point, so zeros fill the gap: digit 1 with exponent 21 gets
    // 21 of them.
    out = d.digits;
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    if (point_zero) out += ".0";
  }
  return out;
}

}  // namespace

std::string json_number_text(double value) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(value)) return "null";
  const std::string sign = std::signbit(value) ? "-" : "";
  // Negative zero also compares equal to 0; its sign was already taken from signbit.
  if (value == 0) return sign + "0.0";
  const ShortestDigits d = shortest_digits(value);
  if (d.exponent >= -5 && d.exponent <= 15) return sign + positional(d, true);
  std::string out = sign;
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out += d.digits.substr(1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(d.exponent));
  return out;
}

// The value must be finite, as nothing here tests for it, unlike in json_number_text.
std::string positional_number_text(double value) {
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0";
  return sign + positional(shortest_digits(value), false);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The explicit range keeps the result independent of the locale and leaves the bytes of
    // multibyte UTF-8 characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  const std::string_view before = text.substr(0, offset);
  std::size_t line = 1;
  for (const char c : before) line += c == '\n' ? 1 : 0;
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The result is a view into the caller's message, which must outlive it. A message without the
// complete tag comes back whole.
std::string_view without_json_library_tag(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return message;
}

}  // namespace qpf::text
