// The quick half of the package reader: a strict JSON scanner for exactly
// the grammar the JSON library accepts, walking the package's schema as it
// goes. It builds nothing it does not keep: strings are slices of the text
// unless they hold escapes, numbers are classified as the library classifies
// them (see Number). It only ever says "this is the package" or "not mine";
// the full reader answers for everything else.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "package/decimal_number.hpp"
#include "package/reader.hpp"

namespace qpf::package {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number token as the JSON library reports it: a token without fraction
// or exponent is an unsigned integer, or a signed one when it starts with
// '-' ("-0" included), as long as it fits 64 bits; every other token is a
// float, read as strtod reads it.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kFloat;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

// The integer of a token of digits with an optional '-', when it fits.
bool integer_value(std::string_view token, Number& out) {
  const bool negative = token.front() == '-';
  if (negative) token.remove_prefix(1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (const char c : token) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMax - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    out.kind = Number::Kind::kUnsigned;
    out.unsigned_value = magnitude;
    return true;
  }
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  if (magnitude > kMostNegative) return false;
  out.kind = Number::Kind::kSigned;
  out.signed_value = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude);
  return true;
}

struct FieldNames {
  std::string_view names[4];
  int count;
  // The field's index, or -1 for a member that is ignored.
  int find(std::string_view key) const {
    for (int i = 0; i < count; ++i) {
      if (names[i] == key) return i;
    }
    return -1;
  }
};

