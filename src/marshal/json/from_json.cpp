#include "marshal/json/typed_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "marshal/depth_limit.hpp"
#include "marshal/json/base64.hpp"
#include "marshal/json/ordered_members.hpp"
#include "marshal/long_integer.hpp"

namespace qpf::marshal {
namespace {

using Converted = Expected<Node, MarshalError>;

// Compound values nested inside the JSON text of a compound key are bounded
// like the marshal stream's own nesting, so that a crafted chain of keys
// inside keys cannot exhaust the stack; JSON levels are bounded before any
// conversion starts (a marshal level takes at most four of them).
constexpr std::size_t kMaxNesting = kMaxDepth;
constexpr std::size_t kMaxJsonDepth = 4 * (kMaxNesting + 2);

// Where a value sits: how many compound values enclose it, and whether it
// came from the JSON text of a compound key, where nesting is bounded.
struct Level {
  std::size_t enclosing = 0;
  bool bounded = false;

  [[nodiscard]] Level inner() const { return {enclosing + 1, bounded}; }
  [[nodiscard]] Level nested_text() const { return {enclosing, true}; }
};

Unexpected<MarshalError> invalid(std::string detail) {
  return Unexpected(MarshalError::invalid_json(std::move(detail)));
}

Unexpected<MarshalError> pass_on(Converted&& failed) {
  return Unexpected(std::move(failed).error());
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Scalars -------------------------------------------------------------

// "+" or "-", then a digit, then digits and "_" (skipped).
Converted parse_long(ValueBuilder& b, std::string_view payload) {
  const auto bad = [&] { return invalid("bad long literal " + std::string(payload)); };
  std::size_t i = 0;
  const bool negative = !payload.empty() && payload[0] == '-';
  if (!payload.empty() && (payload[0] == '-' || payload[0] == '+')) ++i;
  if (i >= payload.size() || !is_digit(payload[i])) return bad();
  std::string digits;
  digits.reserve(payload.size() - i);
  for (; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') continue;
    if (!is_digit(c)) return bad();
    // Leading zeros are dropped: the integer parser would read them as octal.
    if (c == '0' && digits.empty()) continue;
    digits.push_back(c);
  }
  BigInt value = digits.empty() ? BigInt(0) : BigInt(digits);
  if (negative) value = -value;
  return b.text_copy(Kind::kLong, long_bytes(value));
}

Converted parse_bytes(ValueBuilder& b, std::string_view payload) {
  constexpr std::string_view kBase64Mark = "b64:";
  if (!payload.starts_with(kBase64Mark)) return b.text_copy(Kind::kBytes, payload);
  Result<std::string> decoded = base64_decode(payload.substr(kBase64Mark.size()));
  if (!decoded) return invalid("bad base64 in bytes: " + decoded.error());
  return b.text_copy(Kind::kBytes, *decoded);
}

Converted parse_utf8(ValueBuilder& b, std::string_view payload) {
  return b.text_copy(Kind::kUtf8, payload);
}

Converted parse_global(ValueBuilder& b, std::string_view payload) {
  return b.text_copy(Kind::kGlobal, payload);
}

// inf, infinity and nan in any letter case, with an optional sign. Every NaN
// is the positive quiet one.
std::optional<double> special_float(std::string_view payload) {
  const bool negative = !payload.empty() && payload[0] == '-';
  if (!payload.empty() && (payload[0] == '-' || payload[0] == '+')) payload.remove_prefix(1);
  const std::string word = text::ascii_lower(payload);
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// The shape of a decimal literal after its sign: digits, an optional "."
// with digits, an optional exponent. Gives the decimal exponent of the first
// significant digit (saturated), which tells an overflow from an underflow.
std::optional<std::int64_t> decimal_magnitude(std::string_view s) {
  constexpr std::int64_t kSaturation = std::int64_t{1} << 40;
  std::size_t i = 0;
  std::int64_t magnitude = 0;
  bool seen_significant = false;
  const auto scan_digits = [&](bool fraction) {
    const std::size_t start = i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (fraction && !seen_significant) --magnitude;
      if (seen_significant && !fraction) ++magnitude;
      if (s[i] != '0') seen_significant = true;
    }
    return i > start;
  };
  if (!scan_digits(false)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!scan_digits(true)) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i >= s.size()) return std::nullopt;
    std::int64_t exponent = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      exponent = std::min(kSaturation, exponent * 10 + (s[i] - '0'));
    }
    magnitude += negative ? -exponent : exponent;
  }
  if (i != s.size()) return std::nullopt;
  return magnitude;
}

