/*
 * Sends marshal values through value_to_json and rebuilt_value and compares the outcome with what
 * after_typed_json predicts, because some values do not come back unchanged. expect_round_trip
 * holds the shared checks, and the tests feed it seeded values, a batch for each variant
 * alternative, exact numbers inside compound keys and a very deep chain. The lossy corners are
 * instead compared with results written out by hand.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/text.hpp"
#include "marshal/json/typed_json.hpp"
#include "support/value_corners.hpp"
#include "support/value_generator.hpp"

namespace qpf::marshal {
namespace {

using qpf::testing::after_typed_json;
using qpf::testing::ValueGenerator;

// Converts there and back, also through the JSON text a settings tree may be
// written as, and checks that the rendering never holds invalid UTF-8.
void expect_round_trip(const MarshalValue& value) {
  const JsonValue json = value_to_json(value);
  const std::string text = compact_json_text(json);
  ASSERT_TRUE(text::is_valid_utf8(text)) << debug_text(value);

  const MarshalValue expected = after_typed_json(value);
  const auto back = rebuilt_value(json);
  ASSERT_TRUE(back) << back.error().text() << "\n" << text;
  EXPECT_EQ(*back, expected) << "in:  " << debug_text(value) << "\nout: " << debug_text(*back);

  // Parsing the text again shows that the rendering keeps what the rebuild needs, such as the
  // difference between 2.0 and 2.
  const auto reparsed = rebuilt_value(JsonValue::parse(text));
  ASSERT_TRUE(reparsed) << reparsed.error().text();
  EXPECT_EQ(*reparsed, expected) << text;

  // With the largest possible bound, the bounded conversion must build the same tree as the
  // unbounded one.
  const auto within = value_to_json_within(value, SIZE_MAX);
  ASSERT_TRUE(within);
  EXPECT_EQ(*within, json) << text;
}

TEST(TypedJsonRoundTrip, GeneratedValuesComeBackEqual) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    ValueGenerator generator(seed);
    for (int i = 0; i < 200; ++i) {
      const MarshalValue value = generator.value();
      expect_round_trip(value);
      // An ASSERT inside the helper leaves only the helper, so the loop has to look for failures
      // itself and stop at the first bad value.
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

TEST(TypedJsonRoundTrip, EveryVariantComesBackAsValueAndAsDictKey) {
  ValueGenerator generator(77);
  // The bound comes from the variant type, so an added alternative is covered without a change
  // here.
  for (std::size_t variant = 0; variant < std::variant_size_v<MarshalValue::Variant>; ++variant) {
    for (int i = 0; i < 16; ++i) {
      MarshalValue value = generator.value_of(variant);
      expect_round_trip(value);
      // As a key beside another key and inside a key that is itself a Dict key.
      MarshalValue as_key = Dict{{{value, Int{1}}, {Utf8{"k"}, Int{2}}}};
      expect_round_trip(as_key);
      // as_key holds its own copy of value, so this last use may move it.
      expect_round_trip(Dict{{{Tuple{{as_key}}, std::move(value)}}});
      if (HasFailure()) return;
    }
  }
}

TEST(TypedJsonRoundTrip, TheThreeLossyCornersGiveTheDocumentedValue) {
  // A state that holds None and an absent state both render as null, so the rebuilt Reduce has no
  // state.
  Reduce with_none_state;
  with_none_state.state.emplace(None{});
  const auto reduce_back = rebuilt_value(value_to_json(with_none_state));
  ASSERT_TRUE(reduce_back);
  EXPECT_FALSE(reduce_back->as<Reduce>().state.has_value());

  // All exponent bits are set and the fraction is 0x123, so this is a NaN with its sign bit set.
  // Sign and payload are lost in the text. The bits are compared because a NaN never equals
  // itself.
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0xFFF0000000000123});
  const auto nan_back = rebuilt_value(value_to_json(Float{payload_nan}));
  ASSERT_TRUE(nan_back);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(nan_back->as<Float>().value),
            std::uint64_t{0x7FF8000000000000});

  // Both List keys render to the same member name, so "c" replaces "a" while the entry keeps its
  // place before "x".
  const MarshalValue twice =
      Dict{{{List{{Int{1}}}, Utf8{"a"}}, {Utf8{"x"}, Utf8{"b"}}, {List{{Int{1}}}, Utf8{"c"}}}};
  const auto twice_back = rebuilt_value(value_to_json(twice));
  ASSERT_TRUE(twice_back);
  EXPECT_EQ(*twice_back, (Dict{{{List{{Int{1}}}, Utf8{"c"}}, {Utf8{"x"}, Utf8{"b"}}}}));
}

TEST(TypedJsonRoundTrip, CompoundKeysKeepNumbersExact) {
  // Whole floats must not turn into Int, -0.0 must keep its sign, and 4503599627370497 is 2^52 +
  // 1, which needs all the digits.
  const double kFloats[] = {2.0,    -0.0,  0.1,    1e16,    1e15,    1.5e-6, 1e-5,
                            5e-324, 1e308, 1e-320, 1.0 / 3, 123.456, -7e22,  4503599627370497.0};
  ValueList items;
  for (const double f : kFloats) items.push_back(Float{f});
  items.push_back(Int{std::numeric_limits<std::int64_t>::min()});
  items.push_back(Int{std::numeric_limits<std::int64_t>::max()});
  items.push_back(Int{0});
  expect_round_trip(Dict{{{Tuple{items}, None{}}, {List{items}, None{}}}});
}

TEST(TypedJsonRoundTrip, ValuesAtTheReaderNestingLimitComeBack) {
  // The deepest rendering per level: each level is a key in a Reduce's
  // dict_items, and the whole chain is one compound Dict key.
  MarshalValue chain = Int{1};
  for (int level = 0; level < 999; ++level) {
    Reduce r;
    // chain is moved in and then assigned again from r, so no pass copies the levels built so far.
    r.dict_items.push_back({std::move(chain), None{}});
    chain = std::move(r);
  }
  expect_round_trip(Dict{{{std::move(chain), Int{0}}}});
}

}  // namespace
}  // namespace qpf::marshal
