#include "package/decimal_number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace qpf::package {
namespace {

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

double library_value(const std::string& token) { return std::strtod(token.c_str(), nullptr); }

// How many random tokens each shape below gives: QPF_DECIMAL_CASES for a
// longer run, a quick default otherwise.
std::uint64_t cases_per_shape() {
  const char* asked = std::getenv("QPF_DECIMAL_CASES");
  if (asked != nullptr && *asked != '\0') return std::strtoull(asked, nullptr, 10);
  return 100000;
}

TEST(DecimalNumber, AnswersExactlyForTheShortFormsAndDeclinesWhereRoundingCouldDiffer) {
  struct Case {
    const char* token;
    bool exact;  // whether the exact path answers
  };
  const Case cases[] = {
      {"0", true},
      {"-0", true},
      {"0.0", true},
      {"-0.0", true},
      {"0e-99999", false},  // exponent too long to read: strtod decides
      {"0.000e12", true},
      {"5043712.5", true},
      {"-0.01953125", true},
      {"37399467675.0", true},
      {"0.1", true},
      {"-1.5e-6", true},
      {"1e22", true},
      {"1E+22", true},
      {"1e23", true},  // not a double, but 10 * 10^22 rounds once
      {"1e37", true},  // 10^15 * 10^22
      {"1e38", false},
      {"12e22", true},              // 12 * 10^22 = 1.2 * 10^23: part of the power moves into 12
      {"9007199254740992", true},   // 2^53
      {"9007199254740993", false},  // 2^53 + 1 rounds: not exact
      {"9007199254740992e22", true},
      {"9007199254740992e23", false},
      {"1e-22", true},
      {"1e-23", false},
      {"4.9e-324", false},
      {"1.7976931348623157e308", false},
      {"1e400", false},
      {"0.00000000000000000000000000001", false},
      {"1234567890123456789", false},   // 19 digits, above 2^53
      {"12345678901234567890", false},  // 20 digits
      {"9123456789012345.6", true},     // 17 digits above 2^53: compared in 128 bits
      {"0.30000000000000004", true},
      {"-4080448.123456789012", true},
      {"9007199254740995.0", true},   // halfway between doubles: to the even one
      {"9007199254740993.0", false},  // halfway, next to a power of two: strtod decides
      {"1234567890123456789e-22", true},
      {"1234567890123456789e-23", false},
      {"1.2345678901234567e-10", false},
      {"123456789012345.6", true},        // 16 digits below 2^53
      {"1.00000000000000000000", false},  // the trailing zeros count as digits
      {"0.00012", true},                  // leading zeros never count
  };
  for (const auto& c : cases) {
    const auto exact = exact_short_decimal(c.token);
    EXPECT_EQ(exact.has_value(), c.exact) << c.token;
    if (exact) {
      EXPECT_EQ(bits(*exact), bits(library_value(c.token))) << c.token;
    }
    EXPECT_EQ(bits(decimal_to_double(c.token)), bits(library_value(c.token))) << c.token;
  }
}

// Random tokens of several shapes, each compared bit for bit with strtod.
class TokenMaker {
 public:
  explicit TokenMaker(std::uint64_t seed) : random_(seed) {}

  std::uint64_t below(std::uint64_t n) { return random_() % n; }

  std::string digits(std::size_t count, bool leading_zero_allowed) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      const char lowest = i == 0 && !leading_zero_allowed ? '1' : '0';
      out += static_cast<char>(lowest + below(static_cast<std::uint64_t>('9' - lowest + 1)));
    }
    return out;
  }

  // -?(0|[1-9]d*)(.d+)?(e[+-]?d+)? with lengths around the exact limits.
  std::string decimal() {
    std::string out = below(2) ? "-" : "";
    const std::size_t whole = below(21);
    out += whole == 0 ? "0" : digits(whole, false);
    if (below(4) != 0) out += "." + digits(1 + below(20), true);
    if (below(2) != 0) {
      out += below(2) ? "e" : "E";
      const char* signs[] = {"", "+", "-"};
      out += signs[below(3)];
      out += std::to_string(below(3) == 0 ? below(340) : below(30));
    }
    return out;
  }

  // The shortest digits of a random double, as the text form writes them.
  std::string shortest() {
    double value = 0;
    do {
      value = std::bit_cast<double>(random_());
    } while (!std::isfinite(value));
    return print(value, std::chars_format::general);
  }

  // A double of a float's precision or of a few decimals, as game
  // coordinates are.
  std::string coordinate() {
    const double value = static_cast<double>(static_cast<float>(
        static_cast<double>(static_cast<std::int64_t>(random_() % 20000000) - 10000000) /
        static_cast<double>(1u << below(12))));
    return print(value, below(2) ? std::chars_format::fixed : std::chars_format::general);
  }

  // Integers around 2^53, 2^54, 2^55 and 10^19, where rounding starts, with
  // a point inside or a fraction of zeros or halves after them (the ties
  // between two doubles).
  std::string near_limits() {
    const std::uint64_t bases[] = {std::uint64_t{1} << 53, std::uint64_t{1} << 54,
                                   std::uint64_t{1} << 55, 10000000000000000000u};
    std::string out = std::to_string(bases[below(4)] - 50 + below(100));
    const char* fractions[] = {".0", ".5", ".50", ".25"};
    switch (below(4)) {
      case 0:
        out.insert(1 + below(out.size() - 1), ".");
        break;
      case 1:
        out += fractions[below(4)];
        break;
      default:
        break;
    }
    if (below(2)) out += "e" + std::to_string(static_cast<int>(below(60)) - 30);
    return out;
  }

  // The shortest digits of a double of ordinary size (10^-6 to 10^17), as
  // most coordinates are: up to 17 digits and a power of ten within 10^22.
  std::string ordinary() {
    const double unit = std::uniform_real_distribution<double>(-1, 1)(random_);
    return print(unit * std::pow(10.0, static_cast<double>(below(24)) - 6),
                 std::chars_format::general);
  }

 private:
  static std::string print(double value, std::chars_format format) {
    char buffer[400];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, format).ptr;
    std::string out(buffer, end);
    // JSON has no "5." or ".5": the shortest form never writes those, but
    // fixed may write "5" alone, which is still a JSON number.
    return out;
  }

  std::mt19937_64 random_;
};

TEST(DecimalNumber, MatchesStrtodBitForBitOnRandomTokens) {
  TokenMaker maker(20270103);
  using Shape = std::string (TokenMaker::*)();
  const Shape shapes[] = {&TokenMaker::decimal, &TokenMaker::shortest, &TokenMaker::coordinate,
                          &TokenMaker::near_limits, &TokenMaker::ordinary};
  const std::uint64_t count = cases_per_shape();
  std::uint64_t exact_answers = 0;
  for (const Shape shape : shapes) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string token = (maker.*shape)();
      const double expected = library_value(token);
      const auto exact = exact_short_decimal(token);
      if (exact) {
        ++exact_answers;
        ASSERT_EQ(bits(*exact), bits(expected)) << token;
      }
      ASSERT_EQ(bits(decimal_to_double(token)), bits(expected)) << token;
    }
  }
  // The comparison means something only if the exact path answered often.
  EXPECT_GT(exact_answers, count);
  std::printf("%" PRIu64 " tokens compared, %" PRIu64 " answered by the exact path\n",
              count * std::size(shapes), exact_answers);
}

}  // namespace
}  // namespace qpf::package