Converted parse_float(ValueBuilder&, std::string_view payload) {
  if (const std::optional<double> special = special_float(payload)) {
    return ValueBuilder::floating(*special);
  }
  const bool negative = !payload.empty() && payload[0] == '-';
  // The number parser takes no leading "+".
  const std::string_view unsigned_part =
      payload.substr(!payload.empty() && (payload[0] == '-' || payload[0] == '+') ? 1 : 0);
  const std::optional<std::int64_t> magnitude = decimal_magnitude(unsigned_part);
  if (!magnitude) return invalid("bad float literal " + std::string(payload));
  double value = 0;
  const auto [end, ec] =
      std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // The parser leaves the value unset when it is out of range either way.
    value = *magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != unsigned_part.data() + unsigned_part.size()) {
    return invalid("bad float literal " + std::string(payload));
  }
  return ValueBuilder::floating(negative ? -value : value);
}

Converted parse_bool(ValueBuilder&, std::string_view payload) {
  if (payload == "true") return ValueBuilder::boolean(true);
  if (payload == "false") return ValueBuilder::boolean(false);
  return invalid("bad bool literal " + std::string(payload));
}

Converted parse_int(ValueBuilder&, std::string_view payload) {
  const auto bad = [&] { return invalid("bad int literal " + std::string(payload)); };
  // The number parser takes "-" but no "+", and nothing after the sign but digits.
  std::string_view number = payload.starts_with('+') ? payload.substr(1) : payload;
  const std::size_t first_digit = number.starts_with('-') && !payload.starts_with('+') ? 1 : 0;
  if (number.size() <= first_digit || !is_digit(number[first_digit])) return bad();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return bad();
  return ValueBuilder::integer(value);
}

// ---- Nested JSON of compound keys ----------------------------------------

