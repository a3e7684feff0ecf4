/*
 * Converts bytes to padded base64 and back, with a decoder that accepts only the spelling the
 * encoder would produce. Decoding checks the length, then the padding, then each symbol through a
 * reverse table built at compile time, and last the unused bits. The first failed check returns
 * its message, without partial output.
 */
#include "marshal/json/base64.hpp"

#include <array>
#include <cstdint>

namespace qpf::marshal {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values end at 63, so this marker cannot collide with one.
constexpr std::uint8_t kNotSymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_symbol_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotSymbol);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index from going negative where char is signed.
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}
constexpr std::array<std::uint8_t, 256> kSymbolValues = make_symbol_values();

// The offending byte is shown in hex so that the message stays valid text
// whatever the input holds.
std::string bad_character(std::string_view text, std::size_t offset) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(text[offset]);
  std::string message = "invalid character 0x";
  message.push_back(kHex[byte >> 4]);
  message.push_back(kHex[byte & 0xF]);
  return message + " at offset " + std::to_string(offset);
}

// Number of "=" at the end of the last quartet (0, 1 or 2), or an error when
// the padding is not canonical.
Result<std::size_t> padding_length(std::string_view text) {
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Three or more "=" would leave a last quartet with fewer than two symbols, too few for one
  // byte.
  if (padding > 2)
    return fail("too much padding at offset " + std::to_string(text.size() - padding));
  const std::size_t misplaced = text.substr(0, text.size() - padding).find('=');
  if (misplaced != std::string_view::npos) {
    return fail("padding before the end at offset " + std::to_string(misplaced));
  }
  return padding;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> std::uint32_t {
    return static_cast<unsigned char>(bytes[k]);
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero: the single byte 0x4D gives 0x4D0000, hence symbols 19 and 16 and
  // the text "TQ==".
  const std::uint32_t group = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out.push_back(kAlphabet[group >> 18]);
  out.push_back(kAlphabet[(group >> 12) & 0x3F]);
  out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
  out.push_back('=');
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("length " + std::to_string(text.size()) + " is not a multiple of four");
  }
  const Result<std::size_t> padding = padding_length(text);
  if (!padding) return fail(padding.error());
  const std::string_view symbols = text.substr(0, text.size() - *padding);
  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::uint8_t value = kSymbolValues[static_cast<unsigned char>(symbols[i])];
    // The symbols are a prefix of the text, so the same offset fits both.
    if (value == kNotSymbol) return fail(bad_character(text, i));
    // At most 12 bits are still pending here; the mask only discards bits already written out.
    bits = (bits << 6 | value) & 0xFFFFFF;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      // For "TQ==" the two symbols give 1232; shifting by 4 yields 77, and the four bits left are
      // zero. "TR==" would leave a 1 and be refused below.
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // A canonical encoder leaves the bits of the last symbol that carry no data zero.
  if ((bits & ((1u << bit_count) - 1)) != 0) return fail("nonzero unused bits in the last symbol");
  return out;
}

}  // namespace qpf::marshal
