#include "package/decimal_number.hpp"

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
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

__extension__ typedef unsigned __int128 Wide;

constexpr Wide power_of_ten(int n) {
  Wide p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// The sign of significand / 10^q - k * 2^(e-1): where the decimal lies
// against a point between doubles. Both sides stay below 2^128 for the
// significands (below 10^19), powers (10^q, q <= 22) and doubles (k below
// 2^54, the quotient between 2^-20 and 2^60) that this is used for.
int compare_with_midpoint(std::uint64_t significand, int q, std::uint64_t k, int e) {
  Wide left = significand;
  Wide right = Wide{k} * power_of_ten(q);
  if (e <= 1) {
    left <<= 1 - e;
  } else {
    right <<= e - 1;
  }
  return left < right ? -1 : left > right ? 1 : 0;
}

// significand / 10^q correctly rounded, for a significand above 2^53 (so
// that no one division is exact): a first guess within a few units in the
// last place, moved to the double whose rounding interval holds the
// decimal, found by exact comparisons with the midpoints on either side.
// nullopt where the lower neighbour lies in the binade below (the guess a
// power of two), which is left to strtod.
std::optional<double> long_quotient(std::uint64_t significand, int q) {
  constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
  double guess = static_cast<double>(significand) / kPowersOfTen[q];
  for (int step = 0; step < 4; ++step) {
    int exponent = 0;
    const double fraction = std::frexp(guess, &exponent);
    const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));  // guess = m * 2^e
    const int e = exponent - 53;
    const bool odd = (m & 1) != 0;
    const int above = compare_with_midpoint(significand, q, 2 * m + 1, e);
    if (above > 0 || (above == 0 && odd)) {
      guess = std::nextafter(guess, std::numeric_limits<double>::infinity());
      continue;
    }
    if (m == kHidden) return std::nullopt;
    const int below = compare_with_midpoint(significand, q, 2 * m - 1, e);
    if (below < 0 || (below == 0 && odd)) {
      guess = std::nextafter(guess, 0.0);
      continue;
    }
    return guess;
  }
  return std::nullopt;
}

// The conversion itself, kept inline in decimal_to_double: the call would
// cost a tenth of a package's reading in WebAssembly.
[[gnu::always_inline]] inline std::optional<double> exact_decimal(std::string_view token) {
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
  int power = exponent - fraction_digits;
  if (significand > kLargestExactInteger) {
    if (power >= 0 || power < -kLargestExactPower) return std::nullopt;
    const auto quotient = long_quotient(significand, -power);
    if (!quotient) return std::nullopt;
    return sign * *quotient;
  }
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

}  // namespace

std::optional<double> exact_short_decimal(std::string_view token) { return exact_decimal(token); }

double decimal_to_double(std::string_view token) {
  if (const auto exact = exact_decimal(token)) return *exact;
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