// Builds a JSON tree from parser events. Objects follow the tree's own rule
// for a repeated name (first position, last value) without the quadratic
// cost of the library's member search, and nesting is bounded.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(std::int64_t value) { return add(value); }
  bool number_unsigned(std::uint64_t value) { return add(value); }
  bool number_float(double value, const std::string&) { return add(value); }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(JsonValue::binary_t& value) { return add(JsonValue::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(std::string& name) {
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const JsonValue::exception& fault) {
    // What is left names the fault, the line and the column.
    error_ = text::without_json_library_tag(fault.what());
    return false;
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool is_object = false;
    std::string key;
    OrderedMembers members;
    JsonValue::array_t items;
  };

  bool open(bool is_object) {
    if (frames_.size() >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    frames_.emplace_back().is_object = is_object;
    return true;
  }

  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (!frame.is_object) return add(JsonValue(std::move(frame.items)));
    return add(frame.members.take());
  }

  bool add(JsonValue value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (!frames_.back().is_object) {
      frames_.back().items.push_back(std::move(value));
    } else {
      Frame& frame = frames_.back();
      frame.members.insert(std::move(frame.key), std::move(value));
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<Frame> frames_;
  JsonValue root_;
  std::string error_;
};

// One complete JSON text, whitespace around it allowed.
Result<JsonValue> parse_nested_text(std::string_view text) {
  // The library ends its input at a NUL byte, which would hide what follows.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("parse error at " + text::position_text(text, nul) + ": " +
                std::string(text::kNulByteRefused));
  }
  TreeBuilder builder(kMaxJsonDepth);
  try {
    if (JsonValue::sax_parse(text, &builder)) return std::move(builder.root());
  } catch (const std::bad_alloc&) {
    throw;  // reported by the frame as running out of memory
  } catch (const std::exception& fault) {
    return fail(fault.what());
  }
  return fail(builder.error());
}

// Builds the tree of one conversion.
class Rebuilder {
 public:
  Converted convert(const JsonValue& json, Level level);
  Converted parse_prefixed(std::string_view text, Level level);
  ValueBuilder& builder() { return builder_; }

 private:
  Converted parse_json(std::string_view payload, Level level);
  bool push(const JsonValue& json, Level level);
  Converted convert_items(Kind kind, const JsonValue& array, Level level);
  Converted convert_dict(const JsonValue& object, Level level);
  Converted convert_instance(const JsonValue& inner, Level level);
  Converted convert_reduce(const JsonValue& inner, Level level);
  Converted convert_object(const JsonValue& object, Level level);

  ValueBuilder builder_;
  MarshalError error_ = MarshalError::invalid_json("");
};

Converted Rebuilder::parse_json(std::string_view payload, Level level) {
  Result<JsonValue> nested = parse_nested_text(payload);
  if (!nested) return invalid("bad nested json: " + nested.error());
  return convert(*nested, level.nested_text());
}

struct Prefix {
  std::string_view text;
  Converted (*parse)(ValueBuilder& builder, std::string_view payload);
};

// Tested in this order; the first that starts the text decides ("json:" is
// the last, taken apart by the rebuilder itself).
constexpr Prefix kPrefixes[] = {
    {"long:", parse_long},     {"bytes:", parse_bytes}, {"utf8:", parse_utf8},
    {"global:", parse_global}, {"float:", parse_float}, {"bool:", parse_bool},
    {"int:", parse_int},
};
constexpr std::string_view kJsonPrefix = "json:";

Converted Rebuilder::parse_prefixed(std::string_view text, Level level) {
  for (const Prefix& prefix : kPrefixes) {
    if (text.starts_with(prefix.text))
      return prefix.parse(builder_, text.substr(prefix.text.size()));
  }
  if (text.starts_with(kJsonPrefix)) return parse_json(text.substr(kJsonPrefix.size()), level);
  if (text == "none") return ValueBuilder::none();
  return invalid("string value/key without a recognized prefix: " + std::string(text));
}

// Converts `json` and pushes it as the next child; false with error_ set.
bool Rebuilder::push(const JsonValue& json, Level level) {
  Converted child = convert(json, level);
  if (!child) {
    error_ = std::move(child).error();
    return false;
  }
  builder_.push(*child);
  return true;
}

// ---- Compounds -----------------------------------------------------------

Converted Rebuilder::convert_items(Kind kind, const JsonValue& array, Level level) {
  const std::size_t mark = builder_.open();
  for (const JsonValue& element : array) {
    if (!push(element, level.inner())) return Unexpected(std::move(error_));
  }
  return builder_.close(kind, mark);
}

Converted Rebuilder::convert_dict(const JsonValue& object, Level level) {
  const std::size_t mark = builder_.open();
  for (auto member = object.begin(); member != object.end(); ++member) {
    Converted key = parse_prefixed(member.key(), level.inner());
    if (!key) return pass_on(std::move(key));
    builder_.push(*key);
    if (!push(*member, level.inner())) return Unexpected(std::move(error_));
  }
  return builder_.close(Kind::kDict, mark);
}

Converted Rebuilder::convert_instance(const JsonValue& inner, Level level) {
  const auto class_name = inner.find("class");
  if (class_name == inner.end() || !class_name->is_string())
    return invalid("instance missing class");
  const auto state_member = inner.find("state");
  if (state_member == inner.end()) return invalid("instance missing state");
  const std::size_t mark = builder_.open();
  builder_.push(builder_.text_copy(Kind::kUtf8, class_name->get_ref<const std::string&>()));
  if (!push(*state_member, level.inner())) return Unexpected(std::move(error_));
  return builder_.close(Kind::kInstance, mark);
}

Converted Rebuilder::convert_reduce(const JsonValue& inner, Level level) {
  const auto newobj = inner.find("newobj");
  const bool is_newobj = newobj != inner.end() && newobj->is_boolean() && newobj->get<bool>();
  const std::size_t mark = builder_.open();

  const auto callable_member = inner.find("callable");
  if (callable_member == inner.end()) return invalid("reduce missing callable");
  if (!push(*callable_member, level.inner())) return Unexpected(std::move(error_));

  const auto args_member = inner.find("args");
  if (args_member == inner.end()) return invalid("reduce missing args");
  if (!push(*args_member, level.inner())) return Unexpected(std::move(error_));

  const auto state_member = inner.find("state");
  const bool has_state = state_member != inner.end() && !state_member->is_null();
  if (has_state) {
    if (!push(*state_member, level.inner())) return Unexpected(std::move(error_));
  } else {
    builder_.push(ValueBuilder::none());
  }

  const auto list_member = inner.find("list_items");
  if (list_member != inner.end() && list_member->is_array()) {
    Converted items = convert_items(Kind::kList, *list_member, level);
    if (!items) return items;
    builder_.push(*items);
  } else {
    builder_.push(builder_.close(Kind::kList, builder_.open()));
  }

  const auto dict_member = inner.find("dict_items");
  const std::size_t pairs_mark = builder_.open();
  if (dict_member != inner.end() && dict_member->is_array()) {
    // Pairs of a Reduce: two-element arrays of values (keys are not member
    // names here).
    for (const JsonValue& entry : *dict_member) {
      if (!entry.is_array() || entry.size() != 2) return invalid("bad dict_items entry");
      if (!push(entry[0], level.inner()) || !push(entry[1], level.inner())) {
        return Unexpected(std::move(error_));
      }
    }
  }
  builder_.push(builder_.close(Kind::kDict, pairs_mark));
  return builder_.close(Kind::kReduce, mark,
                        (is_newobj ? kNewObjFlag : 0) | (has_state ? kHasStateFlag : 0));
}

// A one-member object is a Tuple, Instance, Reduce or Callback when its
// member fits one of those forms; every other object is a Dict.
Converted Rebuilder::convert_object(const JsonValue& object, Level level) {
  if (object.size() == 1) {
    const auto only = object.begin();
    const std::string& name = only.key();
    const JsonValue& member = *only;
    if (name == "tuple" && member.is_array()) return convert_items(Kind::kTuple, member, level);
    if (name == "instance" && member.is_object()) return convert_instance(member, level);
    if (name == "reduce" && member.is_object()) return convert_reduce(member, level);
    if (name == "callback") {
      const std::size_t mark = builder_.open();
      if (!push(member, level.inner())) return Unexpected(std::move(error_));
      return builder_.close(Kind::kCallback, mark);
    }
  }
  return convert_dict(object, level);
}

Converted Rebuilder::convert(const JsonValue& json, Level level) {
  using Type = JsonValue::value_t;
  if (level.bounded && level.enclosing > kMaxNesting && (json.is_array() || json.is_object())) {
    return invalid("bad nested json: nesting deeper than " + std::to_string(kMaxNesting) +
                   " levels");
  }
  switch (json.type()) {
    case Type::null:
    case Type::discarded:
      return ValueBuilder::none();
    case Type::boolean:
      return ValueBuilder::boolean(json.get<bool>());
    case Type::number_integer:
      return ValueBuilder::integer(json.get<std::int64_t>());
    case Type::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ValueBuilder::integer(static_cast<std::int64_t>(value));
      }
      return ValueBuilder::floating(static_cast<double>(value));
    }
    case Type::number_float:
      return ValueBuilder::floating(json.get<double>());
    case Type::string:
      return parse_prefixed(json.get_ref<const std::string&>(), level);
    case Type::array:
      return convert_items(Kind::kList, json, level);
    case Type::object:
      return convert_object(json, level);
    case Type::binary: {
      // Never produced from JSON text; its bytes are kept rather than dropped.
      const auto& bytes = json.get_binary();
      return builder_.text_copy(
          Kind::kBytes,
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  return ValueBuilder::none();
}

Expected<MarshalTree, MarshalError> finished(Rebuilder& rebuilder, Converted root) {
  if (!root) return Unexpected(std::move(root).error());
  return rebuilder.builder().finish(*root);
}

}  // namespace

Expected<MarshalTree, MarshalError> json_to_value(const JsonValue& json, std::size_t enclosing) {
  Rebuilder rebuilder;
  return finished(rebuilder, rebuilder.convert(json, Level{enclosing, false}));
}

Expected<MarshalTree, MarshalError> parse_prefixed_string(std::string_view text) {
  Rebuilder rebuilder;
  return finished(rebuilder, rebuilder.parse_prefixed(text, Level{}));
}

}  // namespace qpf::marshal
