#include "package/decimal_number.hpp"

#include <cfloat>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qpf::package {
namespace {

// Every power of ten up to 10^22 is exactly a double (5^22 < 2^53).
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kLargestExactPower = 22;
constexpr std::uint64_t kLargestExactInteger = std::uint64_t{1} << 53;
// More significant digits than this may not fit 64 bits.
constexpr int kMostDigits = 19;
// An exponent of more digits than this is far outside the short forms.
constexpr int kMostExponentDigits = 4;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> exact_short_decimal(std::string_view token) {
  // The one rounding must be the double's own: no wider intermediate type.
  if constexpr (FLT_EVAL_METHOD != 0) return std::nullopt;
  std::size_t i = 0;
  const std::size_t n = token.size();
  const bool negative = i < n && token[i] == '-';
  if (negative) ++i;
  std::uint64_t significand = 0;
  int digits = 0;  // significant digits taken into `significand`
  int fraction_digits = 0;
  bool in_fraction = false;
  for (; i < n; ++i) {
    const char c = token[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (in_fraction) ++fraction_digits;
    if (digits == 0 && c == '0') continue;  // leading zeros carry no value
    if (++digits > kMostDigits) return std::nullopt;
    significand = significand * 10 + static_cast<std::uint64_t>(c - '0');
  }
  int exponent = 0;
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < n && (token[i] == '+' || token[i] == '-')) exponent_negative = token[i++] == '-';
    int exponent_digits = 0;
    for (; i < n && is_digit(token[i]); ++i) {
      if (exponent_digits == 0 && token[i] == '0') continue;
      if (++exponent_digits > kMostExponentDigits) return std::nullopt;
      exponent = exponent * 10 + (token[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (significand == 0) return sign * 0.0;
  if (significand > kLargestExactInteger) return std::nullopt;
  int power = exponent - fraction_digits;
  // A power above 10^22 may still be exact when part of it fits into the
  // significand without passing 2^53.
  while (power > kLargestExactPower && significand <= kLargestExactInteger / 10) {
    significand *= 10;
    --power;
  }
  const double value = static_cast<double>(significand);  // exact: at most 2^53
  if (power >= 0 && power <= kLargestExactPower) return sign * (value * kPowersOfTen[power]);
  if (power < 0 && power >= -kLargestExactPower) return sign * (value / kPowersOfTen[-power]);
  return std::nullopt;
}

double decimal_to_double(std::string_view token) {
  if (const auto exact = exact_short_decimal(token)) return *exact;
  // As the JSON library does: strtod in the program's locale, whose decimal
  // point need not be '.'.
  const char point = *std::localeconv()->decimal_point;
  char small[64];
  std::string large;
  char* copy = small;
  if (token.size() >= sizeof small) {
    large.resize(token.size() + 1);
    copy = large.data();
  }
  for (std::size_t k = 0; k < token.size(); ++k) copy[k] = token[k] == '.' ? point : token[k];
  copy[token.size()] = '\0';
  return std::strtod(copy, nullptr);
}

}  // namespace qpf::package
