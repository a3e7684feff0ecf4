// Properties of the reader and the writer together: what the writer emits
// reads back as the same value, and no damaged stream upsets the reader.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "marshal/adler32.hpp"
#include "marshal/reader.hpp"
#include "marshal/writer.hpp"
#include "stream_bytes.hpp"
#include "support/value_generator.hpp"

namespace qpf::marshal {
namespace {

using testing::hex;
using testing::to_hex;

// What reading back a written value gives: -0.0 becomes +0.0 and the
// callable of a newobj record becomes None; everything else is unchanged.
MarshalValue expected_after_round_trip(MarshalValue v);

// Each item is moved out, normalised and put back in its own slot, so count and order stay as they
// were. This function and expected_after_round_trip call each other, which is why the latter is
// declared ahead of it.
void normalise_items(ValueList& items) {
  for (MarshalValue& item : items) item = expected_after_round_trip(std::move(item));
}

void normalise_pairs(PairList& pairs) {
  for (DictEntry& pair : pairs) {
    pair.key = expected_after_round_trip(std::move(pair.key));
    pair.value = expected_after_round_trip(std::move(pair.value));
  }
}

MarshalValue expected_after_round_trip(MarshalValue v) {
  if (auto* f = v.get_if<Float>()) {
    // -0.0 compares equal to 0.0, so this assignment is what drops its sign. NaN compares unequal
    // and is left as it is.
    if (f->value == 0.0) f->value = 0.0;
  } else if (auto* t = v.get_if<Tuple>()) {
    normalise_items(t->items);
  } else if (auto* l = v.get_if<List>()) {
    normalise_items(l->items);
  } else if (auto* d = v.get_if<Dict>()) {
    normalise_pairs(d->pairs);
  } else if (auto* i = v.get_if<Instance>()) {
    *i->state = expected_after_round_trip(std::move(*i->state));
  } else if (auto* c = v.get_if<Callback>()) {
    *c->value = expected_after_round_trip(std::move(*c->value));
  } else if (auto* r = v.get_if<Reduce>()) {
    *r->callable =
        r->newobj ? MarshalValue(None{}) : expected_after_round_trip(std::move(*r->callable));
    *r->args = expected_after_round_trip(std::move(*r->args));
    if (r->state) **r->state = expected_after_round_trip(std::move(**r->state));
    normalise_items(r->list_items);
    normalise_pairs(r->dict_items);
  }
  return v;
}

// The ASSERT macros return only from the function they stand in, so a failure ends the check of
// this one value and the caller's loop goes on to the next.
void expect_round_trip(const MarshalValue& value, EncodeOptions options) {
  const auto encoded = encode_marshal(value, options);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
  const auto decoded = decode_value(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text() << "\n" << debug_text(value);
  EXPECT_EQ(decoded->value, expected_after_round_trip(value)) << debug_text(value);
  // Nothing may be left unread after the value; the offset counts from the start of the stream,
  // header included.
  EXPECT_EQ(decoded->end_offset, encoded->size());
  EXPECT_EQ(decoded->had_checksum, options.checksum);
}

TEST(RoundTrip, GeneratedValuesReadBackEqual) {
  // The flag selects the header, 7D for 1 and 7E for 0. With i % 4 below, each of the four forms
  // gets 100 of the 400 values.
  const EncodeOptions forms[] = {{.checksum = true, .sequential_flag = 1},
                                 {.checksum = false, .sequential_flag = 1},
                                 {.checksum = true, .sequential_flag = 0},
                                 {.checksum = false, .sequential_flag = 0}};
  qpf::testing::GeneratorOptions options;
  options.newobj_callable = true;
  qpf::testing::ValueGenerator gen(20240601, options);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    expect_round_trip(gen.value(), forms[i % 4]);
  }
}

TEST(RoundTrip, EveryVariantAtTheTopAndAsAKey) {
  qpf::testing::ValueGenerator gen(7);
  for (std::size_t variant = 0; variant < std::variant_size_v<MarshalValue::Variant>; ++variant) {
    SCOPED_TRACE(variant);
    for (int i = 0; i < 20; ++i) {
      const MarshalValue v = gen.value_of(variant);
      expect_round_trip(v, {});
      expect_round_trip(Dict{{{v, gen.value()}}}, {});
    }
  }
}

TEST(RoundTrip, DeepAndWideValues) {
  qpf::testing::GeneratorOptions options;
  options.max_depth = 12;
  options.max_items = 3;
  qpf::testing::ValueGenerator deep(99, options);
  for (int i = 0; i < 30; ++i) expect_round_trip(deep.value(), {});

  ValueList many(5000);
  // The squares reach several integer forms: 121 is the last to fit one signed byte, 32761 (181
  // squared) the last to fit two, and the largest, 24990001, needs four. The count 5000 is above
  // 254, so it takes the escaped length form.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = Int{static_cast<std::int64_t>(i * i)};
  expect_round_trip(List{many}, {.checksum = true, .sequential_flag = 1});
}

// Every proper prefix of a valid stream fails cleanly, whatever it cuts.
TEST(RoundTrip, EveryTruncationFails) {
  qpf::testing::ValueGenerator gen(3);
  ValueList parts;
  for (int i = 0; i < 6; ++i) parts.push_back(gen.value());
  const auto written = encode_marshal(Tuple{parts}, {.checksum = true, .sequential_flag = 1});
  ASSERT_TRUE(written.has_value());
  // A mapped stream with a map, shared objects, references and a checksum.
  const std::string body = hex("14 04 65 2E 02 68 69 1B 01 56 01 09 0D 01 6B 22 2C 09 1B 02 2D 2D");
  // The last eight bytes are the map, two little-endian entries to match the count of 2 after 7E.
  // The checksum covers body and map together, so it is computed once both are joined and then
  // placed in front of them.
  const std::string covered = body + hex("01 00 00 00 02 00 00 00");
  std::string mapped = hex("7E 02 00 00 00 1C");
  const std::uint32_t sum = adler32(covered);
  for (int i = 0; i < 4; ++i) mapped.push_back(static_cast<char>(sum >> (8 * i)));
  mapped += covered;
  // The whole stream has to decode first; otherwise its prefixes could fail for a reason unrelated
  // to the cut.
  ASSERT_TRUE(decode_value(mapped).has_value()) << decode_value(mapped).error().text();

  for (const std::string& stream : {*written, mapped}) {
    for (std::size_t n = 0; n < stream.size(); ++n) {
      const auto decoded = decode_value(std::string_view(stream).substr(0, n));
      EXPECT_FALSE(decoded.has_value())
          << "prefix of " << n << " bytes: " << to_hex(stream.substr(0, n));
    }
  }
}

// Damaged bytes give an error or some value, never a crash (the sanitizers
// of the test build watch for the rest).
TEST(RoundTrip, DamagedStreamsNeverCrash) {
  qpf::testing::ValueGenerator gen(11);
  for (int round = 0; round < 60; ++round) {
    // There is no checksum here, so a changed byte cannot be turned away by the sum before the
    // value itself is decoded.
    const auto written = encode_marshal(gen.value(), {.checksum = false, .sequential_flag = 1});
    ASSERT_TRUE(written.has_value());
    std::string stream = *written;
    for (int flips = 0; flips < 4; ++flips) {
      // Offsets start at 2 to keep the header 7D 01 intact. Even the smallest value takes one
      // byte, so the range given to below() is at least 1. Damage builds up over the four changes.
      const std::size_t at = 2 + gen.below(stream.size() - 2);
      stream[at] = static_cast<char>(gen.next());
      const auto decoded = decode_value(stream);
      if (decoded.has_value()) {
        EXPECT_LE(decoded->end_offset, stream.size());
      }
    }
  }
}

}  // namespace
}  // namespace qpf::marshal
