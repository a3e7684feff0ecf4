// UTF-16 <-> UTF-8 conversions for the Windows half of the platform layer.
// Portable, compiled on every system for its tests.

#include "platform/windows/utf16.hpp"

#include "base/text.hpp"

namespace qpf::platform {

namespace detail {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes `utf16` code point by code point; `on_lone` decides what a lone
// surrogate becomes and returns false to stop.
template <typename OnLone>
bool decode_utf16(std::u16string_view utf16, std::string& out, OnLone on_lone) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    if (is_high_surrogate(unit) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      const char32_t cp = 0x10000 + ((unit - 0xD800u) << 10) + (utf16[i + 1] - 0xDC00u);
      text::append_utf8(out, cp);
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!on_lone(out)) return false;
    } else {
      text::append_utf8(out, unit);
    }
  }
  return true;
}

// Length of the UTF-8 sequence that begins with `lead` (valid input only).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode_sequence(std::string_view seq) {
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(seq[k]));
  };
  switch (seq.size()) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  if (!decode_utf16(utf16, out, [](std::string&) { return false; })) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view utf16) {
  std::string out;
  decode_utf16(utf16, out, [](std::string& o) {
    text::append_utf8(o, kReplacementCharacter);
    return true;
  });
  return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  // The lossy form is valid UTF-8, so every sequence in it decodes.
  const std::string valid = text::utf8_lossy(utf8);
  std::u16string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(valid[i]));
    append_utf16(out, decode_sequence(std::string_view(valid).substr(i, n)));
    i += n;
  }
  return out;
}

std::string trim_system_message(std::string message) {
  while (!message.empty()) {
    const char last = message.back();
    if (last != '\r' && last != '\n' && last != ' ') break;
    message.pop_back();
  }
  return message;
}

}  // namespace detail

}  // namespace qpf::platform