constexpr FieldNames kPackageFields{{"format", "version", "formations"}, 3};
constexpr FieldNames kFormationFields{{"id", "name", "probes"}, 3};
constexpr FieldNames kProbeFields{{"x", "y", "z", "range"}, 4};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool package(Package& out) {
    skip_space();
    if (!record(kPackageFields, [&](int field) { return package_field(out, field); })) {
      return false;
    }
    skip_space();
    return at_ == end_;
  }

 private:
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // The next token is the single character `c`.
  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // After a member or an element: true at the closing `close`, false at
  // ',' (another one follows) and `fine` false for anything else.
  bool at_close(char close, bool& fine) {
    skip_space();
    fine = at_ != end_ && (*at_ == ',' || *at_ == close);
    if (!fine) return false;
    return *at_++ == close;
  }

  // One record, in its object form or its array form; `field(i)` reads the
  // value of field i at the current place.
  template <class ReadField>
  bool record(const FieldNames& fields, ReadField field) {
    skip_space();
    if (at_ == end_) return false;
    if (*at_ == '[') {
      ++at_;
      for (int i = 0; i < fields.count; ++i) {
        if (i > 0 && !take(',')) return false;
        skip_space();
        if (!field(i)) return false;
      }
      return take(']');
    }
    if (*at_ != '{') return false;
    ++at_;
    const unsigned all = (1u << fields.count) - 1;
    unsigned seen = 0;
    for (bool fine = true;;) {
      skip_space();
      std::string_view key;
      if (!string(key)) return false;
      // The key may live in scratch_, which the value may overwrite.
      const int i = fields.find(key);
      if (!take(':')) return false;
      skip_space();
      if (i < 0) {
        if (!skip_value(0)) return false;
      } else {
        if ((seen & (1u << i)) != 0) return false;
        seen |= 1u << i;
        if (!field(i)) return false;
      }
      if (at_close('}', fine)) return seen == all;
      if (!fine) return false;
    }
  }

  // An array of records, each appended to `out` before it is read.
  template <class Element>
  bool list(std::vector<Element>& out, bool (Scanner::*element)(Element&)) {
    if (!take('[')) return false;
    skip_space();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (bool fine = true;;) {
      out.emplace_back();
      if (!(this->*element)(out.back())) return false;
      if (at_close(']', fine)) return true;
      if (!fine) return false;
    }
  }

  bool package_field(Package& out, int field) {
    switch (field) {
      case 0:
        return text(out.format);
      case 1:
        return version(out.version);
      default:
        return list(out.formations, &Scanner::formation);
    }
  }

  bool formation(Formation& out) {
    return record(kFormationFields, [&](int field) {
      switch (field) {
        case 0:
          return id(out.id);
        case 1:
          return text(out.name);
        default:
          return list(out.probes, &Scanner::probe);
      }
    });
  }

  bool probe(Probe& out) {
    double Probe::*const coordinates[] = {&Probe::x, &Probe::y, &Probe::z, &Probe::range};
    return record(kProbeFields, [&](int field) { return coordinate(out.*coordinates[field]); });
  }

  // ---- Scalars in their places -------------------------------------------
  bool text(std::string& out) {
    std::string_view value;
    if (!string(value)) return false;
    out.assign(value);
    return true;
  }

  bool version(std::uint32_t& out) {
    Number n;
    if (!number(n)) return false;
    if (n.kind == Number::Kind::kSigned && n.signed_value == 0) {  // "-0"
      out = 0;
      return true;
    }
    if (n.kind != Number::Kind::kUnsigned ||
        n.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    out = static_cast<std::uint32_t>(n.unsigned_value);
    return true;
  }

  bool id(std::int64_t& out) {
    Number n;
    if (!number(n)) return false;
    if (n.kind == Number::Kind::kSigned) {
      out = n.signed_value;
      return true;
    }
    if (n.kind != Number::Kind::kUnsigned ||
        n.unsigned_value > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      return false;
    }
    out = static_cast<std::int64_t>(n.unsigned_value);
    return true;
  }

  bool coordinate(double& out) {
    Number n;
    if (!number(n)) return false;
    switch (n.kind) {
      case Number::Kind::kUnsigned:
        out = static_cast<double>(n.unsigned_value);
        break;
      case Number::Kind::kSigned:
        // The integer "-0" is the coordinate -0.0.
        out = n.signed_value == 0 ? -0.0 : static_cast<double>(n.signed_value);
        break;
      case Number::Kind::kFloat:
        out = n.float_value;
        break;
    }
    return true;
  }

  // ---- Tokens --------------------------------------------------------------
  // A string token; `value` is a slice of the text, or the decoded copy in
  // scratch_ when it holds escapes.
  bool string(std::string_view& value) {
    if (at_ == end_ || *at_ != '"') return false;
    const char* start = ++at_;
    bool escaped = false;
    bool high = false;
    for (;;) {
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end_ - at_ < 2) return false;
        escaped = true;
        at_ += 2;
        continue;
      }
      high = high || c >= 0x80;
      ++at_;
    }
    const std::string_view raw(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    if (high && !text::is_valid_utf8(raw)) return false;
    if (!escaped) {
      value = raw;
      return true;
    }
    if (!unescape(raw)) return false;
    value = scratch_;
    return true;
  }

  // The short escapes; \u is left to the full reader.
  bool unescape(std::string_view raw) {
    scratch_.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        scratch_ += raw[i];
        continue;
      }
      switch (raw[++i]) {
        case '"':
        case '\\':
        case '/':
          scratch_ += raw[i];
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 't':
          scratch_ += '\t';
          break;
        default:
          return false;
      }
    }
    return true;
  }

  bool number(Number& out) {
    const char* start = at_;
    const auto digits = [&] {
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
      return true;
    };
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ != end_ && *at_ == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (!digits()) return false;
      integer = false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
      integer = false;
    }
    const std::string_view token(start, static_cast<std::size_t>(at_ - start));
    if (integer && integer_value(token, out)) return true;
    out.kind = Number::Kind::kFloat;
    out.float_value = decimal_to_double(token);
    // The library refuses a number beyond the range of a double.
    return std::isfinite(out.float_value);
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size()) return false;
    if (std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Any JSON value, checked and passed over (an ignored member's).
  bool skip_value(int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case '{':
      case '[':
        return depth < kQuickNestingLimit && skip_container(depth);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        Number ignored;
        return number(ignored);
      }
    }
  }

  bool skip_container(int depth) {
    const char close = *at_ == '{' ? '}' : ']';
    ++at_;
    skip_space();
    if (at_ != end_ && *at_ == close) {
      ++at_;
      return true;
    }
    for (bool fine = true;;) {
      skip_space();
      if (close == '}') {
        std::string_view key;
        if (!string(key) || !take(':')) return false;
        skip_space();
      }
      if (!skip_value(depth + 1)) return false;
      if (at_close(close, fine)) return true;
      if (!fine) return false;
    }
  }

  const char* at_;
  const char* end_;
  std::string scratch_;
};

}  // namespace

std::optional<Package> scan_package(std::string_view text) {
  std::optional<Package> package(std::in_place);
  if (!Scanner(text).package(*package)) return std::nullopt;
  return package;
}

}  // namespace qpf::package
