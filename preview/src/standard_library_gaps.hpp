#pragma once

// Included ahead of every source of the browser build: what the browser's
// C++ standard library (emscripten's early libc++) lacks of what the tool
// uses, under the standard's own names, so that the tool's sources build
// unchanged. Each part stands aside when the library has it.

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#if !defined(__cpp_lib_bit_cast)
namespace std {
template <class To, class From>
requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> &&
         is_trivially_copyable_v<From>) To bit_cast(const From& from)
noexcept {
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}
}  // namespace std
#endif

#if !defined(__cpp_lib_smart_ptr_for_overwrite)
namespace std {
// Memory for `n` elements left as it is, not set to zero (arrays of
// unknown bound only, the one use here).
template <class T>
requires is_unbounded_array_v<T> unique_ptr<T> make_unique_for_overwrite(size_t n) {
  return unique_ptr<T>(new remove_extent_t<T>[n]);
}
}  // namespace std
#endif

#if !defined(__cpp_lib_to_chars)
namespace qpf_browser {

// Significant digits and the decimal exponent of the first one.
struct Digits {
  std::string digits;
  int exponent = 0;
};

inline bool reads_back(const Digits& d, double magnitude) {
  const std::string text =
      d.digits.substr(0, 1) + "." + d.digits.substr(1) + "e" + std::to_string(d.exponent);
  return std::strtod(text.c_str(), nullptr) == magnitude;
}

// The correctly rounded `precision` + 1 significant digits of `magnitude`.
inline Digits rounded(double magnitude, int precision) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*e", precision, magnitude);
  const std::string text(buffer.data());
  const std::size_t e = text.find('e');
  Digits d;
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  d.exponent = std::atoi(text.c_str() + e + 1);
  return d;
}

// The digits one unit of the last digit away, as many of them.
inline Digits step(Digits d, bool up) {
  std::size_t i = d.digits.size();
  while (i > 0) {
    --i;
    if (up ? d.digits[i] != '9' : d.digits[i] != '0') {
      d.digits[i] = static_cast<char>(d.digits[i] + (up ? 1 : -1));
      break;
    }
    d.digits[i] = up ? '0' : '9';
    if (i == 0 && up) {
      d.digits.insert(d.digits.begin(), '1');
      d.digits.pop_back();
      ++d.exponent;
    }
  }
  if (d.digits[0] == '0') {
    d.digits.erase(d.digits.begin());
    d.digits.push_back('9');
    --d.exponent;
  }
  return d;
}

// The digits of `precision` + 1 significant digits that read back, if any.
// Where the neighbours of the value are unevenly far (a power of two), the
// nearest digits may miss while the next ones on the far side read back.
inline bool digits_that_read_back(double magnitude, int precision, Digits& out) {
  Digits nearest = rounded(magnitude, precision);
  if (reads_back(nearest, magnitude)) {
    out = std::move(nearest);
    return true;
  }
  const double nearest_value = std::strtod(
      (nearest.digits + "e" + std::to_string(nearest.exponent - precision)).c_str(), nullptr);
  Digits other = step(std::move(nearest), nearest_value < magnitude);
  if (!reads_back(other, magnitude)) return false;
  out = std::move(other);
  return true;
}

// The shortest digits that read back: a length that reads back stays so with
// more digits, so the length is searched by halving; seventeen always do.
inline Digits shortest(double magnitude) {
  int fails = -1;
  int works = 16;
  Digits best = rounded(magnitude, works);
  while (works - fails > 1) {
    const int middle = (fails + works) / 2;
    Digits found;
    if (digits_that_read_back(magnitude, middle, found)) {
      works = middle;
      best = std::move(found);
    } else {
      fails = middle;
    }
  }
  while (best.digits.size() > 1 && best.digits.back() == '0') best.digits.pop_back();
  return best;
}

}  // namespace qpf_browser

namespace std {
// Scientific notation only, as "d.ddde+XX"; any other form is refused.
inline to_chars_result to_chars(char* first, char* last, double value, chars_format format) {
  if (format != chars_format::scientific || !std::isfinite(value)) {
    return {last, errc::invalid_argument};
  }
  std::string text = std::signbit(value) ? "-" : "";
  const qpf_browser::Digits d = qpf_browser::shortest(std::fabs(value));
  text += d.digits.substr(0, 1);
  if (d.digits.size() > 1) text += "." + d.digits.substr(1);
  const int exponent = value == 0 ? 0 : d.exponent;
  text += exponent < 0 ? "e-" : "e+";
  const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
  text += magnitude.size() < 2 ? "0" + magnitude : magnitude;
  if (static_cast<std::size_t>(last - first) < text.size()) return {last, errc::value_too_large};
  std::memcpy(first, text.data(), text.size());
  return {first + text.size(), errc{}};
}

// Decimal (and inf, nan) text to a double, as from_chars reads it: no leading
// whitespace or "+", no hexadecimal; out of range only when the value
// overflows or underflows to zero, leaving `value` unchanged.
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
  std::string text(first, last);
  if (text.empty() || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
    return {first, errc::invalid_argument};
  }
  const std::size_t x = text.find_first_of("xX");
  if (x != std::string::npos) text.resize(x);
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return {first, errc::invalid_argument};
  const char* stop = first + (end - text.c_str());
  if (errno == ERANGE && (std::isinf(parsed) || parsed == 0)) {
    return {stop, errc::result_out_of_range};
  }
  value = parsed;
  return {stop, errc{}};
}
}  // namespace std
#endif
