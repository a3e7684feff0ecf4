// JSON number tokens through the exact decimal conversion, each compared bit
// for bit with strtod. The input is taken as a token when it is one;
// otherwise a token is made of it (a sign, digits from the bytes, a point
// and an exponent where the first bytes say), so that every input tests one.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "package/decimal_number.hpp"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_token(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

std::string token_of(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return "0";
  const std::uint8_t shape = data[0];
  const std::size_t point = data[1];
  const int exponent = static_cast<std::int8_t>(data[2]) * 3;
  std::string digits;
  for (std::size_t i = 3; i < size && digits.size() < 40; ++i) {
    digits += static_cast<char>('0' + data[i] % 10);
  }
  if (digits.empty()) digits = "0";
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  std::string token = (shape & 1) ? "-" : "";
  if ((shape & 2) && point % digits.size() != 0) {
    const std::size_t at = point % digits.size();
    token += digits.substr(0, at) + "." + digits.substr(at);
  } else {
    token += digits;
  }
  if (shape & 4) token += ((shape & 8) ? "E" : "e") + std::to_string(exponent);
  return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string token = is_number_token(input) ? std::string(input) : token_of(data, size);
  const auto expected = std::bit_cast<std::uint64_t>(std::strtod(token.c_str(), nullptr));
  const auto exact = qpf::package::exact_short_decimal(token);
  if ((exact && std::bit_cast<std::uint64_t>(*exact) != expected) ||
      std::bit_cast<std::uint64_t>(qpf::package::decimal_to_double(token)) != expected) {
    std::fprintf(stderr, "%s\n", token.c_str());
    std::abort();
  }
  return 0;
}
