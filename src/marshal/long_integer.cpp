/*
 * Converts integers of any size between little-endian two's complement bytes, BigInt and decimal
 * text, with the last byte's top bit as the sign and empty bytes as zero.
 */
#include "marshal/long_integer.hpp"

#include <iterator>

namespace qpf::marshal {
namespace {

bool top_bit(char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; }

}  // namespace

std::string_view shortest_long_bytes(std::string_view bytes) {
  std::size_t n = bytes.size();
  // A last byte goes while it only repeats the sign of the one before: 05 00 becomes 05, but 80 00
  // stays, as 80 alone is -128.
  while (n >= 2 && ((bytes[n - 1] == '\0' && !top_bit(bytes[n - 2])) ||
                    (bytes[n - 1] == '\xFF' && top_bit(bytes[n - 2])))) {
    --n;
  }
  if (n == 1 && bytes[0] == '\0') n = 0;
  return bytes.substr(0, n);
}

BigInt long_value(std::string_view bytes) {
  BigInt value;
  if (bytes.empty()) return value;
  std::string raw(bytes);
  const bool negative = top_bit(raw.back());
  // A negative number's magnitude is (~bytes) + 1.
  if (negative) {
    for (char& c : raw) c = static_cast<char>(~c);
  }
  import_bits(value, raw.begin(), raw.end(), 8, false);
  if (negative) value = -(value + 1);
  return value;
}

// A negative v is written as the inverted bytes of -v - 1.
std::string long_bytes(const BigInt& value) {
  std::string bytes;
  if (value == 0) return bytes;
  const bool negative = value < 0;
  const BigInt magnitude = negative ? BigInt(-value - 1) : value;
  if (magnitude != 0) export_bits(magnitude, std::back_inserter(bytes), 8, false);
  // Keeps the top bit free for the sign before the inversion: 128 gives 80 00, while -1 has
  // magnitude 0 here, gets 00 and inverts to FF.
  if (bytes.empty() || top_bit(bytes.back())) bytes.push_back('\0');
  if (negative) {
    for (char& c : bytes) c = static_cast<char>(~c);
  }
  return bytes;
}

std::string long_decimal(std::string_view bytes) { return long_value(bytes).str(); }

}  // namespace qpf::marshal
