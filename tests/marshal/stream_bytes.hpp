#pragma once

// Helpers for spelling out marshal streams in tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/marshal_value.hpp"
#include "support/marshal_values.hpp"

namespace qpf::marshal::testing {

// Bytes from hexadecimal pairs; spaces are ignored: hex("7D 01 01").
inline std::string hex(std::string_view digits) {
  std::string out;
  int high = -1;
  for (const char c : digits) {
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) continue;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

// The bytes as spaced upper-case hex, for readable failure messages.
inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// Little-endian i32.
inline std::string le32(std::int32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i)));
  return out;
}

// Short constructors for expected values.
inline MarshalValue none() { return None{}; }
inline MarshalValue integer(std::int64_t v) { return Int{v}; }
inline MarshalValue bytes(std::string data) { return Bytes{std::move(data)}; }
inline MarshalValue utf8(std::string text) { return Utf8{std::move(text)}; }
inline MarshalValue tuple(ValueList items) { return Tuple{std::move(items)}; }
inline MarshalValue list(ValueList items) { return List{std::move(items)}; }

}  // namespace qpf::marshal::testing
