#pragma once

// A deterministic generator of random marshal values for property tests.
//
// The same seed and options give the same values on every platform: the
// generator carries its own small PRNG (SplitMix64) and its own range
// reduction instead of the standard distributions, whose output differs
// between standard libraries.
//
// Values cover every variant, nesting up to `max_depth` compound levels,
// byte strings and texts of every length class the codec distinguishes
// (0, 1, 2, 254, 255 and longer), integers at every width boundary, big
// integers of both signs, NaNs with payloads, infinities, subnormals and -0.0.
// Dictionary keys may be any variant, compounds included.
//
//   qpf::testing::ValueGenerator gen(42);
//   for (int i = 0; i < 500; ++i) check(gen.value());

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "support/marshal_value.hpp"
#include "support/marshal_values.hpp"

namespace qpf::testing {

struct GeneratorOptions {
  int max_depth = 4;             // compound levels below the top-level value
  std::size_t max_items = 5;     // elements or pairs per container
  std::size_t max_text = 24;     // usual length of byte strings and texts
  std::size_t long_text = 700;   // length reached by the occasional long string
  bool negative_zero = true;     // may produce Float -0.0
  bool nan_payloads = true;      // may produce NaNs of any sign and payload
  bool newobj_callable = false;  // a newobj Reduce may carry a callable other than None
};

class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint64_t seed, GeneratorOptions options = {})
      : state_(seed), options_(options) {}

  // Any value, compounds nested up to max_depth levels.
  marshal::MarshalValue value() { return value_at(options_.max_depth); }

  // A value of the given variant index (the order of MarshalValue::Variant).
  marshal::MarshalValue value_of(std::size_t variant) { return make(variant, options_.max_depth); }

  // A dictionary key: any variant, compounds kept shallow.
  marshal::MarshalValue key() { return value_at(chance(4) ? 1 : 0); }

  // A scalar (no compound variant).
  marshal::MarshalValue scalar() { return make(kScalars[below(std::size(kScalars))], 0); }

  // Building blocks, public so that tests can build targeted values.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // True with probability 1/n.
  bool chance(std::size_t n) { return below(n) == 0; }

  std::string bytes() {
    std::string out(length(), '\0');
    for (char& c : out) c = static_cast<char>(next() & 0xFF);
    return out;
  }

  // Valid UTF-8 text of about length() code points: ASCII, two-, three- and
  // four-byte characters (no surrogates).
  std::string text() {
    std::string out;
    const std::size_t n = length();
    for (std::size_t i = 0; i < n; ++i) text::append_utf8(out, code_point());
    return out;
  }

  std::int64_t integer() {
    static constexpr std::int64_t kEdges[] = {0,
                                              1,
                                              -1,
                                              2,
                                              127,
                                              128,
                                              -128,
                                              -129,
                                              255,
                                              256,
                                              32767,
                                              32768,
                                              -32768,
                                              -32769,
                                              2147483647,
                                              2147483648,
                                              -2147483648ll,
                                              -2147483649ll,
                                              std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
    if (chance(2)) return kEdges[below(std::size(kEdges))];
    const int bits = static_cast<int>(below(64)) + 1;
    const std::uint64_t raw = next() >> (64 - bits);
    return chance(2) ? static_cast<std::int64_t>(raw) : -static_cast<std::int64_t>(raw >> 1);
  }

  marshal::BigInt big_integer() {
    marshal::BigInt v = 0;
    const std::size_t words = below(5);
    for (std::size_t i = 0; i < words; ++i) v = (v << 64) + next();
    if (chance(3)) {
      // Byte boundaries. The draws are sequenced: the operands of one
      // expression are evaluated in an order that differs between compilers.
      const std::size_t minus = below(2);
      const std::size_t shift = 8 * below(20);
      v = (marshal::BigInt(1) << shift) - minus;
    }
    return chance(2) ? marshal::BigInt(-v) : v;
  }

  double floating() {
    switch (below(8)) {
      case 0:
        return options_.negative_zero && chance(2) ? -0.0 : 0.0;
      case 1:
        return chance(2) ? std::numeric_limits<double>::infinity()
                         : -std::numeric_limits<double>::infinity();
      case 2:
        if (options_.nan_payloads) {
          return std::bit_cast<double>(0x7FF0000000000000ull | (next() & 0x800FFFFFFFFFFFFFull) |
                                       1ull);
        }
        return std::numeric_limits<double>::quiet_NaN();
      case 3:
        return std::bit_cast<double>((next() & 0x800FFFFFFFFFFFFFull) | 1ull);  // subnormal
      case 4:
        return static_cast<double>(integer()) / 4.0;
      default: {
        const double d = std::bit_cast<double>(next());
        if (d != d && !options_.nan_payloads) return std::numeric_limits<double>::quiet_NaN();
        if (d == 0 && !options_.negative_zero) return 0.0;
        return d;
      }
    }
  }

 private:
  static constexpr std::size_t kScalars[] = {0, 1, 2, 3, 4, 5, 6, 10};

  marshal::MarshalValue value_at(int depth) {
    if (depth <= 0 || chance(3)) return scalar();
    static constexpr std::size_t kCompounds[] = {7, 8, 9, 11, 12, 13};
    return make(kCompounds[below(std::size(kCompounds))], depth);
  }

  marshal::MarshalValue make(std::size_t variant, int depth) {
    namespace m = marshal;
    switch (variant) {
      case 0:
        return m::None{};
      case 1:
        return m::Bool{chance(2)};
      case 2:
        return m::Int{integer()};
      case 3:
        return m::Long{big_integer()};
      case 4:
        return m::Float{floating()};
      case 5:
        return m::Bytes{bytes()};
      case 6:
        return m::Utf8{text()};
      case 7:
        return m::Tuple{items(depth)};
      case 8:
        return m::List{items(depth)};
      case 9:
        return m::Dict{pairs(depth)};
      case 10:
        return m::Global{text()};
      case 11:
        return m::Instance{text(), child(depth)};
      case 12:
        return reduce(depth);
      default:
        return m::Callback{child(depth)};
    }
  }

  marshal::MarshalValue child(int depth) { return value_at(depth - 1); }

  std::size_t count() { return chance(8) ? 0 : below(options_.max_items + 1); }

  marshal::ValueList items(int depth) {
    marshal::ValueList out;
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) out.push_back(child(depth));
    return out;
  }

  marshal::PairList pairs(int depth) {
    marshal::PairList out;
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) {
      marshal::MarshalValue k = depth > 1 ? key() : scalar();
      out.push_back({std::move(k), child(depth)});
      // Repeated keys stay as separate pairs.
      if (chance(10)) out.push_back({out.back().key, child(depth)});
    }
    return out;
  }

  marshal::MarshalValue reduce(int depth) {
    marshal::Reduce r;
    r.newobj = chance(2);
    if (!r.newobj || options_.newobj_callable) *r.callable = child(depth);
    if (r.newobj && !options_.newobj_callable) *r.callable = marshal::None{};
    *r.args = child(depth);
    switch (below(3)) {
      case 0:
        break;  // absent
      case 1:
        r.state.emplace(marshal::None{});
        break;
      default:
        r.state.emplace(child(depth));
    }
    r.list_items = items(depth);
    r.dict_items = pairs(depth);
    return r;
  }

  std::size_t length() {
    switch (below(12)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return 2;
      case 3:
        return 254 + below(3);  // around the escape of lengths
      case 4:
        return options_.long_text / 2 + below(options_.long_text / 2 + 1);
      default:
        return below(options_.max_text + 1);
    }
  }

  std::uint32_t code_point() {
    switch (below(6)) {
      case 0:
        return 0x80 + static_cast<std::uint32_t>(below(0x800 - 0x80));
      case 1: {
        auto cp = 0x800 + static_cast<std::uint32_t>(below(0x10000 - 0x800));
        return cp >= 0xD800 && cp <= 0xDFFF ? cp - 0x800 : cp;
      }
      case 2:
        return 0x10000 + static_cast<std::uint32_t>(below(0x110000 - 0x10000));
      default:
        return static_cast<std::uint32_t>(below(0x80));
    }
  }

  std::uint64_t state_;
  GeneratorOptions options_;
};

}  // namespace qpf::testing
